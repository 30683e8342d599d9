/*
 * Parses a configuration source with its release-time values filled in and writes the encoded
 * records out as a release file. Without a user, Start runs through ParseSource to
 * WriteReleaseFile in one call. With a user, a source that asks for parameters is parsed twice:
 * the first pass collects the names for a dialog, then Parse repeats the work with the answers and
 * Save writes the result. ReleaseParameterValue, called back during the parse, tells the two
 * passes apart by whether m_release_params is set. Records, gaps and parse state are members
 * because Save depends on what the last parse left there.
 */
#include "download/releaseconfigstatemachine.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "download/configdataentry.h"
#include "download/configmap.h"
#include "download/corvantahexparser.h"
#include "hcidefdb/hcicommandinfo.h"
#include "hcidefdb/hcidefdbparser.h"
#include "hcidefdb/hciexpression.h"
#include "hcidefdb/hciparaminfo.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

// One set of hooks serves every run in the process. A null entry means that the window layer does
// not offer that dialog, so each use tests it first.
ReleaseDialogHooks_t g_hooks = {nullptr, nullptr, nullptr};

// The parameter description takes its bounds as expressions, so a plain number has to be wrapped
// before SetMin or SetMax can have it.
HCIExpression_t* ConstantExpression(uint32 value) {
  HCIExpression_t* e = new HCIExpression_t();
  e->m_operation = eEXPOPT_eq_constant;
  e->m_constant = value;
  return e;
}

bool EndsWithNoCase(const char* text, const char* suffix) {
  const size_t n = strlen(text);
  const size_t m = strlen(suffix);
  // The length test must come first: with a text shorter than the suffix, the pointer would
  // otherwise land before the start of the text.
  return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// The key text for a scrambled source; empty when none is configured.
std::string SourceKey(const char* path, bool* scrambled) {
  *scrambled = IsScrambledConfigSource(path);
  // An empty key alone does not tell a plain source from a scrambled one without a key. Callers
  // must look at the flag as well.
  return *scrambled ? GetScrambleKeyText() : std::string();
}

}  // namespace

bool IsScrambledConfigSource(const char* path) { return HCIDefDBParser_t::IsScrambledFile(path); }

void SetReleaseDialogHooks(const ReleaseDialogHooks_t& hooks) { g_hooks = hooks; }

ReleaseConfigStateMachine_t::ReleaseConfigStateMachine_t(ReleaseConfigController_t* owner)
    : m_owner(owner), m_gaps(8) {}

ReleaseConfigStateMachine_t::~ReleaseConfigStateMachine_t() {
  // The handle is still set only if nobody has closed the dialog yet; Parse and
  // CloseParametersDialog both null it.
  if (m_release_params_dialog != nullptr && g_hooks.close_parameters_dialog != nullptr)
    g_hooks.close_parameters_dialog(m_release_params_dialog);
  delete[] m_input_file;
  delete m_release_params_description;
  delete[] m_missing_parameter;
  delete[] m_invalid_parameter;
  // m_release_params is not freed, as it only borrows either this container or the request passed
  // to Start.
  delete m_owned_release_params;
  delete[] m_patch_reloc_info_asynch;
  ClearLists();
}

// Runs before each parse as well as at destruction, so that a second pass does not add its records
// to those of the first.
void ReleaseConfigStateMachine_t::ClearLists() {
  m_code_records.DeleteRecords();
  m_direct_load_records.DeleteRecords();
  while (m_gaps.CountItems() > 0) delete m_gaps.RemoveLastItem();
}

// The text is built in a local buffer before the owner is called. The name may be
// m_invalid_parameter or m_missing_parameter, which vanish if the owner deletes the run. Long
// names are cut to fit the buffer.
void ReleaseConfigStateMachine_t::ReportParameterError(status_t status, const char* name) {
  char message[512];
  if (status == eSTAT_invalid_parameter) {
    snprintf(message, sizeof message, "Invalid parameter \"%s\"", name);
  } else if (status == eSTAT_missing_parameter) {
    snprintf(message, sizeof message, "Missing parameter \"%s\"", name);
  } else {
    std::string text;
    GetStatusText("", status, text);
    snprintf(message, sizeof message, "Parameter error \"%s\"%s", name, text.c_str());
  }
  m_owner->ReleaseFailed(status, message);
}

