#pragma once
// The configuration-data language and its parser.
//
// A configuration-data source (.cgs) names a configuration definition (a
// definition-language file whose commands are the configuration items) and
// lists entries that give values to those items, code blocks for code
// patches, direct-load blocks and the XDATA gaps that code may be placed in.
// ConfigFileParser_t reads a source through a hand-written lexer and a
// generated LALR(1) grammar (configfileparser.y), runs an action per construct,
// and produces the configuration records: every entry encoded by
// ConfigDataEntry_t into hex records, the direct-load records, the XDATA gaps
// left free and notes on relocated code.
//
// Parse errors are single lines that begin "PARSE ERROR, " in the debug log;
// the first one goes to the caller's error text. The first failure status of a
// parse stays. After any error the lexer ends the input.
//
// Everything a parse shares with the loads around it (the format found, the
// encoding state, the configuration map, the token texts, the launch vector)
// is the caller's ConfigParseState_t: parses with states of their own run at
// the same time on different threads.
#include <string>

#include "download/configparsestate.h"
#include "download/hexrecord.h"
#include "win32support/bufferedfile.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class ConfigDataEntry_t;
class HCIDefDB_t;
class BTCommandContainer_t;
class ReleaseConfigStateMachine_t;

// Token codes of the language. Single characters are their own code; 0 is the
// end of input.
enum ConfigToken_t : int32 {
  eCFGTOK_end = 0,
  eCFGTOK_DEFINITION = 258,
  eCFGTOK_INCLUDE = 259,
  eCFGTOK_fs_in_patch_ram = 260,
  eCFGTOK_ANGLE_BRACKETED_STRING = 261,
  eCFGTOK_QUOTED_STRING = 262,
  eCFGTOK_INT_VALUE = 263,
  eCFGTOK_UNICODE = 264,
  eCFGTOK_XDATA_GAP_MAP = 265,
  eCFGTOK_GAP = 266,
  eCFGTOK_ENTRY = 267,
  eCFGTOK_DIRECT_LOAD = 268,
  eCFGTOK_RELOCATABLE = 269,
  eCFGTOK_CODE = 270,
  eCFGTOK_ENTRY_POINT = 271,
  eCFGTOK_HEX_RECORD = 272,
  eCFGTOK_INTERNAL_ADDR_REF = 273,
  eCFGTOK_XDATA_USED_BY_PATCH = 274,
  eCFGTOK_XDATA = 275,
  eCFGTOK_UNIT = 276,
  eCFGTOK_ABSOLUTE = 277,
  eCFGTOK_COMMENTED_BYTES = 278,
  eCFGTOK_APP_META_DATA = 279,
  eCFGTOK_APP_META_DATA_SECTION = 280,
  eCFGTOK_LAUNCH_VECTOR = 281,
};

// One row of the lexer's token table: keyword rows are matched as words; the
// others only name their token in reports.
struct ConfigTokenRow_t {
  int32 token;
  bool keyword;
  const char* name;
};
extern const ConfigTokenRow_t c_config_tokens[24];

// The value of a token: a string token's text (new[], owned by the parse until
// an action takes it), or an integer with the flag that it was read as a
// negative decimal.
struct ConfigTokenValue_t {
  char* text;
  uint32 number;
  bool is_signed;
};

// An XDATA gap: first and last address, inclusive. XDATA runs from 0 to 0x7BFF.
struct XDATAGap_t {
  uint16 first;
  uint16 last;
};
typedef List_t<XDATAGap_t> XDATAGapList_t;

// The FW2 test: reads up to 10 lines from the file's current position; what
// they say goes into a parse state's source format before the parse. The
// caller reopens or rewinds the file.
ConfigSourceFormat_t TestConfigSourceFW2(BufferedFile_t& file);
// The same on text (tests, fuzzing).
ConfigSourceFormat_t TestConfigSourceFW2Text(const char* text, size_t length);

