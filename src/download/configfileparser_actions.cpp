// The configuration-data parser's actions of the grammar, the XDATA gap
// bookkeeping and the completion step.
#include "download/configfileparser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "btprotocol/btprotocolcontainer.h"
#include "download/configdataentry.h"
#include "download/configmap.h"
#include "download/releaseconfigstatemachine.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidefdbparser.h"
#include "win32support/assertsupport.h"
#include "win32support/bytedataparser.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"
#include "download/configfileparser_shared.h"

using namespace configfileparser;

// Shared by all parsers in the process, unlike the per-parse ConfigParseState_t. Empty means no
// override, so DefinitionPath falls back to the program folder.
static std::string g_config_defs_folder;

void SetConfigDefsFolder(const char* folder) { g_config_defs_folder = folder ? folder : ""; }

namespace {

// Upper bound for both ends of a gap in AddXDATAGap. AddXDATAUsedByPatch needs no such test: a
// range above it fits in no gap, so the claim simply fails.
constexpr int32 cXDATALast = 0x7BFF;

// A signed reading of a token's integer (negative only when read as such).
int64 SignedValue(const ConfigTokenValue_t& v) { return v.is_signed ? (int64)(int32)v.number : (int64)v.number; }

}  // namespace

// ---- Actions -------------------------------------------------------------------------------

namespace {
// A string token taken over by an action and freed when the action ends.
struct Taken_t {
  // An action claims its tokens into these before it tests for failure, so the early returns free
  // them too. release() hands the text on, as EntryInit does with the instance name.
  std::unique_ptr<char[]> text;
  const char* get() const { return text.get(); }
  char* release() { return text.release(); }
};
}  // namespace

// Angle names of a source that is not FW2 are looked up in the definitions folder with their
// extension rewritten. Other names, angle names of FW2 sources included, are taken as absolute or
// relative to the folder of the outermost source.
std::string ConfigFileParser_t::DefinitionPath(const char* name, bool angle_form) {
  if (angle_form && !FW2()) {
    std::string folder;
    GetApplicationFolder(folder);
    std::string file(name);
    // The longer suffix is tested first because it also ends in ".txt": "Foo_current.txt" gives
    // "Foo_aa.hdf", while "Foo.txt" gives "Foo.hdf". The size tests are strict, so a name that is
    // nothing but the suffix "_current.txt" falls to the second branch and becomes "_current.hdf".
    if (file.size() > 12 && file.compare(file.size() - 12, 12, "_current.txt") == 0) {
      file = file.substr(0, file.size() - 12) + "_aa.hdf";
    } else if (file.size() > 4 && file.compare(file.size() - 4, 4, ".txt") == 0) {
      file = file.substr(0, file.size() - 4) + ".hdf";
    }
    if (!g_config_defs_folder.empty()) return g_config_defs_folder + "/" + Slashes(file.c_str());
    return folder + "/ConfigDefs/" + Slashes(file.c_str());
  }
  // A leading slash or a double backslash marks a full path. name[1] is read only after a
  // backslash was found in name[0], so an empty name is not read past its terminator.
  if (name[0] == '/' || (name[0] == '\\' && name[1] == '\\')) return Slashes(name);
  // The root's file is used, not the one being read, so a DEFINITION inside an included file is
  // still relative to the outermost source.
  const char* outer = m_root->m_file && m_root->m_file->Name() ? m_root->m_file->Name() : "";
  std::string path = Folder(outer) + Slashes(name);
  // A relative source names its folder from the current one, as an INCLUDE's
  // open takes it; the definition loader would read a relative name from the
  // program's folder instead.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    // If the current folder can't be read, the path stays relative.
    if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  return path;
}

// Builds the database that EntryInit and DirectLoadEntryInit search, so it has to run before the
// first entry.
void ConfigFileParser_t::SetDefinition(char* name_in, bool angle_form) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  if (Failed() || name.get() == nullptr) return;
  if (IsDriveQualified(name.get())) {
    ReportParseStatus("Parsing definition file failed: Bad file path", eSTAT_parse_error);
    return;
  }
  const std::string path = DefinitionPath(name.get(), angle_form);
  m_hci_def_db = new HCIDefDB_t(path.c_str());
  const status_t status = m_hci_def_db->Load();
  if (!success(status)) {
    // The reader's own text is kept beside the reported status text, with its trailing line ends
    // cut off.
    m_hdf_error = HCIDefDBParser_t::LastError();
    while (!m_hdf_error.empty() && (m_hdf_error.back() == '\n' || m_hdf_error.back() == '\r')) m_hdf_error.pop_back();
    std::string text;
    GetStatusText("Parsing definition file failed: ", status, text);
    ReportParseStatus(text.c_str(), status);
    return;
  }
  // A definition that loads but holds no commands is refused here, since no entry could ever find
  // its item in it.
  if (m_hci_def_db->CountCommands() == 0) {
    ReportParseStatus("Empty config data definition", eSTAT_cfg_invalid_definition);
  }
}

