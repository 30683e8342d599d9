#pragma once
// Burn images: one file holding everything a device's non-volatile memory
// should contain (firmware, configuration with its fixed header or static
// section), placed at the addresses the device expects, as Intel HEX, .jhx or
// an .hcd command stream, with a .MAP listing of the configuration items
// beside it. For a programmer or a production line.
//
// Generation runs under the named lock "GENBURN", which serialises it between
// the windows, the server thread and other instances of the program, so that
// two images never write the same files at once. The images are loaded with
// a parse state of their own, so a download window's load runs beside it.
#include <string>

#include "download/hexrecord.h"
#include "win32support/supportdefs.h"

class BTCommandContainer_t;
class DevicePreset_t;

// What an image holds; decides the allowed extensions.
enum BurnImageKind_t : int32 {
  eBIK_arm_firmware = 0,
  eBIK_arm_firmware_and_config = 1,
  eBIK_arm_config = 2,
  eBIK_arm_ram_runtime_config = 3,
  eBIK_8051_firmware = 4,
  eBIK_8051_firmware_and_config = 5,
  eBIK_8051_config = 6,
  eBIK_8051_ram_runtime_config = 7,
};

class BurnImageGenerator_t {
 public:
  BurnImageGenerator_t() = default;
  virtual ~BurnImageGenerator_t() = default;

  // The target path when no save path was set (a window asks the user): true
  // with path filled, false to cancel. The default refuses (after an
  // assertion): a generator without a window must set the save path.
  virtual bool GetSavePath(int32 kind, std::string& path);

  // Builds and writes the image and its listing. A cancelled save is 0 with
  // nothing written. error_text (may be null) receives the failure text.
  status_t GenerateBurnImage(const DevicePreset_t& preset, std::string* error_text);
  // The script request 'burn': the image from named parameters.
  status_t GenerateBurnImageFromCommand(const BTCommandContainer_t& command, std::string* error_text);

  void SetSavePath(const char* path) {
    m_has_save_path = path != nullptr;
    m_save_path = path != nullptr ? path : "";
  }
  // A window's load may ask about non-standard characters in a source.
  void SetUserInteractive(bool interactive) { m_user_interactive = interactive; }

  // The .MAP listing of an image: ".HEX" (any case) becomes ".MAP", any
  // other name gets ".MAP" appended.
  static std::string MapPathFor(const std::string& image_path);

 protected:
  std::string m_save_path;
  bool m_has_save_path = false;
  bool m_user_interactive = false;

 private:
  status_t GenerateLocked(const DevicePreset_t& preset, std::string& error_text);
};

// Writes records as an .hcd command stream: one Write_RAM per record (at most
// 251 bytes each), then Launch_RAM with the launch value. Written under a
// temporary name and renamed over the target.
status_t WriteHCDImageFile(const char* path, const HexRecordList_t& records, uint32 launch_value);

// The server's 'burn' request, answered for real: installs the handler in the
// server (see SetBurnRequestHandler).
void InstallBurnImageRequests();
