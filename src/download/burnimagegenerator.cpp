/*
 * Turns a device preset into a burn image file and writes a map listing beside it. A server
 * request is first translated into a preset and then takes the same route as a direct call.
 * GenerateBurnImage holds a named lock around GenerateLocked, which checks the selection, loads
 * the images, moves their records to the target addresses, sorts them and looks for overlaps. The
 * extension of the save path then picks the file format. That path comes either from the request,
 * through m_save_path and m_has_save_path, or from an overridden GetSavePath.
 */
#include "download/burnimagegenerator.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "btclientserver/btcommandhandler.h"
#include "btprotocol/btprotocolcontainer.h"
#include "download/bootdownload.h"
#include "download/configimage.h"
#include "download/configmap.h"
#include "download/downloadoperation.h"
#include "download/hexfile.h"
#include "platform/namedlock.h"
#include "platform/threads.h"
#include "prefs/devicepreset.h"
#include "win32support/assertsupport.h"
#include "win32support/bufferedfile.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr const char* cBurnLockName = "GENBURN";
constexpr uint8 cMode8051RAMRuntime = 2;
constexpr uint8 cModeARMRAMRuntime = 5;
constexpr uint8 cTargetingFlashADDR17 = 10;
constexpr uint8 cTargetingRAMRuntime = 12;
constexpr uint8 cFirmwareAltCommonBank = 1;
constexpr uint8 cFirmwareADDR17 = 2;

// Holds "GENBURN" for its lifetime. Each holder opens a handle of its own, so
// that two threads of this process exclude each other as two processes do.
class BurnLock_t {
 public:
  BurnLock_t() {
    // Creating may race with a holder closing the last handle; a few tries
    // settle it. A lock folder that cannot be used at all gives up after a
    // second rather than hanging the caller.
    for (int tries = 0; tries < 100; tries++) {
      // Whether another holder created the lock first makes no difference here, so the flag is not
      // looked at.
      bool existed = false;
      if (success(m_lock.Create(cBurnLockName, false, &existed))) {
        m_open = true;
        break;
      }
      usleep(10000);
    }
    // The wait has no time limit. An abandoned lock counts as owned too, so a holder that ended
    // without releasing does not block later burns.
    if (m_open) m_owned = m_lock.Wait(NamedLock_t::cINFINITE) <= eNLW_abandoned;
  }
  ~BurnLock_t() {
    // Released just when the wait succeeded; a lock that was opened but not obtained belongs to
    // someone else.
    if (m_owned) m_lock.Release();
  }
  // A copy would release the same lock a second time.
  BurnLock_t(const BurnLock_t&) = delete;
  BurnLock_t& operator=(const BurnLock_t&) = delete;
  bool Owned() const { return m_owned; }

 private:
  NamedLock_t m_lock;
  bool m_open = false;
  bool m_owned = false;
};

// The last four characters, upper-cased; empty for a shorter path.
std::string Extension(const std::string& path) {
  // "out/a.hex" gives ".HEX". Just ASCII letters are raised, independent of the locale.
  if (path.size() < 4) return std::string();
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = (char)(c - 32);
  return ext;
}

bool ExtensionAllowed(int32 kind, const std::string& ext) {
  if (ext == ".HEX") return true;
  if (kind == eBIK_arm_ram_runtime_config) return ext == ".HCD";
  // Depends on the order of the eBIK values: kinds from eBIK_8051_firmware upwards accept .JHX.
  // The ARM RAM runtime kind has already returned above, so it never gets here.
  if (kind >= eBIK_8051_firmware) return ext == ".JHX";
  return false;
}

// A file of our own next to the target, renamed over it when complete.
std::string TemporaryFor(const char* path) {
  static std::atomic<uint32> counter{0};
  char suffix[48];
  // The process id separates processes and the counter separates threads and repeated calls,
  // giving names such as "a.hex.1234-0.tmp".
  std::snprintf(suffix, sizeof suffix, ".%d-%u.tmp", (int)getpid(), counter.fetch_add(1));
  return std::string(path) + suffix;
}