void ConfigFileParser_t::SetFSInPatchRAM(const ConfigTokenValue_t& value) {
  if (Failed()) return;
  const int64 v = SignedValue(value);
  // Both limits are accepted: 30 and 32765 pass, 29 and 32766 do not. The signed reading makes -1
  // fail as a negative number.
  if (v < 30 || v > 32765) ReportParseStatus("FS in patch RAM out of range", eSTAT_parse_error);
  m_fs_in_patch_ram = (uint16)value.number;
}

void ConfigFileParser_t::XDATAGapMapInit() {
  if (Failed()) return;
  // Gaps already present mean an earlier map was read; two maps are not merged. The status is set
  // without a message of its own.
  if (m_xdata_gaps.CountItems() != 0) SetStatus(eSTAT_parse_error);
}

void ConfigFileParser_t::XDATAGapMapComplete() {
  if (Failed()) return;
  // Zero-length gaps are not stored, so a map made only of those counts as empty and fails too.
  if (m_xdata_gaps.CountItems() == 0) SetStatus(eSTAT_parse_error);
}

void ConfigFileParser_t::AddXDATAGap(const ConfigTokenValue_t& first_v, const ConfigTokenValue_t& length_v) {
  if (Failed()) return;
  const int64 first = SignedValue(first_v);
  const int64 length = SignedValue(length_v);
  // 64-bit arithmetic keeps a huge length from wrapping round into the valid range. First 0x100
  // with length 0x10 gives last 0x10F.
  const int64 last = first + length - 1;
  // Length 0 passes this test, even at address 0 where last is -1. It must be dropped before the
  // casts below, which would turn that -1 into 0xFFFF.
  if (first < 0 || first > cXDATALast || length < 0 || last > cXDATALast) {
    ReportParseStatus("Invalid XDATA gap", eSTAT_parse_error);
    return;
  }
  if (length == 0) return;  // an empty gap holds nothing
  m_xdata_gaps.AddItem(new XDATAGap_t{(uint16)first, (uint16)last});
}

// Takes the range out of the one gap that holds all of it and returns true; otherwise the list is
// left unchanged. A range that spans two gaps is refused even if they touch. Callers pass first <=
// last. The list is the root's, so nested parsers share it.
bool ConfigFileParser_t::ClaimXDATARange(uint16 first, uint16 last) {
  XDATAGapList_t& gaps = m_root->m_xdata_gaps;
  for (int32 i = 0; i < gaps.CountItems(); i++) {
    XDATAGap_t* g = gaps.ItemAt(i);
    // An exact fit leaves nothing over, so the gap itself goes. The shrinking cases below rely on
    // this one being tested first, and so never leave an empty gap.
    if (first == g->first && last == g->last) {
      delete gaps.RemoveItemAt(i);
      return true;
    }
    // last is strictly below the gap's end, so last + 1 neither overflows nor passes that end.
    if (first == g->first && last < g->last) {
      g->first = (uint16)(last + 1);
      return true;
    }
    if (first > g->first && last < g->last) {
      // A claim in the middle splits the gap: 0x120 to 0x12F out of 0x100 to 0x1FF leaves 0x100 to
      // 0x11F, added as a new gap, and 0x130 to 0x1FF, kept in g. The new gap must be built before
      // g->first changes.
      gaps.InsertItem(new XDATAGap_t{g->first, (uint16)(first - 1)}, i);
      g->first = (uint16)(last + 1);
      return true;
    }
    if (first > g->first && last == g->last) {
      // first is above the gap's start here, so first - 1 can't drop below zero.
      g->last = (uint16)(first - 1);
      return true;
    }
  }
  return false;
}

