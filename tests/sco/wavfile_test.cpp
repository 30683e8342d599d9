// WAV files as the SCO tests read them: the header walk, the refusals of
// malformed files, and the unpacking of frames of unusual widths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sco/wavfile.h"
#include "testenv.h"
#include "throughputtests/testfilepool.h"
#include "win32support/byteorder.h"

namespace {

// The declared size can differ from the real body so that a test can build a chunk whose header
// lies about its length. Being an int32, it reaches at most 0x7FFFFFFF.
struct Chunk {
  std::string id;
  std::vector<uint8> body;
  int32 declared = -1;  // a size other than the body's, when >= 0
};

// Builds the body of a "fmt " chunk. The size must be at least 12, as the fields up to the byte
// rate are written unconditionally. A size of 14 leaves out the bits per sample, and 18 adds two
// zero bytes after them.
std::vector<uint8> Fmt(uint16 tag, uint16 channels, uint32 rate, uint16 align, uint16 bits, size_t size = 16) {
  std::vector<uint8> b(size, 0);
  WriteUINT16LittleEndian(&b[0], tag);
  WriteUINT16LittleEndian(&b[2], channels);
  WriteUINT32LittleEndian(&b[4], rate);
  WriteUINT32LittleEndian(&b[8], rate * align);
  if (size >= 14) WriteUINT16LittleEndian(&b[12], align);
  if (size >= 16) WriteUINT16LittleEndian(&b[14], bits);
  return b;
}

// Both names must have at least four characters, since exactly four are copied from each; hence
// the trailing space in "AVI ".
std::string Riff(const std::vector<Chunk>& chunks, const char* riff = "RIFF", const char* wave = "WAVE") {
  std::string body(wave, 4);
  for (const Chunk& c : chunks) {
    uint8 header[8];
    memcpy(header, c.id.data(), 4);
    WriteUINT32LittleEndian(header + 4, c.declared >= 0 ? (uint32)c.declared : (uint32)c.body.size());
    body.append((const char*)header, 8);
    body.append(c.body.begin(), c.body.end());
    // Chunks start at even offsets. The pad byte is not counted in the chunk's own size but is in
    // the RIFF size: a 3-byte body declares 3 and takes 8 + 3 + 1 = 12 bytes.
    if (c.body.size() & 1) body.push_back('\0');
  }
  uint8 size[4];
  // The RIFF size covers everything after this field, so it includes the four bytes of the form
  // name but not the first eight bytes of the file.
  WriteUINT32LittleEndian(size, (uint32)body.size());
  return std::string(riff, 4) + std::string((const char*)size, 4) + body;
}

std::string Write(const std::string& name, const std::string& content) {
  const std::string path = testenv::Dir() + "/" + name;
  testenv::WriteFile(path, content);
  return path;
}

std::vector<uint8> Bytes(std::initializer_list<int> values) {
  std::vector<uint8> b;
  for (int v : values) b.push_back((uint8)v);
  return b;
}

TEST(SharedWAVFile, TheHeaderTheReceiveTestWritesReadsBack) {
  std::vector<uint8> data(2 * 8000);
  // Multiplying by 7 gives 256 different bytes before the pattern repeats, so a read from a
  // slightly wrong offset cannot match.
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8)(i * 7);
  TestFilePool_t pool;
  // Starts nonzero so that the check for 0 passes only if the constructor stores a status. The
  // pool is declared before the file object and therefore outlives it.
  status_t status = 1;
  SharedWAVFile_t wav(&pool, Write("plain.wav", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", data}})).c_str(),
                      &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(wav.SampleCount(), 8000);
  EXPECT_EQ(wav.SampleRate(), 8000u);
  EXPECT_EQ(wav.BytesPerSample(), 2);
  EXPECT_EQ(wav.Channels(), 1);
  EXPECT_EQ(wav.FormatTag(), 1u);
  std::vector<uint8> out(4);
  ASSERT_EQ(wav.ReadSamples(out.data(), 100, 2), 0);
  // A frame is two bytes here, so frame 100 starts at byte 200 of the data and two frames end
  // before byte 204.
  EXPECT_EQ(out, std::vector<uint8>(data.begin() + 200, data.begin() + 204));
  // The last frame reads; one past it is refused with a status.
  ASSERT_EQ(wav.ReadSamples(out.data(), 7999, 1), 0);
  EXPECT_EQ(wav.ReadSamples(out.data(), 7999, 2), eSTAT_unknown_error);
  // The buffer holds only two frames, so the refusal has to come before anything is copied.
  EXPECT_EQ(wav.ReadSamples(out.data(), 0, 8001), eSTAT_unknown_error);
  EXPECT_EQ(wav.ReadSamples(out.data(), -1, 1), eSTAT_unknown_error);
}

TEST(SharedWAVFile, OddChunksBeforeTheDataAreSkippedWithTheirPadByte) {
  TestFilePool_t pool;
  status_t status = 1;
  // The LIST body occupies bytes 20 to 22 and its pad byte 23, so "fmt " starts at 24; a walk that
  // forgot the pad would read a wrong chunk id. The data is odd too, and its pad must not count as
  // a fourth sample.
  const std::string path = Write(
      "list.wav", Riff({{"LIST", Bytes({1, 2, 3})}, {"fmt ", Fmt(7, 1, 8000, 1, 8, 18)}, {"data", Bytes({9, 8, 7})}}));
  SharedWAVFile_t wav(&pool, path.c_str(), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(wav.FormatTag(), 7u);
  ASSERT_EQ(wav.SampleCount(), 3);
  uint8 out[3];
  ASSERT_EQ(wav.ReadSamples(out, 0, 3), 0);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[2], 7);
}

TEST(SharedWAVFile, FramesOfOtherWidthsAreUnpackedToTheirTopBits) {
  struct Case {
    const char* name;
    uint16 channels, align, bits;
    std::vector<uint8> frame;
    // The bytes one frame unpacks to: two per channel for samples wider than 8 bits, otherwise
    // one.
    std::vector<uint8> expected;
  };
  const std::vector<Case> cases = {
      // 12 bits mono: top 4 bits repeated into the free low 4 (0xABC0 -> 0xABCA).
      {"12-bit mono", 1, 2, 12, Bytes({0xC0, 0xAB}), Bytes({0xCA, 0xAB})},
      // 24 bits stereo: each channel's top 16 bits.
      {"24-bit stereo", 2, 6, 24, Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), Bytes({0x22, 0x33, 0x55, 0x66})},
      // 32 bits mono.
      {"32-bit mono", 1, 4, 32, Bytes({1, 2, 3, 4}), Bytes({3, 4})},
      // 4 bits in a byte: the top nibble repeated (0xA0 -> 0xAA).
      {"4-bit mono", 1, 1, 4, Bytes({0xA0}), Bytes({0xAA})},
      // 16-bit samples in frames with a padding byte.
      {"16-bit padded", 1, 3, 16, Bytes({0x34, 0x12, 0xEE}), Bytes({0x34, 0x12})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is stored twice so that the second copy is found only by stepping the full block
    // align. In the padded 16-bit case it starts at byte 3, not 2.
    std::vector<uint8> data = c.frame;
    data.insert(data.end(), c.frame.begin(), c.frame.end());
    TestFilePool_t pool;
    status_t status = 1;
    SharedWAVFile_t wav(
        &pool, Write("w.wav", Riff({{"fmt ", Fmt(1, c.channels, 8000, c.align, c.bits)}, {"data", data}})).c_str(),
        &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(wav.SampleCount(), 2);
    // No expected byte is 0xFF, so an output byte left unwritten fails the comparison.
    std::vector<uint8> out(c.expected.size() * 2, 0xFF);
    ASSERT_EQ(wav.ReadSamples(out.data(), 0, 2), 0);
    EXPECT_EQ(std::vector<uint8>(out.begin(), out.begin() + c.expected.size()), c.expected);
    EXPECT_EQ(std::vector<uint8>(out.begin() + c.expected.size(), out.end()), c.expected);
  }
}

TEST(SharedWAVFile, MalformedFilesGiveAStatus) {
  const std::vector<uint8> data = Bytes({0, 0, 1, 1});
  struct Case {
    const char* name;
    std::string content;
    status_t status;
    int32 samples;
  };
  std::string truncated = Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", data}});
  // The fmt body runs from byte 20 to 35, so cutting at 30 leaves 10 of its 16 bytes.
  truncated.resize(30);
  // A broken header is refused, but a walk that merely finds no data chunk succeeds with 0
  // samples. The JUNK chunk claims to reach far past the end, so the fmt behind it is never met.
  // In the 2 GB case the data begins at byte 44, and 0x7FFFFFF0 + 44 = 0x8000001C no longer fits
  // an int32. Two 32-bit channels are refused although 32-bit mono and 24-bit stereo are read.
  const std::vector<Case> cases = {
      {"not RIFF", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", data}}, "RIFX"), eSTAT_invalid_wav_file, 0},
      {"not WAVE", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", data}}, "RIFF", "AVI "), eSTAT_invalid_wav_file, 0},
      {"too short for RIFF", std::string("RIFF"), eSTAT_invalid_wav_file, 0},
      {"short fmt", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16, 14)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"second fmt", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", data}}),
       eSTAT_invalid_wav_file, 0},
      {"format tag 3", Riff({{"fmt ", Fmt(3, 1, 8000, 4, 32)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"no channels", Riff({{"fmt ", Fmt(1, 0, 8000, 2, 16)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"nine channels", Riff({{"fmt ", Fmt(1, 9, 8000, 18, 16)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"rate 0", Riff({{"fmt ", Fmt(1, 1, 0, 2, 16)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"no bits", Riff({{"fmt ", Fmt(1, 1, 8000, 0, 0)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"bits + channels too many", Riff({{"fmt ", Fmt(1, 2, 8000, 8, 32)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"16-bit A-law", Riff({{"fmt ", Fmt(6, 1, 8000, 2, 16)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"align too small", Riff({{"fmt ", Fmt(1, 2, 8000, 2, 16)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"align above 255", Riff({{"fmt ", Fmt(1, 1, 8000, 256, 16)}, {"data", data}}), eSTAT_invalid_wav_file, 0},
      {"data before fmt", Riff({{"data", data}, {"fmt ", Fmt(1, 1, 8000, 2, 16)}}), eSTAT_invalid_wav_file, 0},
      {"empty data", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", {}}}), eSTAT_invalid_wav_file, 0},
      {"data of one byte in 16-bit frames", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", Bytes({1})}}),
       eSTAT_invalid_wav_file, 0},
      {"data size beyond 2 GB", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}, {"data", data, 0x7FFFFFF0}}),
       eSTAT_invalid_wav_file, 0},
      {"no data chunk", Riff({{"fmt ", Fmt(1, 1, 8000, 2, 16)}}), 0, 0},
      {"no chunks", Riff({}), 0, 0},
      {"cut off inside fmt", truncated, eSTAT_invalid_wav_file, 0},
      {"chunk size pointing past the end", Riff({{"JUNK", data, 0x40000000}, {"fmt ", Fmt(1, 1, 8000, 2, 16)}}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFilePool_t pool;
    status_t status = 1;
    SharedWAVFile_t wav(&pool, Write("bad.wav", c.content).c_str(), &status);
    EXPECT_EQ(status, c.status);
    // The sample count is checked only for files that were accepted.
    if (status == 0) {
      EXPECT_EQ(wav.SampleCount(), c.samples);
    }
  }
}

TEST(SharedWAVFile, AMissingFileKeepsThePoolsStatus) {
  TestFilePool_t pool;
  // Starts at 0, so the negative value checked below must come from the constructor.
  status_t status = 0;
  SharedWAVFile_t wav(&pool, (testenv::Dir() + "/missing.wav").c_str(), &status);
  EXPECT_LT(status, 0);
  // The failure to open stays distinguishable from a file that opened but has a bad header, and it
  // leaves no entry in the pool.
  EXPECT_NE(status, eSTAT_invalid_wav_file);
  EXPECT_EQ(pool.CountFiles(), 0);
}

// A file written by Python's own wave module, an independent writer.
TEST(SharedWAVFile, AFileWrittenByPythonsWaveModuleReads) {
  const std::string path = testenv::Dir() + "/python.wav";
  // The script stands in shell double quotes and the path in Python single quotes, so the test
  // folder's path must contain neither. The format is set before writeframes, because the module
  // writes the header with the first frames.
  const std::string command =
      "/usr/bin/python3 -c \"import wave,struct\n"
      "w=wave.open('" +
      path +
      "','wb')\nw.setnchannels(2)\nw.setsampwidth(2)\n"
      "w.setframerate(16000)\n"
      "w.writeframes(b''.join(struct.pack('<hh',i*100,-i*100) for i in range(300)))\n"
      "w.close()\"";
  ASSERT_EQ(system(command.c_str()), 0);
  TestFilePool_t pool;
  status_t status = 1;
  SharedWAVFile_t wav(&pool, path.c_str(), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(wav.SampleCount(), 300);
  EXPECT_EQ(wav.SampleRate(), 16000u);
  EXPECT_EQ(wav.Channels(), 2);
  uint8 out[4];
  // The last of 300 four-byte frames, at byte 1196 of the data; 299 * 100 = 29900 still fits an
  // int16.
  ASSERT_EQ(wav.ReadSamples(out, 299, 1), 0);
  EXPECT_EQ((int16)ReadUINT16LittleEndian(out), 29900);
  // The right channel follows the left within the frame. Without the cast the unsigned read would
  // give 65536 - 29900 = 35636.
  EXPECT_EQ((int16)ReadUINT16LittleEndian(out + 2), -29900);
}

}  // namespace
