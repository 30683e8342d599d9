// The log's names for update packets: fields in packet order and the status
// of every malformed packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hextext.h"
#include "otafwuprofile/otafwudecoder.h"

namespace {

// Decodes firmware update packets written as hex text and compares the status and the reported
// fields with a table, then feeds shortened packets to the decoder. Collect_t gets the fields
// through the decoder's callback while DecodeOTAFWUPacket runs and makes one line of each. Lines
// collected before an error remain, so a malformed packet also shows how far decoding got.
class Collect_t : public OTAFWUDecoder_t {
 public:
  std::vector<std::string> lines;
  // has_value keeps a value of 0 ("Length=0") apart from a field without a number ("Data '01'"),
  // and a null text leaves out the quotes.
  void OTAFWUFieldDecoded(const char* name, uint32 value, bool has_value, const char* text) override {
    std::string line = name;
    if (has_value) line += "=" + std::to_string(value);
    if (text != nullptr) line += " '" + std::string(text) + "'";
    lines.push_back(line);
  }
};

struct Case_t {
  // Hex pairs separated by spaces; the same text names the case when a check fails.
  const char* bytes;
  status_t status;
  std::vector<std::string> lines;
};

TEST(OTAFWUDecoder, Packets) {
  // In "D8 06 00 00 10 AA BB CC" the length 6 counts the type (1), the offset (2) and the data
  // (3). The offset has its high byte first: 00 10 is 16 and 80 00 is 32768. Type 0 is named after
  // the offset too: common bank at 16, bank 0 at 32768. Data shows at most three bytes, then
  // "...". When the data is longer or shorter than the length byte says, decoding ends before the
  // Data line.
  const Case_t cases[] = {
      {"", eSTAT_missing_parameter, {}},
      {"D2", eSTAT_missing_parameter, {}},
      {"D0 00", eSTAT_l2cap_unknown_signal, {}},
      {"DD 00", eSTAT_l2cap_unknown_signal, {}},
      {"D1 01 01", eSTAT_ok, {"Command=209 'FWU_Initiate_Driver_Download'", "Length=1", "Ack_All_Records=1"}},
      {"D1 01", eSTAT_missing_parameter, {"Command=209 'FWU_Initiate_Driver_Download'", "Length=1"}},
      {"D1 01 00 00",
       eSTAT_extra_parameter,
       {"Command=209 'FWU_Initiate_Driver_Download'", "Length=1", "Ack_All_Records=0"}},
      {"D2 00", eSTAT_ok, {"Command=210 'FWU_Initiate_Driver_Download_Ack'", "Length=0"}},
      {"D3 00", eSTAT_ok, {"Command=211 'FWU_Abort'", "Length=0"}},
      {"D3 01 00", eSTAT_extra_parameter, {"Command=211 'FWU_Abort'", "Length=1"}},
      {"D4 00", eSTAT_ok, {"Command=212 'FWU_Driver_Download_Complete'", "Length=0"}},
      {"D5 00", eSTAT_ok, {"Command=213 'FWU_Driver_Download_Complete_Ack'", "Length=0"}},
      {"D6 01 01",
       eSTAT_ok,
       {"Command=214 'FWU_Initiate_Firmware_Update'", "Length=1", "Firmware_Config=1 'Firmware only'"}},
      {"D6 01 02",
       eSTAT_ok,
       {"Command=214 'FWU_Initiate_Firmware_Update'", "Length=1", "Firmware_Config=2 'Config only'"}},
      {"D6 01 03",
       eSTAT_ok,
       {"Command=214 'FWU_Initiate_Firmware_Update'", "Length=1", "Firmware_Config=3 'Firmware and config'"}},
      {"D6 01 04", eSTAT_value_out_of_bounds, {"Command=214 'FWU_Initiate_Firmware_Update'", "Length=1"}},
      {"D6 01 00", eSTAT_value_out_of_bounds, {"Command=214 'FWU_Initiate_Firmware_Update'", "Length=1"}},
      {"D6 01 03 00",
       eSTAT_extra_parameter,
       {"Command=214 'FWU_Initiate_Firmware_Update'", "Length=1", "Firmware_Config=3 'Firmware and config'"}},
      {"D7 00", eSTAT_ok, {"Command=215 'FWU_Initiate_Firmware_Update_Ack'", "Length=0"}},
      {"D8 06 00 00 10 AA BB CC",
       eSTAT_ok,
       {"Command=216 'FWU_Record'", "Length=6", "Type=0 'Common bank code'", "Offset=16", "Data 'AA BB CC'"}},
      {"D8 06 00 00 10 AA BB CC DD",
       eSTAT_extra_parameter,
       {"Command=216 'FWU_Record'", "Length=6", "Type=0 'Common bank code'", "Offset=16"}},
      {"D8 06 00 00 10 AA BB",
       eSTAT_missing_parameter,
       {"Command=216 'FWU_Record'", "Length=6", "Type=0 'Common bank code'", "Offset=16"}},
      {"D8 04 00 80 00 01",
       eSTAT_ok,
       {"Command=216 'FWU_Record'", "Length=4", "Type=0 'Bank 0 code'", "Offset=32768", "Data '01'"}},
      {"D8 05 02 80 00 01 02",
       eSTAT_ok,
       {"Command=216 'FWU_Record'", "Length=5", "Type=2 'Config data'", "Offset=32768", "Data '01 02'"}},
      {"D8 07 82 80 00 01 02 03 04",
       eSTAT_ok,
       {"Command=216 'FWU_Record'", "Length=7", "Type=130 'Bank 1 code'", "Offset=32768", "Data '01 02 03...'"}},
      {"D8 03 03 80 10", eSTAT_ok, {"Command=216 'FWU_Record'", "Length=3", "Type=3 'Bank 2 code'", "Offset=32784"}},
      // Type 0 without an Offset byte to look at is bank 0.
      {"D8 00 00", eSTAT_missing_parameter, {"Command=216 'FWU_Record'", "Length=0", "Type=0 'Bank 0 code'"}},
      {"D8 04 00 00", eSTAT_missing_parameter, {"Command=216 'FWU_Record'", "Length=4", "Type=0 'Common bank code'"}},
      {"D8 04 01 00 00 00", eSTAT_value_out_of_bounds, {"Command=216 'FWU_Record'", "Length=4"}},
      {"D8 00", eSTAT_missing_parameter, {"Command=216 'FWU_Record'", "Length=0"}},
      // The length byte must cover the Type and Offset.
      {"D8 01 00 00 10",
       eSTAT_extra_parameter,
       {"Command=216 'FWU_Record'", "Length=1", "Type=0 'Common bank code'", "Offset=16"}},
      {"D9 00", eSTAT_ok, {"Command=217 'FWU_Record_Ack'", "Length=0"}},
      {"DA 01 46", eSTAT_ok, {"Command=218 'FWU_Firmware_Update_Complete'", "Length=1", "Checksum=70"}},
      {"DA 01", eSTAT_missing_parameter, {"Command=218 'FWU_Firmware_Update_Complete'", "Length=1"}},
      {"DA 01 46 00", eSTAT_extra_parameter, {"Command=218 'FWU_Firmware_Update_Complete'", "Length=1", "Checksum=70"}},
      {"DB 00", eSTAT_ok, {"Command=219 'FWU_Firmware_Update_Complete_Ack'", "Length=0"}},
      {"DC 00", eSTAT_ok, {"Command=220 'FWU_Initiate_Retry_Ready'", "Length=0"}},
      {"DC 00 00", eSTAT_extra_parameter, {"Command=220 'FWU_Initiate_Retry_Ready'", "Length=0"}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.bytes);
    // lines is only appended to, so each packet needs a collector of its own.
    Collect_t decoder;
    std::vector<uint8> bytes = testenv::HexBytes(c.bytes);
    // An empty vector's data may be null: decode through a real buffer.
    bytes.reserve(1);
    EXPECT_EQ(decoder.DecodeOTAFWUPacket(bytes.data(), (int32)bytes.size()), c.status);
    EXPECT_EQ(decoder.lines, c.lines);
  }
}

// Every prefix of every packet decodes without reading past its end (the
// sanitizer build checks the reads).
TEST(OTAFWUDecoder, Truncations) {
  // The table's known codes run from 0xD1 to 0xDC; the range takes in one unknown code on each
  // side.
  for (int code = 0xD0; code <= 0xDD; code++) {
    // Eleven bytes are filled in: the code, the length and the nine bytes that length 9 announces.
    // As an FWU_Record these are the type 0, the offset 0x0010 and six data bytes, so only the
    // last round, with 11 bytes, has it complete.
    uint8 full[16] = {(uint8)code, 9, 0, 0x00, 0x10, 1, 2, 3, 4, 5, 6};
    for (int32 length = 0; length <= 11; length++) {
      // A copy of exactly this length. With full passed directly, a read past length would land in
      // the rest of the array and go unnoticed.
      std::vector<uint8> bytes(full, full + length);
      // Asks for spare capacity to be dropped, so that the buffer ends with the packet's last
      // byte.
      bytes.shrink_to_fit();
      Collect_t decoder;
      // The status is not compared, since only the reads matter here. With length 0 the pointer is
      // null, so the decoder has to check the length before it touches the data.
      decoder.DecodeOTAFWUPacket(bytes.empty() ? nullptr : bytes.data(), length);
    }
  }
}

}  // namespace
