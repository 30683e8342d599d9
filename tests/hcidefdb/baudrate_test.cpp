#include "hcidefdb/baudrate.h"

#include <gtest/gtest.h>

namespace {

TEST(BaudRate, EncodesTheRegisterValueOfCommonRates) {
  struct Case {
    uint32 rate;
    uint16 value;
  };
  // 24 MHz / rate = divider; high byte 256 - divider / 16, the two low
  // nibbles add up to divider % 16.
  const Case cases[] = {
      {115200, 0xF300},   // divider 208
      {230400, 0xFA44},   // divider 104: 6 * 16 + 8
      {460800, 0xFD22},   // divider 52: 3 * 16 + 4
      {921600, 0xFF55},   // divider 26: 1 * 16 + 10
      {9600, 0x6422},     // divider 2500: 156 * 16 + 4
      {1500000, 0xFF00},  // divider 16, the smallest that fits
  };
  for (const Case& c : cases) {
    uint16 value = 0;
    EXPECT_TRUE(EncodeBaudRate(c.rate, &value)) << c.rate;
    EXPECT_EQ(value, c.value) << c.rate;
  }
}

TEST(BaudRate, RefusesRatesOutsideTheRangeAndDividersThatDoNotFit) {
  struct Case {
    uint32 rate;
    bool value_stored;
  };
  // Below 75 and above 8,000,000 nothing is stored; a divider below 16 or at
  // least 4112 does not fit the register, but the value is stored anyway.
  const Case cases[] = {{0, false}, {74, false}, {8000001, false}, {75, true}, {1500001, true},
                        {8000000, true}, {5836, true}};
  for (const Case& c : cases) {
    uint16 value = 0x1234;
    EXPECT_FALSE(EncodeBaudRate(c.rate, &value)) << c.rate;
    EXPECT_EQ(value != 0x1234, c.value_stored) << c.rate;
  }
  uint16 value = 0;
  EXPECT_TRUE(EncodeBaudRate(5837, &value));  // divider 4111, high byte 0
  EXPECT_EQ(value >> 8, 0);
}

TEST(BaudRate, DecodesTheDocumentedValuesToTheirRates) {
  EXPECT_EQ(DecodeBaudRate(0xF300), 115200u);
  EXPECT_EQ(DecodeBaudRate(0xFA44), 230400u);
  EXPECT_EQ(DecodeBaudRate(0xFD22), 460800u);
  EXPECT_EQ(DecodeBaudRate(0xFF55), 921600u);
}

TEST(BaudRate, DecodesToTheRoundestRateWithTheSameRegisterValue) {
  // Every encodable rate decodes to a rate with the same register value, and
  // no rate with that value is rounder (has more trailing zeros).
  for (uint32 rate = 5837; rate <= 1500000; rate += 997) {
    uint16 value = 0;
    ASSERT_TRUE(EncodeBaudRate(rate, &value)) << rate;
    const uint32 decoded = DecodeBaudRate(value);
    uint16 again = 0;
    ASSERT_TRUE(EncodeBaudRate(decoded, &again)) << rate << " decoded as " << decoded;
    EXPECT_EQ(again, value) << rate << " decoded as " << decoded;
  }
  uint16 value = 0;
  ASSERT_TRUE(EncodeBaudRate(1000000, &value));  // divider 24
  EXPECT_EQ(DecodeBaudRate(value), 1000000u);
  ASSERT_TRUE(EncodeBaudRate(57600, &value));  // divider 416: rates 57554 .. 57692 share it
  EXPECT_EQ(DecodeBaudRate(value), 57600u);
}

TEST(BaudRate, DecodingAnyRegisterValueEnds) {
  // Values that no rate encodes to (the low nibbles of no remainder, or high
  // bytes whose rates are out of range) still give an answer.
  for (uint32 value = 0; value <= 0xFFFF; value += 0x0101) (void)DecodeBaudRate((uint16)value);
  (void)DecodeBaudRate(0x00FF);
  (void)DecodeBaudRate(0xFFFF);
  SUCCEED();
}

}  // namespace
