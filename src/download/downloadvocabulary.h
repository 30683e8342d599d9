#pragma once
// The words both download machines, the remote parameters, the manual
// operations and the download windows share: the option tables whose codes a
// device preset stores, the download states, the status record every running
// download posts, and the progress and status texts it writes into the
// transport's log. Names compare exactly (case matters), first row wins.
#include <string>

#include "win32support/supportdefs.h"

struct DLOptionRow_t {
  uint8 code;
  const char* name;
};

struct DLCrystalRow_t {
  int32 code;
  const char* name;
  int32 mhz_x100;
};

struct DLSpeedRow_t {
  int32 code;
  int32 khz;
};

// Read/write modes: 0-2 the 8051 boot code, 3-6 ARM; 4 and 6 carry records
// as HCI vendor commands; 2 and 5 run from RAM.
enum : uint8 {
  eDLRW_8051_ascii = 0,
  eDLRW_8051_raw = 1,
  eDLRW_8051_ram_runtime = 2,
  eDLRW_arm_ascii = 3,
  eDLRW_arm_hci = 4,
  eDLRW_arm_ram_runtime = 5,
  eDLRW_cortex_m3_hci = 6,
};
enum : uint8 {
  eDLWV_write_and_verify = 0,
  eDLWV_write = 1,
  eDLWV_verify = 2
};
enum : uint8 {
  eDLSE_chip = 0,
  eDLSE_auto_xor_a17 = 1,
  eDLSE_written = 2,
  eDLSE_written_plus_vs = 3
};
enum : uint8 {
  eDLFT_standard = 0,
  eDLFT_alt_common_bank = 1,
  eDLFT_addr17 = 2,
  eDLFT_eeprom = 3
};
enum : uint8 {
  eDLCT_eeprom = 0,  // 0-7: EEPROM at 0x0000, 0x0100, ... 0x4000
  eDLCT_flash_bank1 = 8,
  eDLCT_flash_bank5 = 9,
  eDLCT_flash_addr17 = 10,
  eDLCT_flash_absolute = 11,
  eDLCT_ram_runtime = 12,
};
constexpr int32 cDLCrystalWildcard = 10;

extern const DLOptionRow_t c_dl_read_write_modes[7];
extern const DLOptionRow_t c_dl_write_verify_modes[3];
extern const DLOptionRow_t c_dl_sector_erase_modes[4];
extern const DLOptionRow_t c_dl_firmware_targeting_modes[4];
extern const DLOptionRow_t c_dl_config_targeting_modes[13];
extern const DLOptionRow_t c_dl_manual_media[11];
extern const DLOptionRow_t c_dl_fixed_bd_addr_flags[3];
extern const DLCrystalRow_t c_dl_crystal_presets[15];
extern const DLSpeedRow_t c_dl_eeprom_access_speeds[4];

// false leaves code unchanged.
bool DLReadWriteModeFromName(const char* name, uint8& code);
bool DLWriteVerifyModeFromName(const char* name, uint8& code);
bool DLSectorEraseModeFromName(const char* name, uint8& code);
bool DLFirmwareTargetingFromName(const char* name, uint8& code);
bool DLConfigTargetingFromName(const char* name, uint8& code);
bool DLFixedBD_ADDRFlagFromName(const char* name, uint8& code);
bool DLManualMediaFromName(const char* name, uint8& code);
// "Wildcard" gives 10 (a custom frequency given apart).
bool DLCrystalPllSelFromName(const char* name, int32& code);
bool DLEEPROMAccessSpeedFromKHz(int32 khz, int32& code);

