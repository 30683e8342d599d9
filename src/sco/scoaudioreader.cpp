// Area-weighted resampling of a WAV file onto an SCO link's sample rate.
#include "sco/scoaudioreader.h"

#include <algorithm>

#include "sco/wavfile.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

namespace {
// Delivers link samples from a WAV file request by request, with m_position counting the output
// samples already delivered in the current pass. ReadAudioData derives the file position from it,
// reads frames into m_buffer, and either converts them one to one for wideband audio or lets
// Resample average them. Reaching the end of the file uses up a pass, and silence fills what is
// left after the last one.
constexpr uint32 c_air_rate_hz = 8000;

// The index counts samples, not bytes; the 8-bit codings keep only the low byte of value.
void StoreSample(uint8* destination, int32 index, sample_coding_t coding, uint16 value) {
  if (coding == eSC_linear_16)
    WriteUINT16LittleEndian(destination + 2 * index, value);
  else
    destination[index] = (uint8)value;
}

// The A-law and u-law codes for zero are not zero bytes, so clearing the buffer would not give
// silence.
uint16 Silence(sample_coding_t coding) {
  switch (coding) {
    case eSC_linear_16:
    case eSC_linear_8:
      return 0;
    case eSC_alaw:
      return LinearToALaw(0);
    case eSC_ulaw:
      return LinearToULaw(0);
  }
  ASSERT_FAILED("Unhandled coding in SCOTxRxTestManager_t::ReadAudioData");
  return 0;
}
}  // namespace

SCOAudioReader_t::SCOAudioReader_t(SharedWAVFile_t* file, int32 passes, uint32 speech_hz)
    : m_file(file), m_passes_left(passes), m_speech_hz(speech_hz) {
  BuildG711Tables();
}

int32 SCOAudioReader_t::FileSample(const uint8* at) const {
  if (m_file->BytesPerSample() == 2) return (int16)ReadUINT16LittleEndian(at);
  switch (m_file->FormatTag()) {
    case 1: {
      // 8-bit PCM in a WAV file is unsigned around 0x80. Flipping the top bit makes it signed, and
      // times 257 repeats the byte in both halves: 0xFF becomes 0x7F, then 0x7F7F.
      const uint8 b = (uint8)(at[0] ^ 0x80);
      return (int16)(uint16)(b * 257);
    }
    case 6:
      return ALawToLinear(at[0]);
    case 7:
      return ULawToLinear(at[0]);
  }
  return 0;
}

// Averages the stretch of file each output sample covers, in hundredths of a frame counted from f,
// the first frame in m_buffer. From 11025 Hz to 8000 Hz the first output spans 0 to 137: all of
// frame 0 and 37 parts of frame 1, divided by 137. Returns fewer than wanted when the n frames run
// out.
int32 SCOAudioReader_t::Resample(uint8* destination, int32 wanted, uint64 f, int32 n, uint32 air_rate,
                                 sample_coding_t coding, sign_system_t sign, int32 bit_position) {
  const int64 rate = m_file->SampleRate();
  const int32 channels = m_file->Channels();
  const int32 frame_bytes = m_file->BytesPerSample() * channels;
  const int64 base = (int64)f * 100;
  uint64 k = m_position;
  int64 s = (int64)(k * 100 * rate / air_rate) - base;
  int32 stored = 0;
  for (int32 i = 0; i < wanted; i++) {
    k++;
    // Working e out from k each time, not by adding a step, keeps rounding from building up: 137,
    // 275, 413.
    const int64 e = std::min<int64>((int64)(k * 100 * rate / air_rate) - base, (int64)n * 100);
    // The sum adds up all channels, so the weight includes their number and the division also
    // mixes them to mono.
    const int64 weight = (e - s) * channels;
    if (weight <= 0) break;
    int64 sum = 0;
    while (s < e) {
      const int64 d = std::min<int64>(100 - s % 100, e - s);
      const uint8* frame = m_buffer.data() + (s / 100) * frame_bytes;
      int64 frame_sum = 0;
      for (int32 c = 0; c < channels; c++) frame_sum += FileSample(frame + c * m_file->BytesPerSample());
      sum += frame_sum * d;
      s += d;
    }
    StoreSample(destination, i, coding, ConvertSCOSample((int32)(sum / weight), coding, sign, bit_position));
    stored++;
  }
  return stored;
}

int32 SCOAudioReader_t::ReadAudioData(uint8* destination, int32 wanted, uint32 air_rate, sample_coding_t coding,
                                      sign_system_t sign, int32 bit_position) {
  ASSERT(m_file);
  const bool wideband = m_speech_hz > c_air_rate_hz;
  if (wideband) air_rate = m_speech_hz;
  const int32 step = coding == eSC_linear_16 ? 2 : 1;
  const int64 file_rate = m_file->SampleRate();
  const int32 length = m_file->SampleCount();
  const int32 frame_bytes = m_file->BytesPerSample() * m_file->Channels();
  int32 produced = 0;
  while (m_passes_left > 0 && wanted > 0) {
    // Cuts off hundredths just as Resample does, so its start falls inside the first buffered
    // frame: position 1 from 11025 Hz to 8000 Hz gives 137, hence f = 1 and a start of 37.
    uint64 f = ((m_position * 100 * (uint64)file_rate) / air_rate) / 100;
    // Checked only while samples are still wanted, so a request that ends exactly with the file
    // leaves the pass open until the next call.
    if (f >= (uint64)length) {
      m_position = 0;
      f = 0;
      m_passes_left--;
      if (m_passes_left == 0) break;
    }
    int32 n = (int32)(((int64)(wanted + 1) * file_rate) / air_rate);
    n = std::min<int32>(n, length - (int32)f);
    if (n <= 0) n = 1;
    if ((int32)m_buffer.size() < n * frame_bytes) m_buffer.resize((size_t)(n + 2) * frame_bytes);
    const status_t status = m_file->ReadSamples(m_buffer.data(), (int32)f, n);
    if (status < 0) return status;
    int32 got;
    if (wideband) {
      // The file's samples one to one; past the end of the file the rest of
      // the request is silence of the destination coding, and the whole
      // request counts as produced.
      const int32 copied = std::min(n, wanted);
      for (int32 i = 0; i < copied; i++)
        StoreSample(
            destination, i, coding,
            ConvertSCOSample(FileSample(m_buffer.data() + (size_t)i * frame_bytes), coding, sign, bit_position));
      const uint16 silence = Silence(coding);
      for (int32 i = copied; i < wanted; i++) StoreSample(destination, i, coding, silence);
      got = wanted;
    } else {
      got = Resample(destination, wanted, f, n, air_rate, coding, sign, bit_position);
      if (got == 0) {
        // The read was used up without an output sample: the pass ends.
        m_position = ((uint64)length * air_rate + file_rate - 1) / (uint64)file_rate;
        // The position was rounded up to make the end check succeed: 100 samples from 11025 Hz to
        // 8000 Hz give 73, for which f is 100.
        continue;
      }
    }
    wanted -= got;
    m_position += (uint64)got;
    produced += got;
    destination += got * step;
  }
  // This silence is not counted in produced, so a result below the request shows that the passes
  // ran out.
  if (wanted > 0) {
    const uint16 silence = Silence(coding);
    for (int32 i = 0; i < wanted; i++) StoreSample(destination, i, coding, silence);
  }
  return produced;
}
