// Device presets: the record, its minidriver and preset-file path rules, the
// crystal-frequency text and the text form of the preset file.
#include "prefs/devicepreset.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <vector>

#include "btprotocol/transportidentifier.h"
#include "win32support/assertsupport.h"
#include "win32support/bufferedfile.h"
#include "win32support/debuglog.h"

namespace {

// Each preset setting is one typed item in the DataContainer_t base, found by one of these
// four-character tags. Getters read an item by tag and supply a fallback when it is absent,
// setters write index 0 of the same tag, and the text writer and reader go through those getters
// and setters. A tag must therefore stay unique and keep its value type, or containers already
// saved no longer match. The first character sits in the high byte, which FourCCText and the path
// cache in DLMinidriverPath rely on.
constexpr uint32 cName = 'name';
constexpr uint32 cFSOffset = 'fsof';
constexpr uint32 cReadWriteMode = 'drwm';
constexpr uint32 cWriteVerifyMode = 'dwvm';
constexpr uint32 cMaxWriteSize = 'dmws';
constexpr uint32 cSectorEraseMode = 'dsem';
constexpr uint32 cDTRReset = 'ddtr';
constexpr uint32 cPostResetDelay = 'dprd';
constexpr uint32 cAutobaud = 'dlab';
constexpr uint32 cAutobaudRepeat = 'darp';
constexpr uint32 cAutobaudRepeatDelay = 'dard';
constexpr uint32 cWaitForLaunch = 'dw4l';
constexpr uint32 cReprogramIFPLL = 'ifpl';
constexpr uint32 cUsbBulkPipe = 'bulk';
constexpr uint32 cMinidriver = 'dlmd';
constexpr uint32 cMinidriverUSB = 'mUSB';
constexpr uint32 cMinidriverNET = 'mNET';
constexpr uint32 cMinidriverSDIO = 'mSDI';
constexpr uint32 cMinidriverUPRX = 'mUPR';
constexpr uint32 cMinidriverUART = 'mUAR';
constexpr uint32 cFirmware = 'dlfw';
constexpr uint32 cFirmwareTargeting = 'fwta';
constexpr uint32 cFirmwarePath = 'fwpa';
constexpr uint32 kConfig = 'dcfg';
constexpr uint32 cConfigTargeting = 'cdta';
constexpr uint32 cConfigPath = 'cfgp';
constexpr uint32 cFixedHeader = 'dcfh';
constexpr uint32 cFixedHeaderFromBurn = 'fhbi';
constexpr uint32 cOmitRFPLL = 'norf';
constexpr uint32 cChargerConfig = 'chrg';
constexpr uint32 cDFUKey = 'kdfu';
constexpr uint32 cCrystalSel = 'pllS';
constexpr uint32 cCrystalFreq = 'ffrq';
constexpr uint32 cOutputPower = 'opad';
constexpr uint32 cImpedance = 'imtu';
constexpr uint32 cSerialBaud = 'cscb';
constexpr uint32 cEEPROMSpeed = 'ceas';
constexpr uint32 cVSOffset = 'cvso';
constexpr uint32 cDSLocation = 'dslc';
constexpr uint32 cSSLocation = 'sslc';
constexpr uint32 cVSLocation = 'cvsa';
constexpr uint32 cVSLength = 'cvsl';
constexpr uint32 cRemoteCount = 'drdc';
constexpr uint32 cBDAddr = 'bdad';
constexpr uint32 cFixedBDAddr = 'fbaf';
constexpr uint32 cOTAAckAll = 'oack';
constexpr uint32 cOTAFirmware = 'oudf';
constexpr uint32 cOTAConfig = 'oudc';
constexpr uint32 cCrystalPPM = 'fppm';
constexpr uint32 cManualStandby = 'dlms';
constexpr uint32 cAnswerTimeout = 'dlat';

// Stored paths begin with these tokens in place of a folder that differs between machines. The
// lengths are counted by hand without the terminating zero (13 and 12) and must change with the
// text, since they serve both as the compare length and as the offset of the remainder.
constexpr const char* cMinidriversToken = "[MINIDRIVERS]";
constexpr size_t cMinidriversTokenLength = 13;
constexpr const char* cHwpFolderToken = "[HWP_FOLDER]";
constexpr size_t cHwpFolderTokenLength = 12;

// The blank template's BD_ADDR base (low bytes zero) for a preset without one.
const uint8 cFallbackBDAddr[6] = {0x00, 0x00, 0x00, 0x00, 0x35, 0x20};

// The position in each of these tables is the stored code, and the same words are what the text
// file holds. Reordering or rewording an entry changes the meaning of saved presets. In this table
// codes 0 to 2 are the 8051 modes and 3 to 6 the ARM ones, a split that DLARMMode and ParseText
// test by number.
const char* const cReadWriteModeNames[] = {"8051 ASCII", "8051 raw bytes", "8051 RAM runtime", "ARM ASCII",
                                           "ARM HCI",    "ARM RAM runtime", "Cortex M3 HCI"};
const char* const cWriteVerifyNames[] = {"Write and verify", "Write", "Verify"};
const char* const cSectorEraseNames[] = {"Chip erase", "Auto erase XOR A17", "Written sectors only",
                                         "Written sectors plus VS"};
const char* const cFirmwareTargetingNames[] = {"Standard", "Alt common bank", "ADDR17=1", "EEPROM"};
// The grouping matters as well as the order: 0 to 7 are EEPROM, 8 to 11 flash and 12 RAM, and
// IsConfigTargetingEEPROM and IsConfigTargetingFlash compare against those bounds.
const char* const cConfigTargetingNames[] = {
    "EEPROM",       "EEPROM @256",  "EEPROM @512",    "EEPROM @1024",   "EEPROM @2048",
    "EEPROM @4096", "EEPROM @8192", "EEPROM @16384",  "Flash bank 1",   "Flash bank 5",
    "Flash ADDR17=1", "Flash absolute", "RAM runtime"};
const char* const cFixedBDAddrNames[] = {"Can change", "Can change once", "Cannot change"};
// Crystal preset codes 0-16; 5 has no name and 10 is the custom frequency.
const char* const cCrystalNames[] = {"19.2 MHz preset", "19.68 MHz preset", "19.8 MHz preset", "External 12 MHz xtal",
                                     "13 MHz preset",   nullptr,            "14.4 MHz preset", "16.8 MHz preset",
                                     "26 MHz preset",   "20 MHz preset",    nullptr,           "18 MHz preset",
                                     "19.44 MHz preset", "16.2 MHz preset", "38.4 MHz preset", "15.36 MHz preset",
                                     "JQN2093 24 MHz fixed"};
// EEPROM access speeds in kHz by code.
const uint32 cEEPROMSpeeds[] = {400, 100, 800, 1000};

// The table size N is deduced from the array, so a new name widens the accepted range without
// another edit here. The range checks in the getters use literal limits and do not follow by
// themselves.
template <size_t N>
const char* NameOf(const char* const (&names)[N], int code) {
  // The code is tested for being negative before the cast, because CrystalPresetName passes a
  // signed value and -1 cast to size_t would be huge. The result can also be nullptr inside the
  // range, where the table has a gap.
  return code >= 0 && (size_t)code < N ? names[code] : nullptr;
}

// The reverse of NameOf, used when reading the text form. The match is exact, including case and
// spaces, and -1 means that no entry has this name.
template <size_t N>
int CodeOf(const char* const (&names)[N], const std::string& text) {
  // Gaps in the table are skipped before the comparison, since comparing a std::string with a null
  // pointer is undefined. Crystal codes 5 and 10 can therefore not be reached by name.
  for (size_t i = 0; i < N; ++i)
    if (names[i] != nullptr && text == names[i]) return (int)i;
  return -1;
}

bool EndsWith(const char* text, const char* suffix) {
  size_t t = strlen(text), s = strlen(suffix);
  // The length test comes first so that text + t - s never points before the start of a text
  // shorter than the suffix.
  return t >= s && strcmp(text + t - s, suffix) == 0;
}

// Unpacks the tag from its high byte down, so 'fsof' prints as "fsof". Bytes outside printable
// ASCII turn into '?', which keeps the log line readable for a tag such as 0.
std::string FourCCText(uint32 code) {
  char text[5] = {(char)(code >> 24), (char)(code >> 16), (char)(code >> 8), (char)code, 0};
  for (int i = 0; i < 4; ++i)
    if (text[i] < 0x20 || text[i] > 0x7E) text[i] = '?';
  return text;
}

}  // namespace

