// A script's 'dnld' request: its named parameters become a device preset,
// each checked against the read/write mode and the choices read before it;
// the images of that preset are loaded and the serial boot download starts.
#include <cstring>
#include <string>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransport.h"
#include "btprotocol/transportidentifier.h"
#include "download/bootdownload.h"
#include "download/downloadoperation.h"
#include "prefs/devicepreset.h"

namespace {

// Wraps one request and remembers which of its parameters were accepted. Each read method leaves
// the caller's value alone when an optional parameter is absent, so callers preload the default. A
// parameter is marked used once it has been read in the form asked for, and ReportExtraParameters
// later turns the unmarked ones into an error.
class ParameterReader_t {
 public:
  // The message is held by reference, so a failure text written here is what the caller of the
  // whole extraction sees. The flags are sized once from the parameter count, so the request must
  // keep its parameters while the reader lives.
  ParameterReader_t(const BTCommandContainer_t* request, std::string& message)
      : m_request(request), m_message(message), m_used((size_t)request->CountParams(), false) {}

  bool Present(const char* name) const { return m_request->FindParameterIndex(name) >= 0; }

  // Writes the message and hands the status straight back, so a check can report and leave in one
  // return statement. A later failure replaces the earlier text.
  status_t Fail(status_t status, const char* name, bool missing = false) {
    m_message = std::string(missing ? "Missing parameter \"" : "Invalid parameter \"") + name + "\"";
    return status;
  }
  status_t FailText(status_t status, const char* text) {
    m_message = text;
    return status;
  }
  // Marks by index, not by name. When a name occurs twice, only the entry the lookup finds is
  // marked, and the other one is reported as extra.
  void Use(const char* name) {
    const int32 index = m_request->FindParameterIndex(name);
    if (index >= 0 && (size_t)index < m_used.size()) m_used[(size_t)index] = true;
  }

  // An enumerated value: given as a name of its table. absent: *given false.
  template <typename Lookup_t, typename Code_t>
  status_t Enum(const char* name, Lookup_t lookup, Code_t& code, bool required, bool* given = nullptr) {
    int32 index = -1;
    uint32 value = 0;
    bool has_int = false, is_signed = false;
    const char* text = m_request->FindParameter(name, index, value, has_int, is_signed);
    if (given != nullptr) *given = index >= 0;
    // Absence leaves code untouched, so the value the caller put there acts as the default. A
    // present parameter without text is an invalid parameter, while text the table does not know
    // gives the separate enum status.
    if (index < 0) return required ? Fail(eSTAT_missing_parameter, name, true) : eSTAT_ok;
    if (text == nullptr) return Fail(eSTAT_invalid_parameter, name);
    if (!lookup(text, code)) return Fail(eSTAT_unrecognized_enum_name, name);
    Use(name);
    return eSTAT_ok;
  }