uint32 ReleaseConfigStateMachine_t::ReleaseParameterValue(const char* name, uint32 minimum, uint32 maximum) {
  // No values yet in an interactive run means that this is the collecting pass: the parameter is
  // described for the dialog instead of being looked up.
  if (m_owner->UserInteractive() && m_release_params == nullptr) {
    if (m_release_params_description == nullptr)
      m_release_params_description = new HCICommandInfo_t(DuplicateString("Release Config File"), 0, "N/A");
    // A source can ask for the same parameter many times. It gets one dialog entry, with the
    // bounds of the first request.
    if (m_release_params_description->FindParam(name) == nullptr) {
      HCIParamTypeRecord_t type{};
      type.type = eHCIPT_uint32;
      HCIParamInfo_t* param = new HCIParamInfo_t(DuplicateString(name), type);
      param->SetMin(ConstantExpression(minimum));
      param->SetMax(ConstantExpression(maximum));
      m_release_params_description->AddParam(param);
    }
    // The zero is only a placeholder. Once a parameter has been described, this pass's records are
    // never written, and ParseSource clears them before the second pass.
    return 0;
  }
  uint32 value = 0;
  bool is_signed = false;
  if (m_release_params == nullptr || !success(m_release_params->FindIntParameterValue(name, value, is_signed))) {
    // The parse goes on with 0 and the error is reported after it. Only the first missing name is
    // kept, so the message names the earliest one.
    if (m_missing_parameter == nullptr) m_missing_parameter = DuplicateString(name);
    return 0;
  }
  // Both bounds are allowed values: with 1 and 10, a 10 passes, while 11 is noted as invalid and
  // encoded as 0 until the caller reports it.
  if (is_signed || value < minimum || value > maximum) {
    // Release parameters are unsigned and inside the definition's bounds (the
    // encoder takes a computed value as it is); a script may send any number.
    if (m_invalid_parameter == nullptr) m_invalid_parameter = DuplicateString(name);
    return 0;
  }
  return value;
}

// Fills the lists, gaps, notes and parse state from the source. A failed open returns a status but
// no text, which is why callers build a message from the status when error_text is empty.
status_t ReleaseConfigStateMachine_t::ParseSource(const char* path, std::string* error_text) {
  bool scrambled = false;
  const std::string key = SourceKey(path, &scrambled);
  if (scrambled && key.empty()) {
    *error_text = "The config data file is scrambled and no scramble key is configured.";
    return eSTAT_invalid_config_data_file;
  }
  BufferedFile_t file(4096, false, 3072);
  status_t status = file.Open(path, eFM_read, scrambled ? key.c_str() : nullptr);
  if (!success(status)) return status;
  ClearLists();
  m_notes.clear();
  // Only the map is emptied here. The source details stored by the probe in Start are kept, since
  // Parse does not probe again.
  m_parse_state.map.Clear();
  ConfigFileParser_t parser(m_parse_state, this);
  // Without ARM no direct-load list is handed over, so that list stays empty and WriteReleaseFile
  // takes its end-record branch.
  status = parser.ParseConfigFile(&file, &m_code_records.RecordsList(),
                                  m_arm ? &m_direct_load_records.RecordsList() : nullptr, m_arm, &m_gaps, 16, 0,
                                  error_text, &m_notes);
  const status_t closed = file.Close();
  // A parse error is more telling than a close error, so the latter counts only after a good
  // parse.
  if (success(status) && !success(closed)) status = closed;
  return status;
}