// ---- Names -----------------------------------------------------------------------

const char* ReadWriteModeName(uint8 code) { return NameOf(cReadWriteModeNames, code); }
const char* WriteVerifyModeName(uint8 code) { return NameOf(cWriteVerifyNames, code); }
const char* SectorEraseModeName(uint8 code) { return NameOf(cSectorEraseNames, code); }
const char* FirmwareTargetingName(uint8 code) { return NameOf(cFirmwareTargetingNames, code); }
const char* ConfigTargetingName(uint8 code) { return NameOf(cConfigTargetingNames, code); }
const char* FixedBDAddrFlagName(uint8 code) { return NameOf(cFixedBDAddrNames, code); }
// Returns nullptr for 5, for 10 and for values outside 0 to 16. The stored selection is not
// range-checked by its getter, so callers have to test the result before printing it.
const char* CrystalPresetName(int8 code) { return NameOf(cCrystalNames, code); }

// Returns false, with the path unchanged, when it starts with a drive letter and a colon, as in
// "C:\fw\a.hex". An empty path is accepted.
bool NormalizePresetFilePath(std::string& path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return false;
  // A path that already starts with '/' is left alone, because a backslash can be part of a file
  // name there. Others are converted in place: "[HWP_FOLDER]\fw\a.hex" becomes
  // "[HWP_FOLDER]/fw/a.hex".
  if (!path.empty() && path[0] != '/') {
    for (char& c : path)
      if (c == '\\') c = '/';
  }
  return true;
}

// ---- Record ------------------------------------------------------------------------

DevicePreset_t::DevicePreset_t() = default;
// Copying is handed entirely to the container base. A data member added to this class outside the
// container would have to be copied here and in the assignment operator as well.
DevicePreset_t::DevicePreset_t(const DevicePreset_t& other) : DataContainer_t(other) {}
DevicePreset_t& DevicePreset_t::operator=(const DevicePreset_t& other) {
  DataContainer_t::operator=(other);
  return *this;
}
DevicePreset_t::~DevicePreset_t() = default;

// The three steps depend on their order: the old items go first, then the template fills in its
// values, and the name is removed last so that one set by the template does not stay.
void DevicePreset_t::Reset() {
  Clear(true);
  ApplyBlankTemplate();
  RemoveItem(cName, eDCT_STRING, -1);
}

// Accepts an index from 0 to count - 1 only. On failure the record is cleared and no template is
// applied, so the getters then answer with their own fallbacks, and a caller that wants the blank
// preset has to call Reset.
bool DevicePreset_t::Load(const DataContainer_t& container, uint32 name, int32 index) {
  if (index < 0 || index >= container.CountDTCN(name)) {
    Clear(true);
    return false;
  }
  if (!container.GetDTCN(name, *this, index)) {
    Clear(true);
    return false;
  }
  return true;
}

// With overwrite the item at index is replaced, so a definite index is required. Without it the
// index, -1 included, is handed on to InsertDTCN.
void DevicePreset_t::Save(DataContainer_t& container, uint32 name, int32 index, bool overwrite) const {
  if (overwrite) {
    ASSERT_TEXT(index != -1, "!overwrite || index != -1");
    // The test is repeated after the assertion so that -1 does not reach SetDTCN even if the
    // assertion lets the run continue.
    if (index == -1) return;
    container.SetDTCN(name, *this, index);
  } else {
    container.InsertDTCN(name, *this, index);
  }
}

// Only logs, and stores nothing, so a missing item is reported again at each read. Name() may be
// nullptr here, and passing that to %s would be undefined.
void DevicePreset_t::ReportMissing(uint32 item) const {
  LogDebugMessage("DevicePreset_t: the preset \"%s\" has no item '%s'; the blank preset's value is used\n",
                  Name() != nullptr ? Name() : "", FourCCText(item).c_str());
}

// The comma expression logs first and then yields the fallback. The other typed getters below
// follow the same pattern, and each counts items of its own type, so an item stored under the tag
// with a different type does not satisfy the count it asks for.
uint8 DevicePreset_t::U8(uint32 item, uint8 fallback) const {
  if (CountUINT8(item) == 0) return ReportMissing(item), fallback;
  return GetUINT8(item, 0);
}
uint16 DevicePreset_t::U16(uint32 item, uint16 fallback) const {
  if (CountUINT16(item) == 0) return ReportMissing(item), fallback;
  return GetUINT16(item, 0);
}
uint32 DevicePreset_t::U32(uint32 item, uint32 fallback) const {
  if (CountUINT32(item) == 0) return ReportMissing(item), fallback;
  return GetUINT32(item, 0);
}
int8 DevicePreset_t::I8(uint32 item, int8 fallback) const {
  if (CountINT8(item) == 0) return ReportMissing(item), fallback;
  return GetINT8(item, 0);
}
bool DevicePreset_t::Bool(uint32 item, bool fallback) const {
  if (CountBOOL(item) == 0) return ReportMissing(item), fallback;
  return GetBOOL(item, 0);
}
// A missing text is an ordinary state and is not logged. nullptr means that there is no item,
// which is distinct from a stored empty string.
const char* DevicePreset_t::Text(uint32 item) const {
  if (CountSTRING(item) == 0) return nullptr;
  return GetSTRING(item, 0);
}
// nullptr removes the item, so the text writer leaves out its line, while "" is stored as an empty
// text.
void DevicePreset_t::SetText(uint32 item, const char* text) {
  if (text == nullptr) {
    RemoveItem(item, eDCT_STRING, -1);
    return;
  }
  SetSTRING(item, text, 0);
}

const char* DevicePreset_t::Name() const { return Text(cName); }
void DevicePreset_t::SetName(const char* name) { SetText(cName, name); }