inline bool IsHCIReadWriteMode(uint32 mode) { return mode == eDLRW_arm_hci || mode == eDLRW_cortex_m3_hci; }
inline bool IsARMReadWriteMode(uint32 mode) { return mode > eDLRW_8051_ram_runtime; }
inline bool IsRAMRuntimeReadWriteMode(uint32 mode) {
  return mode == eDLRW_8051_ram_runtime || mode == eDLRW_arm_ram_runtime;
}
inline bool IsEEPROMConfigTarget(uint32 target) { return target <= 7; }
inline bool IsFlashConfigTarget(uint32 target) { return target >= 8 && target <= 11; }
// The 8051 boot code has no media select for a firmware image bound for the
// EEPROM, nor for verifying a configuration in runtime RAM: such a download
// would wait for an answer to a frame it cannot send.
inline bool DLFirmwareMediaSelectable(uint32 mode, uint32 targeting) {
  return IsARMReadWriteMode(mode) || targeting != eDLFT_eeprom;
}
inline bool DLConfigVerifyMediaSelectable(uint32 mode, uint32 target, uint32 write_verify) {
  return IsARMReadWriteMode(mode) || target != eDLCT_ram_runtime || write_verify == eDLWV_write;
}
// The EEPROM offset of config targets 0-7 (and of manual media 3-10 less 3).
uint32 DLEEPROMOffset(uint32 eeprom_index);
// The media-select letter of an EEPROM speed code: 1 "L", 0 "M", 2 and 3 "H".
char DLEEPROMSpeedLetter(int32 code);

// The download states of both machines. Below eDLSTAT_completed and other
// than idle a machine is busy; from it on the state is final.
enum DLState_t : uint32 {
  eDLSTAT_idle = 0,
  eDLSTAT_unused_1 = 1,
  eDLSTAT_post_reset_delay = 2,
  eDLSTAT_autobaud = 3,
  eDLSTAT_wait_launch_announcement = 4,
  eDLSTAT_set_download_protocol = 5,
  eDLSTAT_query_status = 6,
  eDLSTAT_minidriver_download = 7,
  eDLSTAT_minidriver_launch = 8,
  eDLSTAT_manual_standby = 9,
  eDLSTAT_manual_reset = 10,
  eDLSTAT_firmware_auto_erase = 11,
  eDLSTAT_firmware_media_select = 12,
  eDLSTAT_chip_erase = 13,
  eDLSTAT_firmware_erase = 14,
  eDLSTAT_firmware_download = 15,
  eDLSTAT_config_media_select = 16,
  eDLSTAT_config_erase = 17,
  eDLSTAT_config_auto_erase = 18,
  eDLSTAT_config_download = 19,
  eDLSTAT_firmware_verify_media_select = 20,
  eDLSTAT_firmware_verify = 21,
  eDLSTAT_config_verify_media_select = 22,
  eDLSTAT_config_verify = 23,
  eDLSTAT_launch = 24,
  eDLSTAT_reset = 25,
  eDLSTAT_completed = 26,
  eDLSTAT_cancelled = 27,
  eDLSTAT_error_device_setup = 28,
  eDLSTAT_error_minidriver = 29,
  eDLSTAT_error_media_select = 30,
  eDLSTAT_error_firmware_download = 31,
  eDLSTAT_error_config_download = 32,
  eDLSTAT_unused_33 = 33,
  eDLSTAT_error_firmware_verify = 34,
  eDLSTAT_error_config_verify = 35,
};
constexpr uint32 cDLStateCount = 36;

// One report of a running download, made afresh each time.
struct DownloadStatus_t {
  uint32 state = 0;
  status_t status = eSTAT_unknown_error;  // always overwritten
  int32 attempts = 0;
  uint8 percent = 255;
};

// bytes done x 100 / total, truncated; 255 when the total is 0.
uint8 DLPercent(uint64 done, uint64 total);

// The error state a download ends in when it fails while writing or
// verifying the firmware or the configuration (the state it was in); 0 for
// any other state.
uint32 DLDataPhaseErrorState(uint32 state);

// The progress text format of a state (one %d for the percent), or null.
const char* DLProgressFormat(uint32 state);
// The status text of a state for the serial machine (hci false) or the HCI
// machine, or null. The serial machine's cancel and device-setup texts are
// only written while it holds a preset (holds_preset).
const char* DLStatusText(uint32 state, bool hci, bool holds_preset);
// Renders a progress format into a 1000-character buffer's worth of text.
std::string DLRenderProgress(const char* format, int32 percent);

// The last text a machine logged: the same text twice in a row is written
// once.
class DownloadTextLog_t {
 public:
  DownloadTextLog_t() = default;
  ~DownloadTextLog_t() { delete[] m_text; }
  DownloadTextLog_t(const DownloadTextLog_t&) = delete;
  DownloadTextLog_t& operator=(const DownloadTextLog_t&) = delete;
  // True when text differs from the last one (which it then becomes).
  bool Take(const char* text);
  const char* Last() const { return m_text; }

 private:
  char* m_text = nullptr;
  size_t m_capacity = 0;
};
