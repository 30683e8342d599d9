// The signalling decoder's fields and statuses, and the PSM names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "l2cap/l2capsignaldecoder.h"

namespace {

// Runs hand-built L2CAP signalling packets through the decoder and compares the returned status
// and the reported fields with a table. Collect_t receives the fields through the decoder's
// callback while DecodeSignallingPacket runs and turns each into one line of text, so a whole
// decoding is compared as a vector of strings. Fields reported before an error stay in the vector,
// so a malformed packet also shows where decoding stopped. The last test needs no decoder: it
// checks the lookups between PSM numbers and names.
class Collect_t : public L2CAPSignalDecoder_t {
 public:
  std::vector<std::string> lines;
  // Builds "name=value 'text' (note)" and leaves out the parts that were not supplied. has_value
  // tells a field whose value is 0 ("Flags=0") from one without a number ("Data '01 02 03'"). A
  // text that is empty but not null still prints, as ''.
  void L2CAPFieldDecoded(const char* name, uint32 value, bool has_value, const char* text, const char* note) override {
    std::string line = name;
    if (has_value) line += "=" + std::to_string(value);
    if (text != nullptr) line += " '" + std::string(text) + "'";
    if (note != nullptr) line += " (" + std::string(note) + ")";
    lines.push_back(line);
  }
};

struct Case_t {
  const char* what;
  std::vector<uint8> bytes;
  status_t status;
  // The fields expected in order; for a failing packet, those reported before the error.
  std::vector<std::string> lines;
};

TEST(SignalDecoder, Commands) {
  // Each packet is code, identifier, 16-bit length and data, with 16-bit values low byte first:
  // 0x9C, 2 is 0x029C, so MTU=668. Option type 0x81 is type 1 with the top bit set, which marks a
  // hint. In "two commands in one packet" the length 4 covers the first command only, so its
  // fields are reported and the eight bytes after it give the mismatch.
  const Case_t cases[] = {
      {"three bytes", {2, 1, 0}, eSTAT_missing_parameter, {}},
      {"code 0x0C", {0x0C, 1, 0, 0}, eSTAT_l2cap_unknown_signal, {}},
      {"connection request",
       {2, 3, 4, 0, 0x11, 0, 0x40, 0},
       eSTAT_ok,
       {"Command=2 'Connection request'", "Identifier=3", "Length=4", "PSM=17 'HID Control'",
        "Source CID=64 (CID on sender of request)"}},
      {"connection response",
       {3, 3, 8, 0, 0x41, 0, 0x40, 0, 2, 0, 0, 0},
       eSTAT_ok,
       {"Command=3 'Connection response'", "Identifier=3", "Length=8", "Destination CID=65 (CID on sender of response)",
        "Source CID=64 (CID on receiver of response)", "Result=2 'Connection refused - PSM not supported'",
        "Status=0 'No further information available'"}},
      {"reject with MTU",
       {1, 9, 4, 0, 1, 0, 0xFC, 3},
       eSTAT_ok,
       {"Command=1 'Command reject'", "Identifier=9", "Length=4", "Reason=1 'Signalling MTU exceeded'",
        "Maximum signalling MTU=1020"}},
      {"configure response, unknown options",
       {5, 2, 6, 0, 0x40, 0, 0, 0, 3, 0},
       eSTAT_ok,
       {"Command=5 'Configure response'", "Identifier=2", "Length=6", "Source CID=64 (CID on receiver of response)",
        "Flags=0", "Result=3 'Failure - unknown options)'"}},
      {"hinted MTU option",
       {4, 2, 8, 0, 0x40, 0, 0, 0, 0x81, 2, 0x9C, 2},
       eSTAT_ok,
       {"Command=4 'Configuration request'", "Identifier=2", "Length=8",
        "Destination CID=64 (CID on receiver of request)", "Flags=0", "Type=129 'Maximum Transmission Unit' (hint)",
        "Length=2", "MTU=668"}},
      {"MTU twice",
       {4, 2, 12, 0, 0x40, 0, 0, 0, 1, 2, 0x9C, 2, 1, 2, 0x9C, 2},
       eSTAT_duplicate_option,
       {"Command=4 'Configuration request'", "Identifier=2", "Length=12",
        "Destination CID=64 (CID on receiver of request)", "Flags=0", "Type=1 'Maximum Transmission Unit'", "Length=2",
        "MTU=668"}},
      {"MTU length 3",
       {4, 2, 9, 0, 0x40, 0, 0, 0, 1, 3, 0x9C, 2, 0},
       eSTAT_data_length_mismatch,
       {"Command=4 'Configuration request'", "Identifier=2", "Length=9",
        "Destination CID=64 (CID on receiver of request)", "Flags=0"}},
      {"flags 2",
       {4, 2, 4, 0, 0x40, 0, 2, 0},
       eSTAT_unrecognized_enum_name,
       {"Command=4 'Configuration request'", "Identifier=2", "Length=4",
        "Destination CID=64 (CID on receiver of request)"}},
      {"echo with data",
       {8, 1, 3, 0, 1, 2, 3},
       eSTAT_ok,
       {"Command=8 'Echo request'", "Identifier=1", "Length=3", "Data '01 02 03'"}},
      {"echo without data",
       {9, 1, 0, 0},
       eSTAT_ok,
       {"Command=9 'Echo response'", "Identifier=1", "Length=0", "Data ''"}},
      {"information request type 2",
       {10, 1, 2, 0, 2, 0},
       eSTAT_unrecognized_enum_name,
       {"Command=10 'Information request'", "Identifier=1", "Length=2"}},
      {"two commands in one packet",
       {2, 3, 4, 0, 0x13, 0, 0x40, 0, 4, 4, 4, 0, 0x40, 0, 0, 0},
       eSTAT_data_length_mismatch,
       {"Command=2 'Connection request'", "Identifier=3", "Length=4", "PSM=19 'HID Interrupt'",
        "Source CID=64 (CID on sender of request)"}},
      {"length claims more than present",
       {6, 1, 8, 0, 0x40, 0, 0x41, 0},
       eSTAT_data_length_mismatch,
       {"Command=6 'Disconnection request'", "Identifier=1", "Length=8",
        "Destination CID=64 (CID on receiver of request)", "Source CID=65 (CID on sender of request)"}},
      {"field cut short",
       {7, 1, 2, 0, 0x40, 0},
       eSTAT_missing_parameter,
       {"Command=7 'Disconnection response'", "Identifier=1", "Length=2",
        "Destination CID=64 (CID on sender of response)"}},
      {"extra bytes",
       {10, 1, 3, 0, 1, 0, 9},
       eSTAT_extra_parameter,
       {"Command=10 'Information request'", "Identifier=1", "Length=3", "InfoType=1 'Connectionless MTU'"}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // A new collector for each packet: lines is only appended to, so a shared one would still hold
    // the fields of earlier cases.
    Collect_t decoder;
    EXPECT_EQ(decoder.DecodeSignallingPacket(c.bytes.data(), (int32)c.bytes.size()), c.status);
    EXPECT_EQ(decoder.lines, c.lines);
  }
}

TEST(SignalDecoder, QualityOfServiceOption) {
  // The length 28 is made up of the CID (2), the flags (2), the option's type and length bytes (2)
  // and its 22 bytes of data. Two data bytes are here, flags 0 and service type 2; the loop adds
  // the other 20 as five 32-bit values.
  std::vector<uint8> bytes = {4, 1, 28, 0, 0x40, 0, 0, 0, 3, 22, 0, 2};
  // The values 1 to 5 are all different, so two fields decoded in the wrong order would show in
  // the text.
  for (int32 i = 0; i < 5; i++) bytes.insert(bytes.end(), {(uint8)(i + 1), 0, 0, 0});
  Collect_t decoder;
  EXPECT_EQ(decoder.DecodeSignallingPacket(bytes.data(), (int32)bytes.size()), eSTAT_ok);
  // Keeps the option's own nine lines, from Type to Delay Variation; the command header, CID and
  // request flags come before them.
  const std::vector<std::string> tail(decoder.lines.end() - 9, decoder.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Type=3 'Quality of Service'", "Length=22", "Flags=0", "Service type=2 'Guaranteed'",
                      "Token Rate=1 (bytes/sec, 0xFFFFFFFF=max)", "Token Bucket Size=2 (0=none, 0xFFFFFFFF=maximum)",
                      "Peak Bandwidth=3 (bytes/sec, 0=unknown)", "Latency=4 (microsecs; 0xFFFFFFFF=don't care)",
                      "Delay Variation=5 (microsecs; 0xFFFFFFFF=don't care)"}));
}