uint16 DevicePreset_t::ConfigFSOffset() const { return U16(cFSOffset, 192); }
void DevicePreset_t::SetConfigFSOffset(uint16 v) { SetUINT16(cFSOffset, v, 0); }
// The two irregular cases have different answers: an absent item reads as 1 (8051 raw bytes), and
// a stored code of 7 or more reads as 4 (ARM HCI). The stored value itself is not corrected.
// Because the result is below 7, its name lookup cannot give nullptr, which BuildLines needs for
// its %s.
uint8 DevicePreset_t::DLReadWriteMode() const {
  if (CountUINT8(cReadWriteMode) == 0) return 1;
  uint8 v = GetUINT8(cReadWriteMode, 0);
  return v >= 7 ? 4 : v;
}
void DevicePreset_t::SetDLReadWriteMode(uint8 v) { SetUINT8(cReadWriteMode, v, 0); }
// A code past the table reads as 0, "Write and verify", so the result has a name. The setter does
// not check, which leaves this getter as the place where the range is enforced.
uint8 DevicePreset_t::DLWriteVerifyMode() const {
  uint8 v = U8(cWriteVerifyMode, 0);
  return v >= 3 ? 0 : v;
}
void DevicePreset_t::SetDLWriteVerifyMode(uint8 v) { SetUINT8(cWriteVerifyMode, v, 0); }
uint8 DevicePreset_t::DLMaxWriteSize() const { return U8(cMaxWriteSize, 255); }
void DevicePreset_t::SetDLMaxWriteSize(uint8 v) { SetUINT8(cMaxWriteSize, v, 0); }
// An absent item and a code of 4 or more both read as 2, "Written sectors only". The count is
// tested directly instead of through U8, so absence is not logged.
uint8 DevicePreset_t::DLSectorEraseMode() const {
  if (CountUINT8(cSectorEraseMode) == 0) return 2;
  uint8 v = GetUINT8(cSectorEraseMode, 0);
  return v >= 4 ? 2 : v;
}
void DevicePreset_t::SetDLSectorEraseMode(uint8 v) { SetUINT8(cSectorEraseMode, v, 0); }
bool DevicePreset_t::DLDTRReset() const { return Bool(cDTRReset, false); }
void DevicePreset_t::SetDLDTRReset(bool v) { SetBOOL(cDTRReset, v, 0); }
uint32 DevicePreset_t::DLPostResetDelay_ms() const { return U32(cPostResetDelay, 100); }
void DevicePreset_t::SetDLPostResetDelay_ms(uint32 v) { SetUINT32(cPostResetDelay, v, 0); }
bool DevicePreset_t::DLAutobaud() const { return Bool(cAutobaud, true); }
void DevicePreset_t::SetDLAutobaud(bool v) { SetBOOL(cAutobaud, v, 0); }
bool DevicePreset_t::DLAutobaudRepeat() const { return Bool(cAutobaudRepeat, true); }
void DevicePreset_t::SetDLAutobaudRepeat(bool v) { SetBOOL(cAutobaudRepeat, v, 0); }
uint32 DevicePreset_t::DLAutobaudRepeatDelay_ms() const { return U32(cAutobaudRepeatDelay, 200); }
void DevicePreset_t::SetDLAutobaudRepeatDelay_ms(uint32 v) { SetUINT32(cAutobaudRepeatDelay, v, 0); }
bool DevicePreset_t::DLWaitForLaunchAnnounce() const { return Bool(cWaitForLaunch, false); }
void DevicePreset_t::SetDLWaitForLaunchAnnounce(bool v) { SetBOOL(cWaitForLaunch, v, 0); }
bool DevicePreset_t::DLConfigReprogramIF_PLL() const { return Bool(cReprogramIFPLL, false); }
void DevicePreset_t::SetDLConfigReprogramIF_PLL(bool v) { SetBOOL(cReprogramIFPLL, v, 0); }
// Absence counts as false and is not logged, unlike the flags that are read through Bool.
bool DevicePreset_t::DLUsbBulkPipe() const { return CountBOOL(cUsbBulkPipe) != 0 && GetBOOL(cUsbBulkPipe, 0); }
void DevicePreset_t::SetDLUsbBulkPipe(bool v) { SetBOOL(cUsbBulkPipe, v, 0); }
bool DevicePreset_t::DLMinidriver() const { return Bool(cMinidriver, true); }
void DevicePreset_t::SetDLMinidriver(bool v) { SetBOOL(cMinidriver, v, 0); }
bool DevicePreset_t::DLFirmware() const { return Bool(cFirmware, false); }
void DevicePreset_t::SetDLFirmware(bool v) { SetBOOL(cFirmware, v, 0); }
uint8 DevicePreset_t::DLFirmwareTargeting() const {
  uint8 v = U8(cFirmwareTargeting, 0);
  return v >= 4 ? 0 : v;
}
void DevicePreset_t::SetDLFirmwareTargeting(uint8 v) { SetUINT8(cFirmwareTargeting, v, 0); }
const char* DevicePreset_t::FirmwarePath() const { return Text(cFirmwarePath); }
void DevicePreset_t::SetFirmwarePath(const char* path) { SetText(cFirmwarePath, path); }
bool DevicePreset_t::DLConfig() const { return Bool(kConfig, true); }
void DevicePreset_t::SetDLConfig(bool v) { SetBOOL(kConfig, v, 0); }
// A code of 13 or more reads as 0, so IsConfigTargetingEEPROM answers true for it.
uint8 DevicePreset_t::DLConfigTargeting() const {
  uint8 v = U8(cConfigTargeting, 0);
  return v >= 13 ? 0 : v;
}
void DevicePreset_t::SetDLConfigTargeting(uint8 v) { SetUINT8(cConfigTargeting, v, 0); }
const char* DevicePreset_t::ConfigPath() const { return Text(cConfigPath); }
void DevicePreset_t::SetConfigPath(const char* path) { SetText(cConfigPath, path); }
bool DevicePreset_t::DLConfigFixedHeader() const { return Bool(cFixedHeader, true); }
void DevicePreset_t::SetDLConfigFixedHeader(bool v) { SetBOOL(cFixedHeader, v, 0); }
bool DevicePreset_t::DLConfigFixedHeaderFromBurnImage() const { return Bool(cFixedHeaderFromBurn, false); }
void DevicePreset_t::SetDLConfigFixedHeaderFromBurnImage(bool v) { SetBOOL(cFixedHeaderFromBurn, v, 0); }
bool DevicePreset_t::DLConfigOmitRF_PLL() const { return Bool(cOmitRFPLL, false); }
void DevicePreset_t::SetDLConfigOmitRF_PLL(bool v) { SetBOOL(cOmitRFPLL, v, 0); }
bool DevicePreset_t::DLConfigIncludeChargerConfig() const { return Bool(cChargerConfig, false); }
void DevicePreset_t::SetDLConfigIncludeChargerConfig(bool v) { SetBOOL(cChargerConfig, v, 0); }
// An absent key and a stored 0xFFFFFFFF give the same result. HasDLConfigDFUKey is the way to tell
// them apart.
uint32 DevicePreset_t::DLConfigDFUKey() const { return CountUINT32(cDFUKey) == 0 ? 0xFFFFFFFFu : GetUINT32(cDFUKey, 0); }
void DevicePreset_t::SetDLConfigDFUKey(uint32 v) { SetUINT32(cDFUKey, v, 0); }
bool DevicePreset_t::HasDLConfigDFUKey() const { return CountUINT32(cDFUKey) != 0; }
// The fallback 15 is the "15.36 MHz preset" and agrees with the fallback of 153600 in the
// frequency getter below. Change the two together.
int8 DevicePreset_t::DLConfigCrystalpll_sel() const { return I8(cCrystalSel, 15); }
void DevicePreset_t::SetDLConfigCrystalpll_sel(int8 v) { SetINT8(cCrystalSel, v, 0); }
// The unit is 1/10000 MHz: 15.36 MHz is 153600. The text writer emits this value only when the
// crystal selection is 10.
uint32 DevicePreset_t::DLConfigCrystalFreqMHzX10000() const { return U32(cCrystalFreq, 153600); }
void DevicePreset_t::SetDLConfigCrystalFreqMHzX10000(uint32 v) { SetUINT32(cCrystalFreq, v, 0); }
uint8 DevicePreset_t::DLConfigOutputPowerAdjust() const { return U8(cOutputPower, 40); }
void DevicePreset_t::SetDLConfigOutputPowerAdjust(uint8 v) { SetUINT8(cOutputPower, v, 0); }
uint8 DevicePreset_t::DLConfigImpedanceMatchTuning() const { return U8(cImpedance, 31); }
void DevicePreset_t::SetDLConfigImpedanceMatchTuning(uint8 v) { SetUINT8(cImpedance, v, 0); }
uint32 DevicePreset_t::DLConfigSerialControlBaudRate() const { return U32(cSerialBaud, 115200); }
void DevicePreset_t::SetDLConfigSerialControlBaudRate(uint32 v) { SetUINT32(cSerialBaud, v, 0); }
// Returns a code, not a speed. BuildLines uses it as an index into the four entries of
// cEEPROMSpeeds, so limiting it to 3 is what keeps that access in bounds. The fallback 1 stands
// for 100 kHz.
uint8 DevicePreset_t::DLConfigEEPROMAccessSpeed() const {
  uint8 v = U8(cEEPROMSpeed, 1);
  return v >= 4 ? 3 : v;
}
void DevicePreset_t::SetDLConfigEEPROMAccessSpeed(uint8 code) { SetUINT8(cEEPROMSpeed, code, 0); }
uint16 DevicePreset_t::DLConfigVSOffset() const { return U16(cVSOffset, 64); }
void DevicePreset_t::SetDLConfigVSOffset(uint16 v) { SetUINT16(cVSOffset, v, 0); }
uint32 DevicePreset_t::ConfigDSLocation() const { return U32(cDSLocation, 0); }
void DevicePreset_t::SetConfigDSLocation(uint32 v) { SetUINT32(cDSLocation, v, 0); }
uint32 DevicePreset_t::DLConfigSSLocation() const { return U32(cSSLocation, 0); }
void DevicePreset_t::SetDLConfigSSLocation(uint32 v) { SetUINT32(cSSLocation, v, 0); }
uint32 DevicePreset_t::DLConfigVSLocation() const { return U32(cVSLocation, 0); }
void DevicePreset_t::SetDLConfigVSLocation(uint32 v) { SetUINT32(cVSLocation, v, 0); }
// The fallback 68 is the length that UpgradeOldPreset computes for the fallback of two remote
// devices: 2 * 26 + 16.
uint32 DevicePreset_t::DLConfigVSLength() const { return U32(cVSLength, 68); }
void DevicePreset_t::SetDLConfigVSLength(uint32 v) { SetUINT32(cVSLength, v, 0); }
uint8 DevicePreset_t::DLConfigRemoteDeviceCount() const { return U8(cRemoteCount, 2); }
void DevicePreset_t::SetDLConfigRemoteDeviceCount(uint8 v) { SetUINT8(cRemoteCount, v, 0); }
// The result points either into this record or at the static fallback, so it is read-only and
// should be copied before the item is set again. The bytes are stored lowest first: the fallback's
// last byte, 0x20, is the first pair in the text form.
const uint8* DevicePreset_t::DLConfigBD_ADDRBase() const {
  if (CountBYTEARRAY(cBDAddr) == 0) return ReportMissing(cBDAddr), cFallbackBDAddr;
  int32 size = 0;
  const uint8* bytes = GetBYTEARRAY(cBDAddr, size, 0);
  // An array of another length is treated like a missing one, because callers read six bytes
  // without being told the size.
  if (bytes == nullptr || size != 6) return ReportMissing(cBDAddr), cFallbackBDAddr;
  return bytes;
}
// Six bytes are read from the pointer whatever the caller has, so it must refer to at least that
// many.
void DevicePreset_t::SetDLConfigBD_ADDRBase(const uint8* six_bytes) { SetBYTEARRAY(cBDAddr, six_bytes, 6, 0); }
uint8 DevicePreset_t::DLConfigFixedBD_ADDRFlag() const {
  uint8 v = U8(cFixedBDAddr, 0);
  return v >= 3 ? 0 : v;
}
void DevicePreset_t::SetDLConfigFixedBD_ADDRFlag(uint8 v) { SetUINT8(cFixedBDAddr, v, 0); }
bool DevicePreset_t::OTAFWUAckAllRecords() const { return Bool(cOTAAckAll, false); }
void DevicePreset_t::SetOTAFWUAckAllRecords(bool v) { SetBOOL(cOTAAckAll, v, 0); }
bool DevicePreset_t::OTAFWUUpdateFirmware() const { return Bool(cOTAFirmware, true); }
void DevicePreset_t::SetOTAFWUUpdateFirmware(bool v) { SetBOOL(cOTAFirmware, v, 0); }
bool DevicePreset_t::OTAFWUUpdateConfig() const { return Bool(cOTAConfig, true); }
void DevicePreset_t::SetOTAFWUUpdateConfig(bool v) { SetBOOL(cOTAConfig, v, 0); }
int8 DevicePreset_t::CrystalErrorPPM() const { return CountINT8(cCrystalPPM) == 0 ? 0 : GetINT8(cCrystalPPM, 0); }
void DevicePreset_t::SetCrystalErrorPPM(int8 v) { SetINT8(cCrystalPPM, v, 0); }
bool DevicePreset_t::DLManualStandby() const { return CountBOOL(cManualStandby) != 0 && GetBOOL(cManualStandby, 0); }
void DevicePreset_t::SetDLManualStandby(bool v) { SetBOOL(cManualStandby, v, 0); }
// Absence reads as 0 without a log entry, so a caller cannot distinguish it from a stored 0.
uint32 DevicePreset_t::DLAnswerTimeout_ms() const {
  return CountUINT32(cAnswerTimeout) == 0 ? 0 : GetUINT32(cAnswerTimeout, 0);
}
void DevicePreset_t::SetDLAnswerTimeout_ms(uint32 v) { SetUINT32(cAnswerTimeout, v, 0); }

