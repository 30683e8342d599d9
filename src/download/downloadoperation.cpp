/*
 * Loads the minidriver, firmware and configuration files that a device preset names into images,
 * ready to be taken by the caller. Load picks the files by transport and by whether the update
 * goes over the air, loads them in that order and stops at the first failure. LoadConfig first
 * settles the configuration format in the shared parse state, then reopens the file and parses it,
 * adding a static section where the preset asks for one. The Take methods pass ownership on, and
 * the destructor deletes whatever was not taken. Load needs the preset, so it has to run before
 * TakeDevicePreset.
 */
#include "download/downloadoperation.h"

#include <cstring>
#include <strings.h>

#include <cstdlib>
#include <utility>

#include "btprotocol/transportidentifier.h"
#include "download/configfileparser.h"
#include "download/configmap.h"
#include "download/corvantahexparser.h"
#include "prefs/devicepreset.h"
#include "win32support/stringformat.h"
#include "win32support/usererrorsupport.h"

namespace {

// The first three values are compared with the preset's DLReadWriteMode(), the next two with
// DLConfigTargeting() and the last with DLSectorEraseMode(), so they must agree with the numbers a
// preset holds.
constexpr uint8 cModeARMHCI = 4;
constexpr uint8 cModeARMRAMRuntime = 5;
constexpr uint8 cModeCortexM3HCI = 6;
constexpr uint8 cTargetingFlashBank5 = 9;
constexpr uint8 cTargetingRAMRuntime = 12;
constexpr uint8 cSectorEraseWrittenPlusVS = 3;

// Written out as ranges so that the result does not depend on the locale. NUL, DEL (0x7F) and
// every code from 0x80 up are refused.
bool IsPrintableOrSpace(uint8 c) {
  return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Counts line ends: CR and LF each end a line, a CR LF or LF CR pair ends one.
struct LineCounter_t {
  int32 ends = 0;
  uint8 previous = 0;
  void Feed(uint8 c) {
    if (c == '\r' || c == '\n') {
      const bool pair = (previous == '\r' || previous == '\n') && previous != c;
      if (pair) {
        previous = 0;  // the pair is complete; a third end starts a new line
        return;
      }
      ends++;
      previous = c;
      return;
    }
    previous = 0;
  }
};

std::string FileFailure(const char* prefix, const std::string& cause, const char* path) {
  return std::string(prefix) + cause + "  File: " + path;
}

std::string StatusCause(status_t status) {
  std::string text;
  GetStatusText("", status, text);
  return text;
}

// The last four characters, upper-cased; empty for a path of four or fewer.
std::string Extension(const char* path) {
  // "a.cgs" gives ".CGS". The four characters are taken whether or not they start with a dot, so
  // callers compare the whole result.
  const size_t n = std::strlen(path);
  if (n <= 4) return std::string();
  std::string ext(path + n - 4);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = (char)(c - 32);
  return ext;
}

// Each record is searched by itself, so a signature counts only when it lies whole within one
// record.
bool HasSignature(const HexRecordList_t& records) {
  for (int32 i = 0; i < records.CountItems(); i++) {
    const HexRecord_t* r = records.ItemAt(i);
    if (FindConfigSignature(r->Data(), r->Length(), cSSSignature) >= 0 ||
        FindConfigSignature(r->Data(), r->Length(), cDSSignature) >= 0)
      return true;
  }
  return false;
}

}  // namespace

// Works on its own copy of the preset, so later changes to the caller's object have no effect
// here.
DownloadOperation_t::DownloadOperation_t(const DevicePreset_t& preset) : m_preset(new DevicePreset_t(preset)) {}

DownloadOperation_t::~DownloadOperation_t() {
  delete m_preset;
  delete m_minidriver;
  delete m_firmware;
  delete m_config;
}

// Each Take method leaves null behind, so the destructor does not delete what was handed out and a
// second call returns null.
DevicePreset_t* DownloadOperation_t::TakeDevicePreset() { return std::exchange(m_preset, nullptr); }
FirmwareImage_t* DownloadOperation_t::TakeMinidriver() { return std::exchange(m_minidriver, nullptr); }
FirmwareImage_t* DownloadOperation_t::TakeFirmware() { return std::exchange(m_firmware, nullptr); }
ConfigImage_t* DownloadOperation_t::TakeConfig() { return std::exchange(m_config, nullptr); }

// ---- Load ----------------------------------------------------------------------------------

status_t DownloadOperation_t::LoadHexImage(const char* path, const char* prefix, bool intel_hex, int32 max_record,
                                           FirmwareImage_t** image, std::string* error_text) {
  // A null path becomes an empty one, which the character check refuses with its own message.
  if (path == nullptr) path = "";
  std::string check_text;
  // This check opens and reads the whole file by itself before the real open below. Its message
  // already names the file where that helps, so no prefix is added.
  if (!CheckFor8BitCharacters(path, &check_text)) {
    *error_text = check_text;
    return eSTAT_parse_error;
  }
  BufferedFile_t file(65536);
  status_t status = file.Open(path, eFM_read);
  if (!success(status)) {
    *error_text = FileFailure(prefix, StatusCause(status), path);
    return status;
  }
  *image = new FirmwareImage_t();
  std::string reader_text;
  // The image is stored through the caller's pointer before it is filled. A failed load therefore
  // leaves it in the member, where the destructor deletes it.
  status = (*image)->LoadHexFile(file, intel_hex, max_record, &reader_text);
  file.Close();
  if (!success(status)) {
    *error_text = FileFailure(prefix, reader_text.empty() ? StatusCause(status) : reader_text, path);
    return status;
  }
  // An image without records would be downloaded or burnt as nothing at all.
  if ((*image)->CountRecords() == 0) {
    *error_text = FileFailure(prefix, StatusCause(eSTAT_invalid_config_data_file), path);
    return eSTAT_invalid_config_data_file;
  }
  return eSTAT_ok;
}

status_t DownloadOperation_t::Load(bool arm, bool over_the_air, const char* transport, std::string* error_text,
                                   bool suppress_eeprom_offset) {
  std::string local_text;
  // Binds to a local string when the caller wants no message, so the code below and the helpers
  // can write the text without testing for null.
  std::string& text = error_text != nullptr ? *error_text : local_text;
  text.clear();
  m_launch_address = -1;
  m_launch_address_given = false;
  // Forgets the format of an earlier load. LoadConfig takes a version that is still negative after
  // detection as a failure, so a leftover value would hide one.
  m_parse_state.SetFormat(-1, false, false);
  m_parse_state.map.Clear();
  if (m_preset == nullptr) return eSTAT_unknown_error;
  DevicePreset_t& preset = *m_preset;

  // Over the air there is no minidriver, and the choice of firmware and configuration comes from a
  // separate pair of preset flags.
  const bool want_minidriver = !over_the_air && preset.DLMinidriver();
  const bool want_firmware = over_the_air ? preset.OTAFWUUpdateFirmware() : preset.DLFirmware();
  const bool want_config = over_the_air ? preset.OTAFWUUpdateConfig() : preset.DLConfig();
  // Over-the-air records are cut at a fixed 128 bytes, so the preset's size does not matter there
  // and a 0 is let through.
  const int32 dmws = preset.DLMaxWriteSize();
  // Every record cut needs at least one byte: a size of 0 is refused before
  // anything is read.
  if (dmws == 0 && (want_minidriver || (!over_the_air && (want_firmware || want_config)))) {
    text = "Invalid Max write size.";
    return eSTAT_invalid_parameter;
  }

  // The burn image ("none") holds no minidriver; other transports name theirs.
  if (want_minidriver && transport != nullptr && strcmp(transport, "none") != 0) {
    // An unknown transport gets no path. The empty string then fails in LoadHexImage as an invalid
    // file name, so the load stops instead of going on without a minidriver.
    const bool known = TransportKindOf(transport) != eTK_unknown;
    const char* path = known ? preset.DLMinidriverPath(transport) : nullptr;
    const std::string copy = path != nullptr ? path : "";
    // The preset's size is capped at 251 for ARM and at 16 otherwise: a size of 240 stays 240 for
    // ARM and becomes 16 for the rest.
    const int32 size = arm ? (dmws < 251 ? dmws : 251) : (dmws < 16 ? dmws : 16);
    const status_t status =
        LoadHexImage(copy.c_str(), "Opening the minidriver failed.  Error: ", arm, size, &m_minidriver, &text);
    if (!success(status)) return status;
  }
  if (want_firmware) {
    const std::string path = preset.FirmwarePath() != nullptr ? preset.FirmwarePath() : "";
    const status_t status = LoadHexImage(path.c_str(), "Opening the firmware file failed.  Error: ", arm,
                                         over_the_air ? 128 : dmws, &m_firmware, &text);
    if (!success(status)) return status;
  }
  if (want_config) {
    const status_t status = LoadConfig(arm, over_the_air, &text, suppress_eeprom_offset);
    if (!success(status)) return status;
  }
  return eSTAT_ok;
}

// Works in three stages: open the file and detect its format by extension, parse it into m_config,
// then merge or add what the preset asks for. It relies on Load for a preset that is not null, a
// message string and a format that has been reset.
status_t DownloadOperation_t::LoadConfig(bool arm, bool over_the_air, std::string* error_text,
                                         bool suppress_eeprom_offset) {
  DevicePreset_t& preset = *m_preset;
  std::string& text = *error_text;
  const std::string path = preset.ConfigPath() != nullptr ? preset.ConfigPath() : "";
  const char* prefix = "Opening the config data file failed.  Error: ";
  // With any other extension no file is opened and the version stays negative, so the load ends
  // with the format message below.
  const std::string ext = Extension(path.c_str());
  BufferedFile_t file(65536);
  status_t status = eSTAT_ok;
  bool opened = false;
  if (ext == ".CGS") {
    std::string scan_text, list;
    // True means that the file reads as ordinary text and is opened directly. False leads to the
    // branch that opens it with a key, unless the scan left a message.
    if (ScanCGSCharacters(path.c_str(), &scan_text, &list)) {
      status = file.Open(path.c_str(), eFM_read);
      opened = success(status);
      if (opened && !list.empty()) {
        const std::string box = std::string(
                                    "This CGS files contains some non-standard ASCII characters (codes > 0x7F), "
                                    "e.g. ") +
                                "\n" + list + "\n" +
                                "Although Harpwise can handle them, they can cause parsing problems with some other "
                                "programs, so it is better to remove such characters.\n";
        // Stays false without a user to ask, so an unattended load refuses a source with such
        // characters.
        bool go_on = false;
        if (m_user_interactive)
          go_on = ShowMessageBox(nullptr, "Non-standard ASCII codes encountered",
                                 (box + " Continue processing?").c_str(), eMBI_warning, eMBB_yes_no) == eMBA_yes;
        if (!go_on) {
          file.Close();
          text = FileFailure(prefix, box, path.c_str());
          return eSTAT_parse_error;
        }
      }
      if (opened) {
        // Detection reads from the open file, so the file is closed and opened again to let the
        // parse start at its first byte.
        DetectConfigFormatFromComments(m_parse_state, file);
        file.Close();
        status = file.Open(path.c_str(), eFM_read);
        opened = success(status);
      }
    } else {
      // The scan sets this text only for an empty path or a file that would not open. A file that
      // merely does not look like text leaves it empty and goes on to the keyed open.
      if (!scan_text.empty()) {
        text = scan_text;
        return eSTAT_parse_error;
      }
      const std::string key = GetScrambleKeyText();
      status = file.Open(path.c_str(), eFM_read, key.c_str());
      opened = success(status);
      if (opened) {
        // As in the plain branch, detection consumes the file. The second open needs the same key
        // so that the parse reads the same text.
        DetectConfigFormatFromComments(m_parse_state, file);
        file.Close();
        status = file.Open(path.c_str(), eFM_read, key.c_str());
        opened = success(status);
      }
    }
  } else if (ext == ".CGR") {
    // This detection opens the path by itself, so the file opened next is still at its start.
    DetectConfigFormatFromContent(m_parse_state, path.c_str());
    status = file.Open(path.c_str(), eFM_read);
    opened = success(status);
  } else if (ext == ".HCD") {
    DetectConfigFormatFromHCD(m_parse_state, path.c_str());
    status = file.Open(path.c_str(), eFM_read);
    opened = success(status);
  }
  // Tested before the version, because detection also leaves the version unset for a file it
  // cannot open, and the open error tells the user more.
  if ((ext == ".CGS" || ext == ".CGR" || ext == ".HCD") && !opened) {
    text = FileFailure(prefix, StatusCause(status), path.c_str());
    return status;
  }
  if (m_parse_state.format_version < 0) {
    if (opened) file.Close();
    text = "Failed to determine config format version loading file " + path;
    return eSTAT_parse_error;
  }

  const int32 max_record = over_the_air ? 128 : preset.DLMaxWriteSize();
  // Held by the member from here on, so each failure below leaves the image for the destructor.
  m_config = new ConfigImage_t();
  std::string step_text;
  const uint8 mode = preset.DLReadWriteMode();
  const uint8 targeting = preset.DLConfigTargeting();
  const bool fixed_header = preset.DLConfigFixedHeader();
  if (!arm) {
    // Flash-bank targeting and the fixed header apply only to a direct download; over the air the
    // first is passed as false and the second is skipped.
    status = m_config->Load8051Config(m_parse_state, file, preset.ConfigFSOffset(), max_record,
                                      !over_the_air && targeting == cTargetingFlashBank5, &step_text);
    if (success(status) && !over_the_air && fixed_header) status = m_config->Add8051Header(preset, max_record);
  } else {
    // Holds the static section's records until the cleanup after the merge. The steps between test
    // the status instead of returning, so the records are deleted on failure too; keep it so when
    // adding a step.
    HexRecordList_t static_records(cHexRecordListBlock);
    const bool from_burn_image = preset.DLConfigFixedHeaderFromBurnImage();
    if (fixed_header && !from_burn_image)
      status =
          BuildStaticSection(m_parse_state, preset, max_record, &step_text, static_records, suppress_eeprom_offset);
    if (success(status)) {
      uint32 ds_location = preset.ConfigDSLocation();
      // For a RAM target the dynamic section follows the last static record, or starts at 0
      // without one. For EEPROM the preset's location loses 0x1000000, so 0x1000200 becomes 0x200.
      // On the burn-image path the list is still empty here, and the value is not used.
      if (fixed_header && (mode == cModeARMRAMRuntime || targeting == cTargetingRAMRuntime)) {
        ds_location = static_records.CountItems() > 0 ? (uint32)static_records.LastItem()->End() : 0;
      } else if (preset.IsConfigTargetingEEPROM()) {
        ds_location -= 0x1000000;
      }
      if (fixed_header && from_burn_image) {
        std::string launch_text;
        status = m_config->LoadStaticSectionFromBurnImage(m_parse_state, file,
                                                          mode == cModeARMRAMRuntime ? 0 : preset.DLConfigSSLocation(),
                                                          static_records, max_record, &step_text, &launch_text);
        // The launch address comes from hexadecimal text when there is some: "201000" gives
        // 0x201000. Otherwise it is -2 if the preset asks for the PLL reprogramming and -1 if not.
        if (status == eSTAT_ok) {
          if (!launch_text.empty())
            m_launch_address = (int32)strtoul(launch_text.c_str(), nullptr, 16);
          else
            m_launch_address = preset.DLConfigReprogramIF_PLL() ? -2 : -1;
        } else if (status > 0) {
          // A positive status is the launch address itself. It is turned into eSTAT_ok so that the
          // caller of Load does not receive an address as its result.
          m_launch_address = status;
          status = eSTAT_ok;
        }
      } else {
        int64 vector = -1;
        status = m_config->LoadARMConfig(m_parse_state, file, ds_location, max_record, &step_text,
                                         targeting == cTargetingRAMRuntime, &vector);
        if ((mode == cModeARMHCI || mode == cModeCortexM3HCI) && preset.DLConfig() &&
            targeting == cTargetingRAMRuntime && preset.DLConfigReprogramIF_PLL())
          m_launch_address = -2;
        // Comes after the -2 above so that a vector from the source overrides it. Only here is the
        // address marked as given; -1 means the source had none.
        if (targeting == cTargetingRAMRuntime && vector != -1) {
          m_launch_address = (int32)vector;
          m_launch_address_given = true;
        }
      }
    }
    if (success(status) && fixed_header) {
      // Direct-load records are sorted and cut to the record size before the static section is
      // merged. The check near the end of this method expects none to be left over.
      m_config->SortAndReBlockDirectLoad(max_record);
      status = m_config->MergeStaticSection(static_records);
    }
    DeleteAllRecords(static_records);
    if (success(status) && preset.DLSectorEraseMode() == cSectorEraseWrittenPlusVS) {
      const bool eeprom = preset.IsConfigTargetingEEPROM();
      // For EEPROM the area's address drops by 0x1000000 and the fill byte is 0x00; elsewhere the
      // address stays and the fill is 0xFF. A location of 0x1000400 in EEPROM is filled from
      // 0x400.
      m_config->AddFillRecords(eeprom ? preset.DLConfigVSLocation() - 0x1000000 : preset.DLConfigVSLocation(),
                               preset.DLConfigVSLength(), eeprom ? 0x00 : 0xFF, max_record);
    }
  }
  file.Close();
  if (!success(status)) {
    // A message from the failing step takes precedence; the general status text fills in when the
    // step left none.
    text = FileFailure(prefix, step_text.empty() ? StatusCause(status) : step_text, path.c_str());
    return status;
  }
  if (m_config->HasDirectLoadRecords()) {
    text = "INTERNAL ERROR: direct load records should have been rejected or integrated by now";
    return eSTAT_unknown_error;
  }
  // A parse can succeed and still yield no records; that is refused, as it is for the hex images.
  if (m_config->CountRecords() == 0) {
    text = FileFailure(prefix, StatusCause(eSTAT_invalid_config_data_file), path.c_str());
    return eSTAT_invalid_config_data_file;
  }
  return eSTAT_ok;
}

// ---- .hcd records ----------------------------------------------------------------------------

status_t DownloadOperation_t::ReadHCDRecords(BufferedFile_t& file, HexRecordList_t& records, uint32* launch_address) {
  // Each record starts with two command bytes, a length and a four-byte address. Only a launch
  // record ends the loop with success, so a file that stops without one fails on the short read.
  // Records read before a failure stay in the caller's list.
  while (true) {
    uint8 head[7];
    const int32 n = file.Read(head, 7);
    if (n < 0) return n;
    if (n < 7 || head[1] != 0xFC) return eSTAT_invalid_config_data_file;
    // The address is stored low byte first: 00 10 20 00 is 0x00201000.
    const uint32 address = (uint32)head[3] | ((uint32)head[4] << 8) | ((uint32)head[5] << 16) | ((uint32)head[6] << 24);
    if (head[0] == 0x4C) {
      if (head[2] < 4) return eSTAT_invalid_config_data_file;
      // The length byte includes the four address bytes, so 0x14 means 16 bytes of data and the
      // largest value, 255, means 251. A record with an address only is passed over without adding
      // anything.
      const int32 length = head[2] - 4;
      uint8 data[255];
      if (length > 0) {
        const int32 got = file.Read(data, length);
        if (got < 0) return got;
        if (got < length) return eSTAT_invalid_config_data_file;
        records.AddItem(new HexRecord_t(address, (uint8)length, data));
      }
      continue;
    }
    if (head[0] == 0x4E && head[2] == 4) {
      if (launch_address != nullptr) *launch_address = address;
      uint8 extra;
      // The launch record must be the last thing in the file, so one more read has to find the
      // end. The caller's launch address is already set by then, even if this check fails.
      const int32 more = file.Read(&extra, 1);
      if (more < 0) return more;
      if (more > 0) return eSTAT_invalid_config_data_file;
      // As signed numbers these two are -1 and -2, the values Load's launch address uses when
      // there is no real one. Returned as a status they would look like errors, so they become
      // eSTAT_ok.
      if (address == 0xFFFFFFFFu || address == 0xFFFFFFFEu) return eSTAT_ok;
      // Other addresses with the top bit set would also turn negative as a status, so they are
      // refused. What remains is returned as the status, and LoadConfig takes a positive one as
      // the launch address.
      if (address >= 0x80000000u) return eSTAT_invalid_config_data_file;
      return (status_t)address;
    }
    return eSTAT_invalid_config_data_file;
  }
}

// ---- Character checks ------------------------------------------------------------------------

bool DownloadOperation_t::CheckFor8BitCharacters(const char* path, std::string* error_text) {
  // False covers a missing name, a file that cannot be opened and a bad character alike; only the
  // message tells them apart.
  if (path == nullptr || path[0] == 0) {
    if (error_text != nullptr) *error_text = "Invalid file name!";
    return false;
  }
  BufferedFile_t file(4096);
  if (!success(file.Open(path, eFM_read))) {
    if (error_text != nullptr) *error_text = Format("Failed to open file %s", path);
    return false;
  }
  LineCounter_t lines;
  uint8 block[4096];
  int32 offset = 0;
  while (true) {
    const int32 n = file.Read(block, sizeof block);
    if (n <= 0) break;
    for (int32 i = 0; i < n; i++, offset++) {
      const uint8 c = block[i];
      if (!IsPrintableOrSpace(c)) {
        if (error_text != nullptr)
          *error_text = Format(
              "Invalid ASCII 8-bit character code 0x%02X detected in file %s at byte offset %d(0x%X), line number "
              "%0d. Corrupted file?",
              c, path, offset, offset, lines.ends + 1);
        file.Close();
        return false;
      }
      lines.Feed(c);
    }
  }
  file.Close();
  return true;
}

bool DownloadOperation_t::ScanCGSCharacters(const char* path, std::string* error_text, std::string* list) {
  // Judges whether the file is ordinary text and lists its odd characters on the way. Unlike the
  // stricter check above, it reads on after finding one, because the verdict rests on totals for
  // the whole file.
  if (list != nullptr) list->clear();
  if (path == nullptr || path[0] == 0) {
    if (error_text != nullptr) *error_text = "Invalid file name!";
    return false;
  }
  BufferedFile_t file(4096);
  if (!success(file.Open(path, eFM_read))) {
    if (error_text != nullptr) *error_text = Format("Failed to open file %s", path);
    return false;
  }
  LineCounter_t lines;
  uint8 block[4096];
  int64 bytes = 0;
  int64 nonstandard = 0;
  int32 listed_line = -1;
  std::string found;
  while (true) {
    const int32 n = file.Read(block, sizeof block);
    if (n <= 0) break;
    for (int32 i = 0; i < n; i++) {
      const uint8 c = block[i];
      bytes++;
      if (!IsPrintableOrSpace(c)) {
        nonstandard++;
        // The list stops growing once it has reached 200 characters, so that the message box stays
        // readable, while the counting goes on.
        if (found.size() < 200) {
          const int32 line = lines.ends + 1;
          // Starts a new heading only when the line changes, so several characters on one line
          // share it.
          if (line != listed_line) {
            found += Format("\nLine %d: ", line);
            listed_line = line;
          }
          found += Format("   char %c (code 0x%02X)", (char)c, c);
        }
      }
      lines.Feed(c);
    }
  }
  file.Close();
  if (!found.empty()) found += "\n";
  if (list != nullptr) *list = found;
  // Text needs more than 80 bytes, at least three line ends, more than one line end per hundred
  // bytes and fewer than one odd byte per hundred. A file of 1000 bytes passes with 11 line ends
  // and 9 odd bytes, but not with 10 of either.
  return bytes > 80 && lines.ends > 2 && lines.ends > bytes / 100 && nonstandard * 100 < bytes;
}

// ---- Format detection ------------------------------------------------------------------------

void DownloadOperation_t::DetectConfigFormatFromComments(ConfigParseState_t& state, BufferedFile_t& file) {
  // The checksum flags count only together with FW2; for the legacy format both are forced to
  // false. The file is left wherever the test stopped reading.
  const ConfigSourceFormat_t found = TestConfigSourceFW2(file);
  state.SetFormat(found.fw2 ? 2 : 1, found.fw2 && found.include_ds_crc32, found.fw2 && found.include_ss_crc32);
}

// Reads the whole file on trial and looks for a signature in its records. On any failure it sets
// no format, which LoadConfig reports after its own open has succeeded.
void DownloadOperation_t::DetectConfigFormatFromContent(ConfigParseState_t& state, const char* path) {
  BufferedFile_t file(65536);
  if (path == nullptr || !success(file.Open(path, eFM_read))) return;
  char first = 0;
  if (file.Read(&first, 1) != 1) return;
  HexRecordList_t records(cHexRecordListBlock);
  HexRecordList_t direct(cHexRecordListBlock);
  status_t status;
  // The first character chooses the reader. It has been consumed, so it is passed on: as the colon
  // already read in one case, as the first character in the other.
  if (first == ':') {
    status = ReadJHXFile(file, records, &direct, true, 1, nullptr);
    // The first record must have a banked address of at least 0x801E, so a file that starts at
    // 0x8000 is refused.
    if (success(status) && records.CountItems() > 0 && records.FirstItem()->JHXAddr() < 0x801E)
      status = eSTAT_invalid_config_data_file;
  } else {
    ConfigFileParser_t parser(state);
    status = parser.ParseConfigFile(&file, &records, &direct, true, nullptr, 255, first, nullptr, nullptr);
  }
  file.Close();
  if (success(status)) state.SetFormat(HasSignature(records) ? 2 : 1, false, false);
  // The trial records serve only the signature test and are deleted whether it succeeded or not;
  // the real load reads the file again.
  DeleteAllRecords(records);
  DeleteAllRecords(direct);
}

// Walks the download records until one holds a signature. The launch record or a clean end of file
// stops the walk with the legacy format, while a malformed or short record returns without setting
// any format.
void DownloadOperation_t::DetectConfigFormatFromHCD(ConfigParseState_t& state, const char* path) {
  BufferedFile_t file(65536);
  if (path == nullptr || !success(file.Open(path, eFM_read))) return;
  bool found = false;
  while (true) {
    uint8 head[3];
    const int32 n = file.Read(head, 3);
    if (n == 0) break;
    if (n < 3 || head[1] != 0xFC) return;
    if (head[0] == 0x4E) break;
    if (head[0] != 0x4C || head[2] <= 4) return;
    uint8 parameters[255];
    if (file.Read(parameters, head[2]) != head[2]) return;
    // The first four parameter bytes are the address, so the search starts after them. The length
    // test above guarantees at least one byte to search.
    if (FindConfigSignature(parameters + 4, head[2] - 4, cSSSignature) >= 0 ||
        FindConfigSignature(parameters + 4, head[2] - 4, cDSSignature) >= 0) {
      found = true;
      break;
    }
  }
  file.Close();
  state.SetFormat(found ? 2 : 1, false, false);
}
