#pragma once
// Configuration release: a configuration-data source (.cgs) becomes a release
// file (.cgr) holding the same configuration records, already encoded,
// relocated and resolved, as .jhx record lines, followed by the XDATA gaps
// left free, the relocation notes and the direct-load records.
//
// A release runs from a window (interactive: release parameters are asked in
// a parameters dialog and the path in a save dialog) or from a script request
// (remote: everything comes from the request's named parameters). Parameters:
//   "Source_Image"  the source; must end in ".cgs" (any case)
//   "Architecture"  "ARM" or "8051"
//   "Release_Image" the .cgr to write (remote runs; interactive runs ask)
//   plus one unsigned integer per parameter the definition takes at release time.
//
// The owner is told how the run ended (failed, cancelled, complete) and may
// delete the run from inside that call; the run touches nothing afterwards.
// A run parses with a parse state of its own, kept from the parse to the save.
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "download/configfileparser.h"
#include "download/hexrecord.h"
#include "win32support/supportdefs.h"

class HCICommandInfo_t;

class ReleaseConfigController_t {
 public:
  virtual ~ReleaseConfigController_t() = default;
  // True when a user can be asked (parameters dialog, file dialog).
  virtual bool UserInteractive() = 0;
  virtual void ReleaseFailed(status_t status, const char* message) = 0;
  virtual void ReleaseCancelled() = 0;
  virtual void ReleaseComplete() = 0;
  // The owner's transport name (for the parameters dialog).
  virtual const char* ReleaseTransport() = 0;
  // The parent window of the parameters dialog.
  virtual void* ReleaseWindow() = 0;
  // Ready to save: the owner calls Save on the user-interface thread.
  virtual void SelectReleaseSavePath() = 0;
};

class ReleaseConfigStateMachine_t;

// What the window layer provides for interactive runs. The dialog opener shows
// the parameters dialog for the description (the dialog calls back
// SetReleaseParameters on OK and the owner calls Parse when it closed) and
// returns its handle; the closer closes it. The save dialog asks for the
// release path (false: cancelled). Without them an interactive run that needs
// a dialog fails with a clear message.
struct ReleaseDialogHooks_t {
  void* (*open_parameters_dialog)(ReleaseConfigStateMachine_t* run, const char* transport,
                                  const HCICommandInfo_t* description, void* owner_window, const char* title,
                                  int32 number);
  void (*close_parameters_dialog)(void* dialog);
  bool (*save_dialog)(void* owner_window, const char* default_extension, const char* proposed_path,
                      const char* filter, std::string* path);
};
void SetReleaseDialogHooks(const ReleaseDialogHooks_t& hooks);

class ReleaseConfigStateMachine_t {
 public:
  explicit ReleaseConfigStateMachine_t(ReleaseConfigController_t* owner);
  ~ReleaseConfigStateMachine_t();
  ReleaseConfigStateMachine_t(const ReleaseConfigStateMachine_t&) = delete;
  ReleaseConfigStateMachine_t& operator=(const ReleaseConfigStateMachine_t&) = delete;

  // The first pass; remote runs end inside it.
  void Start(const BTProtocolContainer_t& parameters);
  // The dialog's values (copied).
  void SetReleaseParameters(const BTProtocolContainer_t& values);
  // Closes an open parameters dialog; with none open the run deletes itself.
  void CloseParametersDialog();
  // The second pass of an interactive run.
  void Parse();
  // Asks for the path and writes the file.
  void Save();

  // The parser's hook for a parameter supplied at release time.
  uint32 ReleaseParameterValue(const char* name, uint32 minimum, uint32 maximum);
  void ReportParameterError(status_t status, const char* name);

  // The proposed name: the source's name with ".cgr" for its last 4 characters.
  static std::string ProposedReleasePath(const char* source);
  bool SelectReleasePath(const char* source, std::string* path);
  // within_start: the release is saved inside Start (every remote release),
  // which always writes the empty line before the notes.
  void WriteReleaseFile(const char* path, const HexRecordList_t& code_records, HexRecordList_t* direct_load_records,
                        const XDATAGapList_t& gaps, const char* notes, bool within_start);

  const HCICommandInfo_t* ReleaseParametersDescription() const { return m_release_params_description; }

 private:
  status_t ParseSource(const char* path, std::string* error_text);
  void FillDSHeader(HexRecordList_t& records);
  void ClearLists();

  ReleaseConfigController_t* m_owner;
  char* m_input_file = nullptr;
  bool m_arm = false;
  HCICommandInfo_t* m_release_params_description = nullptr;
  char* m_missing_parameter = nullptr;
  char* m_invalid_parameter = nullptr;
  const BTProtocolContainer_t* m_release_params = nullptr;
  BTProtocolContainer_t* m_owned_release_params = nullptr;
  void* m_release_params_dialog = nullptr;
  FirmwareImage_t m_code_records;
  FirmwareImage_t m_direct_load_records;
  XDATAGapList_t m_gaps;
  ConfigParseState_t m_parse_state;
  char* m_patch_reloc_info_asynch = nullptr;
  std::string m_notes;
};

// Tells a scrambled file from a plain one by its first bytes (as the
// definition files are told).
bool IsScrambledConfigSource(const char* path);