  // An integer: absent gives the fallback (or missing when required).
  status_t Int(const char* name, uint32& value, bool& is_signed, bool required, bool* given = nullptr,
               bool mark = true) {
    // given turns true only after the number has parsed, unlike in Enum, where it reports mere
    // presence. An unparsable value is an error here even for an optional parameter.
    if (given != nullptr) *given = false;
    if (!Present(name)) return required ? Fail(eSTAT_missing_parameter, name, true) : eSTAT_ok;
    uint32 read = 0;
    bool sign = false;
    const status_t status = m_request->FindIntParameterValue(name, read, sign);
    if (!success(status)) return Fail(eSTAT_invalid_parameter, name);
    value = read;
    is_signed = sign;
    if (given != nullptr) *given = true;
    if (mark) Use(name);
    return eSTAT_ok;
  }
  status_t Unsigned(const char* name, uint32& value, bool required, uint32 low, uint32 high) {
    bool is_signed = false;
    bool given = false;
    const status_t status = Int(name, value, is_signed, required, &given);
    // An absent optional value returns before the range test, so defaults are not checked against
    // low and high.
    if (!success(status) || !given) return status;
    // A negative number arrives as its 32-bit pattern with the sign flag set: -1 is 0xFFFFFFFF and
    // would pass a high limit of 0xFFFFFFFF. The sign is therefore tested before the unsigned
    // comparison.
    if ((is_signed && (int32)value < 0) || value < low || value > high) return Fail(eSTAT_value_out_of_bounds, name);
    return eSTAT_ok;
  }
  status_t Flag(const char* name, bool& flag) {
    // Any nonzero integer counts as true. The incoming flag is the default, so callers that reuse
    // one variable for several flags must reset it before each call.
    uint32 value = flag ? 1 : 0;
    bool is_signed = false;
    const status_t status = Int(name, value, is_signed, false);
    if (success(status)) flag = value != 0;
    return status;
  }
  status_t String(const char* name, const char*& text, bool& given) {
    int32 index = -1;
    uint32 value = 0;
    bool has_int = false, is_signed = false;
    text = m_request->FindParameter(name, index, value, has_int, is_signed);
    given = index >= 0;
    if (!given) return eSTAT_ok;
    if (text == nullptr) return Fail(eSTAT_invalid_parameter, name);
    Use(name);
    return eSTAT_ok;
  }

