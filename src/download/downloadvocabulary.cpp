// The download option tables, states and texts.
#include "download/downloadvocabulary.h"

#include <cstdio>
#include <cstring>

#include "win32support/assertsupport.h"

// Holds the fixed tables that tie option names to numeric codes, and the functions that translate
// through them or turn a download state into text. The name lookups scan a constant table and
// report by their return value whether a row matched. State texts come from two switches that
// cover different states, one giving printf formats for a percentage and the other finished
// sentences, and both give null for a state they have no text for. A format is rendered with its
// percentage, and the text log then tells whether the result differs from the text it took last.
const DLOptionRow_t c_dl_read_write_modes[7] = {
    {0, "8051 ASCII"}, {1, "8051 raw bytes"},  {2, "8051 RAM runtime"}, {3, "ARM ASCII"},
    {4, "ARM HCI"},    {5, "ARM RAM runtime"}, {6, "Cortex M3 HCI"},
};
const DLOptionRow_t c_dl_write_verify_modes[3] = {{0, "Write and verify"}, {1, "Write"}, {2, "Verify"}};
const DLOptionRow_t c_dl_sector_erase_modes[4] = {
    {0, "Chip erase"}, {1, "Auto erase XOR A17"}, {2, "Written sectors only"}, {3, "Written sectors plus VS"}};
const DLOptionRow_t c_dl_firmware_targeting_modes[4] = {
    {0, "Standard"}, {1, "Alt common bank"}, {2, "ADDR17=1"}, {3, "EEPROM"}};
const DLOptionRow_t c_dl_config_targeting_modes[13] = {
    {0, "EEPROM"},          {1, "EEPROM @256"},     {2, "EEPROM @512"},   {3, "EEPROM @1024"}, {4, "EEPROM @2048"},
    {5, "EEPROM @4096"},    {6, "EEPROM @8192"},    {7, "EEPROM @16384"}, {8, "Flash bank 1"}, {9, "Flash bank 5"},
    {10, "Flash ADDR17=1"}, {11, "Flash absolute"}, {12, "RAM runtime"},
};
const DLOptionRow_t c_dl_manual_media[11] = {
    {0, "Flash standard"}, {1, "Flash common alternate"},
    {2, "Flash ADDR17=1"}, {3, "EEPROM"},
    {4, "EEPROM @256"},    {5, "EEPROM @512"},
    {6, "EEPROM @1024"},   {7, "EEPROM @2048"},
    {8, "EEPROM @4096"},   {9, "EEPROM @8192"},
    {10, "EEPROM @16384"},
};
const DLOptionRow_t c_dl_fixed_bd_addr_flags[3] = {{0, "Can change"}, {1, "Can change once"}, {2, "Cannot change"}};
// The codes skip 5 and 10, so a code is not a row index: code 6 sits in row 5. Code 10 is left out
// because it is the wildcard, which has no frequency of its own. The last column is MHz times 100,
// so 19.68 MHz is stored as 1968.
const DLCrystalRow_t c_dl_crystal_presets[15] = {
    {0, "19.2 MHz preset", 1920},      {1, "19.68 MHz preset", 1968},  {2, "19.8 MHz preset", 1980},
    {3, "External 12 MHz xtal", 1200}, {4, "13 MHz preset", 1300},     {6, "14.4 MHz preset", 1440},
    {7, "16.8 MHz preset", 1680},      {8, "26 MHz preset", 2600},     {9, "20 MHz preset", 2000},
    {11, "18 MHz preset", 1800},       {12, "19.44 MHz preset", 1944}, {13, "16.2 MHz preset", 1620},
    {14, "38.4 MHz preset", 3840},     {15, "15.36 MHz preset", 1536}, {16, "JQN2093 24 MHz fixed", 2400},
};
// Rows rise by speed, not by code: code 1 is the slowest and code 0 comes second.
const DLSpeedRow_t c_dl_eeprom_access_speeds[4] = {{1, 100}, {0, 400}, {2, 800}, {3, 1000}};

namespace {

// Taking the array by reference lets the compiler deduce the row count, so a table can grow
// without a change here.
template <size_t N>
bool Lookup(const DLOptionRow_t (&table)[N], const char* name, uint8& code) {
  if (name == nullptr) return false;
  for (const DLOptionRow_t& row : table) {
    if (std::strcmp(row.name, name) == 0) {
      code = row.code;
      return true;
    }
  }
  return false;
}

}  // namespace

bool DLReadWriteModeFromName(const char* name, uint8& code) { return Lookup(c_dl_read_write_modes, name, code); }
bool DLWriteVerifyModeFromName(const char* name, uint8& code) { return Lookup(c_dl_write_verify_modes, name, code); }
bool DLSectorEraseModeFromName(const char* name, uint8& code) { return Lookup(c_dl_sector_erase_modes, name, code); }
bool DLFirmwareTargetingFromName(const char* name, uint8& code) {
  return Lookup(c_dl_firmware_targeting_modes, name, code);
}
// The code depends on the table: "EEPROM @256" is 1 here but 4 among the manual media.
bool DLConfigTargetingFromName(const char* name, uint8& code) {
  return Lookup(c_dl_config_targeting_modes, name, code);
}
bool DLFixedBD_ADDRFlagFromName(const char* name, uint8& code) { return Lookup(c_dl_fixed_bd_addr_flags, name, code); }
bool DLManualMediaFromName(const char* name, uint8& code) { return Lookup(c_dl_manual_media, name, code); }