TEST(SignalDecoder, PSMNames) {
  EXPECT_STREQ(L2CAPPSMName(0x0001), "SDP");
  EXPECT_STREQ(L2CAPPSMName(0xF30D), "Corvanta Over-the-Air Firmware Update (Legacy PSM)");
  // A valid PSM has an odd low byte. 0x1001 meets that and merely has no name, while 0x1000 is
  // even and so "Illegal".
  EXPECT_STREQ(L2CAPPSMName(0x1001), "Unknown");
  EXPECT_STREQ(L2CAPPSMName(0x1000), "Illegal");
  // 0x0013 (19, interrupt) and 17 (0x0011, control) both lead to the one service name HID.
  EXPECT_STREQ(L2CAPServiceNameForPSM(0x0013), "HID");
  EXPECT_STREQ(L2CAPServiceNameForPSM(13), "OTAFWU");
  EXPECT_STREQ(L2CAPServiceNameForPSM(17), "HID");
  EXPECT_EQ(L2CAPPSMForServiceName("OTAFWU-Legacy"), 0xF30D);
  // The way back can give only one of HID's two PSMs, and it is the control channel's.
  EXPECT_EQ(L2CAPPSMForServiceName("HID"), 0x0011);
  // The comparison is case-sensitive. 0 can mean "none" because it is even and therefore no valid
  // PSM.
  EXPECT_EQ(L2CAPPSMForServiceName("hid"), 0) << "names from requests: no assertion, just none";
  EXPECT_EQ(L2CAPPSMForServiceName(nullptr), 0);
}

}  // namespace
