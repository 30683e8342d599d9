// Static sections and fixed headers: the block a device reads ahead of its
// configuration data (crystal and radio PLL settings, the device address,
// where the dynamic configuration and the volatile store live), built from a
// device preset, and the check of such a block taken from a burn image.
#include <cmath>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "download/configimage.h"
#include "download/configmap.h"
#include "download/configparsestate.h"
#include "download/downloadoperation.h"
#include "download/intelhexparser.h"
#include "hcidefdb/baudrate.h"
#include "prefs/devicepreset.h"
#include "win32support/stringformat.h"

namespace {

constexpr uint8 cReadWriteModeARMRAMRuntime = 5;
constexpr uint8 cTargetingFlashBank5 = 9;
constexpr uint8 cTargetingRAMRuntime = 12;
constexpr int8 cCrystalCustom = 10;
// This code has no row in the PLL table, so the functions that accept it test for it before any
// lookup.
constexpr int8 cCrystalFixed24MHz = 16;

// The crystal of a preset code in MHz x 10000 for the PLL computations (code
// 10 is the custom frequency; 5 and 16 or more have none).
uint32 PLLCrystalMHzX10000(int8 code) {
  // Code 0, for example, gives 192000 for 19.2 MHz. The 0 for a code without a row becomes a
  // frequency of 0, which both PLL computations reject as out of bounds.
  switch (code) {
    case 0:
      return 192000;
    case 1:
      return 196800;
    case 2:
      return 198000;
    case 3:
      return 120000;
    case 4:
      return 130000;
    case 6:
      return 144000;
    case 7:
      return 168000;
    case 8:
      return 260000;
    case 9:
      return 200000;
    case 11:
      return 180000;
    case 12:
      return 194400;
    case 13:
      return 162000;
    case 14:
      return 384000;
    case 15:
      return 153600;
    default:
      return 0;
  }
}

// The download vocabulary's crystal presets, MHz x 100 (code 16 is the fixed
// 24 MHz crystal); 0 for a code without a row.
uint32 PresetCrystalMHzX100(int8 code) {
  // The fixed crystal must be tested first, as the PLL table would answer 0 for it. The division
  // loses nothing, since every row is a multiple of 100.
  if (code == cCrystalFixed24MHz) return 2400;
  return PLLCrystalMHzX10000(code) / 100;
}

// Bits above the lower 16 are dropped, so callers must know that the value fits.
void PutLE16(uint8* p, uint32 v) {
  p[0] = (uint8)v;
  p[1] = (uint8)(v >> 8);
}
void PutLE32(uint8* p, uint32 v) {
  for (int b = 0; b < 4; b++) p[b] = (uint8)(v >> (8 * b));
}

// x rounded half up (the integer part, plus one when the fraction is at least 0.5).
uint32 Nearest(double x) {
  // For example, 2.5 gives 3 and 2.4 gives 2. The value must be non-negative and fit 32 bits, or
  // the cast is undefined.
  const double whole = std::floor(x);
  return (uint32)whole + (x - whole >= 0.5 ? 1 : 0);
}

bool EndsWithNoCase(const char* text, const char* suffix) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(suffix);
  return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// The block under construction: its bytes from the base address and the map
// entries it notes once the bytes are final.
struct Block_t {
  // Address of the first byte; every offset in the entries is relative to it.
  uint32 base;
  std::vector<uint8> bytes;
  struct Entry {
    std::string name;
    uint32 offset;
    int32 size;
    std::string value;
    // Tells Emit whether the map entry also gets the bytes or just the position and size.
    bool with_bytes;
    // Where the shown bytes start, which can lie past the entry's own offset when the entry also
    // covers an item's head.
    uint32 bytes_offset;
  };
  std::vector<Entry> entries;

