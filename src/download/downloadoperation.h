#pragma once
// The image set of one download: a private copy of a device preset and the
// minidriver, firmware and configuration images its files give, plus the
// launch address the download ends with.
//
// Load opens every file the preset selects, checks it (8-bit characters,
// format by content), reads it with the right reader and record size and
// completes the configuration with its static section or fixed header,
// direct-load records and fills. A download, a burn image or an over-the-air
// update then takes the images over with the Take operations.
//
// What a loaded set holds:
// - Minidriver() / Firmware(): records sorted by address, without overlaps,
//   each at most the record size the load chose (minidriver: min(dmws, 251)
//   for ARM, min(dmws, 16) for 8051; firmware: dmws, 128 over the air), at
//   the addresses of the file; null when the preset does not select them.
// - Config(): the configuration records at the addresses they are written to
//   (8051: bank 2 or 6 at the file-system offset, with the 30-byte header
//   when the preset includes it; ARM: the static section or fixed header and
//   the dynamic section, at the preset's locations), each at most dmws bytes
//   (128 over the air); no direct-load records remain.
// - The medium and targetings are the preset's (Preset()).
// - LaunchAddress(): -1 none, -2 reprogram the IF PLL, otherwise the address
//   to launch; HasLaunchAddress() when a "RAM runtime" configuration gave its
//   own launch vector.
// - ParseState(): the format found and the configuration map of the loaded
//   configuration (at the addresses of Config()'s records).
//
// Each operation has a parse state of its own: operations on different
// threads (a window's download, the server's burn image) load at the same
// time.
#include <string>

#include "download/configimage.h"
#include "download/configparsestate.h"
#include "download/hexrecord.h"
#include "win32support/bufferedfile.h"
#include "win32support/supportdefs.h"

class DevicePreset_t;

class DownloadOperation_t {
 public:
  explicit DownloadOperation_t(const DevicePreset_t& preset);
  ~DownloadOperation_t();
  DownloadOperation_t(const DownloadOperation_t&) = delete;
  DownloadOperation_t& operator=(const DownloadOperation_t&) = delete;

  // arm: Intel HEX files and the ARM configuration layout (read/write mode
  // above 2). transport selects the minidriver path ("none" for burn images).
  // error_text receives the complete failure text. The images loaded before a
  // failure stay in the operation.
  status_t Load(bool arm, bool over_the_air, const char* transport, std::string* error_text,
                bool suppress_eeprom_offset = false);

  // A window's load may ask the user about non-standard characters in a
  // source; any other load (script requests) refuses such a source instead.
  void SetUserInteractive(bool interactive) { m_user_interactive = interactive; }

  const DevicePreset_t& Preset() const { return *m_preset; }
  FirmwareImage_t* Minidriver() const { return m_minidriver; }
  FirmwareImage_t* Firmware() const { return m_firmware; }
  ConfigImage_t* Config() const { return m_config; }

  // Hand the object over (the caller owns it) and clear the member.
  DevicePreset_t* TakeDevicePreset();
  FirmwareImage_t* TakeMinidriver();
  FirmwareImage_t* TakeFirmware();
  ConfigImage_t* TakeConfig();

  ConfigParseState_t& ParseState() { return m_parse_state; }
  int32 LaunchAddress() const { return m_launch_address; }
  bool HasLaunchAddress() const { return m_launch_address_given; }

  // ---- File checks and format detection --------------------------------------
  // An .hcd command stream of Write_RAM packets ending in Launch_RAM: the
  // records are appended; 0 (launch 0xFFFFFFFF or 0xFFFFFFFE), the launch
  // address as a positive status, or eSTAT_invalid_config_data_file.
  // launch_address (may be null) receives the launch address.
  static status_t ReadHCDRecords(BufferedFile_t& file, HexRecordList_t& records, uint32* launch_address);
  // True when the file holds printable and white-space characters only.
  static bool CheckFor8BitCharacters(const char* path, std::string* error_text);
  // True when the file reads as plain text (else it counts as scrambled);
  // list receives the non-standard characters found, by line.
  static bool ScanCGSCharacters(const char* path, std::string* error_text, std::string* list);
  // These set the state's format version (and the CRC flags from comments).
  static void DetectConfigFormatFromComments(ConfigParseState_t& state, BufferedFile_t& file);
  static void DetectConfigFormatFromContent(ConfigParseState_t& state, const char* path);
  static void DetectConfigFormatFromHCD(ConfigParseState_t& state, const char* path);

 private:
  status_t LoadHexImage(const char* path, const char* prefix, bool intel_hex, int32 max_record, FirmwareImage_t** image,
                        std::string* error_text);
  status_t LoadConfig(bool arm, bool over_the_air, std::string* error_text, bool suppress_eeprom_offset);

  DevicePreset_t* m_preset;
  FirmwareImage_t* m_minidriver = nullptr;
  FirmwareImage_t* m_firmware = nullptr;
  ConfigImage_t* m_config = nullptr;
  ConfigParseState_t m_parse_state;
  int32 m_launch_address = -1;
  bool m_launch_address_given = false;
  bool m_user_interactive = false;
};
