// The G.711 law tables (against the values of the ITU tables and against
// Python's audioop decoder) and the conversion of one linear sample into a
// link's coding, sign system and bit position.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sco/scosamples.h"
#include "testenv.h"

namespace {

TEST(G711, KnownCodesOfTheLawTables) {
  EXPECT_EQ(LinearToALaw(0), 0xD5);
  EXPECT_EQ(LinearToALaw(-8), 0x55);
  // -1 to -7 take the smallest negative level, not the code 0x5A (-248).
  for (int32 v = -7; v <= -1; v++) EXPECT_EQ(LinearToALaw(v), 0x55) << v;
  EXPECT_EQ(LinearToALaw(32767), 0xAA);
  EXPECT_EQ(LinearToALaw(-32768), 0x2A);
  EXPECT_EQ(LinearToULaw(0), 0xFF);
  EXPECT_EQ(LinearToULaw(-1), 0x7F);
  EXPECT_EQ(LinearToULaw(32767), 0x80);
  EXPECT_EQ(LinearToULaw(-32768), 0x00);
  EXPECT_EQ(ALawToLinear(0xD5), 8);
  EXPECT_EQ(ALawToLinear(0x55), -8);
  EXPECT_EQ(ULawToLinear(0xFF), 0);
  EXPECT_EQ(ULawToLinear(0x7F), 0);
  EXPECT_EQ(ULawToLinear(0x80), 32124);
  // The index is the sample's low 16 bits.
  EXPECT_EQ(LinearToULaw(0x10000), LinearToULaw(0));
  // Silence maps to silence across the laws.
  EXPECT_EQ(ULawToALaw(0xFF), 0xD5);
  EXPECT_EQ(ALawToULaw(0xD5), 0xFE);
  EXPECT_EQ(ULawToLinear(0xFE), 8);
}

// Python's audioop decodes the laws by the same reference conversions.
TEST(G711, DecodingAgreesWithPythonsAudioop) {
  const std::string path = testenv::Dir() + "/laws.txt";
  const std::string command =
      "/usr/bin/python3 -W ignore -c \"import audioop,struct\n"
      "c=bytes(range(256))\n"
      "f=open('" +
      path +
      "','w')\n"
      "f.write(' '.join(str(v) for v in struct.unpack('<256h',audioop.ulaw2lin(c,2))))\n"
      "f.write(' ')\n"
      "f.write(' '.join(str(v) for v in struct.unpack('<256h',audioop.alaw2lin(c,2))))\n\"";
  ASSERT_EQ(system(command.c_str()), 0);
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<int> values(512);
  for (int& v : values) ASSERT_EQ(fscanf(f, "%d", &v), 1);
  fclose(f);
  for (int c = 0; c < 256; c++) {
    EXPECT_EQ(ULawToLinear((uint8)c), values[c]) << "u-law " << c;
    EXPECT_EQ(ALawToLinear((uint8)c), values[256 + c]) << "A-law " << c;
  }
}

// Every code is a fixed point of encoding its own linear value, and encoding
// never strays more than one quantisation step from the sample.
TEST(G711, EncodingAndDecodingAgree) {
  for (int c = 0; c < 256; c++) {
    SCOPED_TRACE(c);
    EXPECT_EQ(ULawToLinear(LinearToULaw(ULawToLinear((uint8)c))), ULawToLinear((uint8)c));
    EXPECT_EQ(ALawToLinear(LinearToALaw(ALawToLinear((uint8)c))), ALawToLinear((uint8)c));
  }
  for (int32 v = -32768; v <= 32767; v += 7) {
    const int32 step = v > -256 && v < 256 ? 16 : 1024;
    EXPECT_LE(abs(ALawToLinear(LinearToALaw(v)) - v), step) << v;
    EXPECT_LE(abs(ULawToLinear(LinearToULaw(v)) - v), v > -8000 && v < 8000 ? 256 : 1100) << v;
  }
}

// The code conversion keeps the sign and the level within the coarser law's
// step, and keeps the order of levels.
TEST(G711, TranscodingKeepsSignAndLevel) {
  int32 previous_a = -40000, previous_u = -40000;
  for (int32 v = -32000; v <= 32000; v += 16) {
    const uint8 u = LinearToULaw(v);
    const uint8 a = LinearToALaw(v);
    const int32 via_a = ALawToLinear(ULawToALaw(u));
    const int32 via_u = ULawToLinear(ALawToULaw(a));
    const int32 level = ULawToLinear(u);
    EXPECT_LE(abs(via_a - level), abs(level) / 8 + 24) << v;
    EXPECT_LE(abs(via_u - ALawToLinear(a)), abs(level) / 8 + 24) << v;
    if (abs(level) > 64) {
      EXPECT_EQ(via_a < 0, level < 0) << v;
    }
    EXPECT_GE(via_a, previous_a) << v;
    EXPECT_GE(via_u, previous_u) << v;
    previous_a = via_a;
    previous_u = via_u;
  }
}

TEST(ConvertSCOSample, CodingsSignSystemsAndBitPositions) {
  struct Case {
    int32 value;
    sample_coding_t coding;
    sign_system_t sign;
    int32 bit_position;
    uint16 expected;
  };
  const std::vector<Case> cases = {
      {0x1234, eSC_linear_16, eSS_twos_complement, 0, 0x1234},
      {-2, eSC_linear_16, eSS_twos_complement, 0, 0xFFFE},
      {-32768, eSC_linear_16, eSS_sign_magnitude, 0, 0xFFFF},
      {-32768, eSC_linear_16, eSS_ones_complement, 0, 0x8000},
      {-1, eSC_linear_16, eSS_ones_complement, 0, 0xFFFE},
      {-1, eSC_linear_16, eSS_sign_magnitude, 0, 0x8001},
      {0, eSC_linear_16, eSS_unsigned, 0, 0x8000},
      {-32768, eSC_linear_16, eSS_unsigned, 0, 0x0000},
      {32767, eSC_linear_16, eSS_unsigned, 0, 0xFFFF},
      {0x1234, eSC_linear_16, eSS_twos_complement, 3, 0x0246},
      {-16, eSC_linear_16, eSS_twos_complement, 2, 0xFFFC},
      {0x1234, eSC_linear_8, eSS_twos_complement, 0, 0x12},
      {-0x100, eSC_linear_8, eSS_twos_complement, 0, 0xFF},
      {-32768, eSC_linear_8, eSS_sign_magnitude, 0, 0xFF},
      {-0x100, eSC_linear_8, eSS_sign_magnitude, 0, 0x81},
      {-0x100, eSC_linear_8, eSS_ones_complement, 0, 0xFE},
      {-0x100, eSC_linear_8, eSS_unsigned, 0, 0xFF},
      {0x4000, eSC_linear_8, eSS_twos_complement, 2, 0x10},
      {0, eSC_ulaw, eSS_twos_complement, 0, 0xFF},
      {0, eSC_alaw, eSS_twos_complement, 0, 0xD5},
      {0, eSC_alaw, eSS_twos_complement, 5, 0xD5},
      // A-law of 0 is 0xD5, a negative byte (-43): magnitude 43 with the sign bit.
      {0, eSC_alaw, eSS_sign_magnitude, 0, 0xAB},
      {0, eSC_alaw, eSS_ones_complement, 0, 0xD4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " coding " << c.coding << " sign " << c.sign << " p "
                                    << c.bit_position);
    EXPECT_EQ(ConvertSCOSample(c.value, c.coding, c.sign, c.bit_position), c.expected);
  }
}

TEST(SCOSampleTables, IndexColumnsEqualTheRowNumbers) {
  const char* codings[] = {"Linear 16-bit", "Linear 8-bit", "u-law", "A-law"};
  const char* signs[] = {"1's complement", "2's complement", "Sign-magnitude", "Unsigned"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(c_sample_codings[i].index, i);
    EXPECT_STREQ(c_sample_codings[i].name, codings[i]);
    EXPECT_EQ(c_sign_system[i].index, i);
    EXPECT_STREQ(c_sign_system[i].name, signs[i]);
  }
}

}  // namespace
