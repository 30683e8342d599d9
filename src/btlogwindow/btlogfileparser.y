/* The language of the text packet log. A file is zero or more records; a
   record is a header (transport, date and time) and one body that starts with
   the record's keyword. The generated parser (the C skeleton, compiled as
   C++) calls logfile_lex for each token and logfile_error with the
   generator's own message; the actions build the pending packet in the
   running BTLogFileParser_t. There is no error recovery: the first token that
   does not fit ends the parse, and the packets before its record stay read. */

%code requires {
#include "btlogwindow/btlogfileparser.h"
}

%code {
#include "btprotocol/bttransportpacket.h"

/* The stack starts with 200 entries and may grow to 10000; the lists are
   left-recursive, so a well-formed file needs only a few entries. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

int logfile_lex(LogFileTokenValue_t* value);
void logfile_error(const char* message);

#define PARSER (BTLogFileParser_t::ms_singleton)

static void Header(const LogFileTokenValue_t* bytes, int count) {
  uint8 header[8];
  for (int i = 0; i < count && i < 8; i++) header[i] = (uint8)bytes[i].number;
  PARSER->HeaderBytes(header, count);
}
}

%define api.prefix {logfile_}
%define api.pure full
%define api.value.type {LogFileTokenValue_t}
%define api.token.prefix {TOK_}
%define parse.error simple
%expect 0

/* The token numbers are those of the keyword table shared with the writer. */
%token TRANSPORT_IDENTIFIER 258
%token HCI_COMMAND 259 HCI_EVENT 260 TX_ACL_DATA 261 RX_ACL_DATA 262 TX_SCO_DATA 263 RX_SCO_DATA 264
%token DIAG_COMMAND 265 DIAG_EVENT 266 DIAG_COUNTS 267
%token TX_SLIP_FRAME 268 RX_SLIP_FRAME 269 RX_SLIP_FRAME_OOS 270 RX_SLIP_FRAME_BAD 271
%token TX_L2CAP_DATA 272 RX_L2CAP_DATA 273
%token TP_TEST_TX_RES 274 TP_TEST_RX_RES 275 SCO_TEST_TX_RES 276 SCO_TEST_RX_RES 277
%token DL_WRITE_AUTOBAUD 278 DL_READ_LAUNCH_ANNOUNCEMENT 279 DL_WRITE_MINIDRIVER_RECORD 280
%token DL_READ_MINIDRIVER_RECORD_ACK 281 DL_WRITE_MINIDRIVER_LAUNCH 282 DL_READ_MINIDRIVER_LAUNCH_ACK 283
%token DL_WRITE_SETUP 284 DL_READ_SETUP_ACK 285 DL_WRITE_FIRMWARE_RECORD 286 DL_READ_FIRMWARE_RECORD_ACK 287
%token DL_WRITE_FIRMWARE_READ_REQUEST 288 DL_READ_FIRMWARE_READ_RESPONSE 289 DL_WRITE_CONFIG_RECORD 290
%token DL_READ_CONFIG_RECORD_ACK 291 DL_WRITE_CONFIG_READ_REQUEST 292 DL_READ_CONFIG_READ_RESPONSE 293
%token DL_WRITE_RESET_REQUEST 294 DL_READ_RESET_REQUEST_RESPONSE 295 DL_READ_PROTOCOL_VIOLATION 296
%token DL_WRITE_MANUAL_READ_REQUEST 297 DL_READ_MANUAL_READ_RESPONSE 298 DL_WRITE_MANUAL_WRITE_REQUEST 299
%token DL_READ_MANUAL_WRITE_ACK 300
%token INFO_LOG 301 READ_ERROR 302 WRITE_ERROR 303 HID_REPORT_DESCRIPTOR 304
%token QUOTED_STRING 305 INT_VALUE 306 NAKED_BYTE_VALUE 307
/* The reader's own: a note line, and the one line of a raw-byte mode record. */
%token NOTE_LINE 308 RAW_BYTES_LINE 309

%%

file
  : records                             { PARSER->ParseLogFileComplete(); }
  ;

/* A log without records (the writer opened and closed it, or only wrote its
   comments) is an empty log, not an error. */
records
  : %empty
  | records record
  ;

record
  : header body notes                   { PARSER->PacketComplete(); }
  ;

header
  : TRANSPORT_IDENTIFIER ':' INT_VALUE '/' INT_VALUE '/' INT_VALUE INT_VALUE ':' INT_VALUE ':' INT_VALUE '.' INT_VALUE
      { PARSER->PacketInit($1.text, $3.number, $5.number, $7.number, $8.number, $10.number, $12.number, $14.number); }
  ;

/* The lines a record's packet carries as notes, after its data. */
notes
  : %empty
  | notes NOTE_LINE                     { PARSER->NoteLine($2.text); }
  ;

/* ---- Bodies, by the shape of their bytes --------------------------------
   Besides its own shape every braced keyword takes the plain forms the
   writer uses for packets that do not fit their shape: empty braces for a
   packet of no bytes, and all bytes as a plain list (optionally with ':' and
   more bytes) for a packet whose size does not match its header. */

body
  : h3_keyword h3_any
  | HCI_EVENT                           { PARSER->BodyStart(0x0002); } h2_any
  | h4_keyword h4_any
  | h1_keyword h1_any
  | b_keyword plain_body
  | s_keyword bracket_any
  | l_keyword l_any report_descriptor
  | INFO_LOG                            { PARSER->BodyStart(0x0200); } info_body
  | READ_ERROR                          { PARSER->BodyStart(0x0201); } error_body
  | WRITE_ERROR                         { PARSER->BodyStart(0x0202); } error_body
  | RAW_BYTES_LINE                      { PARSER->RawBytesLine($1.text); }
  ;

h1_any : h1_body | plain_body ;
h2_any : h2_body | plain_body ;
h3_any : h3_body | plain_body ;
h4_any : h4_body | plain_body ;

plain_body
  : '{' '}'                             { PARSER->EmptyBody(); }
  | '{' byte_list parameters '}'
  ;

bracket_any
  : '{' '[' byte_list ']' parameters '}'
  | plain_body
  ;

h3_keyword
  : HCI_COMMAND                         { PARSER->BodyStart(0x1001); }
  | TX_SCO_DATA                         { PARSER->BodyStart(0x1004); }
  | RX_SCO_DATA                         { PARSER->BodyStart(0x0004); }
  ;

h4_keyword
  : TX_ACL_DATA                         { PARSER->BodyStart(0x1003); }
  | RX_ACL_DATA                         { PARSER->BodyStart(0x0003); }
  ;

h1_keyword
  : DIAG_COMMAND                        { PARSER->BodyStart(0x1005); }
  | DIAG_EVENT                          { PARSER->BodyStart(0x0006); }
  | DIAG_COUNTS                         { PARSER->BodyStart(0x0007); }
  ;

b_keyword
  : TX_SLIP_FRAME                       { PARSER->BodyStart(0x1011); }
  | RX_SLIP_FRAME                       { PARSER->BodyStart(0x0011); }
  | RX_SLIP_FRAME_OOS                   { PARSER->BodyStart(0x0012); }
  | RX_SLIP_FRAME_BAD                   { PARSER->BodyStart(0x0013); }
  | TP_TEST_TX_RES                      { PARSER->BodyStart(0x0100); }
  | TP_TEST_RX_RES                      { PARSER->BodyStart(0x0101); }
  | SCO_TEST_TX_RES                     { PARSER->BodyStart(0x0102); }
  | SCO_TEST_RX_RES                     { PARSER->BodyStart(0x0103); }
  | DL_READ_LAUNCH_ANNOUNCEMENT         { PARSER->BodyStart(0x0031); }
  | DL_READ_MINIDRIVER_RECORD_ACK       { PARSER->BodyStart(0x0032); }
  | DL_READ_MINIDRIVER_LAUNCH_ACK       { PARSER->BodyStart(0x0033); }
  | DL_WRITE_SETUP                      { PARSER->BodyStart(0x1034); }
  | DL_READ_SETUP_ACK                   { PARSER->BodyStart(0x0034); }
  | DL_READ_FIRMWARE_RECORD_ACK         { PARSER->BodyStart(0x0035); }
  | DL_READ_CONFIG_RECORD_ACK           { PARSER->BodyStart(0x0036); }
  | DL_READ_RESET_REQUEST_RESPONSE      { PARSER->BodyStart(0x0037); }
  | DL_READ_PROTOCOL_VIOLATION          { PARSER->BodyStart(0x0039); }
  | DL_WRITE_MANUAL_READ_REQUEST        { PARSER->BodyStart(0x1038); }
  | DL_READ_MANUAL_WRITE_ACK            { PARSER->BodyStart(0x0038); }
  | DL_WRITE_AUTOBAUD                   { PARSER->BodyStart(0x1030); }
  ;

s_keyword
  : DL_WRITE_MINIDRIVER_RECORD          { PARSER->BodyStart(0x1032); }
  | DL_WRITE_FIRMWARE_RECORD            { PARSER->BodyStart(0x1035); }
  | DL_READ_FIRMWARE_READ_RESPONSE      { PARSER->BodyStart(0x0035); }
  | DL_WRITE_CONFIG_RECORD              { PARSER->BodyStart(0x1036); }
  | DL_READ_CONFIG_READ_RESPONSE        { PARSER->BodyStart(0x0036); }
  | DL_READ_MANUAL_READ_RESPONSE        { PARSER->BodyStart(0x0038); }
  | DL_WRITE_MANUAL_WRITE_REQUEST       { PARSER->BodyStart(0x1038); }
  | DL_WRITE_MINIDRIVER_LAUNCH          { PARSER->BodyStart(0x1033); }
  | DL_WRITE_FIRMWARE_READ_REQUEST      { PARSER->BodyStart(0x1035); }
  | DL_WRITE_CONFIG_READ_REQUEST        { PARSER->BodyStart(0x1036); }
  | DL_WRITE_RESET_REQUEST              { PARSER->BodyStart(0x1037); }
  ;

l_keyword
  : TX_L2CAP_DATA                       { PARSER->BodyStart(0x1020); }
  | RX_L2CAP_DATA                       { PARSER->BodyStart(0x0020); }
  ;

/* H(n): a bracketed header of exactly n bytes, then optionally ':' and bytes. */
h1_body
  : '{' '[' NAKED_BYTE_VALUE ']'        { Header(&$3, 1); } parameters '}'
  ;

h2_body
  : '{' '[' NAKED_BYTE_VALUE NAKED_BYTE_VALUE ']' { Header(&$3, 2); } parameters '}'
  ;

h3_body
  : '{' '[' three_bytes ']' parameters '}'
  ;

three_bytes
  : NAKED_BYTE_VALUE NAKED_BYTE_VALUE NAKED_BYTE_VALUE
      { LogFileTokenValue_t bytes[3] = {$1, $2, $3}; Header(bytes, 3); }
  ;

h4_body
  : '{' '[' four_bytes ']' parameters '}'
  ;

four_bytes
  : NAKED_BYTE_VALUE NAKED_BYTE_VALUE NAKED_BYTE_VALUE NAKED_BYTE_VALUE
      { LogFileTokenValue_t bytes[4] = {$1, $2, $3, $4}; Header(bytes, 4); }
  ;

parameters
  : %empty
  | ':' byte_list
  ;

byte_list
  : NAKED_BYTE_VALUE                    { PARSER->AppendByte($1.number); }
  | byte_list NAKED_BYTE_VALUE          { PARSER->AppendByte($2.number); }
  ;

/* L: handle and PSM, '/', length and channel, ':', the bracketed L2CAP header
   again, then the payload; or a plain form. The two bytes before '/' are
   checked by the action. */
l_any
  : plain_body
  | '{' byte_list '/' byte byte ':' '[' byte byte byte byte ']' { PARSER->L2CAPHeaderComplete(); }
    parameters '}'
  ;

byte
  : NAKED_BYTE_VALUE                    { PARSER->AppendByte($1.number); }
  ;

report_descriptor
  : %empty
  | HID_REPORT_DESCRIPTOR QUOTED_STRING { PARSER->ReportDescriptorStart($2.text); }
    '{' byte_list '}'                   { PARSER->ReportDescriptorComplete(); }
  ;

/* The writer leaves out the string of an empty information text. */
info_body
  : QUOTED_STRING                       { PARSER->InfoText($1.text); }
  | %empty                              { PARSER->EmptyBody(); }
  ;

/* The writer leaves out the value of a status that is not 4 bytes long. */
error_body
  : INT_VALUE                           { PARSER->ErrorValue($1.number); }
  | %empty                              { PARSER->EmptyBody(); }
  ;

%%
