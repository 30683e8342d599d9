#pragma once
// A WAV audio file read through a test file pool, so that the transmit test
// and the reference comparator share one open file. Delivers frames as 8-bit
// or 16-bit samples; conversion to a link's coding and rate is the tests'
// business.
#include <string>

#include "win32support/supportdefs.h"

class TestFilePool_t;

class SharedWAVFile_t {
 public:
  // Registers on the pool and reads the header; status is the pool's failure
  // or the header's result (eSTAT_invalid_wav_file for a malformed file). A
  // file without a format or without frames reads with status 0 and no frames.
  SharedWAVFile_t(TestFilePool_t* pool, const char* path, status_t* status);
  ~SharedWAVFile_t();
  SharedWAVFile_t(const SharedWAVFile_t&) = delete;
  SharedWAVFile_t& operator=(const SharedWAVFile_t&) = delete;

  int32 SampleCount() const { return m_sample_count; }
  uint32 SampleRate() const { return m_sample_rate; }
  int32 BytesPerSample() const { return m_bits_per_sample <= 8 ? 1 : 2; }
  uint8 Channels() const { return m_channels; }
  uint32 FormatTag() const { return m_format_tag; }
  uint8 BitsPerSample() const { return m_bits_per_sample; }
  uint8 BlockAlign() const { return m_block_align; }

  // Frames first .. first + count - 1 into destination: one byte per channel
  // for files of up to 8 bits, else one 16-bit little-endian word per channel
  // (the sample's top 16 bits).
  status_t ReadSamples(uint8* destination, int32 first, int32 count);

 private:
  status_t ReadHeader(int32 file_size);
  status_t Read(uint8* destination, int32 offset, int32 size);

  std::string m_path;
  TestFilePool_t* m_pool;
  uint32 m_format_tag = 0;
  uint8 m_channels = 0;
  uint32 m_sample_rate = 0;
  uint8 m_block_align = 0;
  uint8 m_bits_per_sample = 0;
  int32 m_sample_count = 0;
  int32 m_data_offset = 0;
  uint8* m_buffer = nullptr;
  int32 m_buffer_size = 0;
};
