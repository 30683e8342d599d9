#pragma once
// The SCO tests' reading of their audio file: the next samples of a WAV file,
// resampled from the file's rate to the link's and converted to the link's
// sample format, repeating the file as often as the test asks and filling
// with silence after the last pass.
#include <vector>

#include "sco/scosamples.h"
#include "win32support/supportdefs.h"

class SharedWAVFile_t;

class SCOAudioReader_t {
 public:
  // file stays owned by the caller. speech_hz is the tests' audio rate;
  // above the plain air rate of 8000 the link is wideband and the file's
  // samples are copied as they are.
  SCOAudioReader_t(SharedWAVFile_t* file, int32 passes, uint32 speech_hz);

  // Fills wanted (1 to 255) samples of the destination; returns the number
  // produced from the file, or a negative status when the file read fails.
  int32 ReadAudioData(uint8* destination, int32 wanted, uint32 air_rate, sample_coding_t coding, sign_system_t sign,
                      int32 bit_position);
  int32 PassesLeft() const { return m_passes_left; }

 private:
  int32 FileSample(const uint8* at) const;
  int32 Resample(uint8* destination, int32 wanted, uint64 f, int32 n, uint32 air_rate, sample_coding_t coding,
                 sign_system_t sign, int32 bit_position);

  SharedWAVFile_t* m_file;
  int32 m_passes_left;
  uint32 m_speech_hz;
  uint64 m_position = 0;
  std::vector<uint8> m_buffer;
};
