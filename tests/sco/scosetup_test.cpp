// The voice setup of an SCO link and what the transport's SCO part computes
// from it: merging setups field by field, the sample coding, the bytes per
// 3 ms a link reserves on the isochronous channel, and the machine-wide
// overrides read from the store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "btclientserver/bttransportsco.h"
#include "platform/registry.h"

namespace {

SCOSetup_t VoiceSetup(uint32 bandwidth, uint8 coding, uint8 size, uint8 air) {
  SCOSetup_t s;
  s.tx_bandwidth = s.rx_bandwidth = bandwidth;
  s.input_coding = coding;
  s.input_data_format = 1;
  s.sample_size = size;
  s.linear_pcm_bit_position = 0;
  s.air_coding = air;
  return s;
}

TEST(SCOSetup, AMergeTakesOnlyTheFieldsThatAreSet) {
  SCOSetup_t a = VoiceSetup(8000, 0, 16, 0);
  SCOSetup_t b;  // all unset
  b.air_coding = 2;
  b.rx_bandwidth = 16000;
  a.Merge(b);
  EXPECT_EQ(8000u, a.TransmitBandwidth());
  EXPECT_EQ(16000u, a.ReceiveBandwidth());
  EXPECT_EQ(16, a.sample_size);
  EXPECT_EQ(2, a.air_coding);
  EXPECT_EQ(0, a.input_coding);
}

TEST(SCOSetup, TheSampleCodingFollowsInputCodingAndSize) {
  EXPECT_EQ(0, VoiceSetup(8000, 0, 16, 0).SampleCoding());
  EXPECT_EQ(1, VoiceSetup(8000, 0, 8, 0).SampleCoding());
  EXPECT_EQ(2, VoiceSetup(8000, 1, 8, 0).SampleCoding());
  EXPECT_EQ(3, VoiceSetup(8000, 2, 8, 0).SampleCoding());
}

struct ISOCase {
  uint32 speech_hz, tx, rx;
  uint8 coding, size, air;
  uint32 bytes;
};

TEST(SCOSetup, TheIsochronousSizePer3ms) {
  const ISOCase cases[] = {
      {8000, 8000, 8000, 1, 8, 1, 24},    // 8-bit law samples
      {8000, 8000, 8000, 0, 16, 0, 48},   // 16-bit linear over CVSD doubles
      {8000, 8000, 8000, 0, 16, 3, 24},   // transparent air coding counts bytes
      {8000, 8000, 16000, 0, 8, 0, 48},   // the larger bandwidth
      {8000, 8001, 8000, 0, 8, 0, 25},    // rounded up
      {16000, 8000, 8000, 0, 16, 0, 96},  // wideband whatever the bandwidths
  };
  for (const ISOCase& c : cases) {
    SetScoSpeechBandwidthHz(c.speech_hz);
    const SCOSetup_t s = VoiceSetup(c.tx, c.coding, c.size, c.air);
    EXPECT_EQ(c.bytes, CalculateISOBandwidthMaxBytesPer3ms(c.tx, c.rx, s)) << c.tx << " " << c.rx;
  }
  SetScoSpeechBandwidthHz(8000);
}

TEST(SCOSetup, OverridesAreReadEachTimeAndIgnoredWhenNotInForce) {
  // The test's own store (testmain gives every test its own folder).
  const char* key = "Software\\Corvanta\\Harpwise\\OVERRIDES";
  RegDeleteValue(eREG_machine, key, "SCO_USB_MAX_BYTES_PER_3_MS");
  EXPECT_EQ(0u, ReadScoUSBOverrides());
  const struct {
    const char* text;
    uint32 size;
  } usb[] = {{"60", 60}, {"0", 0}, {"many", 0}};
  for (const auto& c : usb) {
    ASSERT_EQ(0, RegSetString(eREG_machine, key, "SCO_USB_MAX_BYTES_PER_3_MS", c.text));
    EXPECT_EQ(c.size, ReadScoUSBOverrides()) << c.text;
  }
  // A number stored as a DWORD is not a text: not in force.
  ASSERT_EQ(0, RegSetDWORD(eREG_machine, key, "SCO_USB_MAX_BYTES_PER_3_MS", 60));
  EXPECT_EQ(0u, ReadScoUSBOverrides());
  const struct {
    const char* text;
    double rate;
  } audio[] = {{"266.5", 266.5}, {"0", 0.0}, {"-3", 0.0}, {"fast", 0.0}};
  for (const auto& c : audio) {
    ASSERT_EQ(0, RegSetString(eREG_machine, key, "SCO_AUDIO_WRITES_PER_SEC", c.text));
    EXPECT_DOUBLE_EQ(c.rate, ReadScoAudioOverrides()) << c.text;
  }
}

}  // namespace