// Tests and tools: the folder of the configuration definitions that angle
// DEFINITION names are looked up in, in place of "ConfigDefs" below the
// program folder (empty: that folder).
void SetConfigDefsFolder(const char* folder);

class ConfigFileParser_t {
 public:
  // The parse works on the state (its source format as the FW2 test left it);
  // the state outlives the parser.
  explicit ConfigFileParser_t(ConfigParseState_t& state, ReleaseConfigStateMachine_t* release_owner = nullptr);
  virtual ~ConfigFileParser_t();
  ConfigFileParser_t(const ConfigFileParser_t&) = delete;
  ConfigFileParser_t& operator=(const ConfigFileParser_t&) = delete;

  // Application meta data; this parser discards it. Key and text are new[] and
  // belong to the callee.
  virtual void AppMetaDataInt(const char* item_name, const char* instance_name, char* key, uint32 value,
                              bool is_signed);
  virtual void AppMetaDataString(const char* item_name, const char* instance_name, char* key, char* text);

  // Reads the open file (its name is used for reports and for relative
  // DEFINITION and INCLUDE names). records is required; direct_load, gaps,
  // error_text and notes may be null. first_char, when not 0, is read before
  // the file's content. A parser serves one parse.
  status_t ParseConfigFile(BufferedFile_t* file, HexRecordList_t* records, HexRecordList_t* direct_load, bool arm,
                           XDATAGapList_t* gaps, uint8 max_record_size, char first_char, std::string* error_text,
                           std::string* notes);

  // ---- Hooks of the definitions' expressions (while an entry is encoded) ----
  // The value of a parameter supplied at release time (0 without an owner).
  uint32 ReleaseParameter(const char* name, uint32 minimum, uint32 maximum);
  bool SDPDBAttrDataOffset(uint32 uuid, uint16 attribute_id, uint32* offset);

  // ---- For the entry encoder ---------------------------------------------------
  ConfigParseState_t& State() const { return m_state; }
  // Reports through the parse error report (not " after").
  void ReportParseStatus(const char* message, status_t status);
  void ReportContentError(status_t status);
  bool ClaimXDATARange(uint16 first, uint16 last);
  const XDATAGapList_t& XDATAGaps() const { return m_xdata_gaps; }
  uint16 FSInPatchRAM() const { return m_fs_in_patch_ram; }
  HexRecordList_t* RecordsList() const { return m_records_list; }
  void AppendRelocationNote(const std::string& note);
  bool WantsRelocationNotes() const { return m_notes != nullptr; }
  // A relocated entry point for the entries that refer to it.
  void RecordEntryPoint(const char* name, uint16 value);
  bool FW2() const { return m_state.source.fw2; }

  // ---- Grammar actions (the generated parser calls them) ----------------------
  void SetDefinition(char* name, bool angle_form);
  void SetFSInPatchRAM(const ConfigTokenValue_t& value);
  void XDATAGapMapInit();
  void XDATAGapMapComplete();
  void AddXDATAGap(const ConfigTokenValue_t& first, const ConfigTokenValue_t& length);
  void EntryInit(char* instance_name, char* item_name);
  void EntryComplete();
  void DirectLoadEntryInit(char* instance_name);
  void DirectLoadEntryComplete();
  void LaunchVector(const ConfigTokenValue_t& value);
  void AddIntParameter(char* name, const ConfigTokenValue_t& value);
  void AddStringParameter(char* name, char* text);
  void StringParameterWithOrListInit(char* name, char* first);
  void AddStringParameterOr(char* member);
  void StringParameterWithOrListComplete();
  void AddRelocatableEntryPoint(char* name, const ConfigTokenValue_t& address);
  void AddIntParameterRelocatableEntryPointReference(char* name, char* entry_point_name);
  void CodeSectionInit();
  void AddHexRecord(char* text);
  void AddInternalAddressRef(const ConfigTokenValue_t& address, const ConfigTokenValue_t& value);
  void CodeSectionComplete();
  void XDATAUsedByPatchSectionInit();
  void XDATAUsedByPatchSectionComplete();
  void AddXDATAUsedByPatch(const ConfigTokenValue_t& first, const ConfigTokenValue_t& length, bool absolute);
  void AppMetaDataIntAction(char* key, const ConfigTokenValue_t& value);
  void AppMetaDataStringAction(char* key, char* text);
  void ParseConfigFileComplete();
  // The generated parser's messages ("syntax error", "memory exhausted").
  void GrammarError(const char* message);