void ConfigFileParser_t::EntryInit(char* instance_in, char* item_in) {
  Taken_t instance{std::unique_ptr<char[]>(Claim(instance_in))};
  Taken_t item{std::unique_ptr<char[]>(Claim(item_in))};
  if (Failed()) return;
  // An entry read before any DEFINITION finds no database and gets the same report as an unknown
  // item name.
  const HCICommandInfo_t* definition = m_hci_def_db ? m_hci_def_db->FindCommandByName(item.get()) : nullptr;
  if (definition == nullptr) {
    ReportParseStatus("Entry name is not present in the specified definition", eSTAT_unrecognized_enum_name);
    return;
  }
  // Frees an entry that was opened but never completed, before its pointer is replaced.
  delete m_entry;
  m_entry = new ConfigDataEntry_t(instance.release(), definition, this);
}

// Works like EntryInit, except that the item is the fixed command "Data" and the source supplies
// only the instance name.
void ConfigFileParser_t::DirectLoadEntryInit(char* instance_in) {
  Taken_t instance{std::unique_ptr<char[]>(Claim(instance_in))};
  if (Failed()) return;
  const HCICommandInfo_t* definition = m_hci_def_db ? m_hci_def_db->FindCommandByName("Data") : nullptr;
  if (definition == nullptr) {
    ReportParseStatus("Entry \"DATA\" is not present in the specified definition", eSTAT_unrecognized_enum_name);
    return;
  }
  delete m_entry;
  m_entry = new ConfigDataEntry_t(instance.release(), definition, this);
}

// The common guard of the actions that work on an open entry. Null means stop quietly: either the
// parse had already failed, or no entry is open and the failure status has just been set.
ConfigDataEntry_t* ConfigFileParser_t::NeedEntry() {
  if (Failed()) return nullptr;
  if (m_entry == nullptr) SetStatus(eSTAT_parse_error);
  return m_entry;
}

void ConfigFileParser_t::EntryComplete() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  // From here the entry belongs to this method, and each path below deletes it or puts it into a
  // list or m_sdp_database. Clearing the field also tells ParseConfigFileComplete that no entry is
  // open.
  m_entry = nullptr;
  // Entries to be relocated or resolved later are encoded here as well; ParseConfigFileComplete
  // encodes them a second time with the final values.
  const status_t status = entry->Encode(m_records_list, m_max_record_size, m_arm);
  if (!success(status)) {
    delete entry;
    ReportContentError(status);
    return;
  }
  // Relocation is tested first because an entry can have both properties. Such an entry waits in
  // the relocation list and moves to the reference list once it has been relocated.
  if (entry->HasRelocatableCode()) {
    m_relocation_list.AddItem(entry);
  } else if (entry->HasEntryPointReferences()) {
    m_reference_list.AddItem(entry);
  } else if (strcmp(entry->ItemName(), "SDP Database") == 0) {
    if (m_sdp_database != nullptr) {
      delete entry;
      ReportParseStatus("Duplicate SDP database", eSTAT_extra_parameter);
      return;
    }
    std::string reason;
    if (!ValidateSDPDatabase(entry->FindStringParameterValue("Database"), &reason)) {
      delete entry;
      ReportParseStatus(("Corrupt SDP database: " + reason).c_str(), eSTAT_invalid_parameter);
      return;
    }
    // Kept after encoding so that a second SDP database in the same parse is noticed.
    m_sdp_database = entry;
  } else {
    delete entry;
  }
}

void ConfigFileParser_t::DirectLoadEntryComplete() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  m_entry = nullptr;
  // Direct-load entries are never kept for the completion step, so the entry is freed on every
  // path.
  std::unique_ptr<ConfigDataEntry_t> owned(entry);
  // Direct-load blocks need an ARM parse and a caller that passed a list for them; without either
  // the parse fails.
  if (!m_arm || m_direct_load_list == nullptr) {
    SetStatus(eSTAT_parse_error);
    return;
  }
  const status_t status = entry->EncodeDirectLoad(m_direct_load_list, m_max_record_size);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::LaunchVector(const ConfigTokenValue_t& value) {
  if (Failed()) return;
  // The sign flag is ignored and the number widened as unsigned, so a source value of -1 is stored
  // as 4294967295, not as a negative number.
  m_state.launch_vector = (int64)value.number;
}