bool DLCrystalPllSelFromName(const char* name, int32& code) {
  if (name == nullptr) return false;
  for (const DLCrystalRow_t& row : c_dl_crystal_presets) {
    if (std::strcmp(row.name, name) == 0) {
      code = row.code;
      return true;
    }
  }
  if (std::strcmp(name, "Wildcard") == 0) {
    code = cDLCrystalWildcard;
    return true;
  }
  return false;
}

// Only an exact speed matches; 300 gives false rather than the nearest row.
bool DLEEPROMAccessSpeedFromKHz(int32 khz, int32& code) {
  for (const DLSpeedRow_t& row : c_dl_eeprom_access_speeds) {
    if (row.khz == khz) {
      code = row.code;
      return true;
    }
  }
  return false;
}

// Index 0 needs its own case, as the shift alone would give 0x80. Index 1 gives 0x100 and index 7
// gives 0x4000; from index 25 on the bit is shifted out of the 32-bit value.
uint32 DLEEPROMOffset(uint32 eeprom_index) { return eeprom_index == 0 ? 0 : (0x80u << eeprom_index); }

// Any code other than 0 and 1 gives 'H', even one that is not in the speed table.
char DLEEPROMSpeedLetter(int32 code) {
  if (code == 1) return 'L';
  if (code == 0) return 'M';
  return 'H';
}

uint8 DLPercent(uint64 done, uint64 total) {
  if (total == 0) return 255;
  const uint64 percent = done * 100 / total;
  // The limit is applied before the narrowing cast: 300 would otherwise become 44. It also keeps
  // 255 free to mean an unknown total.
  return (uint8)(percent > 100 ? 100 : percent);
}

// The 0 returned for other states equals eDLSTAT_idle, so a caller must test for it before using
// the result as an error state. A minidriver download also gives 0.
uint32 DLDataPhaseErrorState(uint32 state) {
  switch (state) {
    case eDLSTAT_firmware_download:
      return eDLSTAT_error_firmware_download;
    case eDLSTAT_config_download:
      return eDLSTAT_error_config_download;
    case eDLSTAT_firmware_verify:
      return eDLSTAT_error_firmware_verify;
    case eDLSTAT_config_verify:
      return eDLSTAT_error_config_verify;
    default:
      return 0;
  }
}

const char* DLProgressFormat(uint32 state) {
  switch (state) {
    case eDLSTAT_minidriver_download:
      return "Minidriver download %d%% complete";
    case eDLSTAT_firmware_download:
      return "Firmware download %d%% complete";
    case eDLSTAT_config_download:
      return "Config download %d%% complete";
    case eDLSTAT_firmware_verify:
      return "Firmware verify %d%% complete";
    case eDLSTAT_config_verify:
      return "Config verify %d%% complete";
    case eDLSTAT_error_minidriver:
      return "Error downloading minidriver at %d%%";
    case eDLSTAT_error_firmware_download:
      return "Error downloading firmware at %d%%";
    case eDLSTAT_error_config_download:
      return "Error downloading config at %d%%";
    case eDLSTAT_error_firmware_verify:
      return "Error verifying firmware at %d%%";
    case eDLSTAT_error_config_verify:
      return "Error verifying config at %d%%";
    default:
      return nullptr;
  }
}

const char* DLStatusText(uint32 state, bool hci, bool holds_preset) {
  switch (state) {
    case eDLSTAT_manual_standby:
      return hci ? "Download completed, standing by" : "Download on manual standby";
    case eDLSTAT_completed:
      return "Download completed";
    case eDLSTAT_cancelled:
      return hci || holds_preset ? "Cancelled by client or user" : nullptr;
    case eDLSTAT_error_device_setup:
      return hci || holds_preset ? "Error in device setup" : nullptr;
    case eDLSTAT_error_media_select:
      return "Error in media select/erase";
    default:
      return nullptr;
  }
}

// The format must not be null, so a null from DLProgressFormat has to be caught before this call.
std::string DLRenderProgress(const char* format, int32 percent) {
  char buffer[1000];
  buffer[sizeof(buffer) - 1] = 0;
  const int written = std::snprintf(buffer, sizeof(buffer), format, (int)percent);
  ASSERT(written >= 0 && written < (int)sizeof(buffer) - 1);
  return buffer;
}

// Text must not be null. A pointer obtained earlier from Last() dangles once a longer text makes
// the buffer grow.
bool DownloadTextLog_t::Take(const char* text) {
  if (m_text != nullptr && std::strcmp(m_text, text) == 0) return false;
  const size_t length = std::strlen(text);
  if (m_text == nullptr || length + 1 > m_capacity) {
    delete[] m_text;
    // One byte is for the terminator and 16 are spare: a 20-character text allocates 37 bytes, so
    // later texts of up to 36 characters reuse the buffer.
    m_capacity = length + 17;
    m_text = new char[m_capacity];
  }
  std::memcpy(m_text, text, length + 1);
  return true;
}