bool DevicePreset_t::DLARMMode() const { return DLReadWriteMode() >= 3; }
// Both tests go through the range-checked getter. Code 12, RAM runtime, is neither flash nor
// EEPROM, so one answer being false does not make the other true.
bool DevicePreset_t::IsConfigTargetingFlash() const {
  uint8 t = DLConfigTargeting();
  return t >= 8 && t <= 11;
}
bool DevicePreset_t::IsConfigTargetingEEPROM() const { return DLConfigTargeting() <= 7; }

// ---- Minidriver paths ---------------------------------------------------------------

uint32 DevicePreset_t::MinidriverPathTag(const char* transport) {
  if (transport != nullptr) {
    switch (TransportKindOf(transport)) {
      case eTK_usb:
        return cMinidriverUSB;
      case eTK_net:
        return cMinidriverNET;
      case eTK_com:
        // Serial transports share one kind and are separated by their ending, which is
        // case-sensitive: "com1@57600nfc" gives 'mUPR' and "com1@57600" gives 'mUAR'.
        return EndsWith(transport, "nfc") ? cMinidriverUPRX : cMinidriverUART;
      case eTK_sdio:
        return cMinidriverSDIO;
      default:
        break;
    }
  }
  ASSERT_FAILED("DevicePreset_t::MinidriverPathTag: unknown transport kind");
  return 0;
}

// Gives the text as stored, token included. BuildLines uses it so that the written file does not
// carry this machine's folder.
const char* DevicePreset_t::StoredMinidriverPath(uint32 tag) const { return tag == 0 ? nullptr : Text(tag); }

// Resolves the path for use, with the token replaced by the current minidriver folder. It is not
// const because the expanded text has to be kept in the record for the returned pointer to stay
// usable after the local string is gone.
const char* DevicePreset_t::DLMinidriverPath(const char* transport) {
  uint32 tag = MinidriverPathTag(transport);
  if (tag == 0) return nullptr;
  // A network transport without a path of its own borrows the USB one. The other kinds return
  // nullptr when nothing is stored.
  if (CountSTRING(tag) == 0 && tag == cMinidriverNET) tag = cMinidriverUSB;
  const char* stored = Text(tag);
  if (stored == nullptr) return nullptr;
  // A path without the token was given outside the minidriver folder and is returned as it stands,
  // with no cache entry.
  if (strncmp(stored, cMinidriversToken, cMinidriversTokenLength) != 0) return stored;
  std::string expanded;
  GetMinidriverFolder(expanded);
  expanded += stored + cMinidriversTokenLength;
  // The high byte of the tag is replaced by '*', so 'mUSB' is cached as '*USB'. Writing the
  // expansion under the original tag instead would lose the token and tie the preset to this
  // folder. The cache is rewritten at each call, so a changed stored path is picked up.
  const uint32 cache = (tag & 0x00FFFFFFu) | ((uint32)'*' << 24);
  SetSTRING(cache, expanded.c_str(), 0);
  return GetSTRING(cache, 0);
}

// Stores a path under the tag for its transport, replacing the minidriver folder by the token.
// With the folder "/opt/app/Minidrivers", "/opt/app/Minidrivers/a.hex" is stored as
// "[MINIDRIVERS]/a.hex", and DLMinidriverPath puts the folder back. A null path is stored as an
// empty text and does not remove the item.
void DevicePreset_t::SetDLMinidriverPath(const char* transport, const char* path) {
  uint32 tag = MinidriverPathTag(transport);
  if (tag == 0) return;
  if (path == nullptr) path = "";
  std::string folder;
  GetMinidriverFolder(folder);
  // An empty folder has to be excluded, because a comparison of zero characters matches every path
  // and would put the token in front of it.
  if (!folder.empty() && strncmp(path, folder.c_str(), folder.size()) == 0) {
    std::string stored = cMinidriversToken;
    stored += path + folder.size();
    SetSTRING(tag, stored.c_str(), 0);
  } else {
    SetSTRING(tag, path, 0);
  }
}