void ConfigFileParser_t::AddIntParameter(char* name_in, const ConfigTokenValue_t& value) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->AddIntParameter(name.get(), value.number, value.is_signed);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddStringParameter(char* name_in, char* text_in) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  Taken_t text{std::unique_ptr<char[]>(Claim(text_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  // A token without text counts as an empty string.
  const status_t status = entry->AddStringParameter(name.get(), text.get() ? text.get() : "");
  if (!success(status)) ReportContentError(status);
}

// Opens a list of alternatives with its first member. AddStringParameterOr adds each further one
// and StringParameterWithOrListComplete closes it, all on the same open entry.
void ConfigFileParser_t::StringParameterWithOrListInit(char* name_in, char* first_in) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  Taken_t first{std::unique_ptr<char[]>(Claim(first_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->StringParameterWithOrListInit(name.get(), first.get() ? first.get() : "");
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddStringParameterOr(char* member_in) {
  Taken_t member{std::unique_ptr<char[]>(Claim(member_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->AddStringParameterOr(member.get() ? member.get() : "");
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::StringParameterWithOrListComplete() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->StringParameterWithOrListComplete();
  if (!success(status)) ReportParseStatus("Parse error", status);
}

void ConfigFileParser_t::AddRelocatableEntryPoint(char* name_in, const ConfigTokenValue_t& address) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  // Only the first four characters are compared, so any item whose name starts with "Code" may
  // have entry points.
  if (strncmp(entry->ItemName(), "Code", 4) != 0) {
    SetStatus(eSTAT_parse_error);
    return;
  }
  const uint32 value = address.is_signed ? 0xFFFFFFFFu : address.number;  // a negative address is out of range
  const status_t status = entry->AddRelocatableEntryPoint(name.get(), value);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddIntParameterRelocatableEntryPointReference(char* name_in, char* entry_point_in) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  Taken_t entry_point{std::unique_ptr<char[]>(Claim(entry_point_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  // Only the two names are stored, since the entry point may belong to code that has not been
  // placed yet. ResolveEntryPoints fills in the value at the end of the parse.
  entry->AddEntryPointReference(name.get(), entry_point.get() ? entry_point.get() : "");
}

void ConfigFileParser_t::CodeSectionInit() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->CodeSectionInit();
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddHexRecord(char* text_in) {
  Taken_t text{std::unique_ptr<char[]>(Claim(text_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->AddHexRecord(text.get() ? text.get() : "", this);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddInternalAddressRef(const ConfigTokenValue_t& address, const ConfigTokenValue_t& value) {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  // Both numbers go on as raw 32-bit values without their sign flags, so -1 arrives as 0xFFFFFFFF.
  const status_t status = entry->AddInternalAddressRef(address.number, value.number);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::CodeSectionComplete() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->CodeSectionComplete();
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::XDATAUsedByPatchSectionInit() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  // Decides for the whole section whether its ranges are claimed. The trailing space belongs to
  // the comparison: an item named "Boot X" skips the claims, one named "Bootstrap" does not.
  m_patch_xdata_check = strncmp(entry->ItemName(), "Boot ", 5) != 0;
}

void ConfigFileParser_t::XDATAUsedByPatchSectionComplete() {}

void ConfigFileParser_t::AddXDATAUsedByPatch(const ConfigTokenValue_t& first_v, const ConfigTokenValue_t& length_v,
                                             bool absolute) {
  if (Failed() || !m_patch_xdata_check) return;
  const int64 first = SignedValue(first_v);
  const int64 length = SignedValue(length_v);
  const int64 last = first + length - 1;
  bool claimed = false;
  // The bounds keep the casts to 16 bits exact. A zero length is never claimed, so unless the
  // range is absolute it ends in the collision error.
  if (first >= 0 && length > 0 && last <= 0xFFFF) claimed = ClaimXDATARange((uint16)first, (uint16)last);
  // An absolute range still uses up a gap that holds it, but may also lie outside the gaps without
  // an error.
  if (!claimed && !absolute) ReportContentError(eSTAT_cfg_xdata_collision);
}

void ConfigFileParser_t::AppMetaDataIntAction(char* key_in, const ConfigTokenValue_t& value) {
  // Taken_t is not used because the hook becomes the owner of the key. It has to be freed here
  // only when the hook is not called.
  char* key = Claim(key_in);
  if (Failed()) {
    delete[] key;
    return;
  }
  // Meta data outside an entry is passed with null names. Inside one, the names still belong to
  // the entry.
  AppMetaDataInt(m_entry ? m_entry->ItemName() : nullptr, m_entry ? m_entry->InstanceName() : nullptr, key,
                 value.number, value.is_signed);
}

void ConfigFileParser_t::AppMetaDataStringAction(char* key_in, char* text_in) {
  char* key = Claim(key_in);
  char* text = Claim(text_in);
  if (Failed()) {
    delete[] key;
    delete[] text;
    return;
  }
  AppMetaDataString(m_entry ? m_entry->ItemName() : nullptr, m_entry ? m_entry->InstanceName() : nullptr, key, text);
}

void ConfigFileParser_t::AppendRelocationNote(const std::string& note) {
  if (m_root->m_notes != nullptr) *m_root->m_notes += note;
}

void ConfigFileParser_t::RecordEntryPoint(const char* name, uint16 value) {
  // Tries to update an existing value before adding one, so recording a name again replaces its
  // value instead of adding a second.
  if (!m_entry_points->SetIntParameterValue(name, value, false)) m_entry_points->AddIntParameter(name, value, false);
}

// Sets every entry-point reference of the entry and encodes it again in place.
status_t ConfigFileParser_t::ResolveEntryPoints(ConfigDataEntry_t* entry) {
  const List_t<EntryPointRef_t>& refs = entry->EntryPointReferences();
  for (int32 i = 0; i < refs.CountItems(); i++) {
    const EntryPointRef_t* ref = refs.ItemAt(i);
    uint32 value = 0;
    bool is_signed = false;
    // A name that was never recorded ends the work before this entry is encoded again.
    if (!success(m_entry_points->FindIntParameterValue(ref->entry_point_name, value, is_signed)))
      return eSTAT_missing_parameter;
    entry->SetIntParameterValue(ref->parameter_name, value, false);
  }
  return entry->Encode(m_records_list, m_max_record_size, m_arm);
}

// Finishes the output in a fixed order: relocate code, resolve references, append the end record,
// then update the checksum and byte length. References wait for all relocations because an entry
// may refer to code that comes later in the source.
void ConfigFileParser_t::ParseConfigFileComplete() {
  if (Failed()) return;
  if (m_entry != nullptr) {
    SetStatus(eSTAT_parse_error);
    return;
  }
  // Relocation of code patches, in the order their entries were read.
  while (m_relocation_list.CountItems() > 0) {
    std::unique_ptr<ConfigDataEntry_t> entry(m_relocation_list.RemoveFirstItem());
    if (!entry->Relocate(this)) {
      // A failed placement does not leave the loop, so the remaining patches are still tried. The
      // Failed() test after the loop stops the parse.
      ReportContentError(eSTAT_cfg_xdata_full);
    } else {
      const status_t status = entry->Encode(m_records_list, m_max_record_size, m_arm);
      if (!success(status)) {
        ReportContentError(status);
        return;
      }
    }
    // release() moves the entry to the reference list; an entry without references is freed at the
    // end of this pass.
    if (entry->HasEntryPointReferences()) m_reference_list.AddItem(entry.release());
  }
  if (Failed()) return;
  // Entry points: every reference gets the relocated value.
  while (m_reference_list.CountItems() > 0) {
    std::unique_ptr<ConfigDataEntry_t> entry(m_reference_list.RemoveFirstItem());
    const status_t status = ResolveEntryPoints(entry.get());
    if (!success(status)) {
      ReportContentError(status);
      return;
    }
  }
  // The end record.
  static const uint8 c8051End[3] = {0x7F, 0x00, 0x03};
  static const uint8 cARMEnd[3] = {0xFE, 0x00, 0x00};
  const uint8* end_bytes = m_arm ? cARMEnd : c8051End;
  uint32 address = cFirstConfigRecordAddress;
  if (m_records_list->CountItems() > 0) {
    const HexRecord_t* last = m_records_list->LastItem();
    // The end record follows directly on the last record: one at 0x100 with 16 bytes puts it at
    // 0x110. With no records it goes to the first configuration address.
    address = last->Addr() + last->Length();
  }
  m_records_list->AddItem(new HexRecord_t(address, 3, end_bytes));
  // The end record is added directly and not through an entry's Encode, so its three bytes are
  // added to the running checksum and byte count here.
  if (m_arm && FW2()) {
    ConfigEncodingState_t& encoding = m_state.encoding;
    encoding.ds_running_checksum = ConfigCRC32Update(encoding.ds_running_checksum, end_bytes, 3);
    encoding.ds_byte_count += 3;
  }
  // This call and the next work on the record list and need the end record already in it.
  if (FW2()) RecomputeFW2Checksum(m_state, m_records_list, m_arm);
  PatchDSByteLength(m_state.map, m_records_list, FW2());
  // Reached only when every step succeeded; each early return above leaves the flag false.
  m_complete = true;
}
