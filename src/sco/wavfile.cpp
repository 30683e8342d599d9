// WAV header walk and frame unpacking. The file is outside input: every
// field is checked before it sizes a read, and a bad file is a status.
#include "sco/wavfile.h"

#include <cstring>

#include "throughputtests/testfilepool.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

namespace {
// Registers the object with a pool under its own address, walks the RIFF chunks once for the
// format and the place of the frames, and then serves frame ranges on request. Header and sample
// bytes alike come through Read, which asks the pool by path and key. ReadSamples depends on the
// fields ReadHeader stored, so until a data chunk is accepted the frame count is 0 and a request
// for one frame or more is refused.
constexpr uint32 c_wav_format_pcm = 1;
constexpr uint32 c_wav_format_alaw = 6;
constexpr uint32 c_wav_format_ulaw = 7;
}  // namespace

SharedWAVFile_t::SharedWAVFile_t(TestFilePool_t* pool, const char* path, status_t* status)
    : m_path(path), m_pool(pool) {
  const int32 size = m_pool->RegisterForSharedReadFile(this, m_path.c_str());
  if (size < 0) {
    // A null pool marks a registration that failed: the destructor then has nothing to unregister
    // and Read refuses. After a header failure the pool stays set, because the registration still
    // has to be undone.
    m_pool = nullptr;
    *status = size;
    return;
  }
  *status = ReadHeader(size);
}

SharedWAVFile_t::~SharedWAVFile_t() {
  if (m_pool != nullptr) m_pool->UnregisterForSharedReadFile(this, m_path.c_str());
  delete[] m_buffer;
}

status_t SharedWAVFile_t::Read(uint8* destination, int32 offset, int32 size) {
  if (m_pool == nullptr) return eSTAT_invalid_wav_file;
  return m_pool->ReadSharedFile(this, m_path.c_str(), destination, offset, size);
}

status_t SharedWAVFile_t::ReadHeader(int32 file_size) {
  uint8 riff[12];
  if (file_size < 12) return eSTAT_invalid_wav_file;
  status_t status = Read(riff, 0, 12);
  if (status < 0) return status;
  if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) return eSTAT_invalid_wav_file;
  // A RIFF size beyond the file (a recording that was cut off) ends the walk
  // at the end of the file instead of reading past it.
  int64 end = (int64)ReadUINT32LittleEndian(riff + 4) + 8;
  if (end > file_size) end = file_size;
  // The offset is 64 bits wide because a chunk size can be close to 2^32. The casts to int32 below
  // hold since offset + 8 is at most the file size.
  int64 offset = 12;
  bool have_format = false;
  while (offset + 8 <= end && !(have_format && m_sample_count > 0)) {
    uint8 header[8];
    status = Read(header, (int32)offset, 8);
    if (status < 0) return status;
    const uint32 size = ReadUINT32LittleEndian(header + 4);
    if (memcmp(header, "fmt ", 4) == 0) {
      // Just the first 16 bytes of the chunk are read; a longer one is stepped over by its stated
      // size.
      if (size < 16 || have_format || offset + 8 + 16 > file_size) return eSTAT_invalid_wav_file;
      uint8 fmt[16];
      status = Read(fmt, (int32)offset + 8, 16);
      if (status < 0) return status;
      const uint32 tag = ReadUINT16LittleEndian(fmt);
      const uint32 channels = ReadUINT16LittleEndian(fmt + 2);
      const uint32 rate = ReadUINT32LittleEndian(fmt + 4);
      const uint32 align = ReadUINT16LittleEndian(fmt + 12);
      const uint32 bits = ReadUINT16LittleEndian(fmt + 14);
      if (tag != c_wav_format_pcm && tag != c_wav_format_alaw && tag != c_wav_format_ulaw)
        return eSTAT_invalid_wav_file;
      if (channels < 1 || channels > 8 || rate == 0) return eSTAT_invalid_wav_file;
      if (bits == 0 || bits + channels - 1 > 32) return eSTAT_invalid_wav_file;
      if ((tag == c_wav_format_alaw || tag == c_wav_format_ulaw) && bits != 8) return eSTAT_invalid_wav_file;
      // A frame may carry padding but not be shorter than its samples: 12 bits in 2 channels need
      // at least 4 bytes. This also keeps the divisor of the frame count above zero.
      if (align > 255 || align < ((bits + 7) / 8) * channels) return eSTAT_invalid_wav_file;
      m_format_tag = tag;
      m_channels = (uint8)channels;
      m_sample_rate = rate;
      m_block_align = (uint8)align;
      m_bits_per_sample = (uint8)bits;
      have_format = true;
    } else if (memcmp(header, "data", 4) == 0) {
      if (!have_format) return eSTAT_invalid_wav_file;
      m_data_offset = (int32)offset + 8;
      // With this bound, the byte offset of a frame in ReadSamples fits in an int32.
      if (size > 0x7FFFFFFFu - (uint32)m_data_offset) return eSTAT_invalid_wav_file;
      m_sample_count = (int32)(size / m_block_align);
      // Less than one whole frame of data is malformed, whereas a file with no data chunk at all
      // ends the walk with status 0.
      if (m_sample_count == 0) return eSTAT_invalid_wav_file;
    }
    // Chunks start on even offsets, so a chunk of 3 bytes advances by 8 + 3 + 1 = 12.
    offset += 8 + (int64)size + (size & 1);
  }
  return 0;
}