void ReleaseConfigStateMachine_t::Start(const BTProtocolContainer_t& parameters) {
  const char* source = parameters.FindStringParameterValue("Source_Image");
  if (source == nullptr) return ReportParameterError(eSTAT_missing_parameter, "Source_Image");
  // This check is also what allows ProposedReleasePath to drop exactly four characters from the
  // name.
  if (strlen(source) <= 3 || !EndsWithNoCase(source, ".cgs"))
    return m_owner->ReleaseFailed(eSTAT_invalid_config_data_file,
                                  "Only Config Data Source (.cgs) files can be used for release.");
  const char* architecture = parameters.FindStringParameterValue("Architecture");
  if (architecture == nullptr) return ReportParameterError(eSTAT_missing_parameter, "Architecture");
  // Unlike the extension, the architecture must match in case.
  if (strcmp(architecture, "ARM") != 0 && strcmp(architecture, "8051") != 0)
    return ReportParameterError(eSTAT_invalid_parameter, "Architecture");
  m_arm = strcmp(architecture, "ARM") == 0;
  const bool interactive = m_owner->UserInteractive();
  const char* release_image = parameters.FindStringParameterValue("Release_Image");
  if (!interactive && release_image == nullptr)
    return ReportParameterError(eSTAT_missing_parameter, "Release_Image");
  const std::string release_path = release_image ? release_image : "";

  // The FW2 test reads the first lines; the parse then starts at the top.
  {
    bool scrambled = false;
    const std::string key = SourceKey(source, &scrambled);
    BufferedFile_t probe(4096, false, 3072);
    // A missing key or a failed open is passed over here because ParseSource meets the same
    // condition next and reports it.
    if (!scrambled || !key.empty()) {
      if (success(probe.Open(source, eFM_read, scrambled ? key.c_str() : nullptr))) {
        m_parse_state.source = TestConfigSourceFW2(probe);
        probe.Close();
      }
    }
  }
  // The borrowed pointer is set for the length of the parse only. Null in an interactive run is
  // what puts ReleaseParameterValue into its collecting pass.
  m_release_params = interactive ? nullptr : &parameters;
  std::string error_text;
  const status_t status = ParseSource(source, &error_text);
  m_release_params = nullptr;
  if (!success(status)) {
    std::string message = error_text;
    if (message.empty()) GetStatusText("Opening the config data file failed.  Error: ", status, message);
    return m_owner->ReleaseFailed(status, message.c_str());
  }
  if (interactive && m_release_params_description != nullptr &&
      m_release_params_description->CountParams() > 0) {
    delete[] m_input_file;
    // Parse and Save run after this call has returned, when the request's string may be gone, so
    // the path is copied.
    m_input_file = DuplicateString(source);
    if (g_hooks.open_parameters_dialog == nullptr) {
      return m_owner->ReleaseFailed(eSTAT_unknown_error,
                                    "The release parameters dialog is not available in this program.");
    }
    m_release_params_dialog =
        g_hooks.open_parameters_dialog(this, m_owner->ReleaseTransport(), m_release_params_description,
                                       m_owner->ReleaseWindow(), "Release Parameter Dialog", 120);
    return;
  }
  // Both names can be set after one parse; the invalid one is then reported.
  if (m_invalid_parameter != nullptr) return ReportParameterError(eSTAT_invalid_parameter, m_invalid_parameter);
  if (m_missing_parameter != nullptr) return ReportParameterError(eSTAT_missing_parameter, m_missing_parameter);
  std::string path = release_path;
  // An interactive run whose source needs no parameters also ends here, and it asks for a path
  // only if the request gave none.
  if (path.empty()) {
    if (!SelectReleasePath(source, &path)) return;  // cancelled (reported)
  }
  if (m_parse_state.source.fw2) FillDSHeader(m_code_records.RecordsList());
  WriteReleaseFile(path.c_str(), m_code_records.RecordsList(), &m_direct_load_records.RecordsList(), m_gaps,
                   m_notes.c_str(), true);
}

void ReleaseConfigStateMachine_t::SetReleaseParameters(const BTProtocolContainer_t& values) {
  ASSERT(m_owned_release_params == nullptr);
  delete m_owned_release_params;
  // The copy outlives the dialog's own container. Its presence is also how Parse knows that the
  // dialog was confirmed.
  m_owned_release_params = new BTProtocolContainer_t(values);
}