// The target is replaced by a rename after a complete write, so a failed write leaves an earlier
// file at that path untouched.
status_t WriteTextFile(const char* path, const std::string& text) {
  const std::string temporary = TemporaryFor(path);
  status_t status;
  {
    BufferedFile_t file(65536);
    status = file.Open(temporary.c_str(), eFM_write);
    if (!success(status)) return status;
    status = file.Write(text.data(), (int32)text.size());
    // Buffered bytes may reach the disk as late as Close, so its status matters as well. An
    // earlier write error takes precedence.
    const status_t closed = file.Close();
    if (success(status)) status = closed;
  }
  // The errno value is converted before unlink runs, since unlink may change it.
  if (success(status) && std::rename(temporary.c_str(), path) != 0) status = ConvertErrnoToStatus();
  if (!success(status)) unlink(temporary.c_str());
  return status;
}

// The server's 'burn': a generator whose save path the request names.
status_t ServeBurnRequest(const BTCommandContainer_t& request, std::string& error_text) {
  // A new generator per request keeps the save path of one request out of the next.
  BurnImageGenerator_t generator;
  return generator.GenerateBurnImageFromCommand(request, &error_text);
}

}  // namespace

void InstallBurnImageRequests() { SetBurnRequestHandler(ServeBurnRequest); }

std::string BurnImageGenerator_t::MapPathFor(const std::string& image_path) {
  // Cutting three characters keeps the dot: "a.hex" becomes "a.MAP". Other names are extended, so
  // "a.hcd" becomes "a.hcd.MAP".
  if (Extension(image_path) == ".HEX") return image_path.substr(0, image_path.size() - 3) + "MAP";
  return image_path + ".MAP";
}

// Reached when no path was set and no subclass supplies one. An override returns false to call the
// burn off, which GenerateLocked reports as eSTAT_ok.
bool BurnImageGenerator_t::GetSavePath(int32, std::string&) {
  ASSERT_FAILED("m_save_path should have been set, or subclass should override GetSavePath");
  return false;
}

// Stores each record as a Write_RAM command without the H4 type byte, followed by one launch
// command. The order of the list is the order in the file, so the caller arranges the records
// beforehand.
status_t WriteHCDImageFile(const char* path, const HexRecordList_t& records, uint32 launch_value) {
  if (path == nullptr || *path == 0) return ConvertErrnoValueToStatus(EINVAL);
  const std::string temporary = TemporaryFor(path);
  status_t status;
  {
    BufferedFile_t file(65536);
    status = file.Open(temporary.c_str(), eFM_write);
    if (!success(status)) return status;
    for (int32 i = 0; success(status) && i < records.CountItems(); i++) {
      const HexRecord_t* r = records.ItemAt(i);
      // The command's length byte also covers the four address bytes, and 251 + 4 = 255 is the
      // most it can hold.
      if (r->Length() > 251) {
        status = eSTAT_invalid_parameter;
        break;
      }
      uint8 packet[3 + 4 + 251];
      packet[0] = 0x4C;
      packet[1] = 0xFC;
      packet[2] = (uint8)(r->Length() + 4);
      // Address bytes go low byte first, like the launch value below.
      for (int b = 0; b < 4; b++) packet[3 + b] = (uint8)(r->Addr() >> (8 * b));
      std::memcpy(packet + 7, r->Data(), r->Length());
      status = file.Write(packet, 7 + r->Length());
    }
    // The launch command is written just after a complete set of records. A launch value of -1
    // ends the file with 4E FC 04 FF FF FF FF.
    if (success(status)) {
      uint8 launch[7] = {0x4E, 0xFC, 0x04};
      for (int b = 0; b < 4; b++) launch[3 + b] = (uint8)(launch_value >> (8 * b));
      status = file.Write(launch, sizeof launch);
    }
    const status_t closed = file.Close();
    if (success(status)) status = closed;
  }
  if (success(status) && std::rename(temporary.c_str(), path) != 0) status = ConvertErrnoToStatus();
  if (!success(status)) unlink(temporary.c_str());
  return status;
}

status_t BurnImageGenerator_t::GenerateBurnImage(const DevicePreset_t& preset, std::string* error_text) {
  std::string local_text;
  // Later code can write its message without testing for null; with no caller string the text
  // lands in a local one.
  std::string& text = error_text != nullptr ? *error_text : local_text;
  text.clear();
  // Held until this function returns, so loading, writing the image and writing the listing form
  // one locked step.
  BurnLock_t lock;
  if (!lock.Owned()) {
    text = "The burn image lock \"GENBURN\" cannot be taken.";
    return eSTAT_unknown_error;
  }
  return GenerateLocked(preset, text);
}