// Expects a folder without a trailing slash. A folder ending in "BTApp/Debug", in upper or lower
// case, is a build tree: "/src/BTApp/Debug" gives "/src/Minidriver/rel". Other folders get a
// subfolder: "/opt/app" gives "/opt/app/Minidrivers".
std::string DevicePreset_t::MinidriverFolderFor(const std::string& program_folder) {
  std::string folder = program_folder;
  const char* debug_tail = "BTApp/Debug";
  // The tail is 11 characters long, so the size test keeps the subtraction from wrapping around
  // for a shorter folder.
  if (folder.size() > 10 && strcasecmp(folder.c_str() + folder.size() - 11, debug_tail) == 0) {
    folder.replace(folder.size() - 11, 11, "Minidriver/rel");
  } else {
    folder += "/Minidrivers";
  }
  return folder;
}

void DevicePreset_t::GetMinidriverFolder(std::string& out) {
  std::string program;
  if (!success(GetApplicationFolder(program))) {
    ASSERT_FAILED("GetApplicationFolder( folder ) >= 0");
    // The text is emptied in case the failed call left something in it. The result is then
    // "/Minidrivers".
    program = "";
  }
  out = MinidriverFolderFor(program);
}

// ---- Preset-file paths ----------------------------------------------------------------

void DevicePreset_t::MakePathsRelativeToPresetFile(const char* folder) {
  if (folder == nullptr || *folder == 0) return;
  const size_t length = strlen(folder);
  for (uint32 item : {cFirmwarePath, cConfigPath}) {
    const char* path = Text(item);
    if (path == nullptr) continue;
    // The slash after the prefix is required, otherwise "/home/p" would also match
    // "/home/p2/fw.hex". Reading path[length] stays within the string because the preceding
    // comparison has matched that many characters.
    if (strncmp(path, folder, length) == 0 && path[length] == '/') {
      // The new text is built completely before SetSTRING, since path refers to the item that is
      // about to be replaced.
      std::string relative = cHwpFolderToken;
      relative += path + length;
      SetSTRING(item, relative.c_str(), 0);
    }
  }
}

// The counterpart of MakePathsRelativeToPresetFile. ParseText stores these two paths with the
// token still in place, so this has to run after it, with the folder of the preset file, before
// the paths are opened.
void DevicePreset_t::ExpandPresetFilePaths(const char* folder) {
  if (folder == nullptr) return;
  for (uint32 item : {cFirmwarePath, cConfigPath}) {
    const char* path = Text(item);
    if (path == nullptr || strncmp(path, cHwpFolderToken, cHwpFolderTokenLength) != 0) continue;
    std::string expanded = folder;
    expanded += path + cHwpFolderTokenLength;
    SetSTRING(item, expanded.c_str(), 0);
  }
}

void DevicePreset_t::RandomizeBD_ADDR() {
  uint8 bytes[6];
  // The current address is copied first, because the getter's pointer may refer to the read-only
  // fallback. Only the two lowest bytes change, so the upper four, the ones the text form shows,
  // are kept. They come from rand(), which gives the same sequence in each run unless srand has
  // been called.
  memcpy(bytes, DLConfigBD_ADDRBase(), 6);
  bytes[0] = (uint8)rand();
  bytes[1] = (uint8)rand();
  SetDLConfigBD_ADDRBase(bytes);
}

void DevicePreset_t::UpgradeOldPreset() {
  SetConfigDSLocation(0);
  SetDLConfigSSLocation(0);
  SetDLConfigCrystalFreqMHzX10000(153600);
  SetDLConfigOutputPowerAdjust(40);
  SetDLConfigImpedanceMatchTuning(31);
  SetDLConfigVSLocation(0);
  // Computed from the device count already in the record, which this method leaves as it is: 2
  // devices give 68 and 8 give 224.
  SetDLConfigVSLength((uint32)DLConfigRemoteDeviceCount() * 26 + 16);
}

// ---- Crystal frequency text --------------------------------------------------------------

status_t SetCrystalFrequencyFromText(const char* text, DevicePreset_t& preset) {
  if (text == nullptr) return eSTAT_invalid_parameter;
  const size_t length = strlen(text);
  // The suffix with its space takes four characters, so a length of 5 is the least that leaves one
  // for the number. The length is tested first to keep text + length - 4 inside the string.
  if (length < 5 || strcmp(text + length - 4, " MHz") != 0) return eSTAT_invalid_parameter;
  uint64 value = 0;
  // 0 means that no decimal point has been seen yet. This also makes a second point invalid, since
  // the branch for '.' needs scale to be 0.
  uint32 scale = 0;
  for (size_t i = 0; i + 4 < length; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (uint64)(c - '0');
      if (scale != 0) scale *= 10;
      // Four decimals bring scale to 10000, the finest step the unit can hold. A fifth is refused
      // even if it is a zero.
      if (scale > 10000) return eSTAT_value_out_of_bounds;
      // Far beyond the range already: no need to keep counting digits.
      if (value > 0xFFFFFFFFull) return eSTAT_value_out_of_bounds;
    } else if (c == '.' && scale == 0) {
      scale = 1;
    } else {
      return eSTAT_invalid_parameter;
    }
  }
  // Without a point the number is whole megahertz: "20 MHz" becomes 20 * 10000 = 200000.
  if (scale == 0) scale = 1;
  if (scale < 10000) value *= 10000 / scale;
  // Both limits are allowed values, 7.68 MHz and 40 MHz. The 64-bit product cannot overflow, as
  // the loop kept value within 32 bits.
  if (value < 76800 || value > 400000) return eSTAT_value_out_of_bounds;
  preset.SetDLConfigCrystalFreqMHzX10000((uint32)value);
  return 0;
}

// ---- Text form: writing ----------------------------------------------------------------

