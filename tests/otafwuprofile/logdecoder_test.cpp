// Update packets in the packet log: an L2CAP frame on either update PSM is
// decoded with the update names once the decoder is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "btclientserver/btpacketdecoder.h"
#include "btprotocol/bttransportpacket.h"
#include "hextext.h"
#include "otafwuprofile/otafwulogdecoder.h"

namespace {

class Recording_t : public BTPacketDecoder_t {
 public:
  std::vector<std::string> calls;
  void OutputPacketStart(int32, const char*, const char*) override {}
  void OutputError(status_t status) override {
    char text[32];
    std::snprintf(text, sizeof text, "error %08X", (uint32)status);
    calls.push_back(text);
  }
  void OutputLine(const char*, bool) override {}
  void OutputNamedValue(const char* name, uint32 value, bool has_value, bool decimal, const char* text,
                        const char* extra) override {
    char line[512];
    FormatNamedValue(line, sizeof line, name, value, has_value, decimal, text, extra);
    calls.push_back(line);
  }
  void RunningCountDecoded(const char*, uint64, const char*) override {}
};

// The values after the pseudo-header's four (CID, PSM, handle, length).
std::vector<std::string> DecodeFrame(const char* hex) {
  const std::vector<uint8> bytes = testenv::HexBytes(hex);
  TimeStamp_t time{};
  BTTransportPacket_t packet;
  // An L2CAP data frame received.
  packet.Set("usb0", time, bytes.data(), (int32)bytes.size(), 0x0020, nullptr, nullptr);
  Recording_t decoder;
  decoder.DecodePacket(&packet, true, false);
  if (decoder.calls.size() < 4) return decoder.calls;
  return std::vector<std::string>(decoder.calls.begin() + 4, decoder.calls.end());
}

TEST(OTAFWULogDecoder, FramesOnTheUpdatePSMs) {
  RegisterOTAFWUDecoder();
  // Handle 0x0040, PSM, payload length, CID 0x0041, payload.
  EXPECT_EQ(DecodeFrame("40 00 0F F2 08 00 41 00 D8 06 82 80 00 AA BB CC"),
            (std::vector<std::string>{"Command = 0xD8 (216, \"FWU_Record\")", "Length = 0x6 (6)",
                                      "Type = 0x82 (130, \"Bank 1 code\")", "Offset = 0x8000 (32768)",
                                      "Data = \"AA BB CC\""}));
  EXPECT_EQ(DecodeFrame("40 00 0D F3 03 00 41 00 D3 01 00"),
            (std::vector<std::string>{"Command = 0xD3 (211, \"FWU_Abort\")", "Length = 0x1 (1)", "error E0010072"}));
}

}  // namespace