  // Returns the offset at which the data landed, for a later Note. The data must not lie inside
  // bytes itself, because the insertion may move that storage.
  uint32 Append(const uint8* data, size_t n) {
    const uint32 at = (uint32)bytes.size();
    bytes.insert(bytes.end(), data, data + n);
    return at;
  }
  // An item of the legacy header: id, 16-bit length, value.
  uint32 AppendItem(uint8 id, const uint8* value, uint16 length) {
    // The returned offset is that of the head, so the value starts 3 bytes later. An item 0x40
    // with 6 bytes is written as 40 06 00 and the value, 9 bytes in all.
    const uint8 head[3] = {id, (uint8)length, (uint8)(length >> 8)};
    const uint32 at = Append(head, 3);
    Append(value, length);
    return at;
  }
  void Note(const char* name, uint32 offset, int32 size, bool with_bytes, const char* value = nullptr,
            uint32 bytes_offset = UINT32_MAX) {
    // Entries hold offsets and not pointers, because later appends can move the byte storage.
    // UINT32_MAX stands for the same start as the entry.
    entries.push_back(
        {name, offset, size, value ? value : "", with_bytes, bytes_offset == UINT32_MAX ? offset : bytes_offset});
  }

  void Emit(ConfigMap_t& map, int32 max_record, HexRecordList_t& records) const {
    // A record's length is passed as one byte, hence the upper limit, and a step of 0 would never
    // end the loop. A 66-byte block cut at 16 gives four records of 16 and one of 2.
    const int32 cut = max_record < 1 ? 1 : (max_record > 255 ? 255 : max_record);
    for (size_t at = 0; at < bytes.size(); at += (size_t)cut) {
      const size_t n = bytes.size() - at < (size_t)cut ? bytes.size() - at : (size_t)cut;
      records.AddItem(new HexRecord_t(base + (uint32)at, (uint8)n, bytes.data() + at));
    }
    for (const Entry& e : entries)
      map.AddEntry(e.name.c_str(), base + e.offset, e.size, false, e.value.empty() ? nullptr : e.value.c_str(),
                   e.with_bytes ? bytes.data() + e.bytes_offset : nullptr);
  }
};

// Finds where the block will stand. It is needed before the block is built, because one targeting
// stores an address computed from it.
uint32 ARMBlockBase(const DevicePreset_t& preset, bool suppress_eeprom_offset) {
  if (preset.DLReadWriteMode() == cReadWriteModeARMRAMRuntime) return 0;
  const uint8 targeting = preset.DLConfigTargeting();
  if (preset.IsConfigTargetingEEPROM()) {
    uint32 base = 0xFF000000u;
    // Each step of targeting doubles the offset: 1 gives 0xFF000100, 2 gives 0xFF000200 and 3
    // gives 0xFF000400.
    if (targeting > 0 && !suppress_eeprom_offset) base += 256u << (targeting - 1);
    return base;
  }
  return preset.DLConfigSSLocation();
}

// The crystal frequency in Hz of the FW2 static section and the 8051 header.
status_t PresetCrystalHz(const DevicePreset_t& preset, uint32* hz) {
  const int8 code = preset.DLConfigCrystalpll_sel();
  if (code == cCrystalCustom) {
    const uint32 f = preset.DLConfigCrystalFreqMHzX10000();
    // A custom crystal must lie between 10 and 40 MHz, both included. On failure the caller's hz
    // is left as it was.
    if (f < 100000 || f > 400000) return eSTAT_invalid_parameter;
    *hz = f * 100;
    return eSTAT_ok;
  }
  const uint32 mhz_x100 = PresetCrystalMHzX100(code);
  if (mhz_x100 == 0) return eSTAT_invalid_parameter;
  *hz = mhz_x100 * 10000;
  return eSTAT_ok;
}

// The charger items name chip 2163 when the minidriver of the first serial or
// USB transport that has one says so.
bool ChargerChipIs2163(const DevicePreset_t& preset) {
  static const char* const c_transports[] = {"com1@115200", "com1@115200nfc", "usb"};
  for (const char* transport : c_transports) {
    const char* path = preset.StoredMinidriverPath(DevicePreset_t::MinidriverPathTag(transport));
    // The first transport with a stored path decides, even if a later one would name the other
    // chip. With no path at all the answer is false, which selects the 2128 items.
    if (path != nullptr) return std::strstr(path, "2163") != nullptr;
  }
  return false;
}

// Builds the header as a chain of items. The item 0x02 has to come last, since it may need the
// length of the whole header and the burn image check stops at it.
status_t BuildLegacyFixedHeader(const DevicePreset_t& preset, Block_t& block) {
  const bool omit_rf = preset.DLConfigOmitRF_PLL();
  uint8 if_pll[8];
  status_t status = ComputeIFPLL(preset, if_pll);
  if (!success(status)) return status;
  // Without the RF PLL item the crystal's kHz value takes two more bytes. With the checksum the
  // item is 8 or 6 bytes long, the two lengths that the burn image check accepts.
  const int32 if_length = omit_rf ? 7 : 5;
  uint8 sum = 0;
  for (int32 i = 0; i < if_length; i++) sum = (uint8)(sum + if_pll[i]);
  // The checksum makes the item's value add up to 0 modulo 256: a sum of 0x3A gives 0xC6.
  if_pll[if_length] = (uint8)(0 - sum);
  uint32 at = block.AppendItem(0x01, if_pll, (uint16)(if_length + 1));
  // The size counts the 3 head bytes and the checksum along with the PLL bytes.
  block.Note("IF_PLL", at, if_length + 4, true);
  if (!omit_rf) {
    uint8 rf_pll[94];
    status = ComputeRFPLL(preset, rf_pll);
    if (!success(status)) return status;
    at = block.AppendItem(0xC1, rf_pll, 94);
    block.Note("RF_PLL", at, 97, true);
  }
  // Filler shared by several items, each taking as many bytes as it needs; 17 is the longest.
  static const uint8 c_ff[17] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  at = block.AppendItem(0xFD, c_ff, 4);
  block.Note("RF_PLL trim", at, 7, true);
  if (preset.DLConfigIncludeChargerConfig()) {
    if (ChargerChipIs2163(preset)) {
      block.Note("2163 charger config", block.AppendItem(0xD3, c_ff, 2), 5, false);
      block.Note("2163 item 0xC9", block.AppendItem(0xC9, c_ff, 6), 9, false);
      block.Note("2163 item 0x39", block.AppendItem(0x39, c_ff, 2), 5, false);
    } else {
      block.Note("2128 charger config ", block.AppendItem(0xD7, c_ff, 17), 20, false);
      uint8 key[4];
      PutLE32(key, preset.DLConfigDFUKey());
      block.Note("2128 DFU Key", block.AppendItem(0x1E, key, 4), 7, false);
    }
  }
  at = block.AppendItem(0x40, preset.DLConfigBD_ADDRBase(), 6);
  block.Note("BD_ADDR", at, 9, true);

  const uint8 targeting = preset.DLConfigTargeting();
  // A volatile store length above 0xFFFF does not fit the 16-bit field, so the value grows from 10
  // to 12 bytes.
  const bool long_form = targeting != cTargetingRAMRuntime && preset.DLConfigVSLength() > 0xFFFF;
  const uint16 value_length = long_form ? 12 : 10;
  // The last item counts itself before it is appended. With neither RF PLL nor charger items and a
  // 10-byte value, that is 11 + 7 + 9 + 13 = 40 bytes.
  const uint32 header_length = (uint32)block.bytes.size() + 3 + value_length;
  uint8 value[12] = {};
  // In the two RAM cases the dynamic configuration directly follows the header, so its place is
  // the header length, with the base added in the second case. The volatile store fields stay 0.
  if (preset.DLReadWriteMode() == cReadWriteModeARMRAMRuntime) {
    PutLE32(value, header_length);
  } else if (targeting == cTargetingRAMRuntime) {
    PutLE32(value, block.base + header_length);
  } else {
    PutLE32(value, preset.ConfigDSLocation());
    PutLE32(value + 4, preset.DLConfigVSLocation());
    if (long_form)
      PutLE32(value + 8, preset.DLConfigVSLength());
    else
      PutLE16(value + 8, preset.DLConfigVSLength());
  }
  at = block.AppendItem(0x02, value, value_length);
  // The 3 skipped bytes are the item's head, so the map shows the value alone.
  block.Note("DS/VS Location", at + 3, value_length, true);
  return eSTAT_ok;
}

// include_ss_crc32: the section's CRC-32 is filled in (else it stays 0).
status_t BuildFW2StaticSection(const DevicePreset_t& preset, bool include_ss_crc32, Block_t& block) {
  uint32 hz = 0;
  const status_t status = PresetCrystalHz(preset, &hz);
  if (!success(status)) return status;
  // The layout is fixed: signature, CRC and length fill 16 bytes, and 50 bytes of items follow.
  // Bytes not set below stay 0, the CRC too when it is not asked for.
  uint8 s[66] = {};
  std::memcpy(s, cSSSignature, 8);
  // Counts what comes after the first 16 bytes, the same span that the CRC covers.
  PutLE32(s + 12, 50);
  // The third byte of each item's head is the length of its value: 4 here, 6 for the address and
  // 0x1C for the seven locations.
  s[16] = 0x01;
  s[17] = 0x01;
  s[18] = 0x04;
  // A 19.2 MHz crystal is stored as 19200, in bytes 00 4B 00 00.
  PutLE32(s + 19, hz / 1000);
  s[23] = 0x00;
  s[24] = 0x03;
  s[25] = 0x06;
  std::memcpy(s + 26, preset.DLConfigBD_ADDRBase(), 6);
  s[32] = 0x00;
  s[33] = 0x01;
  s[34] = 0x1C;
  uint32 ds = preset.ConfigDSLocation(), vs = preset.DLConfigVSLocation(), vs_length = preset.DLConfigVSLength();
  if (preset.DLReadWriteMode() == cReadWriteModeARMRAMRuntime) {
    // The dynamic configuration starts right behind the 66-byte section, counted from 0 here and
    // from the block's base in the other RAM case.
    ds = 66;
    vs = vs_length = 0;
  } else if (preset.DLConfigTargeting() == cTargetingRAMRuntime) {
    ds = block.base + 66;
    vs = vs_length = 0;
  }
  // The fourth value is the end of the volatile store: a start of 0x1000 with length 0x400 gives
  // 0x1400. Seven values of 4 bytes from offset 35 end at 63, where the end marker goes.
  const uint32 locations[7] = {ds, 0, vs, vs + vs_length, vs_length, 0, 0};
  for (int i = 0; i < 7; i++) PutLE32(s + 35 + 4 * i, locations[i]);
  s[63] = 0xFE;
  // Must follow all writes to the items, because the CRC is taken over their final bytes.
  if (include_ss_crc32) PutLE32(s + 8, ConfigBytesCRC32(s + 16, 50));
  block.Append(s, sizeof s);
  block.Note("SS SIGNATURE", 0, 12, false, cSSSignature);
  block.Note("SS CHECKSUM", 8, 4, true);
  block.Note("SS CONFIG TOTAL_LEN", 12, 4, true);
  block.Note("CRYSTAL_FREQ_KHZ", 16, 7, true);
  block.Note("BD_ADDR", 23, 9, true);
  // The entry starts at the item's head, but its bytes are taken from the value at offset 35.
  block.Note("DS/DS2/VS/VS2 Location", 32, 28, true, nullptr, 35);
  block.Note("SS_ENDMARKER", 63, 0, false);
  return eSTAT_ok;
}

}  // namespace