status_t SharedWAVFile_t::ReadSamples(uint8* destination, int32 first, int32 count) {
  // The callers size their requests from the header; a request outside the
  // frames is their fault, but it must not turn into a read out of bounds.
  if (count < 0 || first < 0 || count > m_sample_count || first > m_sample_count - count) {
    REPORT_FAILED_CHECK("Invalid parameters passed to SharedWAVFile_t::ReadSamples");
    return eSTAT_unknown_error;
  }
  if (count == 0) return 0;
  const int32 bytes_per_sample = BytesPerSample();
  const int32 align = m_block_align;
  const int32 offset = m_data_offset + first * align;
  const int32 size = count * align;
  // Unpadded 8-bit and 16-bit frames already have the output layout and go straight to the caller.
  // Other layouts pass through m_buffer.
  if ((m_bits_per_sample == 8 || m_bits_per_sample == 16) && align == bytes_per_sample * m_channels)
    return Read(destination, offset, size);
  if (m_buffer_size < size) {
    delete[] m_buffer;
    m_buffer_size = size + 64;
    m_buffer = new uint8[m_buffer_size];
  }
  const status_t status = Read(m_buffer, offset, size);
  if (status < 0) return status;
  const int32 bits = m_bits_per_sample;
  const int32 sample_bytes = (bits + 7) / 8;
  uint8* out = destination;
  for (int32 frame = 0; frame < count; ++frame) {
    const uint8* in = m_buffer + frame * align;
    for (int32 channel = 0; channel < m_channels; ++channel, in += sample_bytes) {
      // The sample sits in the high bits, and its top bits are repeated below it to fill the byte:
      // with 4 bits, 0xA0 becomes 0xAA.
      if (bits < 8) {
        *out++ = (uint8)(in[0] | (in[0] >> bits));
      } else if (bits == 8) {
        *out++ = in[0];
      } else if (bits < 16) {
        const uint16 w = ReadUINT16LittleEndian(in);
        WriteUINT16LittleEndian(out, (uint16)(w | (w >> bits)));
        out += 2;
      } else {
        // The last two bytes of a little-endian sample are its most significant ones, bytes 1 and
        // 2 of a 24-bit sample.
        out[0] = in[sample_bytes - 2];
        out[1] = in[sample_bytes - 1];
        out += 2;
      }
    }
  }
  return 0;
}
