#pragma once
// Sample codings of SCO links and the G.711 law tables every SCO conversion
// uses: the SCO tests' file conversion and the receive test's comparator.
#include "win32support/supportdefs.h"

enum sample_coding_t {
  eSC_linear_16 = 0,
  eSC_linear_8 = 1,
  eSC_ulaw = 2,
  eSC_alaw = 3,
};

// Input data formats of a voice setting, indexed as the voice setting does.
enum sign_system_t {
  eSS_ones_complement = 0,
  eSS_twos_complement = 1,
  eSS_sign_magnitude = 2,
  eSS_unsigned = 3,
};

// Air coding formats of a voice setting.
enum air_coding_t {
  eAC_cvsd = 0,
  eAC_ulaw = 1,
  eAC_alaw = 2,
  eAC_transparent = 3,
};

struct SCOIndexedName_t {
  int32 index;
  const char* name;
};
extern const SCOIndexedName_t c_sample_codings[4];
extern const SCOIndexedName_t c_sign_system[4];

// Builds the tables once per process; safe to call from any thread.
void BuildG711Tables();

// The lookups; the tables are built on first use.
uint8 LinearToALaw(int32 sample);  // a 16-bit sample, taken as value & 0xFFFF
uint8 LinearToULaw(int32 sample);
int16 ALawToLinear(uint8 code);
int16 ULawToLinear(uint8 code);
uint8 ALawToULaw(uint8 code);
uint8 ULawToALaw(uint8 code);

// One 16-bit linear value in the destination form: the 16-bit word for
// "Linear 16-bit", else the byte in the low 8 bits.
uint16 ConvertSCOSample(int32 value, sample_coding_t coding, sign_system_t sign_system, int32 bit_position);
