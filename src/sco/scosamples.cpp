// G.711 law tables built from the reference conversions on 16-bit samples,
// and the conversion of one linear sample into a link's sample format.
#include "sco/scosamples.h"

#include <mutex>

#include "win32support/assertsupport.h"

// Fills six lookup tables once per process and answers each code conversion from them, so a lookup
// costs an index instead of segment arithmetic. The encoders and decoders run only inside Build,
// and every public lookup passes through Ensure first, whose once_flag makes concurrent first
// callers wait until the tables are full. ConvertSCOSample sits on top of the lookups: it narrows
// or encodes a linear sample, then applies the sign system, then the bit position, in that order.
const SCOIndexedName_t c_sample_codings[4] = {
    {eSC_linear_16, "Linear 16-bit"},
    {eSC_linear_8, "Linear 8-bit"},
    {eSC_ulaw, "u-law"},
    {eSC_alaw, "A-law"},
};

const SCOIndexedName_t c_sign_system[4] = {
    {eSS_ones_complement, "1's complement"},
    {eSS_twos_complement, "2's complement"},
    {eSS_sign_magnitude, "Sign-magnitude"},
    {eSS_unsigned, "Unsigned"},
};

namespace {

// Indexed by the low 16 bits of the sample, so negative samples sit in the upper half: -1 is entry
// 0xFFFF.
uint8 g_linear_to_alaw[65536];
uint8 g_linear_to_ulaw[65536];
int16 g_alaw_to_linear[256];
int16 g_ulaw_to_linear[256];
uint8 g_alaw_to_ulaw[256];
uint8 g_ulaw_to_alaw[256];
std::once_flag g_tables_built;

// The G.711 code conversion tables (its tables for µ-law to A-law and back),
// over the magnitude part of the codes with their inversion removed.
const uint8 c_u2a[128] = {1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,
                          12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,
                          35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,
                          56,  57,  58,  59,  60,  61,  62,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
                          76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
                          96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
                          115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};
const uint8 c_a2u[128] = {1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,
                          27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,
                          42,  43,  44,  45,  46,  47,  48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,
                          59,  60,  61,  62,  63,  64,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,
                          77,  78,  79,  80,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
                          95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
                          114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

const int32 c_segment_end[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};

// Returns the first segment whose upper end holds v, or 8 when v exceeds 0x7FFF, which the
// encoders turn into the largest code.
int32 Segment(int32 v) {
  for (int32 i = 0; i < 8; i++)
    if (v <= c_segment_end[i]) return i;
  return 8;
}

uint8 EncodeALaw(int32 v) {
  int32 mask = 0xD5;
  if (v < 0) {
    mask = 0x55;
    // The smallest negative level is -8: samples -1 to -7 belong to it too,
    // rather than wrapping into the top of the first segment.
    v = -v - 8;
    if (v < 0) v = 0;
  }
  const int32 segment = Segment(v);
  if (segment >= 8) return (uint8)(0x7F ^ mask);
  // Segments 0 and 1 share a step of 16; from there the step doubles per segment. Sample 1000 lies
  // in segment 2, 1000 >> 5 leaves 15 in the low four bits, and 0x2F ^ 0xD5 gives code 0xFA.
  const int32 shift = segment < 2 ? 4 : segment + 3;
  return (uint8)(((segment << 4) | ((v >> shift) & 0xF)) ^ mask);
}

uint8 EncodeULaw(int32 v) {
  int32 mask = 0xFF;
  if (v < 0) {
    v = 0x84 - v;
    mask = 0x7F;
  } else {
    v += 0x84;
  }
  const int32 segment = Segment(v);
  // The bias of 0x84 pushes samples above 32635 past the last segment, so they clip to 0x80.
  // Sample 1000 becomes 1132, segment 3, step 1, and 0x31 ^ 0xFF gives 0xCE.
  if (segment >= 8) return (uint8)(0x7F ^ mask);
  return (uint8)(((segment << 4) | ((v >> (segment + 3)) & 0xF)) ^ mask);
}

int16 DecodeALaw(uint8 code) {
  // Undoes the inversion and returns the middle of the step: 0xFA becomes 0xAF, segment 2, and
  // (240 + 0x108) << 1 gives 1008 for the original 1000.
  const int32 a = code ^ 0x55;
  int32 t = (a & 0xF) << 4;
  const int32 segment = (a >> 4) & 7;
  if (segment == 0)
    t += 8;
  else if (segment == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (segment - 1);
  return (int16)((a & 0x80) ? t : -t);
}

int16 DecodeULaw(uint8 code) {
  const int32 u = (uint8)~code;
  // The bias is added before the shift and taken off after it: 0xCE inverts to 0x31, (8 + 0x84) <<
  // 3 is 1120, and the result is 988.
  const int32 t = (((u & 0xF) << 3) + 0x84) << ((u >> 4) & 7);
  return (int16)((u & 0x80) ? 0x84 - t : t - 0x84);
}

void Build() {
  for (int32 i = 0; i < 65536; i++) {
    const int32 v = (int16)(uint16)i;
    g_linear_to_alaw[i] = EncodeALaw(v);
    g_linear_to_ulaw[i] = EncodeULaw(v);
  }
  for (int32 c = 0; c < 256; c++) {
    g_alaw_to_linear[c] = DecodeALaw((uint8)c);
    g_ulaw_to_linear[c] = DecodeULaw((uint8)c);
    // The XOR with 0xD5 or 0x55 removes both the inversion and the sign bit, which keeps the index
    // within 0 to 127. Entries of c_u2a start at 1, hence the subtraction in the line for the
    // other direction.
    g_alaw_to_ulaw[c] = (uint8)((c & 0x80) ? 0xFF ^ c_a2u[c ^ 0xD5] : 0x7F ^ c_a2u[c ^ 0x55]);
    g_ulaw_to_alaw[c] = (uint8)((c & 0x80) ? 0xD5 ^ (c_u2a[0xFF ^ c] - 1) : 0x55 ^ (c_u2a[0x7F ^ c] - 1));
  }
}

inline void Ensure() { std::call_once(g_tables_built, Build); }

}  // namespace

void BuildG711Tables() { Ensure(); }

uint8 LinearToALaw(int32 sample) {
  Ensure();
  return g_linear_to_alaw[sample & 0xFFFF];
}
uint8 LinearToULaw(int32 sample) {
  Ensure();
  return g_linear_to_ulaw[sample & 0xFFFF];
}
int16 ALawToLinear(uint8 code) {
  Ensure();
  return g_alaw_to_linear[code];
}
int16 ULawToLinear(uint8 code) {
  Ensure();
  return g_ulaw_to_linear[code];
}
uint8 ALawToULaw(uint8 code) {
  Ensure();
  return g_alaw_to_ulaw[code];
}
uint8 ULawToALaw(uint8 code) {
  Ensure();
  return g_ulaw_to_alaw[code];
}

uint16 ConvertSCOSample(int32 v, sample_coding_t coding, sign_system_t sign_system, int32 bit_position) {
  bool sixteen = false;
  switch (coding) {
    case eSC_linear_16:
      sixteen = true;
      break;
    case eSC_linear_8:
      v >>= 8;
      break;
    case eSC_alaw:
      // Sign-extended so that a law byte with its top bit set is negative, as the sign handling
      // and the range check below expect of 8-bit values.
      v = (int8)LinearToALaw(v);
      break;
    case eSC_ulaw:
      v = (int8)LinearToULaw(v);
      break;
    default:
      ASSERT_FAILED("Unhandled dest_coding in SCOTxRxTestManager_t::Convert");
      return 0;
  }
  if (sign_system == eSS_unsigned && sixteen) v += 0x8000;
  if (sign_system == eSS_ones_complement || sign_system == eSS_sign_magnitude) {
    const int32 most_negative = sixteen ? -32768 : -128;
    // The most negative value has no counterpart in these two systems, so it moves up by one.
    // After that, 16-bit -5 becomes 0xFFFA in one's complement and 0x8005 in sign-magnitude.
    if (v == most_negative) v++;
    if (v < 0) {
      const int32 m = -v;
      v = sign_system == eSS_ones_complement ? ~m : (m | (sixteen ? 0x8000 : 0x80));
    }
  }
  if ((coding == eSC_linear_16 || coding == eSC_linear_8) && bit_position > 0) v >>= bit_position;
  if (sixteen) {
    ASSERT(v >= -32768 && v <= 0xFFFF);
    return (uint16)v;
  }
  ASSERT(v >= -128 && v <= 0xFF);
  return (uint8)v;
}