status_t BurnImageGenerator_t::GenerateLocked(const DevicePreset_t& preset, std::string& text) {
  const bool arm = preset.DLARMMode();
  const bool config = preset.DLConfig();
  const bool firmware = preset.DLFirmware();
  const uint8 mode = preset.DLReadWriteMode();
  const uint8 targeting = preset.DLConfigTargeting();
  // Sets the message and yields the status in one expression, so a check can refuse and return
  // together.
  auto refuse = [&](const char* message) {
    text = message;
    return (status_t)eSTAT_invalid_parameter;
  };

  // ---- What the image holds
  if (config && firmware && !preset.IsConfigTargetingFlash())
    return refuse("A burn image may not be created containing both flash firmware and non-flash configuration data.");
  int32 kind;
  // Either a RAM runtime mode or a RAM runtime config target is enough, and the three conditions
  // below then apply to both cases.
  const bool ram_runtime =
      mode == cMode8051RAMRuntime || mode == cModeARMRAMRuntime || (config && targeting == cTargetingRAMRuntime);
  if (ram_runtime) {
    if (firmware) return refuse("Runtime RAM burn images may not include firmware.");
    if (!config) return refuse("Runtime RAM burn images must include configuration data.");
    if (!preset.DLConfigFixedHeader()) return refuse("Runtime RAM burn images must include a fixed header.");
    kind = arm ? eBIK_arm_ram_runtime_config : eBIK_8051_ram_runtime_config;
  } else if (firmware) {
    kind = arm ? (config ? eBIK_arm_firmware_and_config : eBIK_arm_firmware)
               : (config ? eBIK_8051_firmware_and_config : eBIK_8051_firmware);
  } else if (config) {
    kind = arm ? eBIK_arm_config : eBIK_8051_config;
  } else {
    return refuse("Nothing selected to include in the burn image.");
  }

  // ---- The images
  DownloadOperation_t operation(preset);
  operation.SetUserInteractive(m_user_interactive);
  status_t status = operation.Load(arm, false, "none", &text, false);
  if (!success(status)) return status;
  // A reference into the operation's own state: address changes made below show up in the listing,
  // and operation has to outlive the map's use.
  ConfigMap_t& map = operation.ParseState().map;

  // ---- Placement
  HexRecordList_t records(cHexRecordListBlock);
  // The list holds plain record pointers. This guard deletes them on each return path, and being
  // declared after the list it runs before the list is destroyed.
  struct Owner {
    HexRecordList_t& list;
    ~Owner() { DeleteAllRecords(list); }
  } owner{records};
  if (FirmwareImage_t* image = operation.Firmware()) {
    const uint8 fw_targeting = preset.DLFirmwareTargeting();
    // The check covers the whole image before a record is moved, because adding 0x20000 would hide
    // which addresses began at 0x8000 or above.
    if (fw_targeting == cFirmwareAltCommonBank) {
      for (int32 i = 0; i < image->CountRecords(); i++)
        if (image->Record(i)->Addr() >= 0x8000)
          return refuse(
              "A firmware image targeting the alternate common bank may not contain records which are not in "
              "common bank.");
    }
    records.Reserve(image->CountRecords());
    // Taking a record out of the image passes it to the list, so it is deleted once, by the guard
    // above.
    while (HexRecord_t* r = image->TakeFirstRecord()) {
      // Both targetings shift by the same amount: 0x0100 becomes 0x20100.
      if (fw_targeting == cFirmwareAltCommonBank || fw_targeting == cFirmwareADDR17) r->SetAddr(r->Addr() + 0x20000);
      records.AddItem(r);
    }
  }
  if (ConfigImage_t* image = operation.Config()) {
    // EEPROM targetings place the store at its offset in the part. For ARM the
    // static section is already based at its offset (and the dynamic section
    // at the preset's location), so only the part's address bits are kept;
    // 8051 configurations lie in their bank and get the offset here.
    const bool eeprom = preset.IsConfigTargetingEEPROM();
    // Targeting 1 gives 0x100, 2 gives 0x200 and 7 gives 0x4000. Targeting 0 means no offset and
    // is tested first, since its shift count would be negative.
    const uint32 offset = eeprom && !arm && targeting > 0 ? 256u << (targeting - 1) : 0;
    const uint32 mask = arm ? 0xFFFFFF : 0x7FFF;
    auto place = [&](uint32 address) -> uint32 {
      // On an 8051 with targeting 1, address 0x8040 is masked to 0x0040 and ends up at 0x0140.
      if (eeprom) return (address & mask) + offset;
      // The low 15 bits are kept and put at 0x30000, so 0x8100 becomes 0x30100.
      if (targeting == cTargetingFlashADDR17) return (address & 0x7FFF) | 0x30000;
      return address;
    };
    // The map entries move by the same rule as the records, so the listing shows the addresses
    // used in the image. For other targetings place returns its input, and the loop can be
    // skipped.
    if (eeprom || targeting == cTargetingFlashADDR17) {
      for (int32 i = 0; i < map.CountEntries(); i++) {
        EncodedParam_t* entry = map.EntryAt(i);
        map.SetAddress(entry, place(ConfigMap_t::Address(*entry)));
      }
    }
    records.Reserve(records.CountItems() + image->CountRecords());
    while (HexRecord_t* r = image->TakeFirstRecord()) {
      r->SetAddr(place(r->Addr()));
      records.AddItem(r);
    }
  }
  // Configuration records were appended after the firmware, so this merges the two into one
  // address order.
  SortByAddress(records);
  if (firmware) {
    std::string overlap;
    status = RemoveOverlaps(records, &overlap);
    if (!success(status)) {
      text = config ? "The firmware and configuration data overlap each other.  This is generally due to an "
                      "incorrect configuration data targeting selection." +
                          overlap
                    : overlap;
      return status;
    }
  }

  // ---- The target
  std::string path = m_save_path;
  // With no path supplied and GetSavePath declining, the call ends as a success with no file
  // written.
  if (!m_has_save_path && !GetSavePath(kind, path)) return eSTAT_ok;
  const std::string ext = Extension(path);
  if (!ExtensionAllowed(kind, ext)) return refuse("Invalid target burn image file extension.");
  // A larger record would not fit a Write_RAM command. Checking here refuses it before a temporary
  // file is opened.
  if (ext == ".HCD" && preset.DLMaxWriteSize() > 251)
    return refuse("Invalid record size for target burn image file extension.");

  if (kind == eBIK_arm_ram_runtime_config) {
    // The device reads its static section first.
    const uint32 ss_location = preset.DLConfigSSLocation();
    // Moves leading records to the back until the static section is first: 100, 200, 300 with the
    // section at 200 becomes 200, 300, 100. The count bounds the search, and an empty list skips
    // the loop.
    for (int32 tries = records.CountItems(); tries > 0; tries--) {
      if (records.FirstItem()->Addr() == ss_location) break;
      records.AddItem(records.RemoveFirstItem());
    }
    // No record starts at the static section, so the list goes back to plain address order.
    if (records.CountItems() > 0 && records.FirstItem()->Addr() != ss_location) SortByAddress(records);
  }

  if (ext == ".HEX")
    status = WriteHexImageFile(path.c_str(), records, eHFF_intel_hex);
  else if (ext == ".JHX")
    status = WriteHexImageFile(path.c_str(), records, eHFF_jhx);
  else {
    // These defaults are stored as FFFFFFFE and FFFFFFFF. A launch address found while loading
    // replaces them, with -1 meaning that none was found.
    int32 launch = preset.DLConfigReprogramIF_PLL() ? -2 : -1;
    if (operation.LaunchAddress() != -1) launch = operation.LaunchAddress();
    status = WriteHCDImageFile(path.c_str(), records, (uint32)launch);
  }
  if (!success(status)) {
    GetStatusText("Saving the burn image file failed.  Error: ", status, text);
    return status;
  }

  // ---- The listing
  const std::string map_path = MapPathFor(path);
  map.Sort();
  status = WriteTextFile(map_path.c_str(), map.MapText());
  if (!success(status)) {
    GetStatusText("Saving the map file failed.  Error: ", status, text);
    text += "  File: " + map_path;
    return status;
  }
  return eSTAT_ok;
}

