#pragma once
// The reader of every definition file: finds and opens the file, recognises
// and reverses its scrambled form, cuts it into tokens for the generated
// grammar (hcidefdbparser.y), builds commands, events and parameters in the
// grammar's callbacks, checks them, and hands them to a database when the
// whole file was read without error.
//
// Errors in the file are reported once per parse, as a text that begins with
// "PARSE ERROR" and names the file, the line and the token, in a box titled
// "HCIDef Parser Error" (in the definition-test mode: into LASTASSERT.TXT);
// the parse then fails with its status. Only one file is parsed at a time in
// the process; a parse started while another runs on another thread waits.
#include <string>

#include "hcidefdb/hcicommandinfo.h"
#include "hcidefdb/hcicondition.h"
#include "hcidefdb/hcieventinfo.h"
#include "hcidefdb/hciexpression.h"
#include "hcidefdb/hciparaminfo.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class BufferedFile_t;
class HCIDefDB_t;

// The value of a token and of a construct of the grammar: a string carries its
// text, a number its value, a type its type code (number) and its extra word
// (the array length, or the bit numbers of a bitfield: the high bit in the
// lowest byte and the low bit in the next byte).
struct HCIDefTokenValue_t {
  char* text;
  int32 number;
  uint32 extra;
};

// Token numbers of the lexer (and of the grammar's token declarations).
enum : int32 {
  eHCIDEF_TOKEN_END = 0,
  eHCIDEF_TOKEN_QUOTED_STRING = 259,
  eHCIDEF_TOKEN_INT_VALUE = 260,
  eHCIDEF_TOKEN_NOT_EQUAL = 325,
};

// One row of the keyword table: rows with the keyword flag are the keywords;
// the two without it only name the string and number tokens in reports.
struct HCIDefTokenRow_t {
  int32 token;
  bool keyword;
  const char* text;
};
extern const HCIDefTokenRow_t c_hcidef_tokens[];
extern const int32 c_hcidef_token_count;

class HCIDefDBParser_t {
 public:
  HCIDefDBParser_t();
  ~HCIDefDBParser_t();
  HCIDefDBParser_t(const HCIDefDBParser_t&) = delete;
  HCIDefDBParser_t& operator=(const HCIDefDBParser_t&) = delete;

  // Reads the file into the database. A name that begins with '/' is a path;
  // any other name is taken relative to the program folder, with '\' read as
  // '/'; a drive-qualified or UNC name is refused as a bad path.
  status_t Parse(HCIDefDB_t* database, const char* file_name);
  // The same, with the file's bytes given in memory (fuzzing, tests); the name
  // is used only in reports and for the "HCIDef.txt" rule.
  status_t ParseMemory(HCIDefDB_t* database, const char* file_name, const uint8* data, uint32 length);

  // The lexer alone (developer tool, tests): hands every token to the sink
  // until the end of input or the first error, which is reported as in a parse.
  typedef void (*TokenSink_t)(void* context, int32 token, const HCIDefTokenValue_t& value, uint32 line);
  status_t Lex(const char* file_name, TokenSink_t sink, void* context);
  status_t LexMemory(const char* file_name, const uint8* data, uint32 length, TokenSink_t sink, void* context);

  // The text of the last reported parse error; emptied when a parse starts.
  static std::string LastError();

  // The name of a token for reports: the text of its table row, or null.
  static const char* TokenName(int32 token);

  // Reports a definition-file error found outside the parser's own code (the
  // model's setters) to the parse that runs on this thread.
  static void ReportErrorInCurrentParse(const char* message, status_t status);

  // The scramble test and the key parser of every scrambled file (the free
  // functions of bufferedfile.h), under the reader's names.
  static bool IsScrambledFile(const char* path);
  // At least 10 % of the first (up to 4096) bytes neither printable nor white space.
  static bool IsScrambledBytes(const uint8* data, uint32 length);
  // White-space separated hexadecimal bytes, each optionally after an x or X
  // that stands first or second while the value is still 0.
  static bool ParseHexKey(const char* text, uint8* buffer, int32 capacity, int32* count);