  // The readers further down use the request directly where an unparsable value must not fail at
  // once or the text needs its own conversion. They then have to call Use themselves.
  const BTCommandContainer_t* m_request;
  std::string& m_message;
  // One entry for each parameter of the request, at the same index.
  std::vector<bool> m_used;
};

// Takes exactly 12 hex digits without separators, in either case, and stores them in reverse byte
// order: "001122AABBCC" gives bytes[0] = 0xCC and bytes[5] = 0x00. On a bad digit the array may
// already be partly written, so it is usable only after true.
bool BDAddressFromText(const char* text, uint8 bytes[6]) {
  if (text == nullptr || std::strlen(text) != 12) return false;
  for (int i = 0; i < 6; ++i) {
    int value = 0;
    for (int j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      int nibble = -1;
      if (c >= '0' && c <= '9') nibble = c - '0';
      if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
      if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
      if (nibble < 0) return false;
      value = value * 16 + nibble;
    }
    bytes[5 - i] = (uint8)value;
  }
  return true;
}

// Gives the name lookup the parameter order that Enum expects, with the code as an output
// reference.
bool CrystalLookup(const char* name, int32& code) { return DLCrystalPllSelFromName(name, code); }

// Evaluates the expression once and leaves the enclosing function with its status on failure. The
// do-while form makes it a single statement, which lets it stand unbraced between if and else as
// ReadCrystal and ReadConfigImage use it.
#define TRY(expression)                          \
  do {                                           \
    const status_t try_status = expression;      \
    if (!success(try_status)) return try_status; \
  } while (0)

// What the read/write mode decides for the parameters read after it.
struct Mode_t {
  uint8 mode = 0;
  bool arm = false;
  bool hci = false;
  bool runtime = false;
  // Kept beside the mode because the check of the configuration target needs both.
  uint8 write_verify = 0;
};

// The read/write and write-verify modes, the record size and the sector erase.
status_t ReadModes(ParameterReader_t& r, DevicePreset_t& preset, Mode_t& m) {
  // This has to be read first: the defaults, limits and permitted choices that follow all depend
  // on it.
  TRY(r.Enum("Read_Write_Mode", DLReadWriteModeFromName, m.mode, true));
  const uint8 mode = m.mode;
  preset.SetDLReadWriteMode(mode);
  m.arm = IsARMReadWriteMode(mode);
  m.hci = IsHCIReadWriteMode(mode);
  m.runtime = IsRAMRuntimeReadWriteMode(mode);

  // Modes 2, 3 and 5 default to writing without verification. Modes 3 and 5 also refuse any other
  // explicit choice, while mode 2 accepts one.
  uint8 wv = (mode == 2 || mode == 3 || mode == 5) ? eDLWV_write : eDLWV_write_and_verify;
  bool given = false;
  TRY(r.Enum("Write_Verify_Mode", DLWriteVerifyModeFromName, wv, false, &given));
  if (given && (mode == 3 || mode == 5) && wv != eDLWV_write)
    return r.Fail(eSTAT_invalid_parameter, "Write_Verify_Mode");
  preset.SetDLWriteVerifyMode(wv);
  m.write_verify = wv;

  // The mode's limit is both the default and the upper bound. As neither value exceeds 255, the
  // narrowing to uint8 below loses nothing.
  const uint32 max_default = m.hci ? 251 : 255;
  uint32 max_write = max_default;
  // A record size of 0 would cut the images into nothing.
  TRY(r.Unsigned("Max_Write_Size", max_write, false, 1, max_default));
  preset.SetDLMaxWriteSize((uint8)max_write);

  uint8 erase = eDLSE_written;
  TRY(r.Enum("Sector_Erase_Mode", DLSectorEraseModeFromName, erase, false, &given));
  // Only an explicit choice is refused. With the parameter absent, a runtime mode still gets the
  // default stored in the preset.
  if (given && (m.runtime || (m.arm && erase == eDLSE_auto_xor_a17)))
    return r.Fail(eSTAT_invalid_parameter, "Sector_Erase_Mode");
  preset.SetDLSectorEraseMode(erase);
  return eSTAT_ok;
}

// The USB bulk pipe, the IF PLL and the manual standby.
status_t ReadDeviceFlags(ParameterReader_t& r, DevicePreset_t& preset) {
  uint32 value = 0;
  bool is_signed = false;
  bool bulk_given = false;
  // An unparsable value counts as false and stays an extra parameter.
  if (r.Present("USB_Bulk_Pipe") && success(r.m_request->FindIntParameterValue("USB_Bulk_Pipe", value, is_signed))) {
    // Used is set only after a successful parse, which is what keeps an unparsable value among the
    // extra parameters instead of failing here.
    r.Use("USB_Bulk_Pipe");
    bulk_given = true;
  }
  preset.SetDLUsbBulkPipe(bulk_given && value != 0);
  bool flag = false;
  TRY(r.Flag("Reprogram_IF_PLL", flag));
  preset.SetDLConfigReprogramIF_PLL(flag);
  flag = false;
  TRY(r.Flag("Manual_Standby", flag));
  preset.SetDLManualStandby(flag);
  return eSTAT_ok;
}

// The reset strobe, autobaud and launch announcement of a serial line; off
// on every other transport.
status_t ReadSerialLine(ParameterReader_t& r, DevicePreset_t& preset, bool com) {
  // All four are cleared before the transport is looked at, so another transport leaves with them
  // off. Serial parameters sent for such a transport stay unread and end as extra parameters.
  preset.SetDLDTRReset(false);
  preset.SetDLAutobaud(false);
  preset.SetDLAutobaudRepeat(false);
  preset.SetDLWaitForLaunchAnnounce(false);
  if (!com) return eSTAT_ok;
  bool flag = false;
  TRY(r.Flag("Reset_Device_With_DTR_Strobe", flag));
  preset.SetDLDTRReset(flag);
  // The delay is read only when the strobe is on. Sent without it, Post_Reset_Delay counts as an
  // extra parameter; the repeat settings depend on Autobaud in the same way.
  if (flag) {
    uint32 delay = 100;
    TRY(r.Unsigned("Post_Reset_Delay", delay, false, 0, 0xFFFFFFFF));
    preset.SetDLPostResetDelay_ms(delay);
  }
  flag = false;
  TRY(r.Flag("Autobaud", flag));
  preset.SetDLAutobaud(flag);
  if (flag) {
    flag = false;
    TRY(r.Flag("Autobaud_Repeat", flag));
    preset.SetDLAutobaudRepeat(flag);
    if (flag) {
      uint32 delay = 100;
      TRY(r.Unsigned("Autobaud_Repeat_Delay", delay, false, 0, 0x7FFFFFFF));
      preset.SetDLAutobaudRepeatDelay_ms(delay);
    }
  }
  // The preset is asked because the local flag has been reused by now. When autobaud and its
  // repeat are both on, the launch announcement stays off and its parameter, if sent, is extra.
  if (!preset.DLAutobaud() || !preset.DLAutobaudRepeat()) {
    flag = false;
    TRY(r.Flag("Wait_For_Launch_Announcement", flag));
    preset.SetDLWaitForLaunchAnnounce(flag);
  }
  return eSTAT_ok;
}

// The minidriver and the firmware image with its location.
status_t ReadCodeImages(ParameterReader_t& r, DevicePreset_t& preset, const Mode_t& m, const char* transport) {
  const char* text = nullptr;
  bool given = false;
  TRY(r.String("Minidriver", text, given));
  preset.SetDLMinidriver(given);
  // The path is stored under the transport's name, so the later Load must be given the same
  // transport to find it. StartFromCommand passes the owner's identifier to both.
  if (given) preset.SetDLMinidriverPath(transport, text);

  TRY(r.String("Firmware_Image", text, given));
  // The mere presence of a firmware image is an error in a runtime mode, whatever its path.
  // Without an image, Firmware_Location is not read and would be reported as extra.
  if (given && m.runtime)
    return r.FailText(eSTAT_invalid_parameter, "Invalid parameter for runtime RAM \"Firmware_Image\"");
  preset.SetDLFirmware(given);
  if (given) {
    preset.SetFirmwarePath(text);
    uint8 targeting = eDLFT_standard;
    TRY(r.Enum("Firmware_Location", DLFirmwareTargetingFromName, targeting, false));
    // Tested for the default as well as for a given location, so a mode that does not allow the
    // standard targeting makes the parameter necessary in practice.
    if (!DLFirmwareMediaSelectable(m.mode, targeting)) return r.Fail(eSTAT_invalid_parameter, "Firmware_Location");
    preset.SetDLFirmwareTargeting(targeting);
  }
  return eSTAT_ok;
}

// Where the configuration goes, and whether its fixed header is written.
struct ConfigPlace_t {
  uint8 target = 0;
  uint32 limit = 0;  // the highest location the target has
  bool fixed_header = false;
  // Set when the fixed header comes from the burn image; ReadConfigImage then skips the header
  // fields.
  bool from_burn = false;
};

// The configuration's target, its locations and its fixed header.
status_t ReadConfigPlace(ParameterReader_t& r, DevicePreset_t& preset, const Mode_t& m, ConfigPlace_t& place) {
  const uint8 mode = m.mode;
  const bool arm = m.arm;
  uint8& target = place.target;
  TRY(r.Enum("Config_Location", DLConfigTargetingFromName, target, true));
  // ARM modes refuse targets 8 to 10, other modes refuse the absolute flash target, and the ARM
  // RAM runtime mode takes only the RAM runtime target. What remains must still suit the
  // read/write and write-verify modes, so ReadModes has to run before this.
  if ((arm && target >= 8 && target <= 10) || (!arm && target == eDLCT_flash_absolute) ||
      (mode == eDLRW_arm_ram_runtime && target != eDLCT_ram_runtime) ||
      !DLConfigVerifyMediaSelectable(mode, target, m.write_verify))
    return r.Fail(eSTAT_invalid_parameter, "Config_Location");
  preset.SetDLConfigTargeting(target);
  // This one limit bounds DS_Location, SS_Location and VS_Location. For an EEPROM target 0x7FFFFF
  // is accepted and 0x800000 is out of bounds.
  place.limit = IsEEPROMConfigTarget(target) ? 0x7FFFFF : 0xFFFFFFFF;
  uint32 value = 0;
  if (!arm) {
    TRY(r.Unsigned("FS_Offset", value, true, 30, 32765));
    preset.SetConfigFSOffset((uint16)value);
  }
  // A RAM runtime target has no location to read, so a DS_Location sent with it is left unread and
  // reported as extra.
  if (arm && mode != eDLRW_arm_ram_runtime && target != eDLCT_ram_runtime) {
    TRY(r.Unsigned("DS_Location", value, true, 0, place.limit));
    preset.SetConfigDSLocation(value);
  }
  if (m.hci && target == eDLCT_ram_runtime) {
    // Starts from the value ReadDeviceFlags stored, so an absent parameter keeps it.
    bool flag = preset.DLConfigReprogramIF_PLL();
    TRY(r.Flag("Reprogram_IF_PLL", flag));
    preset.SetDLConfigReprogramIF_PLL(flag);
  }
  uint32 header = 0;
  bool is_signed = false;
  bool header_given = false;
  // Read as an integer, not a flag, because an explicit 0 must be told apart from absence: a
  // runtime mode refuses the 0, but accepts a missing parameter and goes on without a fixed
  // header.
  TRY(r.Int("Include_Fixed_Header", header, is_signed, false, &header_given));
  if (header_given && header == 0 && m.runtime)
    return r.FailText(eSTAT_invalid_parameter, "Invalid parameter for runtime RAM \"Include_Fixed_Header\"");
  place.fixed_header = header_given && header != 0;
  preset.SetDLConfigFixedHeader(place.fixed_header);
  if (place.fixed_header && target == eDLCT_ram_runtime && (mode == eDLRW_arm_ram_runtime || m.hci))
    TRY(r.Flag("Include_Fixed_Header_From_Burn_Image", place.from_burn));
  preset.SetDLConfigFixedHeaderFromBurnImage(place.from_burn);
  // The static section's location is required only when a fixed header goes to absolute flash or,
  // outside the ARM RAM runtime mode, to a RAM runtime target.
  if (place.fixed_header && arm && mode != eDLRW_arm_ram_runtime &&
      (target == eDLCT_flash_absolute || target == eDLCT_ram_runtime)) {
    TRY(r.Unsigned("SS_Location", value, true, 0, place.limit));
    preset.SetDLConfigSSLocation(value);
  }
  return eSTAT_ok;
}

// The crystal: its PLL selection (a wildcard on ARM parts), its frequency
// where the selection leaves it open, and its error.
status_t ReadCrystal(ParameterReader_t& r, DevicePreset_t& preset, bool arm, int32& crystal) {
  // The selection is also returned to ReadHeaderBlock, which uses it to decide whether the serial
  // control baud rate is required. ARM parts never read Crystal_pll_sel, so sending it there makes
  // it extra.
  crystal = 15;
  if (arm)
    crystal = cDLCrystalWildcard;
  else
    TRY(r.Enum("Crystal_pll_sel", CrystalLookup, crystal, false));
  preset.SetDLConfigCrystalpll_sel((int8)crystal);
  // The wildcard leaves the frequency open, so it becomes mandatory. String treats absence as
  // success, hence the separate missing-parameter failure.
  if (crystal == cDLCrystalWildcard) {
    const char* text = nullptr;
    bool given = false;
    TRY(r.String("Crystal_Frequency", text, given));
    if (!given) return r.Fail(eSTAT_missing_parameter, "Crystal_Frequency", true);
    const status_t status = SetCrystalFrequencyFromText(text, preset);
    if (!success(status)) return r.Fail(status, "Crystal_Frequency");
  }
  uint32 ppm = 0;
  bool ppm_signed = false;
  bool ppm_given = false;
  TRY(r.Int("Crystal_Error", ppm, ppm_signed, false, &ppm_given));
  // Widening to 64 bits keeps the two readings of one bit pattern apart: 0xFFFFFFEC with the sign
  // flag is -20 and passes, without it 4294967276 and is out of bounds. An absent parameter gives
  // 0.
  const int64 signed_ppm = ppm_signed ? (int64)(int32)ppm : (int64)ppm;
  if (ppm_given && (signed_ppm < -50 || signed_ppm > 50)) return r.Fail(eSTAT_value_out_of_bounds, "Crystal_Error");
  preset.SetCrystalErrorPPM((int8)signed_ppm);
  return eSTAT_ok;
}

// Reads the text through the request because the address is mandatory and must convert before it
// is marked as used.
status_t ReadBDAddress(ParameterReader_t& r, DevicePreset_t& preset) {
  int32 index = -1;
  uint32 dummy = 0;
  bool has_int = false;
  bool dummy_signed = false;
  const char* text = r.m_request->FindParameter("BD_ADDR", index, dummy, has_int, dummy_signed);
  if (index < 0) return r.Fail(eSTAT_missing_parameter, "BD_ADDR", true);
  uint8 address[6];
  if (text == nullptr || !BDAddressFromText(text, address)) return r.Fail(eSTAT_invalid_parameter, "BD_ADDR");
  r.Use("BD_ADDR");
  preset.SetDLConfigBD_ADDRBase(address);
  return eSTAT_ok;
}

// The fields of the fixed header that the download builds itself (not taken
// from a burn image).
status_t ReadHeaderBlock(ParameterReader_t& r, DevicePreset_t& preset, bool arm, const ConfigPlace_t& place) {
  const uint8 target = place.target;
  if (arm) {
    bool flag = false;
    TRY(r.Flag("Omit_RF_PLL", flag));
    preset.SetDLConfigOmitRF_PLL(flag);
    flag = false;
    TRY(r.Flag("Include_Charger_Config", flag));
    preset.SetDLConfigIncludeChargerConfig(flag);
    // All bits set is stored when no key is sent. The sign is not examined, so -1 gives the same
    // value.
    uint32 key = 0xFFFFFFFF;
    bool is_signed = false;
    TRY(r.Int("DFU_Key", key, is_signed, false));
    preset.SetDLConfigDFUKey(key);
  }
  int32 crystal = 0;
  TRY(ReadCrystal(r, preset, arm, crystal));
  // With Omit_RF_PLL set, or on a non-ARM part, these two tunings stay unread.
  // ReportExtraParameters lets exactly these names pass, so a script may send them anyway.
  if (arm && !preset.DLConfigOmitRF_PLL()) {
    uint32 power = 31;
    TRY(r.Unsigned("Output_Power_Adjust", power, false, 0, 64));
    preset.SetDLConfigOutputPowerAdjust((uint8)power);
    uint32 tuning = 31;
    TRY(r.Unsigned("Impedance_Match_Tuning", tuning, false, 0, 0xFFFFFFFF));
    preset.SetDLConfigImpedanceMatchTuning((uint8)tuning);
  }
  TRY(ReadBDAddress(r, preset));
  uint32 value = 0;
  // Non-ARM parts place the vacant space by a 16-bit offset; ARM parts use the full VS_Location
  // below, bounded by the target's limit.
  if (!arm) {
    uint8 fixed = 0;
    TRY(r.Enum("Fixed_BD_ADDR", DLFixedBD_ADDRFlagFromName, fixed, false));
    preset.SetDLConfigFixedBD_ADDRFlag(fixed);
    TRY(r.Unsigned("VS_Offset", value, true, 30, 0x7FF0));
    preset.SetDLConfigVSOffset((uint16)value);
  }
  if (arm && target != eDLCT_ram_runtime) {
    TRY(r.Unsigned("VS_Location", value, true, 0, place.limit));
    preset.SetDLConfigVSLocation(value);
  }
  // The length is needed on ARM and non-ARM parts alike, except for a RAM runtime target.
  if (target != eDLCT_ram_runtime) {
    TRY(r.Unsigned("VS_Length", value, true, 0, 0xFFFF));
    preset.SetDLConfigVSLength(value);
  }
  if (!arm && crystal != 16) {
    TRY(r.Unsigned("Serial_Control_Baud_Rate", value, true, 75, 3000000));
    preset.SetDLConfigSerialControlBaudRate(value);
  }
  if (!arm) {
    TRY(r.Unsigned("Remote_Device_Count", value, true, 0, 8));
    preset.SetDLConfigRemoteDeviceCount((uint8)value);
  }
  return eSTAT_ok;
}

// Outside the header block the vacant-space location and length are
// optional; an unparsable one stays an extra parameter.
status_t ReadVacantSpace(ParameterReader_t& r, DevicePreset_t& preset, uint32 limit) {
  // The index ties each name to its limit and setter: entry 0 is the location with the target's
  // limit, entry 1 the length with 0xFFFF. A length of 70000 thus fails, although leaving it out
  // is allowed.
  const char* names[] = {"VS_Location", "VS_Length"};
  for (int i = 0; i < 2; ++i) {
    if (!r.Present(names[i])) continue;
    uint32 value = 0;
    bool v_signed = false;
    if (!success(r.m_request->FindIntParameterValue(names[i], value, v_signed))) continue;
    const uint32 high = i == 0 ? limit : 0xFFFF;
    if ((v_signed && (int32)value < 0) || value > high) return r.Fail(eSTAT_value_out_of_bounds, names[i]);
    r.Use(names[i]);
    if (i == 0)
      preset.SetDLConfigVSLocation(value);
    else
      preset.SetDLConfigVSLength(value);
  }
  return eSTAT_ok;
}

// The default of 100 kHz passes through the same table as a given speed, so the preset receives a
// code, not a frequency. Any value flagged as signed is refused before the lookup.
status_t ReadEEPROMSpeed(ParameterReader_t& r, DevicePreset_t& preset) {
  uint32 khz = 100;
  bool khz_signed = false;
  bool khz_given = false;
  TRY(r.Int("EEPROM_Access_Speed", khz, khz_signed, false, &khz_given));
  int32 code = 1;
  if (khz_signed || !DLEEPROMAccessSpeedFromKHz((int32)khz, code))
    return r.Fail(eSTAT_value_out_of_bounds, "EEPROM_Access_Speed");
  preset.SetDLConfigEEPROMAccessSpeed((uint8)code);
  return eSTAT_ok;
}

// The configuration image and everything about where and how it is written.
status_t ReadConfigImage(ParameterReader_t& r, DevicePreset_t& preset, const Mode_t& m) {
  const char* text = nullptr;
  bool given = false;
  TRY(r.String("Config_Image", text, given));
  preset.SetDLConfig(given);
  // Without a configuration image none of the dependent parameters is read, so a Config_Location
  // or BD_ADDR sent alone ends as an extra parameter.
  if (!given) return eSTAT_ok;
  preset.SetConfigPath(text);
  ConfigPlace_t place;
  TRY(ReadConfigPlace(r, preset, m, place));
  // Building the header here requires its full set of fields. Otherwise only the vacant space can
  // be given, and not for a RAM runtime target, where those parameters remain extra.
  if (place.fixed_header && !place.from_burn)
    TRY(ReadHeaderBlock(r, preset, m.arm, place));
  else if (place.target != eDLCT_ram_runtime)
    TRY(ReadVacantSpace(r, preset, place.limit));
  if (!m.arm && (place.fixed_header || IsEEPROMConfigTarget(place.target))) TRY(ReadEEPROMSpeed(r, preset));
  return eSTAT_ok;
}

// Every parameter not read is named in the message and the transport's log;
// the two radio tunings are tolerated there: named, but not a failure.
status_t ReportExtraParameters(const ParameterReader_t& r, std::string& message, BTTransport_t* log_to) {
  const BTCommandContainer_t* request = r.m_request;
  bool extra = false;
  for (int32 i = 0; i < request->CountParams(); ++i) {
    // This relies on every reader having run before. The message ends up naming the last unread
    // parameter, while the log receives each one; a tolerated tuning also leaves its text in the
    // message although the status is ok.
    if (r.m_used[(size_t)i]) continue;
    const char* name = request->ParamName(i);
    message = std::string("Extra parameter \"") + (name != nullptr ? name : "") + "\"";
    if (log_to != nullptr) log_to->LogInfo(message.c_str());
    if (name == nullptr ||
        (std::strcmp(name, "Output_Power_Adjust") != 0 && std::strcmp(name, "Impedance_Match_Tuning") != 0))
      extra = true;
  }
  return extra ? (status_t)eSTAT_extra_parameter : (status_t)eSTAT_ok;
}

}  // namespace