// ---- Crystal and PLL values ---------------------------------------------------------

double CrystalFrequencyMHz(const DevicePreset_t& preset) {
  const int8 code = preset.DLConfigCrystalpll_sel();
  const uint32 f_x10000 = code == cCrystalCustom ? preset.DLConfigCrystalFreqMHzX10000() : PLLCrystalMHzX10000(code);
  const double f = f_x10000 / 10000.0;
  const double ppm = preset.CrystalErrorPPM();
  // The crystal error scales the nominal value: 20 MHz with an error of 10 ppm gives 20.0002 MHz.
  return (ppm * f) / 1000000.0 + f;
}

status_t ComputeIFPLL(const DevicePreset_t& preset, uint8* out) {
  double f = CrystalFrequencyMHz(preset);
  // Written as a negated range so that a value that is not a number fails as well.
  if (!(f >= 7.679615 && f <= 80.0)) return eSTAT_value_out_of_bounds;
  // Taken before the halving below, so it gives the crystal's own frequency.
  const uint16 khz = (uint16)(uint32)(f * 1000 + 0.5);
  uint8 h = 0;
  // Above 21 MHz the computation uses half the frequency and says so in the top bit of the first
  // byte.
  if (f > 21.0) {
    h = 0x80;
    f = f / 2;
  }
  // The ratio is split into a whole part and a 16-bit fraction. At 20 MHz it is 9.6, so the whole
  // part 9 gives 0x69 in the first byte and the fraction 39321 gives 99 99 in the next two.
  const double e = 192.0 / f;
  const double i = std::floor(e);
  const uint32 fraction = (uint32)((e - i) * 65536);
  const double g = (192.0 / f * 30.0 / 9.7 - 13.0) / 4.4;
  int32 j = (int32)g;
  // Rounds to the nearest whole number, but an exact half goes down, unlike in Nearest. At 20 MHz
  // g is about 3.79, so j becomes 4.
  if (g - j > 0.5) j++;
  out[0] = (uint8)((((uint32)i) & 0x1F) | 0x60 | h);
  out[1] = (uint8)((fraction >> 8) & 0xFF);
  out[2] = (uint8)(fraction & 0xFF);
  out[3] = fraction == 0 ? 0x62 : 0x42;
  out[4] = (uint8)(j & 0x0F);
  if (preset.DLConfigOmitRF_PLL()) PutLE16(out + 5, khz);
  return eSTAT_ok;
}