void ReleaseConfigStateMachine_t::CloseParametersDialog() {
  if (m_release_params_dialog == nullptr) {
    // The caller must not touch the run after this call, since the object may be gone.
    delete this;
    return;
  }
  void* dialog = m_release_params_dialog;
  // The field is cleared before the hook runs, so the destructor cannot close the same dialog
  // twice if closing it leads to deletion.
  m_release_params_dialog = nullptr;
  if (g_hooks.close_parameters_dialog != nullptr) g_hooks.close_parameters_dialog(dialog);
}

void ReleaseConfigStateMachine_t::Parse() {
  m_release_params_dialog = nullptr;
  if (m_owned_release_params == nullptr) return m_owner->ReleaseCancelled();
  // A name left from an earlier pass would otherwise be reported as an error of this one.
  delete[] m_missing_parameter;
  m_missing_parameter = nullptr;
  delete[] m_invalid_parameter;
  m_invalid_parameter = nullptr;
  m_release_params = m_owned_release_params;
  std::string error_text;
  const status_t status = ParseSource(m_input_file ? m_input_file : "", &error_text);
  m_release_params = nullptr;
  if (!m_notes.empty()) {
    delete[] m_patch_reloc_info_asynch;
    m_patch_reloc_info_asynch = DuplicateString(m_notes.c_str());
  }
  if (!success(status)) {
    std::string message = error_text;
    if (message.empty()) GetStatusText("Opening the config data file failed.  Error: ", status, message);
    return m_owner->ReleaseFailed(status, message.c_str());
  }
  if (m_invalid_parameter != nullptr) return ReportParameterError(eSTAT_invalid_parameter, m_invalid_parameter);
  if (m_missing_parameter != nullptr) return ReportParameterError(eSTAT_missing_parameter, m_missing_parameter);
  // Nothing is written yet; the parsed lists wait in the members until the owner calls Save.
  m_owner->SelectReleaseSavePath();
}

void ReleaseConfigStateMachine_t::Save() {
  std::string path;
  if (!SelectReleasePath(m_input_file ? m_input_file : "", &path)) return;
  if (m_parse_state.source.fw2) FillDSHeader(m_code_records.RecordsList());
  WriteReleaseFile(path.c_str(), m_code_records.RecordsList(), &m_direct_load_records.RecordsList(), m_gaps,
                   m_patch_reloc_info_asynch ? m_patch_reloc_info_asynch : "", false);
}

std::string ReleaseConfigStateMachine_t::ProposedReleasePath(const char* source) {
  std::string path(source);
  // For example, "radio.cgs" becomes "radio.cgr". A shorter text keeps all its characters, so an
  // empty source proposes ".cgr".
  if (path.size() >= 4) path.resize(path.size() - 4);
  return path + ".cgr";
}

bool ReleaseConfigStateMachine_t::SelectReleasePath(const char* source, std::string* path) {
  const std::string proposed = ProposedReleasePath(source);
  bool chosen = false;
  // With no save dialog installed, the run ends as cancelled. On false the owner has already been
  // told, so callers just return.
  if (g_hooks.save_dialog != nullptr)
    chosen = g_hooks.save_dialog(m_owner->ReleaseWindow(), "cgr", proposed.c_str(),
                                 "Config Data Release (*.cgr)|*.cgr||", path);
  if (!chosen) m_owner->ReleaseCancelled();
  return chosen;
}

