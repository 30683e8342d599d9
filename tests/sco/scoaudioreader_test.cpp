// Reading a test's audio file onto a link: rates, channels, passes and the
// silence after the last one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sco/scoaudioreader.h"
#include "sco/wavfile.h"
#include "testenv.h"
#include "throughputtests/testfilepool.h"
#include "win32support/byteorder.h"

namespace {

// Checks what SCOAudioReader_t delivers from tiny WAV files by comparing its output with values
// worked out by hand. Each test writes a file with a 44-byte header, opens it through Fixture and
// gives it to a reader with a number of passes. The reader keeps its place between calls, so a
// second read goes on where the first stopped. Where silence is expected, the output is filled
// with 0xEE first, so that bytes the reader never wrote would show up.
std::string WriteWAV(const std::string& name, uint16 channels, uint32 rate, uint16 bits, const std::vector<uint8>& data,
                     uint16 tag = 1) {
  // Bytes per frame, with the sample size rounded up to whole bytes: 16-bit stereo gives 4, 8-bit
  // mono gives 1.
  const uint16 align = (uint16)(channels * ((bits + 7) / 8));
  std::vector<uint8> b(44);
  memcpy(&b[0], "RIFF", 4);
  WriteUINT32LittleEndian(&b[4], (uint32)(36 + data.size()));
  memcpy(&b[8], "WAVEfmt ", 8);
  WriteUINT32LittleEndian(&b[16], 16);
  WriteUINT16LittleEndian(&b[20], tag);
  WriteUINT16LittleEndian(&b[22], channels);
  WriteUINT32LittleEndian(&b[24], rate);
  WriteUINT32LittleEndian(&b[28], rate * align);
  WriteUINT16LittleEndian(&b[32], align);
  WriteUINT16LittleEndian(&b[34], bits);
  memcpy(&b[36], "data", 4);
  WriteUINT32LittleEndian(&b[40], (uint32)data.size());
  b.insert(b.end(), data.begin(), data.end());
  const std::string path = testenv::Dir() + "/" + name;
  testenv::WriteFile(path, std::string(b.begin(), b.end()));
  return path;
}

std::vector<uint8> Words(const std::vector<int16>& v) {
  std::vector<uint8> b(v.size() * 2);
  for (size_t i = 0; i < v.size(); i++) WriteUINT16LittleEndian(&b[2 * i], (uint16)v[i]);
  return b;
}

// Returns all the wanted samples, also those past the produced count, so callers can check the
// tail. A sample left unwritten would read as 0xEEEE, which is -4370.
std::vector<int16> Read16(SCOAudioReader_t& reader, int32 wanted, uint32 air_rate, int32* produced) {
  std::vector<uint8> out((size_t)wanted * 2, 0xEE);
  *produced = reader.ReadAudioData(out.data(), wanted, air_rate, eSC_linear_16, eSS_twos_complement, 0);
  std::vector<int16> v((size_t)wanted);
  for (int32 i = 0; i < wanted; i++) v[(size_t)i] = (int16)ReadUINT16LittleEndian(&out[(size_t)i * 2]);
  return v;
}

struct Fixture {
  Fixture(const std::string& path) : wav(&pool, path.c_str(), &status) {}
  TestFilePool_t pool;
  // Starts at 1 so that a 0 must come from opening the file. It has to stand before wav, whose
  // constructor reports through it; declared later, its initializer would overwrite that result.
  status_t status = 1;
  SharedWAVFile_t wav;
};

// Two input values become their mean: 100 and 300 give 200, whether neighbours at 16 kHz or the
// two channels of a frame. Halves lose their fraction, so 7 and 8 give 7. At 4 kHz each value
// covers two output samples.
TEST(SCOAudioReader, RatesAndChannelsAreResampledByArea) {
  struct Case {
    const char* name;
    uint16 channels;
    uint32 rate;
    std::vector<int16> samples;
    std::vector<int16> expected;
  };
  const std::vector<Case> cases = {
      {"8 kHz one to one", 1, 8000, {100, -200, 300, -400, 500, 600}, {100, -200, 300, -400, 500, 600}},
      {"16 kHz averages pairs", 1, 16000, {100, 300, -200, -400, 1000, 2000, 7, 8}, {200, -300, 1500, 7}},
      {"stereo mixed down", 2, 8000, {100, 300, -1000, 0, 50, 51}, {200, -500, 50}},
      {"4 kHz repeats", 1, 4000, {100, 300}, {100, 100, 300, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(WriteWAV("r.wav", c.channels, c.rate, 16, Words(c.samples)));
    ASSERT_EQ(f.status, 0);
    SCOAudioReader_t reader(&f.wav, 1, 8000);
    int32 produced = 0;
    const std::vector<int16> got = Read16(reader, (int32)c.expected.size(), 8000, &produced);
    EXPECT_EQ(produced, (int32)c.expected.size());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SCOAudioReader, TwoPassesPlayTwiceThenSilence) {
  Fixture f(WriteWAV("p.wav", 1, 8000, 16, Words({1000, 2000, 3000})));
  ASSERT_EQ(f.status, 0);
  SCOAudioReader_t reader(&f.wav, 2, 8000);
  int32 produced = 0;
  std::vector<int16> got = Read16(reader, 4, 8000, &produced);
  EXPECT_EQ(produced, 4);
  EXPECT_EQ(got, std::vector<int16>({1000, 2000, 3000, 1000}));
  // Two passes of 3 samples make 6. The first read took 4, so 2 remain of the 5 wanted; the other
  // 3 are written as zeros but not counted.
  got = Read16(reader, 5, 8000, &produced);
  EXPECT_EQ(produced, 2);
  EXPECT_EQ(got, std::vector<int16>({2000, 3000, 0, 0, 0}));
}

TEST(SCOAudioReader, EightBitAndLawFilesReadAsLinear) {
  {
    // 8-bit WAV samples are unsigned around 0x80. The expected words hold the re-centred byte in
    // both halves: 0xFF becomes 0x7F and then 0x7F7F, 0x00 becomes 0x80 and then 0x8080, which is
    // -32640.
    Fixture f(WriteWAV("8.wav", 1, 8000, 8, {0x80, 0xFF, 0x00}));
    ASSERT_EQ(f.status, 0);
    SCOAudioReader_t reader(&f.wav, 1, 8000);
    int32 produced = 0;
    EXPECT_EQ(Read16(reader, 3, 8000, &produced), std::vector<int16>({0, 0x7F7F, -32640}));
  }
  {
    Fixture f(WriteWAV("a.wav", 1, 8000, 8, {0xD5, 0x55}, 6));
    ASSERT_EQ(f.status, 0);
    SCOAudioReader_t reader(&f.wav, 1, 8000);
    std::vector<uint8> out(2);
    // To u-law at the link: A-law +8 and -8 are u-law 0xFE and 0x7E.
    EXPECT_EQ(reader.ReadAudioData(out.data(), 2, 8000, eSC_ulaw, eSS_twos_complement, 0), 2);
    EXPECT_EQ(out, std::vector<uint8>({LinearToULaw(8), LinearToULaw(-8)}));
  }
}

// Wideband: the file's samples one to one, and past its end silence of the
// destination coding, counted as produced.
TEST(SCOAudioReader, WidebandCopiesAndFillsTheEndWithSilence) {
  Fixture f(WriteWAV("w.wav", 1, 16000, 16, Words({5, 6, 7})));
  ASSERT_EQ(f.status, 0);
  // Built with 16000, unlike the other readers, which is why this 16 kHz file is not averaged in
  // pairs even though the read below passes 8000.
  SCOAudioReader_t reader(&f.wav, 1, 16000);
  std::vector<uint8> out(5, 0xEE);
  EXPECT_EQ(reader.ReadAudioData(out.data(), 5, 8000, eSC_alaw, eSS_twos_complement, 0), 5);
  // Silence in A-law is not a zero byte, so the fill has to go through the same coding as the
  // samples.
  const uint8 s = LinearToALaw(0);
  EXPECT_EQ(out, std::vector<uint8>({LinearToALaw(5), LinearToALaw(6), LinearToALaw(7), s, s}));
}

}  // namespace