status_t ComputeRFPLL(const DevicePreset_t& preset, uint8* out) {
  // The caller leaves the item out when the preset omits it, so getting here with that setting is
  // an error.
  if (preset.DLConfigOmitRF_PLL()) return eSTAT_invalid_parameter;
  const double f = CrystalFrequencyMHz(preset);
  if (!(f >= 7.679615 && f <= 80.0)) return eSTAT_value_out_of_bounds;
  const uint8 s = f > 21.0 ? 1 : 0;
  const double g = s ? f / 2 : f;
  // With g at 20 MHz, p is 40 * 65536 = 2621440, q is 4369, d is 59 and ratio is 3.
  const uint32 p = Nearest(2400.0 / 3.0 / g * 65536);
  const uint32 q = Nearest(1.0 / 3.0 / g * 262144);
  const uint8 d = (uint8)(Nearest(3.0 * g) - 1);
  const double ratio = (d + 1) / g;
  // The same five bytes are written twice. The lowest bit of p goes to the top of the fifth byte,
  // and q is split into 7 low bits beside the halving flag and 7 high bits: 4369 gives 0x22 in
  // both places, before the flag is added.
  for (int copy = 0; copy < 2; copy++) {
    uint8* o = out + 5 * copy;
    o[0] = (uint8)(p >> 1);
    o[1] = (uint8)(p >> 9);
    o[2] = (uint8)(p >> 17);
    o[3] = (uint8)(s | ((q << 1) & 0xFE));
    o[4] = (uint8)(((q >> 7) & 0x7F) | ((p & 1) << 7));
  }
  out[10] = d;
  for (int k = 0; k < 40; k++) {
    // One entry for each step of 2 from 2400 to 2478, stored high byte first. With a ratio of 3
    // the first is 2400 * 3 / 12 - 1 = 599, or 02 57. The 40 entries fill bytes 11 to 90.
    const uint32 v = Nearest((2400 + 2 * k) * ratio / 12.0) - 1;
    out[11 + 2 * k] = (uint8)(v >> 8);
    out[12 + 2 * k] = (uint8)v;
  }
  out[91] = preset.DLConfigOutputPowerAdjust();
  out[92] = preset.DLConfigImpedanceMatchTuning();
  out[93] = 0x0A;
  return eSTAT_ok;
}