// The dynamic-section header's length (and, when the source asks for it, its
// CRC-32) from what the encoder summed.
void ReleaseConfigStateMachine_t::FillDSHeader(HexRecordList_t& records) {
  // Runs after the parse, when the sums are complete. The signature is sought at every offset
  // because the header need not begin a record, but a signature split over two records is not
  // found.
  for (int32 i = 0; i < records.CountItems(); i++) {
    HexRecord_t* r = records.ItemAt(i);
    const uint8* d = r->Data();
    for (int32 k = 0; k + 8 <= r->Length(); k++) {
      if (memcmp(d + k, "ZOKTcfgD", 8) != 0) continue;
      if (r->Length() < k + 16) return;
      const uint32 total = m_parse_state.encoding.ds_byte_count;
      const uint32 crc = m_parse_state.encoding.DSCRC32();
      // The length sits at offset 12, low byte first: 0x1234 is stored as 34 12 00 00. The CRC has
      // the four bytes before it, which keep their parsed content unless the source asks for one.
      for (int b = 0; b < 4; b++) r->Data()[k + 12 + b] = (uint8)(total >> (8 * b));
      if (m_parse_state.source.include_ds_crc32)
        for (int b = 0; b < 4; b++) r->Data()[k + 8 + b] = (uint8)(crc >> (8 * b));
      return;
    }
  }
}

void ReleaseConfigStateMachine_t::WriteReleaseFile(const char* path, const HexRecordList_t& code_records,
                                                   HexRecordList_t* direct_load_records, const XDATAGapList_t& gaps,
                                                   const char* notes, bool within_start) {
  // Written beside the target and renamed over it, so a failed write leaves
  // an earlier release as it was.
  const std::string temporary = std::string(path) + ".partial";
  BufferedFile_t file(4096, false, 3072);
  status_t status = file.Open(temporary.c_str(), eFM_write);
  const bool has_notes = notes != nullptr && notes[0] != 0;
  const bool has_direct = direct_load_records != nullptr && direct_load_records->CountItems() > 0;
  if (success(status)) {
    for (int32 i = 0; success(status) && i < code_records.CountItems(); i++)
      status = WriteJHXRecordLine(file, *code_records.ItemAt(i));
  }
  // The lambda shares status with the code around it, so after a failed write the remaining lines
  // are skipped.
  auto write_gaps = [&]() {
    if (success(status)) status = file.Printf("\r\n# XDATA gaps:\r\n");
    for (int32 i = 0; success(status) && i < gaps.CountItems(); i++) {
      const XDATAGap_t* g = gaps.ItemAt(i);
      // Both ends belong to the gap, hence the plus one: 0100H-01FFH has length 0100H.
      status = file.Printf("#    %04XH-%04XH, length=%04XH\r\n", g->first, g->last, (uint32)g->last - g->first + 1);
    }
  };
  if (success(status) && !has_direct) {
    // The end part, then the empty line and the notes.
    status = WriteJHXEndRecord(file);
    if (gaps.CountItems() > 0) write_gaps();
    if (success(status) && (within_start || has_notes)) status = file.Printf("\r\n%s", notes ? notes : "");
  } else if (success(status)) {
    // Direct-load records: their section stands in place of the end record so
    // that a reader meets it before anything else; gaps and notes follow its
    // closing ".".
    std::string error;
    HexRecordList_t& list = *direct_load_records;
    // The order matters: overlaps are removed from a list sorted by address, and the blocking for
    // the written lines comes last. The caller's list is changed in place.
    ReBlockRecords(list, 255);
    SortByAddress(list);
    status = RemoveOverlaps(list, &error);
    if (success(status)) {
      ReBlockRecords(list, 16);
      status = WriteDirectLoadSection(file, list);
    }
    if (success(status) && gaps.CountItems() > 0) write_gaps();
    if (success(status) && (within_start || has_notes)) status = file.Printf("\r\n%s", notes ? notes : "");
  }
  const status_t closed = file.Close();
  // Closing can still have buffered bytes to write, so its status decides too, and the rename
  // waits for it.
  if (success(status)) status = closed;
  if (success(status) && rename(temporary.c_str(), path) != 0) status = ConvertErrnoValueToStatus(errno);
  if (!success(status)) {
    unlink(temporary.c_str());
    std::string message;
    GetStatusText("Saving the config data release file failed.  Error: ", status, message);
    AppendAssertReason(message.c_str());
    m_owner->ReleaseFailed(status, message.c_str());
    return;
  }
  m_owner->ReleaseComplete();
}
