/* The language of the definition files. The generated parser (the C skeleton,
   compiled as C++) calls hcidef_lex for each token and hcidef_error with the
   generator's own message ("syntax error", "memory exhausted"); the actions
   hand every construct to the running HCIDefDBParser_t. There is no error
   recovery: the first token that does not fit ends the parse. */

%code requires {
#include "hcidefdb/hcidefdbparser.h"
}

%code {
#include "hcidefdb/hciparaminfo.h"

/* The parser's stack starts with 200 entries and doubles up to 10000; deeper
   nesting is "memory exhausted". The value record is plain data, so the stack
   may be moved when it grows. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
#define HCIDEF_STYPE_IS_TRIVIAL 1

int hcidef_lex(HCIDefTokenValue_t* value);
void hcidef_error(const char* message);

#define PARSER (HCIDefDBParser_t::ms_current_parse)

static HCIDefTokenValue_t SimpleType(HCIParamType_t type) {
  HCIDefTokenValue_t value;
  value.text = nullptr;
  value.number = type;
  value.extra = 0;
  return value;
}
}

%define api.prefix {hcidef_}
%define api.pure full
%define api.value.type {HCIDefTokenValue_t}
%define api.token.prefix {TOK_}
%define parse.error simple
%expect 0

/* The token numbers are those of the keyword table (c_hcidef_tokens); 282 has
   no row. */
%token SECTION 258 QUOTED_STRING 259 INT_VALUE 260 COMMAND 261 DOC 262 DEVS 263
%token PARAM 264 CC_PARAM 265 EVENT 266 BOOL8 267 BOOL 268 UTF8 269 UINT8 270
%token UINT16 271 UINT24 272 UINT32 273 INT8 274 INT16 275 INT32 276 BDADDR 277
%token CONNHANDLE16 278 ERRORCODE8 279 OPCODE16 280 BAUDRATE32 281
%token LITTLE_ENDIAN 283 BIG_ENDIAN 284 OMIT_PAD_BYTES 285 IN 286 MIN 287 MAX 288
%token DEFAULT 289 ENCODE_VALUE 290 DECODE_VALUE 291 VALID_LENGTH 292
%token PRESENT_IF 293 ENABLED_IF 294 XOR 295 AND 296 OR 297 IF 298 THEN 299
%token ELSE 300 NOTE 301 ENUM 302 DEFINE_ENUM 303 BITMAP 304
%token BINARY_MESSAGE_ONLY 305 NOT_IN_BINARY_MESSAGE 306
%token BYTE_ARRAY_VALID_LENGTH 307 STRING_LENGTH 308 ENCODE_BAUD_RATE 309
%token DECODE_BAUD_RATE 310 CURRENT_REPORT_DESCRIPTOR_HAS_IDS 311
%token SDP_DATABASE_ATTR_DATA_OFFSET 312 RELEASE_PARAMETER 313
%token RETURN_PARAMETERS 314 HCI_COMMAND_PACKET 315 LMPOPCODE8 316
%token LMPOPCODE16 317 LMP_MESSAGE 318 REGISTER 319 REGISTER_POLLED 320
%token RUNNING_COUNTS 321 DIAG_HCI_COMMAND_OR_EVENT 322 HID_REPORT 323
%token CODE_SEGMENTS 324 NOT_EQUAL 325

%%

/* ---- File structure ---------------------------------------------------- */

file
  : sections event_entries            { PARSER->ParseDefinitionFileComplete(); }
  ;

sections
  : %empty
  | sections section
  ;

section
  : SECTION QUOTED_STRING INT_VALUE   { PARSER->SectionInit($2.text, $3.number); }
    '{' commands '}'                  { PARSER->SectionComplete(); }
  ;

commands
  : command
  | commands command
  ;

shared_enums
  : %empty
  | shared_enums shared_enum
  ;

shared_enum
  : DEFINE_ENUM QUOTED_STRING         { PARSER->DefineEnumInit($2.text); }
    '{' value_list '}'                { PARSER->DefineEnumComplete(); }
  ;

command
  : shared_enums COMMAND QUOTED_STRING INT_VALUE { PARSER->CommandInit($3.text, $4.number); }
    '{' devices_part command_doc command_items cc_params '}' { PARSER->CommandComplete(); }
  ;

event_entries
  : %empty
  | event_entries event_entry
  ;

event_entry
  : shared_enums event
  ;

event
  : EVENT QUOTED_STRING INT_VALUE event_code_suffix { PARSER->EventInit($2.text, $3.number); }
    '{' event_devices event_items '}' { PARSER->EventComplete(); }
  ;

/* The number after '/' is read and not used. */
event_code_suffix
  : %empty
  | '/' INT_VALUE
  ;

/* ---- Supported devices and documentation ------------------------------- */

devices_part
  : %empty                            { PARSER->CommandSupportedDevsNotPresent(); }
  | DEVS devices
  ;

devices
  : device
  | devices ',' device
  ;

device
  : QUOTED_STRING '=' INT_VALUE       { PARSER->CommandAddSupportedDevice($1.text, $3.number); }
  | QUOTED_STRING '=' INT_VALUE '(' device_comments ')'
                                      { PARSER->CommandAddSupportedDevice($1.text, $3.number); }
  ;

device_comments
  : device_comment
  | device_comments device_comment
  ;

device_comment
  : QUOTED_STRING                     { PARSER->CommandOrEventAddSupportedDeviceComment($1.text); }
  ;

command_doc
  : %empty                            { PARSER->CommandDocNotPresent(); }
  | DOC command_doc_strings
  ;

command_doc_strings
  : QUOTED_STRING                     { PARSER->CommandAddDocString($1.text); }
  | command_doc_strings QUOTED_STRING { PARSER->CommandAddDocString($2.text); }
  ;

event_devices
  : %empty
  | DEVS event_device_list
  ;

event_device_list
  : event_device
  | event_device_list ',' event_device
  ;

event_device
  : QUOTED_STRING '=' INT_VALUE       { PARSER->EventAddSupportedDevice($1.text, $3.number); }
  | QUOTED_STRING '=' INT_VALUE '(' device_comments ')'
                                      { PARSER->EventAddSupportedDevice($1.text, $3.number); }
  ;

/* ---- Command items ----------------------------------------------------- */

command_items
  : %empty
  | command_items command_item
  ;

command_item
  : PARAM QUOTED_STRING type          { PARSER->ParamInit($2.text, $3.number, $3.extra); }
    param_doc param_attributes ';'    { PARSER->ParamComplete(); }
  | REGISTER                          { PARSER->CommandInitDiagRegisterEventList(); }
    '{' register_events '}'           { PARSER->CommandAddDiagREGISTER(); }
  | REGISTER_POLLED                   { PARSER->CommandInitDiagRegisterEventList(); }
    '{' register_events '}'           { PARSER->CommandAddDiagREGISTER_POLLED(); }
  | RUNNING_COUNTS                    { PARSER->CommandAddDiagRUNNING_COUNTS(); }
  | HID_REPORT ';'                    { PARSER->CommandAddHID_REPORT(); }
  | HID_REPORT                        { PARSER->ParamInitHID_REPORTWithPresentIf(); }
    present_if_clause ';'             { PARSER->ParamComplete(); }
  | CODE_SEGMENTS ';'                 { PARSER->CommandAddConfigDataCODE_SEGMENTS(); }
  ;

register_events
  : register_event
  | register_events ',' register_event
  ;

register_event
  : EVENT QUOTED_STRING               { PARSER->CommandAddDiagRegisterEvent($2.text); }
  ;

cc_params
  : %empty
  | cc_params cc_param
  ;

cc_param
  : CC_PARAM QUOTED_STRING type       { PARSER->CCParamInit($2.text, $3.number, $3.extra); }
    param_doc cc_attributes ';'       { PARSER->CCParamComplete(); }
  ;

param_doc
  : %empty                            { PARSER->ParamDocNotPresent(); }
  | DOC param_doc_strings
  ;

param_doc_strings
  : QUOTED_STRING                     { PARSER->ParamAddDocString($1.text); }
  | param_doc_strings QUOTED_STRING   { PARSER->ParamAddDocString($2.text); }
  ;

/* ---- Event items ------------------------------------------------------- */

event_items
  : %empty
  | event_items event_item
  ;

event_item
  : PARAM QUOTED_STRING type          { PARSER->EventParamInit($2.text, $3.number, $3.extra); }
    cc_attributes ';'                 { PARSER->EventParamComplete(); }
  | RETURN_PARAMETERS ';'             { PARSER->EventAddRETURN_PARAMETERSParam(); }
  | HCI_COMMAND_PACKET ';'            { PARSER->EventAddHCI_COMMAND_PACKETParam(); }
  | LMP_MESSAGE ';'                   { PARSER->EventAddLMP_MESSAGEParam(); }
  | DIAG_HCI_COMMAND_OR_EVENT ';'     { PARSER->EventAddDIAG_HCI_COMMAND_OR_EVENTParam(); }
  ;

/* ---- Types ------------------------------------------------------------- */

type
  : BOOL8                             { $$ = SimpleType(eHCIPT_bool8); }
  | UINT8                             { $$ = SimpleType(eHCIPT_uint8); }
  | UINT16                            { $$ = SimpleType(eHCIPT_uint16); }
  | UINT16 BIG_ENDIAN                 { $$ = SimpleType(eHCIPT_uint16_big_endian); }
  | UINT24                            { $$ = SimpleType(eHCIPT_uint24); }
  | UINT32                            { $$ = SimpleType(eHCIPT_uint32); }
  | UINT32 BIG_ENDIAN                 { $$ = SimpleType(eHCIPT_uint32_big_endian); }
  | INT8                              { $$ = SimpleType(eHCIPT_int8); }
  | INT16                             { $$ = SimpleType(eHCIPT_int16); }
  | INT32                             { $$ = SimpleType(eHCIPT_int32); }
  | BDADDR                            { $$ = SimpleType(eHCIPT_bdaddr); }
  | CONNHANDLE16                      { $$ = SimpleType(eHCIPT_connhandle16); }
  | ERRORCODE8                        { $$ = SimpleType(eHCIPT_errorcode8); }
  | OPCODE16                          { $$ = SimpleType(eHCIPT_opcode16); }
  | LMPOPCODE8                        { $$ = SimpleType(eHCIPT_lmpopcode8); }
  | LMPOPCODE16                       { $$ = SimpleType(eHCIPT_lmpopcode16); }
  | BAUDRATE32                        { $$ = SimpleType(eHCIPT_baudrate32); }
  | UINT8 bits                        { $$ = PARSER->BitfieldType(eHCIPT_bitfield_in_uint8, $2.number, (int32)$2.extra); }
  | BOOL IN UINT8 one_bit             { $$ = PARSER->BitfieldType(eHCIPT_boolbit_in_uint8, $4.number, $4.number); }
  | UINT16 bits                       { $$ = PARSER->BitfieldType(eHCIPT_bitfield_in_uint16, $2.number, (int32)$2.extra); }
  | BOOL IN UINT16 one_bit            { $$ = PARSER->BitfieldType(eHCIPT_boolbit_in_uint16, $4.number, $4.number); }
  | UINT32 bits                       { $$ = PARSER->BitfieldType(eHCIPT_bitfield_in_uint32, $2.number, (int32)$2.extra); }
  | BOOL IN UINT32 one_bit            { $$ = PARSER->BitfieldType(eHCIPT_boolbit_in_uint32, $4.number, $4.number); }
  | UINT16 BIG_ENDIAN bits            { $$ = PARSER->BitfieldType(eHCIPT_bitfield_in_uint16_big_endian, $3.number, (int32)$3.extra); }
  | BOOL IN UINT16 BIG_ENDIAN one_bit { $$ = PARSER->BitfieldType(eHCIPT_boolbit_in_uint16_big_endian, $5.number, $5.number); }
  | UINT32 BIG_ENDIAN bits            { $$ = PARSER->BitfieldType(eHCIPT_bitfield_in_uint32_big_endian, $3.number, (int32)$3.extra); }
  | BOOL IN UINT32 BIG_ENDIAN one_bit { $$ = PARSER->BitfieldType(eHCIPT_boolbit_in_uint32_big_endian, $5.number, $5.number); }
  | UTF8 '[' INT_VALUE ']'            { $$ = PARSER->ArrayType(eHCIPT_utf8_array, $3.number); }
  | UINT8 '[' INT_VALUE ']'           { $$ = PARSER->ArrayType(eHCIPT_uint8_array, $3.number); }
  | UINT8 '[' INT_VALUE ']' LITTLE_ENDIAN
                                      { $$ = PARSER->ArrayType(eHCIPT_uint8_array_little_endian, $3.number); }
  | UINT8 '[' INT_VALUE ']' OMIT_PAD_BYTES
                                      { $$ = PARSER->ArrayType(eHCIPT_uint8_array_omit_pad_bytes, $3.number); }
  | UTF8 '[' INT_VALUE ']' OMIT_PAD_BYTES
                                      { $$ = PARSER->ArrayType(eHCIPT_utf8_array_omit_pad_bytes, $3.number); }
  ;

/* A bitfield's high bit, then its low bit; one number is both. */
bits
  : '{' INT_VALUE '}'                 { $$.text = nullptr; $$.number = $2.number; $$.extra = (uint32)$2.number; }
  | '{' INT_VALUE ':' INT_VALUE '}'   { $$.text = nullptr; $$.number = $2.number; $$.extra = (uint32)$4.number; }
  ;

one_bit
  : '{' INT_VALUE '}'                 { $$ = $2; }
  ;

/* ---- Attributes -------------------------------------------------------- */

param_attributes
  : %empty
  | param_attributes param_attribute
  ;

param_attribute
  : common_attribute
  | DEFAULT '=' INT_VALUE             { PARSER->ParamSetDefault($3.number); }
  | ENCODE_VALUE                      { PARSER->ParamEncodeValueInit(); }
    '=' expression                    { PARSER->ParamEncodeValueComplete(); }
  ;

cc_attributes
  : %empty
  | cc_attributes common_attribute
  ;

common_attribute
  : MIN                               { PARSER->ParamMinInit(); }
    '=' expression                    { PARSER->ParamMinComplete(); }
  | MAX                               { PARSER->ParamMaxInit(); }
    '=' expression                    { PARSER->ParamMaxComplete(); }
  | DECODE_VALUE                      { PARSER->ParamDecodeValueInit(); }
    '=' expression                    { PARSER->ParamDecodeValueComplete(); }
  | VALID_LENGTH                      { PARSER->ParamOrCCEVParamValidLengthInit(); }
    '=' expression                    { PARSER->ParamOrCCEVParamValidLengthComplete(); }
  | present_if_clause
  | ENABLED_IF                        { PARSER->ParamEnabledIfInit(); }
    condition                         { PARSER->ParamEnabledIfComplete(); }
  | ENUM                              { PARSER->ParamOrCCEVParamAddEnumInit(); }
    '{' value_list '}'                { PARSER->ParamOrCCEVParamEnumComplete(); }
  | ENUM QUOTED_STRING                { PARSER->ParamOrCCEVSharedEnumComplete($2.text); }
  | BITMAP                            { PARSER->ParamOrCCEVParamAddBitmapInit(); }
    '{' value_list '}'                { PARSER->ParamOrCCEVParamBitmapComplete(); }
  | BINARY_MESSAGE_ONLY               { PARSER->ParamOrCCEVParamSetBinaryMessageOnly(); }
  | NOT_IN_BINARY_MESSAGE             { PARSER->ParamOrCCEVParamSetNotInBinaryMessage(); }
  | NOTE QUOTED_STRING                { PARSER->ParamOrCCEVParamAddNote($2.text); }
  ;

present_if_clause
  : PRESENT_IF                        { PARSER->ParamPresentIfInit(); }
    condition                         { PARSER->ParamPresentIfComplete(); }
  ;

value_list
  : value
  | value_list ',' value
  ;

value
  : '{' INT_VALUE ',' QUOTED_STRING '}' { PARSER->EnumOrBitmapAddValAssignment($2.number, $4.text); }
  ;

/* ---- Expressions and conditions ---------------------------------------- */

expression
  : QUOTED_STRING                     { PARSER->ParamExpressionComplete(eEXPOPT_eq_param_value, 0, 0, $1.text); }
  | INT_VALUE                         { PARSER->ParamExpressionComplete(eEXPOPT_eq_constant, $1.number, 0, nullptr); }
  | '(' expression '+' sum ')'        { PARSER->ParamExpressionComplete(eEXPOPT_plus, 0, 0, nullptr); }
  | '(' expression '-' expression ')' { PARSER->ParamExpressionComplete(eEXPOPT_minus, 0, 0, nullptr); }
  | '(' expression '*' expression ')' { PARSER->ParamExpressionComplete(eEXPOPT_times, 0, 0, nullptr); }
  | '(' expression '/' expression ')' { PARSER->ParamExpressionComplete(eEXPOPT_divide, 0, 0, nullptr); }
  | '(' expression '&' expression ')' { PARSER->ParamExpressionComplete(eEXPOPT_and, 0, 0, nullptr); }
  | '(' expression '|' expression ')' { PARSER->ParamExpressionComplete(eEXPOPT_or, 0, 0, nullptr); }
  | '(' expression XOR expression ')' { PARSER->ParamExpressionComplete(eEXPOPT_xor, 0, 0, nullptr); }
  | BYTE_ARRAY_VALID_LENGTH '(' QUOTED_STRING ')'
                                      { PARSER->ParamExpressionComplete(eEXPOPT_byte_array_valid_length, 0, 0, $3.text); }
  | STRING_LENGTH '(' QUOTED_STRING ')'
                                      { PARSER->ParamExpressionComplete(eEXPOPT_string_length, 0, 0, $3.text); }
  | ENCODE_BAUD_RATE '(' QUOTED_STRING ')'
                                      { PARSER->ParamExpressionComplete(eEXPOPT_encode_baud_rate, 0, 0, $3.text); }
  | DECODE_BAUD_RATE '(' QUOTED_STRING ')'
                                      { PARSER->ParamExpressionComplete(eEXPOPT_decode_baud_rate, 0, 0, $3.text); }
  | SDP_DATABASE_ATTR_DATA_OFFSET '(' INT_VALUE ',' INT_VALUE ')'
                                      { PARSER->ParamExpressionComplete(eEXPOPT_sdp_database_attr_data_offset, $3.number, $5.number, nullptr); }
  | RELEASE_PARAMETER '(' QUOTED_STRING ')'
                                      { PARSER->ParamExpressionComplete(eEXPOPT_release_parameter, 0, 0, $3.text); }
  | IF condition THEN expression ELSE expression
                                      { PARSER->ParamExpressionComplete(eEXPOPT_if_then_else, 0, 0, nullptr); }
  ;

/* '( a + b + c )' is plus(a, plus(b, c)); the other operators take two operands. */
sum
  : expression
  | expression '+' sum                { PARSER->ParamExpressionComplete(eEXPOPT_plus, 0, 0, nullptr); }
  ;

condition
  : '(' expression '=' expression ')' { PARSER->ParamConditionComplete(eCONDOPT_equal); }
  | '(' expression '>' expression ')' { PARSER->ParamConditionComplete(eCONDOPT_greater); }
  | '(' expression '<' expression ')' { PARSER->ParamConditionComplete(eCONDOPT_less); }
  | '(' expression NOT_EQUAL expression ')'
                                      { PARSER->ParamConditionComplete(eCONDOPT_not_equal); }
  | '(' condition AND and_list ')'    { PARSER->ParamConditionComplete(eCONDOPT_and); }
  | '(' condition OR or_list ')'      { PARSER->ParamConditionComplete(eCONDOPT_or); }
  | CURRENT_REPORT_DESCRIPTOR_HAS_IDS '(' ')'
                                      { PARSER->ParamConditionComplete(eCONDOPT_report_descriptor_has_ids); }
  ;

and_list
  : condition
  | condition AND and_list            { PARSER->ParamConditionComplete(eCONDOPT_and); }
  ;

or_list
  : condition
  | condition OR or_list              { PARSER->ParamConditionComplete(eCONDOPT_or); }
  ;

%%