status_t Compute8051CrystalBlock(const DevicePreset_t& preset, uint8* out) {
  const int8 code = preset.DLConfigCrystalpll_sel();
  // The fixed crystal takes a ready block, without applying the preset's error value.
  if (code == cCrystalFixed24MHz) {
    static const uint8 c_fixed[13] = {0xF0, 0x00, 0x00, 0x42, 0x06, 0x00, 0x0B, 0xB8, 0xFF, 0x00, 0x00, 0x00, 0x06};
    std::memcpy(out, c_fixed, 13);
    return eSTAT_ok;
  }
  std::memset(out, 0, 13);
  int64 hz = 0;
  if (code == cCrystalCustom) {
    uint64 f = preset.DLConfigCrystalFreqMHzX10000();
    // The range check also keeps zero away from the divisions below.
    if (f < 100000 || f > 400000) return eSTAT_invalid_parameter;
    hz = (int64)f * 100;
    // The limit for halving is 20 MHz here, not the 21 MHz of the ARM computations.
    const bool halved = f > 200000;
    if (halved) f = f / 2;
    // Adding half the divisor rounds a and b to the nearest whole number, while c and dd are cut
    // off. At 20 MHz a is 2621440, b is 4369, c is 9 and dd is 629145 - 589824 = 39321.
    const uint64 a = (524288000000ull + f / 2) / f;
    const uint64 b = (f / 2 + 873813333ull) / f;
    const uint8 c = (uint8)(1920000 / f);
    const uint16 dd = (uint16)(125829120000ull / f - (uint64)c * 65536);
    out[0] = (uint8)((a >> 16) & 0x7F);
    out[1] = (uint8)((a >> 8) & 0xFF);
    out[2] = (uint8)(a & 0xFF);
    out[3] = (uint8)(((b >> 8) & 0x3F) | (halved ? 0x40 : 0));
    out[4] = (uint8)(b & 0xFF);
    out[5] = (uint8)((c & 0x1F) | (halved ? 0x20 : 0));
    out[6] = (uint8)(dd >> 8);
    out[7] = (uint8)(dd & 0xFF);
    // Equal to the custom code 10 times 4, the rule that the other branch applies to its code.
    out[8] = 0x28;
    // The bit set here survives, as the later step only ors bit 0 into this byte.
    out[10] = 8;
  } else {
    // A preset crystal leaves the first eight bytes at 0 and is named by its code alone.
    const uint32 mhz_x100 = PresetCrystalMHzX100(code);
    if (mhz_x100 == 0) return eSTAT_invalid_parameter;
    out[8] = (uint8)(code * 4);
    hz = (int64)mhz_x100 * 10000;
  }
  const int32 p = preset.CrystalErrorPPM();
  if (hz > 20000000) hz = hz / 2;
  const int32 hz32 = (int32)hz;
  // The hz32 / 2 term rounds the quotient: 20 ppm at 20 MHz gives about 12.58, stored as 13.
  out[9] = (uint8)((hz32 / 2 + p * 12582912) / hz32);
  const uint16 d = (uint16)(((int64)p * 53280768 + hz / 2) / hz);
  // Nine bits of d are kept, the highest in bit 0 of this byte and the other eight in the next.
  out[10] |= (uint8)((d >> 8) & 1);
  out[11] = (uint8)(d & 0xFF);
  uint8 sum = 0;
  for (int i = 0; i < 12; i++) sum = (uint8)(sum + out[i]);
  // Makes the 13 bytes add up to 0 modulo 256, so it must come after every other byte is set.
  out[12] = (uint8)(0 - sum);
  return eSTAT_ok;
}