  // The lexer: the next token of the outermost parse (included files take part).
  int32 NextToken(ConfigTokenValue_t* value);

  // The SDP database check; reason is set on failure.
  static bool ValidateSDPDatabase(const char* database_text, std::string* reason);

 private:
  // ---- Reading and lexing (per file) --------------------------------------------
  int32 ReadChar();  // a byte, or -1 at the end of input
  void PushBackChar();
  int32 LexToken(ConfigTokenValue_t* value);
  int32 LexQuotedString(ConfigTokenValue_t* value);
  int32 LexAngleString(ConfigTokenValue_t* value);
  int32 LexWord(int32 first, ConfigTokenValue_t* value);
  int32 LexCommentedBytes(ConfigTokenValue_t* value);
  int32 HandleInclude(ConfigTokenValue_t* value);
  void CountLine(int32 c);
  // The innermost parser that is reading (for reports).
  ConfigFileParser_t* Innermost();
  void ReportParseError(const char* message, bool after, status_t status);
  void LexError(const char* message, status_t status = 0) { ReportParseError(message, true, status); }
  char* NewStringToken(const char* text, size_t length);
  // Takes a string token out of the unclaimed ones; the caller owns it then.
  char* Claim(char* text);
  void SetStatus(status_t status);
  bool Failed() const { return !success(m_error); }
  ConfigDataEntry_t* NeedEntry();
  void FinishEntry(ConfigDataEntry_t* entry);
  status_t ResolveEntryPoints(ConfigDataEntry_t* entry);
  std::string DefinitionPath(const char* name, bool angle_form);

  ConfigParseState_t& m_state;
  // The outermost parser (for nested parsers: the one that owns the parse).
  ConfigFileParser_t* m_root;
  BufferedFile_t* m_file = nullptr;
  uint8 m_read_buffer[1024];
  int32 m_read_count = 0;
  int32 m_read_position = 0;
  int32 m_last_char = -1;
  bool m_pushed_back = false;
  bool m_input_ended = false;
  int32 m_line = 1;
  int32 m_token_line = 1;
  int32 m_prev_token = -1;
  int32 m_prev_char = -1;  // for CR LF counting
  ConfigFileParser_t* m_include_file = nullptr;
  BufferedFile_t* m_include_buffered_file = nullptr;
  bool m_reading_include_name = false;
  int32 m_include_depth = 0;

  status_t m_error = eSTAT_ok;
  bool m_ended = false;  // an error ended the input
  HexRecordList_t* m_records_list = nullptr;
  HexRecordList_t* m_direct_load_list = nullptr;
  bool m_arm = false;
  uint8 m_max_record_size = 16;
  std::string* m_error_text = nullptr;
  std::string* m_notes = nullptr;
  bool m_reported = false;
  // The definition reader's error text when SetDefinition's load failed.
  std::string m_hdf_error;
  HCIDefDB_t* m_hci_def_db = nullptr;
  uint16 m_fs_in_patch_ram = 0;
  bool m_complete = false;
  XDATAGapList_t m_xdata_gaps;
  ConfigDataEntry_t* m_entry = nullptr;
  ConfigDataEntry_t* m_sdp_database = nullptr;
  bool m_patch_xdata_check = false;
  OwningList_t<ConfigDataEntry_t> m_relocation_list;
  OwningList_t<ConfigDataEntry_t> m_reference_list;
  BTCommandContainer_t* m_entry_points;
  ReleaseConfigStateMachine_t* m_release_owner;
  OwningList_t<char> m_unclaimed_strings;
};