  // Tests only: read the file in blocks of this size (1 to 1024) instead of 1024.
  void SetReadBlockSizeForTest(uint16 size);

 private:
  enum Mode_t { eMODE_parse, eMODE_lex };
  status_t Run(Mode_t mode, HCIDefDB_t* database, const char* file_name, const uint8* data, uint32 length,
               bool from_memory, TokenSink_t sink, void* context);
  // Steps up to the open; go_on false ends the parse at once with the result.
  status_t Prepare(const char* file_name, const uint8* data, uint32 length, bool from_memory, bool* go_on);
  void CloseInput();
  void RunCompletionChecks();
  void HandOver(HCIDefDB_t* database);

  // ---- Reading and the lexer --------------------------------------------------
  void DescrambleBlock();
  uint8 GetChar();
  void PushBackChar();
  int32 NextToken(HCIDefTokenValue_t* value);
  int32 ReadString(HCIDefTokenValue_t* value);
  int32 ReadNumber(uint8 first, HCIDefTokenValue_t* value);
  int32 ReadWord(uint8 first);
  void ReportParseError(const char* message, bool after, status_t status);
  void ReportError(const char* message, status_t status) { ReportParseError(message, false, status); }
  void ReportError(const std::string& message, status_t status) { ReportParseError(message.c_str(), false, status); }
  // A rule that the grammar guarantees did not hold: an assertion, and the
  // parse fails with the parse error status (no report box).
  void StateFailed(const char* rule, const char* file, int line);

  friend int hcidef_lex(HCIDefTokenValue_t* value);
  friend void hcidef_error(const char* message);
  friend int hcidef_parse();

  // ---- Construct callbacks (run by the grammar's actions) ---------------------
  bool Failed() const { return !success(m_error); }
  void Claim(char* text);
  void ClaimAndFree(char* text);
  HCIParamInfo_t* CurrentParam() const;
  HCIParamInfo_t* DocParam() const;
  bool CommandIsDocumented() const;
  bool StacksEmpty() const;
  bool TakeExpression(HCIExpression_t** expression);
  void CompleteParamExpression(void (HCIParamInfo_t::*store)(HCIExpression_t*));
  bool TakeCondition(HCICondition_t** condition);
  HCIDefTokenValue_t BitfieldType(HCIParamType_t type, int32 high_bit, int32 low_bit);
  HCIDefTokenValue_t ArrayType(HCIParamType_t type, int32 length);