// Fills the preset in a fixed order, since each step uses choices stored by earlier ones, and
// stops at the first failure. The preset is then only partly set, so the caller should discard it,
// as StartFromCommand does.
status_t DownloadStateMachine_t::ExtractRemoteDownloadParameters(const BTCommandContainer_t* request,
                                                                 DevicePreset_t& preset, const char* transport,
                                                                 std::string& message, BTTransport_t* log_to) {
  message.clear();
  if (request->CountParams() > 255) return eSTAT_max_parameter_length;
  ParameterReader_t r(request, message);
  Mode_t mode;
  TRY(ReadModes(r, preset, mode));
  TRY(ReadDeviceFlags(r, preset));
  TRY(ReadSerialLine(r, preset, IsSerialIdentifier(transport)));
  TRY(ReadCodeImages(r, preset, mode, transport));
  TRY(ReadConfigImage(r, preset, mode));
  return ReportExtraParameters(r, message, log_to);
}

// Runs a request from parameters to started download in one call: extract, load, take the images,
// start. A failure at one stage skips the rest, and its status goes back with the command.
void DownloadStateMachine_t::StartFromCommand(BTCommandContainer_t* command) {
  BTTransport_t* owner = m_owner;
  BTTransportOwner_t* server = owner->Owner();
  std::string message;
  status_t status = eSTAT_download_running;
  // Checked before anything is allocated or read, so a request arriving during a download neither
  // opens files nor disturbs the running one.
  if (IsBusy()) {
    server->CommandComplete(command, nullptr, status);
    return;
  }
  DevicePreset_t* preset = new DevicePreset_t();
  // Gives the fields a starting value, since extraction does not set those whose parameters do not
  // apply.
  preset->ApplyBlankTemplate();
  status = ExtractRemoteDownloadParameters(command, *preset, owner->Identifier(), message, owner);
  if (success(status)) {
    DownloadOperation_t operation(*preset);
    // The operation works on its own copy of the preset, so this one can go before the files are
    // loaded.
    delete preset;
    preset = nullptr;
    status = operation.Load(operation.Preset().DLARMMode(), false, owner->Identifier(), &message);
    if (success(status)) {
      // From here the images change hands: each Take clears the operation's member, so its
      // destructor no longer holds what is passed to Start.
      const int32 launch = operation.LaunchAddress();
      DevicePreset_t* taken = operation.TakeDevicePreset();
      FirmwareImage_t* minidriver = operation.TakeMinidriver();
      FirmwareImage_t* firmware = operation.TakeFirmware();
      FirmwareImage_t* config = operation.TakeConfig();
      status = Start(command, taken, minidriver, firmware, config, launch);
      // Start reports only a status, so a text is supplied for the log here, unless an earlier
      // step already left one.
      if (status == eSTAT_invalid_config_data_file && message.empty()) message = "A download image holds no records";
    }
  } else {
    delete preset;
  }
  if (!success(status) && !message.empty()) owner->LogInfo(message.c_str());
  // Success and failure meet here, so the command is completed once on each path that got past the
  // busy check.
  server->CommandComplete(command, nullptr, status);
}
