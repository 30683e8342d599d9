// Cutting H4 packets out of buffered bytes: how many bytes a packet needs,
// where it ends, and which streams are refused.
#include <gtest/gtest.h>

#include <vector>

#include "btclientserver/h4framing.h"

namespace {

// The two lengths are checked only when result is 0; other rows leave them 0. They differ by the
// type byte and a pad byte if there is one: 04 05 02 09 09 00 on a byte flow line has length 6 and
// packet_length 6 - 1 - 1 = 4.
struct CutCase {
  const char* name;
  std::vector<int> bytes;
  bool byte_flow;
  bool test_mode;
  status_t result;       // positive: bytes needed; 0: cut; negative: error
  int32 length;          // with result 0: bytes consumed
  int32 packet_length;   // with result 0: packet without type byte and pad
};

class H4Cut : public ::testing::TestWithParam<CutCase> {};

// Each row is a single call on exactly that many buffered bytes. For the empty row bytes.data()
// may be null, with a count of 0.
TEST_P(H4Cut, NeedsCutsOrRefuses) {
  const CutCase& c = GetParam();
  std::vector<uint8> bytes(c.bytes.begin(), c.bytes.end());
  H4Options_t options;
  options.byte_flow = c.byte_flow;
  options.test_mode = c.test_mode;
  H4Cut_t cut;
  const status_t result = H4CutPacket(bytes.data(), (int32)bytes.size(), options, cut);
  EXPECT_EQ(c.result, result);
  // A positive result is a total counted from the type byte, not the bytes still missing: 04 0E 04
  // gives 7, not 4.
  if (c.result > 0) {
    EXPECT_GT(result, (status_t)bytes.size()) << "a need is always more than what is there";
  }
  if (c.result == 0) {
    EXPECT_EQ(c.length, cut.length);
    EXPECT_EQ(c.packet_length, cut.packet_length);
    EXPECT_LE(cut.length, (int32)bytes.size());
  }
}

// Fills head up with zeros to count bytes in total, so Zeros(10, {7, 1}) is 7, 1 and eight zeros;
// a count below the size of head would cut head short.
std::vector<int> Zeros(int count, std::vector<int> head) {
  head.resize((size_t)count, 0);
  return head;
}


// An event takes 3 bytes plus its length byte, ACL data 5 plus a little-endian 16-bit length: 0x83
// 0x13 is 0x1383 = 4995, so 5000 bytes are awaited, while 4996 is refused from the header alone.
// On byte flow an odd total grows by one, so 3 + 4 = 7 becomes 8. The row names become test names
// and must be unique, with only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, H4Cut,
    ::testing::Values(
        CutCase{"empty_needs_3", {}, false, false, 3, 0, 0},
        CutCase{"event_header_gives_length", {4, 0x0E, 4}, false, false, 7, 0, 0},
        CutCase{"event_complete", {4, 0x0E, 4, 1, 3, 0x0C, 0}, false, false, 0, 7, 6},
        CutCase{"event_followed_by_more", {4, 0x0E, 4, 1, 3, 0x0C, 0, 4, 0x0F}, false, false, 0, 7, 6},
        CutCase{"event_without_parameters", {4, 0x10, 0}, false, false, 0, 3, 2},
        // byte flow: fewer than 4 bytes always ask for 4
        CutCase{"byteflow_short_needs_4", {4, 0x0E}, true, false, 4, 0, 0},
        CutCase{"byteflow_odd_event_padded", {4, 0x05, 2, 9, 9}, true, false, 6, 0, 0},
        CutCase{"byteflow_odd_event_cut", {4, 0x05, 2, 9, 9, 0}, true, false, 0, 6, 4},
        CutCase{"byteflow_nonzero_pad", {4, 0x05, 2, 9, 9, 1}, true, false, eSTAT_nonzero_pad_byte, 0, 0},
        CutCase{"byteflow_four_params_takes_8", {4, 0x05, 4, 1, 2, 3, 4}, true, false, 8, 0, 0},
        CutCase{"byteflow_even_no_pad", {4, 0x05, 3, 1, 2, 3}, true, false, 0, 6, 5},
        // ACL
        CutCase{"acl_header_short", {2, 1, 0}, false, false, 5, 0, 0},
        CutCase{"acl_byteflow_header_short", {2, 1, 0, 0}, true, false, 6, 0, 0},
        CutCase{"acl_complete", {2, 0x01, 0x20, 2, 0, 0xAA, 0xBB}, false, false, 0, 7, 6},
        CutCase{"acl_byteflow_padded", {2, 0x01, 0x20, 1, 0, 0xAA}, true, false, 0, 6, 5},
        CutCase{"acl_4996_refused_before_data", {2, 0x01, 0x20, 0x84, 0x13}, false, false, eSTAT_value_out_of_bounds, 0, 0},
        CutCase{"acl_4995_is_awaited", {2, 0x01, 0x20, 0x83, 0x13}, false, false, 5000, 0, 0},
        // SCO
        CutCase{"sco_header_short", {3, 1, 0}, false, false, 4, 0, 0},
        CutCase{"sco_complete", {3, 1, 0, 2, 7, 8}, false, false, 0, 6, 5},
        // diagnostics
        CutCase{"diag_short", {7, 1, 2}, false, false, 4, 0, 0},
        CutCase{"diag_waits_for_64", Zeros(10, {7, 1}), false, false, 64, 0, 0},
        CutCase{"diag_full", Zeros(64, {7, 1}), false, false, 0, 64, 63},
        CutCase{"diag_2_byteflow_takes_4", {7, 2, 0x55, 0}, true, false, 0, 4, 3},
        CutCase{"diag_2_without_byteflow_waits_64", {7, 2, 0x55, 0}, false, false, 64, 0, 0},
        CutCase{"diag_2_without_byteflow_consumes_4", Zeros(64, {7, 2}), false, false, 0, 4, 3},
        // vendor type 8
        CutCase{"vendor_without_feature", {8, 0xFF, 0}, false, false, eSTAT_unsupported_packet_type, 0, 0},
        CutCase{"vendor_test_mode", {8, 0xFF, 1, 5}, false, true, 0, 4, 3},
        CutCase{"vendor_byteflow_padded", {8, 0xFF, 2, 5, 6, 0}, true, false, 0, 6, 4},
        // framing errors
        CutCase{"command_type_is_not_received", {1, 3, 0x0C, 0}, false, false, eSTAT_unsupported_packet_type, 0, 0},
        CutCase{"unknown_type", {0x55, 0, 0}, false, false, eSTAT_unsupported_packet_type, 0, 0}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(H4Pad, OnlyOddPacketsOnByteFlowLinesAndNeverDiagnostics) {
  H4Options_t plain, byte_flow;
  // plain keeps its defaults, so the first expectation also relies on byte_flow being off by
  // default.
  byte_flow.byte_flow = true;
  EXPECT_FALSE(H4NeedsPad(plain, cH4_command, 5));
  EXPECT_TRUE(H4NeedsPad(byte_flow, cH4_command, 5));
  EXPECT_FALSE(H4NeedsPad(byte_flow, cH4_command, 4));
  EXPECT_TRUE(H4NeedsPad(byte_flow, cH4_acl, 7));
  // The count is odd and byte flow is on, so only the packet type can hold the pad back.
  EXPECT_FALSE(H4NeedsPad(byte_flow, cH4_diag, 3));
}

}  // namespace