// ---- The ARM block ---------------------------------------------------------------------

status_t BuildStaticSection(ConfigParseState_t& state, const DevicePreset_t& preset, int32 max_record,
                            std::string* error_text, HexRecordList_t& records, bool suppress_eeprom_offset) {
  if (error_text != nullptr) error_text->clear();
  Block_t block;
  // The base has to be known before the build, which may store addresses derived from it.
  block.base = ARMBlockBase(preset, suppress_eeprom_offset);
  const status_t status = state.format_version == 2 ? BuildFW2StaticSection(preset, state.include_ss_crc32, block)
                                                    : BuildLegacyFixedHeader(preset, block);
  // Records and map are touched only after a complete build, so a failure leaves both as they
  // were. The cause is told by the status alone, with an empty error text.
  if (!success(status)) return status;
  block.Emit(state.map, max_record, records);
  return eSTAT_ok;
}

// ---- The 8051 header -------------------------------------------------------------------

status_t ConfigImage_t::Add8051Header(const DevicePreset_t& preset, int32 max_record) {
  // The header has two parts, each closed by its own checksum: the crystal block in bytes 0 to 12
  // and the device settings in bytes 13 to 29.
  uint8 h[30] = {};
  status_t status = Compute8051CrystalBlock(preset, h);
  if (!success(status)) return status;
  h[13] = preset.DLConfigFixedBD_ADDRFlag();
  std::memcpy(h + 14, preset.DLConfigBD_ADDRBase(), 6);
  // With the fixed crystal the rate stays 0 and the preset's baud rate is not looked at; otherwise
  // a rate that cannot be encoded fails the call.
  uint16 rate = 0;
  if (preset.DLConfigCrystalpll_sel() != cCrystalFixed24MHz &&
      !EncodeBaudRate(preset.DLConfigSerialControlBaudRate(), &rate))
    return eSTAT_invalid_parameter;
  PutLE16(h + 20, rate);
  h[22] = 0;
  h[23] = preset.DLConfigEEPROMAccessSpeed();
  // Both offsets are stored high byte first, unlike the baud rate before them.
  h[24] = (uint8)(preset.DLConfigVSOffset() >> 8);
  h[25] = (uint8)preset.DLConfigVSOffset();
  h[26] = preset.DLConfigRemoteDeviceCount();
  h[27] = (uint8)(preset.ConfigFSOffset() >> 8);
  h[28] = (uint8)preset.ConfigFSOffset();
  uint8 sum = 0;
  for (int i = 13; i < 29; i++) sum = (uint8)(sum + h[i]);
  h[29] = (uint8)(0 - sum);

  const uint32 base = preset.DLConfigTargeting() == cTargetingFlashBank5 ? 0x30000 : 0x10000;
  const int32 cut = max_record < 1 ? 1 : (max_record > 255 ? 255 : max_record);
  int32 index = 0;
  for (int32 at = 0; at < 30; at += cut, index++) {
    const int32 n = 30 - at < cut ? 30 - at : cut;
    // The rising index puts the pieces ahead of the existing records in address order. With a
    // limit of 16 there are two, 16 bytes at the base and 14 at base + 0x10.
    m_records.InsertItem(new HexRecord_t(base + (uint32)at, (uint8)n, h + at), index);
  }
  return eSTAT_ok;
}