// Copies the request into a second container under the names the download parser expects, then
// lets that parser fill the preset. Parameters not handled here are passed on for it to judge.
status_t BurnImageGenerator_t::GenerateBurnImageFromCommand(const BTCommandContainer_t& command,
                                                            std::string* error_text) {
  std::string local_text;
  std::string& text = error_text != nullptr ? *error_text : local_text;
  text.clear();
  // Clears what an earlier call on this object left, so a request without Burn_Image cannot reuse
  // an old path.
  m_save_path.clear();
  m_has_save_path = false;
  BTCommandContainer_t parameters;
  bool default_record_size = true;
  // These belong to a live download and are refused by name. Max_Write_Size is among them because
  // requests use Max_Record_Size, which is renamed to it below.
  static const char* const c_extra[] = {"Write_Verify_Mode", "Download_As_Binary", "Max_Write_Size",
                                        "Sector_Erase_Mode", "Manual_Standby",     "Minidriver"};
  for (int32 i = 0; i < command.CountParams(); i++) {
    const char* name = command.ParamName(i);
    if (name == nullptr) continue;
    uint32 value = 0;
    bool has_int = false, is_signed = false;
    const char* string_value = command.FindParameterValue(name, value, has_int, is_signed);
    if (strcmp(name, "Burn_Image") == 0) {
      if (string_value == nullptr) {
        text = "Invalid parameter \"Burn_Image\"";
        return eSTAT_invalid_parameter;
      }
      m_save_path = string_value;
      m_has_save_path = true;
      continue;
    }
    // Accepted as the string "ARM" or "8051", or as the unsigned number 8051, and passed on as the
    // matching ASCII read/write mode.
    if (strcmp(name, "Architecture") == 0) {
      if (string_value != nullptr && strcmp(string_value, "ARM") == 0) {
        parameters.AddStringParameter("Read_Write_Mode", "ARM ASCII");
      } else if ((string_value != nullptr && strcmp(string_value, "8051") == 0) ||
                 (string_value == nullptr && has_int && value == 8051 && !is_signed)) {
        parameters.AddStringParameter("Read_Write_Mode", "8051 ASCII");
      } else {
        text = "Invalid parameter \"Architecture\"";
        return eSTAT_invalid_parameter;
      }
      continue;
    }
    bool extra = false;
    for (const char* refused : c_extra) extra = extra || strcmp(name, refused) == 0;
    if (extra) {
      text = std::string("Extra parameter \"") + name + "\"";
      return eSTAT_extra_parameter;
    }
    const char* target = name;
    if (strcmp(name, "Max_Record_Size") == 0) {
      target = "Max_Write_Size";
      // An explicit size from the request switches off the choice by extension further down.
      default_record_size = false;
    }
    if (string_value != nullptr && has_int)
      parameters.AddStringAndIntParameter(target, string_value, value, is_signed);
    else if (string_value != nullptr)
      parameters.AddStringParameter(target, string_value);
    else
      parameters.AddIntParameter(target, value, is_signed);
  }
  // Checked after the loop because parameters may come in any order.
  if (!m_has_save_path) {
    text = "Missing parameter \"Burn_Image\"";
    return eSTAT_missing_parameter;
  }
  DevicePreset_t preset;
  status_t status = DownloadStateMachine_t::ExtractRemoteDownloadParameters(&parameters, preset, "none", text);
  if (!success(status)) return status;
  text.clear();
  // Done after parsing, since the size for a .HEX file also depends on the config targeting in the
  // preset.
  if (default_record_size) {
    const std::string ext = Extension(m_save_path);
    // Plain .HEX files use 32 bytes. An .HCD file takes 251, the most one Write_RAM command can
    // carry, so the default passes the limit check in GenerateLocked.
    uint8 size = 32;
    if (ext == ".HCD")
      size = 251;
    else if (ext == ".JHX")
      size = 16;
    else if (ext == ".HEX" && preset.DLConfig() && preset.DLConfigTargeting() == cTargetingRAMRuntime)
      size = 16;
    preset.SetDLMaxWriteSize(size);
  }
  // The lock is first taken inside this call, so a malformed request is refused without waiting
  // for another burn to finish.
  return GenerateBurnImage(preset, &text);
}