  void SectionInit(char* name, int32 number);
  void SectionComplete();
  void CommandInit(char* name, int32 number);
  void CommandComplete();
  void CommandSupportedDevsNotPresent();
  void CommandAddSupportedDevice(char* name, int32 number);
  void CommandOrEventAddSupportedDeviceComment(char* text);
  void CommandDocNotPresent();
  void CommandAddDocString(char* text);
  void ParamInit(char* name, int32 type, uint32 extra);
  void ParamComplete();
  void CCParamInit(char* name, int32 type, uint32 extra);
  void CCParamComplete();
  void EventParamInit(char* name, int32 type, uint32 extra);
  void EventParamComplete();
  void ParamDocNotPresent();
  void ParamAddDocString(char* text);
  void ParamSetDefault(int32 value);
  void ParamOrCCEVParamSetBinaryMessageOnly();
  void ParamOrCCEVParamSetNotInBinaryMessage();
  void ParamOrCCEVParamAddNote(char* text);
  void ParamMinInit();
  void ParamMinComplete();
  void ParamMaxInit();
  void ParamMaxComplete();
  void ParamEncodeValueInit();
  void ParamEncodeValueComplete();
  void ParamDecodeValueInit();
  void ParamDecodeValueComplete();
  void ParamOrCCEVParamValidLengthInit();
  void ParamOrCCEVParamValidLengthComplete();
  void ParamPresentIfInit();
  void ParamPresentIfComplete();
  void ParamEnabledIfInit();
  void ParamEnabledIfComplete();
  void ParamExpressionComplete(int32 operation, int32 value, int32 second_value, char* name);
  void ParamConditionComplete(int32 operation);
  void ParamOrCCEVParamAddEnumInit();
  void ParamOrCCEVParamEnumComplete();
  void ParamOrCCEVParamAddBitmapInit();
  void ParamOrCCEVParamBitmapComplete();
  void EnumOrBitmapAddValAssignment(int32 value, char* name);
  void DefineEnumInit(char* name);
  void DefineEnumComplete();
  void ParamOrCCEVSharedEnumComplete(char* name);
  void EventInit(char* name, int32 code);
  void EventComplete();
  void EventAddSupportedDevice(char* name, int32 number);
  void EventAddRETURN_PARAMETERSParam();
  void EventAddHCI_COMMAND_PACKETParam();
  void EventAddDIAG_HCI_COMMAND_OR_EVENTParam();
  void EventAddLMP_MESSAGEParam();
  void CommandAddHID_REPORT();
  void ParamInitHID_REPORTWithPresentIf();
  void CommandAddConfigDataCODE_SEGMENTS();
  void CommandInitDiagRegisterEventList();
  void CommandAddDiagRegisterEvent(char* name);
  void CommandAddDiagREGISTER();
  void CommandAddDiagREGISTER_POLLED();
  void CommandAddDiagRUNNING_COUNTS();
  void ParseDefinitionFileComplete();

  // ---- Structural checks ------------------------------------------------------
  bool SupportedDeviceCheck(const char* name, int32 number, bool for_event);
  bool ParamChecks(HCIParamInfo_t* param);
  bool CommandChecks(HCICommandInfo_t* command);
  bool EventChecks(HCIEventInfo_t* event);

  // ---- Reading state ----------------------------------------------------------
  const char* m_file_name;  // borrowed: the name as given
  BufferedFile_t* m_file;   // the open definition file, or null
  const uint8* m_memory;    // the bytes of a parse from memory
  uint32 m_memory_length;
  uint32 m_memory_position;
  bool m_from_memory;
  status_t m_error;
  uint8 m_buffer[1024];
  uint16 m_buffer_length;
  uint16 m_buffer_position;
  uint16 m_block_size;
  uint32 m_line;
  uint32 m_token_line;
  int32 m_last_token;
  uint8 m_previous_char;  // the character the lexer loop read before the current one
  uint8* m_scramble_key;  // zero-terminated, or null
  uint32 m_scramble_key_length;
  uint32 m_key_position;
  OwningList_t<char> m_unclaimed_strings;
  std::string m_pending_report;  // shown when the parse has let go of the lock

  // ---- Construction state -----------------------------------------------------
  char* m_section_name;
  uint32 m_section_number;
  HCICommandInfo_t* m_pending_command;
  HCIEventInfo_t* m_pending_event;
  HCIParamInfo_t* m_pending_param;
  HCIParamInfo_t* m_pending_cc_param;
  HCIParamInfo_t* m_pending_ev_param;
  HCIEnumValueList_t* m_pending_enum;
  HCIEnumValueList_t* m_pending_bitmap;
  HCISharedEnum_t* m_pending_shared_enum;
  OwningList_t<char>* m_pending_register_event_names;
  OwningList_t<HCIExpression_t> m_completed_expressions;
  OwningList_t<HCICondition_t> m_completed_conditions;
  char* m_pending_supported_devs_comment;
  int8 m_next_bitfield_bit;
  bool m_complete;
  OwningList_t<HCICommandInfo_t> m_completed_commands;
  OwningList_t<HCIEventInfo_t> m_completed_events;
  OwningList_t<HCISharedEnum_t> m_shared_enums;

  static HCIDefDBParser_t* ms_current_parse;
};