// ---- A static section taken from a burn image -------------------------------------------

status_t ConfigImage_t::LoadStaticSectionFromBurnImage(const ConfigParseState_t& state, BufferedFile_t& file,
                                                       uint32 ss_location, HexRecordList_t& static_records,
                                                       int32 max_record, std::string* error_text,
                                                       std::string* launch_text) {
  auto fail = [&](status_t status, const char* text) {
    if (error_text != nullptr) *error_text = text;
    return status;
  };
  if (max_record < 16)
    return fail(eSTAT_invalid_parameter, "The specified maximum write size is too small, minimum is 16.");
  const bool hcd = file.Name() != nullptr && EndsWithNoCase(file.Name(), ".hcd");
  status_t reader_status;
  if (hcd) {
    uint32 launch = 0;
    reader_status = DownloadOperation_t::ReadHCDRecords(file, m_records, &launch);
    if (launch_text != nullptr && (success(reader_status) || reader_status > 0)) *launch_text = Format("%08X", launch);
    // Only a negative failure ends the load. A positive status lets it go on and is handed back
    // when the legacy check succeeds.
    if (!success(reader_status) && reader_status < 0) return reader_status;
  } else {
    reader_status = ReadIntelHexFile(file, m_records, error_text);
    if (!success(reader_status)) return reader_status;
  }
  if (m_records.CountItems() == 0) return eSTAT_invalid_config_data_file;

  // For an .hcd image this location value means to take the first record without a search or a
  // check. For other files it is an ordinary address.
  if (!(hcd && ss_location == 0xDEADBEEF)) {
    bool found = false;
    for (int32 tries = m_records.CountItems(); tries > 0; tries--) {
      if (m_records.FirstItem()->Addr() == ss_location) {
        found = true;
        break;
      }
      // Turns the list until the wanted record is in front: A, B, C becomes C, A, B when C is
      // sought. The count limits this to one full round, which restores the first order if nothing
      // matches.
      m_records.AddItem(m_records.RemoveFirstItem());
    }
    if (!found)
      return fail(eSTAT_address_out_of_range,
                  "The specified static section location must match the selected burn image.");
  }
  // From here on the record belongs to static_records and not to the image's own list, also if a
  // later check fails.
  HexRecord_t* first = m_records.RemoveFirstItem();
  static_records.AddItem(first);
  if (hcd && ss_location == 0xDEADBEEF) return eSTAT_ok;

  if (state.format_version == 2) {
    // The length is tested first so that the comparison stays inside the record.
    if (first->Length() > 8 && std::memcmp(first->Data(), cSSSignature, 8) == 0) return eSTAT_ok;
    return fail(eSTAT_invalid_config_data_file, "Invalid FW2 static section.");
  }
  const uint8* d = first->Data();
  // The first item must be the one that BuildLegacyFixedHeader starts with, whose value is 6 or 8
  // bytes long.
  if (first->Length() < 3 || d[0] != 0x01 || (d[1] != 0x06 && d[1] != 0x08) || d[2] != 0x00)
    return fail(eSTAT_invalid_config_data_file, "Invalid static section.");
  // Items can run across record borders, so their bytes are joined in one buffer for the walk.
  std::vector<uint8> gathered(first->Data(), first->Data() + first->Length());
  // Gathers records until the bytes reach need; false past 200 bytes or at
  // the end of the image.
  auto gather = [&](size_t need) {
    while (gathered.size() < need) {
      if (m_records.CountItems() == 0) return false;
      // Records move whole, so more bytes than needed may arrive.
      HexRecord_t* r = m_records.RemoveFirstItem();
      static_records.AddItem(r);
      gathered.insert(gathered.end(), r->Data(), r->Data() + r->Length());
      if (gathered.size() > 200) return false;
    }
    return true;
  };
  size_t pos = 0;
  // Steps from item to item, gathering first the 3-byte head and then the value it announces. In a
  // 40-byte header the items start at 0, 11, 18 and 27.
  while (true) {
    if (!gather(pos + 3)) break;
    const uint8 id = gathered[pos];
    const uint8 length = gathered[pos + 1];
    // The high byte of the length must be 0, as only the low byte is used for the step.
    if (gathered[pos + 2] != 0) break;
    const size_t end = pos + 3 + length;
    if (!gather(end)) break;
    if (id == 0x02) {
      // The last item must end exactly where the gathered records end, otherwise bytes beyond the
      // header would have moved along with it.
      if (length == 10 && end == gathered.size()) return reader_status;
      break;
    }
    pos = end;
  }
  return fail(eSTAT_invalid_config_data_file, "Invalid static section.");
}