namespace {

// The attribute lets the compiler check the arguments against the format, which it would not do
// for a variadic function of our own otherwise.
void AppendFormat(std::vector<std::string>& lines, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormat(std::vector<std::string>& lines, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf only measures, and it uses up the argument list it is given. The second
  // pass needs the original untouched, hence the copy.
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(needed > 0 ? (size_t)needed : 0, '\0');
  // The size passed includes the terminating zero, which lands on the string's own terminator. If
  // measuring fails, an empty line is added instead.
  if (needed > 0) vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  lines.push_back(std::move(line));
}

// Produces the block that ParseText reads, so the keys and value forms here and in SetTextValue
// and SetNumberValue have to change together. The values come from the getters, so missing items
// are written as their fallbacks. CrystalErrorPPM, DLManualStandby and DLAnswerTimeout_ms have no
// line.
void BuildLines(const DevicePreset_t& p, std::vector<std::string>& lines) {
  const char* name = p.Name();
  AppendFormat(lines, "DevicePreset \"%s\"\r\n{\r\n", name != nullptr ? name : "");
  AppendFormat(lines, "\tConfigFSOffset = %u\r\n", (unsigned)p.ConfigFSOffset());
  // This line comes early because an 8051 mode makes ParseText start over on other defaults. The
  // name can go straight to %s since the getter returns only codes that have one.
  AppendFormat(lines, "\tDLReadWriteMode = \"%s\"\r\n", ReadWriteModeName(p.DLReadWriteMode()));
  AppendFormat(lines, "\tDLWriteVerifyMode = \"%s\"\r\n", WriteVerifyModeName(p.DLWriteVerifyMode()));
  AppendFormat(lines, "\tDLMaxWriteSize = %u\r\n", (unsigned)p.DLMaxWriteSize());
  AppendFormat(lines, "\tDLSectorEraseMode = \"%s\"\r\n", SectorEraseModeName(p.DLSectorEraseMode()));
  AppendFormat(lines, "\tDLDTRReset = %u\r\n", (unsigned)p.DLDTRReset());
  AppendFormat(lines, "\tDLPostResetDelay_ms = %u\r\n", (unsigned)p.DLPostResetDelay_ms());
  AppendFormat(lines, "\tDLAutobaud = %u\r\n", (unsigned)p.DLAutobaud());
  AppendFormat(lines, "\tDLAutobaudRepeat = %u\r\n", (unsigned)p.DLAutobaudRepeat());
  AppendFormat(lines, "\tDLAutobaudRepeatDelay_ms = %u\r\n", (unsigned)p.DLAutobaudRepeatDelay_ms());
  AppendFormat(lines, "\tDLWaitForLaunchAnnounce = %u\r\n", (unsigned)p.DLWaitForLaunchAnnounce());
  AppendFormat(lines, "\tDLConfigReprogramIF_PLL = %u\r\n", (unsigned)p.DLConfigReprogramIF_PLL());
  AppendFormat(lines, "\tDLUsbBulkPipe = %u\r\n", (unsigned)p.DLUsbBulkPipe());
  AppendFormat(lines, "\tDLMinidriver = %u\r\n", (unsigned)p.DLMinidriver());
  const struct {
    uint32 tag;
    const char* key;
  } minidrivers[] = {{cMinidriverUSB, "DLMinidriverPathUSB"},
                     {cMinidriverNET, "DLMinidriverPathNET"},
                     {cMinidriverSDIO, "DLMinidriverPathSDIO"},
                     {cMinidriverUPRX, "DLMinidriverPathUPRX"},
                     {cMinidriverUART, "DLMinidriverPathUART"}};
  // Only paths that are present get a line. The expanded copies cached under '*' tags are not
  // listed here and so do not reach the file.
  for (const auto& m : minidrivers) {
    const char* path = p.StoredMinidriverPath(m.tag);
    if (path != nullptr) AppendFormat(lines, "\t%s = \"%s\"\r\n", m.key, path);
  }
  AppendFormat(lines, "\tDLFirmware = %u\r\n", (unsigned)p.DLFirmware());
  AppendFormat(lines, "\tDLFirmwareTargeting = \"%s\"\r\n", FirmwareTargetingName(p.DLFirmwareTargeting()));
  if (p.FirmwarePath() != nullptr) AppendFormat(lines, "\tFirmwarePath = \"%s\"\r\n", p.FirmwarePath());
  AppendFormat(lines, "\tDLConfig = %u\r\n", (unsigned)p.DLConfig());
  AppendFormat(lines, "\tDLConfigTargeting = \"%s\"\r\n", ConfigTargetingName(p.DLConfigTargeting()));
  if (p.ConfigPath() != nullptr) AppendFormat(lines, "\tConfigPath = \"%s\"\r\n", p.ConfigPath());
  AppendFormat(lines, "\tDLConfigFixedHeader = %u\r\n", (unsigned)p.DLConfigFixedHeader());
  AppendFormat(lines, "\tDLConfigFixedHeaderFromBurnImage = %u\r\n", (unsigned)p.DLConfigFixedHeaderFromBurnImage());
  AppendFormat(lines, "\tDLConfigOmitRF_PLL = %u\r\n", (unsigned)p.DLConfigOmitRF_PLL());
  AppendFormat(lines, "\tDLConfigIncludeChargerConfig = %u\r\n", (unsigned)p.DLConfigIncludeChargerConfig());
  AppendFormat(lines, "\tDLConfigDFUKey = %u\r\n", (unsigned)p.DLConfigDFUKey());
  // A named selection is written by name. Code 10 has no name and is expressed by the frequency
  // line alone, from which the reader sets the selection back to 10.
  const int8 crystal = p.DLConfigCrystalpll_sel();
  if (CrystalPresetName(crystal) != nullptr)
    AppendFormat(lines, "\tDLConfigCrystalpll_sel = \"%s\"\r\n", CrystalPresetName(crystal));
  if (crystal == 10)
    AppendFormat(lines, "\tDLConfigCrystalFreqMHzX10000 = %u\r\n", (unsigned)p.DLConfigCrystalFreqMHzX10000());
  AppendFormat(lines, "\tDLConfigOutputPowerAdjust = %u\r\n", (unsigned)p.DLConfigOutputPowerAdjust());
  AppendFormat(lines, "\tDLConfigImpedanceMatchTuning = %u\r\n", (unsigned)p.DLConfigImpedanceMatchTuning());
  AppendFormat(lines, "\tDLConfigSerialControlBaudRate = %u\r\n", (unsigned)p.DLConfigSerialControlBaudRate());
  // The speed in kHz is written, not the code: code 2 appears as 800. SetNumberValue searches the
  // same table to get the code back.
  AppendFormat(lines, "\tDLConfigEEPROMAccessSpeed = %u\r\n", (unsigned)cEEPROMSpeeds[p.DLConfigEEPROMAccessSpeed()]);
  AppendFormat(lines, "\tDLConfigVSOffset = %u\r\n", (unsigned)p.DLConfigVSOffset());
  AppendFormat(lines, "\tConfigDSLocation = %u\r\n", (unsigned)p.ConfigDSLocation());
  AppendFormat(lines, "\tDLConfigSSLocation = %u\r\n", (unsigned)p.DLConfigSSLocation());
  AppendFormat(lines, "\tDLConfigVSLocation = %u\r\n", (unsigned)p.DLConfigVSLocation());
  AppendFormat(lines, "\tDLConfigVSLength = %u\r\n", (unsigned)p.DLConfigVSLength());
  AppendFormat(lines, "\tDLConfigRemoteDeviceCount = %u\r\n", (unsigned)p.DLConfigRemoteDeviceCount());
  // The address is written highest byte first. The two lowest bytes become "****", so a preset
  // read from the file gets its own random ones: the fallback appears as "20350000****". An
  // address of all FF is written in full, because random low bytes would destroy that pattern.
  const uint8* bd = p.DLConfigBD_ADDRBase();
  bool all_ff = true;
  for (int i = 0; i < 6; ++i) all_ff = all_ff && bd[i] == 0xFF;
  if (all_ff)
    AppendFormat(lines, "\tDLConfigBD_ADDRBase = \"FFFFFFFFFFFF\"\r\n");
  else
    AppendFormat(lines, "\tDLConfigBD_ADDRBase = \"%02X%02X%02X%02X****\"\r\n", bd[5], bd[4], bd[3], bd[2]);
  AppendFormat(lines, "\tDLConfigFixedBD_ADDRFlag = \"%s\"\r\n", FixedBDAddrFlagName(p.DLConfigFixedBD_ADDRFlag()));
  AppendFormat(lines, "\tOTAFWUAckAllRecords = %u\r\n", (unsigned)p.OTAFWUAckAllRecords());
  AppendFormat(lines, "\tOTAFWUUpdateFirmware = %u\r\n", (unsigned)p.OTAFWUUpdateFirmware());
  AppendFormat(lines, "\tOTAFWUUpdateConfig = %u\r\n", (unsigned)p.OTAFWUUpdateConfig());
  AppendFormat(lines, "}\r\n\r\n");
}

}  // namespace

// The text form has no escapes: ScanQuoted stops at the first double quote and fails at a CR or
// LF. A name or path holding one of these could not be read back. The first such text is handed
// out through offending, which may be null.
bool DevicePreset_t::IsWritableAsText(std::string* offending) const {
  const uint32 texts[] = {cName, cMinidriverUSB, cMinidriverNET, cMinidriverSDIO, cMinidriverUPRX,
                          cMinidriverUART, cFirmwarePath, cConfigPath};
  for (uint32 item : texts) {
    const char* text = Text(item);
    if (text != nullptr && strpbrk(text, "\"\r\n") != nullptr) {
      if (offending != nullptr) *offending = text;
      return false;
    }
  }
  return true;
}

// Does not check for characters that the format cannot hold, unlike WriteText. Call
// IsWritableAsText first if the result is meant to be parsed again.
void DevicePreset_t::FormatText(std::string& out) const {
  std::vector<std::string> lines;
  BuildLines(*this, lines);
  out.clear();
  for (const std::string& line : lines) out += line;
}

status_t DevicePreset_t::WriteText(BufferedFile_t& file) const {
  // Checked before anything is written, so a preset that cannot be expressed leaves the file as it
  // was.
  if (!IsWritableAsText()) return eSTAT_invalid_parameter;
  std::vector<std::string> lines;
  BuildLines(*this, lines);
  for (const std::string& line : lines) {
    status_t status = file.Write(line.data(), (int32)line.size());
    // Stops at the first failed write. Lines written before it remain, so the file may then end in
    // an incomplete block.
    if (status < 0) return status;
  }
  return 0;
}

// ---- Text form: reading ----------------------------------------------------------------

namespace {

bool IsBlank(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Takes exactly two characters without a length, so the caller has to make sure that they exist.
// "3F" gives 0x3F, and out keeps its old value if either character is not a hexadecimal digit.
bool HexByte(const char* two, uint8& out) {
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    char c = two[i];
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      nibble = c - 'A' + 10;
    else
      return false;
    value = value * 16 + nibble;
  }
  out = (uint8)value;
  return true;
}

// A key of 99 characters still passes. ParseText gives up as soon as the hundredth is read.
constexpr int32 cMaxKeyLength = 100;
constexpr size_t cMaxMessageLength = 511;

// Messages can carry text from the file, so they are cut to the limit. A caller without interest
// in them passes null.
void SetMessage(std::string* message, const std::string& text) {
  if (message == nullptr) return;
  *message = text.substr(0, cMaxMessageLength);
}

// The text up to the closing double quote, pos just after the opening one;
// false when the line or the input ends first.
bool ScanQuoted(const char* text, int32 length, int32& pos, std::string& out) {
  const int32 start = pos;
  while (pos < length && text[pos] != '"') {
    if (text[pos] == '\r' || text[pos] == '\n') return false;
    ++pos;
  }
  // Reaching the end means that no closing quote was found. This has to be tested before the quote
  // is stepped over.
  if (pos >= length) return false;
  out.assign(text + start, (size_t)(pos - start));
  // Moves past the closing quote, so the caller goes on with the next character. An empty pair of
  // quotes gives an empty text and counts as success.
  ++pos;
  return true;
}

// A number: decimal digits of at most 32 bits, ended by CR, LF, TAB or space.
bool ScanNumber(const char* text, int32 length, int32& pos, uint32& out) {
  const int32 start = pos;
  uint64 number = 0;
  while (pos < length && text[pos] >= '0' && text[pos] <= '9') {
    number = number * 10 + (uint64)(text[pos] - '0');
    // Tested after each digit, so number is at most 32 bits wide before the next multiplication
    // and the 64-bit arithmetic cannot wrap, however long the digits run.
    if (number > 0xFFFFFFFFull) return false;
    ++pos;
  }
  // At least one digit and a blank after it are required: "12" followed by CR is accepted, "12}"
  // or "12" at the end of the input is not. The blank is not consumed, as ParseText skips blanks
  // itself.
  if (pos >= length || pos == start || !IsBlank(text[pos])) return false;
  out = (uint32)number;
  return true;
}

// Eight hexadecimal digits and "****" (the last two bytes drawn at random) or
// twelve digits; false for anything else.
bool SetBDAddressBase(DevicePreset_t& p, const std::string& value) {
  uint8 bytes[6];
  memcpy(bytes, p.DLConfigBD_ADDRBase(), 6);
  // HexByte reads without a length, and compare throws when its start lies beyond the end of the
  // string. Eight characters are enough for both.
  if (value.size() < 8) return false;
  // The text runs from the highest byte down, so pair 0 goes to bytes[5] and pair 3 to bytes[2].
  // For "20350000****" that gives 0x20, 0x35, 0x00 and 0x00.
  for (int i = 0; i < 4; ++i)
    if (!HexByte(value.data() + 2 * i, bytes[5 - i])) return false;
  if (value.compare(8, std::string::npos, "****") == 0) {
    bytes[0] = (uint8)rand();
    bytes[1] = (uint8)rand();
  } else {
    if (value.size() < 12) return false;
    if (!HexByte(value.data() + 8, bytes[1]) || !HexByte(value.data() + 10, bytes[0])) return false;
  }
  // Stored only after all pairs have been read, so a malformed address leaves the preset's
  // previous one in place.
  p.SetDLConfigBD_ADDRBase(bytes);
  return true;
}

// Decides which values go through the path rules. SetPath treats a key it does not compare as the
// UART one, so a key added here needs a branch there too.
bool IsPathKey(const std::string& key) {
  return key == "DLMinidriverPathUSB" || key == "DLMinidriverPathNET" || key == "DLMinidriverPathSDIO" ||
         key == "DLMinidriverPathUPRX" || key == "DLMinidriverPathUART" || key == "FirmwarePath" || key == "ConfigPath";
}

// A path under its key; the minidriver paths each under a transport of their kind.
void SetPath(DevicePreset_t& p, const std::string& key, const std::string& value) {
  // The transport texts open no connection and serve only to select the tag in MinidriverPathTag.
  // Going through SetDLMinidriverPath also turns a path in the local minidriver folder into its
  // token form.
  if (key == "FirmwarePath")
    p.SetFirmwarePath(value.c_str());
  else if (key == "ConfigPath")
    p.SetConfigPath(value.c_str());
  else if (key == "DLMinidriverPathUSB")
    p.SetDLMinidriverPath("usb0", value.c_str());
  else if (key == "DLMinidriverPathNET")
    p.SetDLMinidriverPath("net127.0.0.1", value.c_str());
  else if (key == "DLMinidriverPathSDIO")
    p.SetDLMinidriverPath("sdio0", value.c_str());
  else if (key == "DLMinidriverPathUPRX")
    p.SetDLMinidriverPath("com1@57600nfc", value.c_str());
  else
    p.SetDLMinidriverPath("com1@57600", value.c_str());
}

// A quoted value: a name of its table, a path or the address base. An
// unknown name or key is passed over; false (with the message where there is
// one for the user) for a value the file must not hold.
bool SetTextValue(DevicePreset_t& p, const std::string& key, std::string& value, std::string* message) {
  // Each table branch assigns code inside its condition and sets the value only when the name was
  // found. Otherwise the preset keeps the value of the template or of an earlier line.
  int code = -1;
  if (key == "DLReadWriteMode") {
    if ((code = CodeOf(cReadWriteModeNames, value)) >= 0) p.SetDLReadWriteMode((uint8)code);
  } else if (key == "DLWriteVerifyMode") {
    if ((code = CodeOf(cWriteVerifyNames, value)) >= 0) p.SetDLWriteVerifyMode((uint8)code);
  } else if (key == "DLSectorEraseMode") {
    if ((code = CodeOf(cSectorEraseNames, value)) >= 0) p.SetDLSectorEraseMode((uint8)code);
  } else if (key == "DLFirmwareTargeting") {
    if ((code = CodeOf(cFirmwareTargetingNames, value)) >= 0) p.SetDLFirmwareTargeting((uint8)code);
  } else if (key == "DLConfigTargeting") {
    if ((code = CodeOf(cConfigTargetingNames, value)) >= 0) p.SetDLConfigTargeting((uint8)code);
  } else if (key == "DLConfigFixedBD_ADDRFlag") {
    if ((code = CodeOf(cFixedBDAddrNames, value)) >= 0) p.SetDLConfigFixedBD_ADDRFlag((uint8)code);
  } else if (key == "DLConfigCrystalpll_sel") {
    // Unlike the other tables, an unknown crystal name ends the reading with a message instead of
    // keeping the default.
    if ((code = CodeOf(cCrystalNames, value)) < 0) {
      SetMessage(message, "Invalid DLConfigCrystalpll_sel frequency in the HWP file: " + value);
      return false;
    }
    p.SetDLConfigCrystalpll_sel((int8)code);
  } else if (IsPathKey(key)) {
    // Backslashes are converted in value itself, which is why the parameter is not const, and
    // SetPath then stores the converted text.
    if (!NormalizePresetFilePath(value)) {
      SetMessage(message, "A path in the HWP file names a drive: " + value);
      return false;
    }
    SetPath(p, key, value);
  } else if (key == "DLConfigBD_ADDRBase") {
    return SetBDAddressBase(p, value);
  }
  // An unknown key also ends up here and counts as success, so a file with additional settings can
  // still be read.
  return true;
}

// A number under its key, where it is in range; a flag is set by any value
// other than 0. An unknown key is passed over.
void SetNumberValue(DevicePreset_t& p, const std::string& key, uint32 v) {
  // A value out of range is dropped without an error, so the template's value remains. There is no
  // return value for ParseText to test.
  if (key == "ConfigFSOffset") {
    // The limit is tested before the cast, which would otherwise turn 65536 into 0.
    if (v <= 65535) p.SetConfigFSOffset((uint16)v);
  } else if (key == "DLConfigVSOffset") {
    if (v <= 65535) p.SetDLConfigVSOffset((uint16)v);
  } else if (key == "DLConfigVSLength") {
    if (v <= 65535) p.SetDLConfigVSLength(v);
  } else if (key == "DLMaxWriteSize") {
    if (v <= 255) p.SetDLMaxWriteSize((uint8)v);
  } else if (key == "DLConfigOutputPowerAdjust") {
    if (v <= 64) p.SetDLConfigOutputPowerAdjust((uint8)v);
  } else if (key == "DLConfigImpedanceMatchTuning") {
    if (v <= 31) p.SetDLConfigImpedanceMatchTuning((uint8)v);
  } else if (key == "DLConfigRemoteDeviceCount") {
    if (v <= 8) p.SetDLConfigRemoteDeviceCount((uint8)v);
  } else if (key == "DLPostResetDelay_ms") {
    p.SetDLPostResetDelay_ms(v);
  } else if (key == "DLAutobaudRepeatDelay_ms") {
    p.SetDLAutobaudRepeatDelay_ms(v);
  } else if (key == "DLConfigDFUKey") {
    p.SetDLConfigDFUKey(v);
  } else if (key == "DLConfigSerialControlBaudRate") {
    p.SetDLConfigSerialControlBaudRate(v);
  } else if (key == "ConfigDSLocation") {
    p.SetConfigDSLocation(v);
  } else if (key == "DLConfigSSLocation") {
    p.SetDLConfigSSLocation(v);
  } else if (key == "DLConfigVSLocation") {
    p.SetDLConfigVSLocation(v);
  } else if (key == "DLConfigCrystalFreqMHzX10000") {
    p.SetDLConfigCrystalFreqMHzX10000(v);
    // A frequency line implies the custom selection, because code 10 has no name to write. If a
    // block holds both keys, the later line decides the selection.
    p.SetDLConfigCrystalpll_sel(10);
  } else if (key == "DLConfigEEPROMAccessSpeed") {
    // Translates kHz back into the code: 400 gives 0 and 1000 gives 3. A speed that is not in the
    // table changes nothing.
    for (uint8 code = 0; code < 4; ++code)
      if (cEEPROMSpeeds[code] == v) p.SetDLConfigEEPROMAccessSpeed(code);
  } else {
    // Flags differ only in their setter, so they are looked up in a table of member pointers. A
    // key that matches no entry falls through without effect.
    const struct {
      const char* key;
      void (DevicePreset_t::*set)(bool);
    } booleans[] = {{"DLDTRReset", &DevicePreset_t::SetDLDTRReset},
                    {"DLAutobaud", &DevicePreset_t::SetDLAutobaud},
                    {"DLAutobaudRepeat", &DevicePreset_t::SetDLAutobaudRepeat},
                    {"DLWaitForLaunchAnnounce", &DevicePreset_t::SetDLWaitForLaunchAnnounce},
                    {"DLConfigReprogramIF_PLL", &DevicePreset_t::SetDLConfigReprogramIF_PLL},
                    {"DLUsbBulkPipe", &DevicePreset_t::SetDLUsbBulkPipe},
                    {"DLMinidriver", &DevicePreset_t::SetDLMinidriver},
                    {"DLFirmware", &DevicePreset_t::SetDLFirmware},
                    {"DLConfig", &DevicePreset_t::SetDLConfig},
                    {"DLConfigFixedHeader", &DevicePreset_t::SetDLConfigFixedHeader},
                    {"DLConfigFixedHeaderFromBurnImage", &DevicePreset_t::SetDLConfigFixedHeaderFromBurnImage},
                    {"DLConfigOmitRF_PLL", &DevicePreset_t::SetDLConfigOmitRF_PLL},
                    {"DLConfigIncludeChargerConfig", &DevicePreset_t::SetDLConfigIncludeChargerConfig},
                    {"OTAFWUAckAllRecords", &DevicePreset_t::SetOTAFWUAckAllRecords},
                    {"OTAFWUUpdateFirmware", &DevicePreset_t::SetOTAFWUUpdateFirmware},
                    {"OTAFWUUpdateConfig", &DevicePreset_t::SetOTAFWUUpdateConfig}};
    for (const auto& b : booleans)
      if (key == b.key) (p.*b.set)(v != 0);
  }
}

}  // namespace

// Reads one block and returns the offset just past its closing brace, so a caller can go on from
// there with the next block. 0 means that only blanks were left and a negative value is an error.
// The record is modified in each case, since a template is applied first, and after an error it
// may be partly filled.
int32 DevicePreset_t::ParseText(const char* text, int32 length, bool pass_8051, std::string* message) {
  if (message != nullptr) message->clear();
  if (pass_8051)
    Apply8051Template();
  else
    ApplyARMTemplate();
  // Answered only after the template, so empty input leaves the defaults in the record.
  if (text == nullptr || length <= 0) return 0;

  int32 pos = 0;
  while (pos < length && IsBlank(text[pos])) ++pos;
  if (pos >= length) return 0;
  static const char cKeyword[] = "DevicePreset \"";
  // 14 is the length of the keyword with its space and opening quote. Other content at this point
  // is reported as a wrong file type, while errors after it are parse errors.
  if (length - pos < 14 || memcmp(text + pos, cKeyword, 14) != 0) return eSTAT_incorrect_file_type;
  pos += 14;

  std::string name;
  if (!ScanQuoted(text, length, pos, name)) return eSTAT_parse_error;
  SetName(name.c_str());

  while (pos < length && IsBlank(text[pos])) ++pos;
  // Blanks, line ends included, may stand between the name and the brace, but nothing else.
  if (pos >= length || text[pos] != '{') return eSTAT_parse_error;
  ++pos;

  for (;;) {
    while (pos < length && IsBlank(text[pos])) ++pos;
    // The block has to be closed by a brace, so running out of input here is an error and not a
    // normal end.
    if (pos >= length) return eSTAT_parse_error;
    const int32 start = pos;
    while (pos < length && IsKeyChar(text[pos])) {
      ++pos;
      if (pos - start >= cMaxKeyLength) return eSTAT_parse_error;
    }
    if (pos >= length) return eSTAT_parse_error;
    const std::string key(text + start, (size_t)(pos - start));
    // The brace is not a key character, so it stops the key scan and is seen here before a
    // separator is demanded.
    if (text[pos] == '}') return pos + 1;
    // The separator is exactly one space, '=' and one space. Requiring more than five remaining
    // characters keeps both the comparison and the read of the value's first character inside the
    // input.
    if (length - pos <= 5 || memcmp(text + pos, " = ", 3) != 0) return eSTAT_parse_error;
    pos += 3;

    if (text[pos] == '"') {
      // Steps over the opening quote, as ScanQuoted expects to start just behind it. The reread
      // further down starts from the beginning of text, and with pass_8051 true its own test
      // fails, so it happens at most once.
      ++pos;
      std::string value;
      if (!ScanQuoted(text, length, pos, value)) return eSTAT_parse_error;
      if (!SetTextValue(*this, key, value, message)) return eSTAT_parse_error;
      // The defaults of the 8051 modes differ from the ARM ones: the block is
      // read again on those.
      if (key == "DLReadWriteMode" && DLReadWriteMode() <= 2 && !pass_8051)
        return ParseText(text, length, true, message);
      continue;
    }

    uint32 v = 0;
    // A value without a quote has to be a number, so an unquoted word ends the reading with an
    // error even under an unknown key.
    if (!ScanNumber(text, length, pos, v)) return eSTAT_parse_error;
    SetNumberValue(*this, key, v);
  }
}
