/* The configuration-data language. The generated parser (the C skeleton,
   compiled as C++, pure) takes its tokens from the ConfigFileParser_t it is
   given and hands every construct to that parser's actions. Head actions
   (EntryInit, CodeSectionInit, ...) run as soon as their head is read, before
   the body. There is no error recovery: the first token that does not fit
   ends the parse with "syntax error". */

%code requires {
#include "download/configfileparser.h"
}

%code {
/* The state stack starts with 200 entries and doubles up to 10000; deeper is
   "memory exhausted". The value record is plain data. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

int cfgdata_lex(ConfigTokenValue_t* value, ConfigFileParser_t* parser);
void cfgdata_error(ConfigFileParser_t* parser, const char* message);

#define PARSER parser
}

%define api.prefix {cfgdata_}
%define api.pure full
%param {ConfigFileParser_t* parser}
%define api.value.type {ConfigTokenValue_t}
%define api.token.prefix {CFGTOK_}
%define parse.error simple
%expect 0

%token DEFINITION 258 INCLUDE 259 fs_in_patch_ram 260 ANGLE_BRACKETED_STRING 261
%token QUOTED_STRING 262 INT_VALUE 263 UNICODE 264 XDATA_GAP_MAP 265 GAP 266
%token ENTRY 267 DIRECT_LOAD 268 RELOCATABLE 269 CODE 270 ENTRY_POINT 271
%token HEX_RECORD 272 INTERNAL_ADDR_REF 273 XDATA_USED_BY_PATCH 274 XDATA 275
%token UNIT 276 ABSOLUTE 277 COMMENTED_BYTES 278 APP_META_DATA 279
%token APP_META_DATA_SECTION 280 LAUNCH_VECTOR 281

%%

file
  : definition fs_clause gap_map items_part meta_part
                                      { PARSER->ParseConfigFileComplete(); }
  ;

definition
  : DEFINITION ANGLE_BRACKETED_STRING { PARSER->SetDefinition($2.text, true); }
  | DEFINITION QUOTED_STRING          { PARSER->SetDefinition($2.text, false); }
  ;

fs_clause
  : %empty
  | fs_in_patch_ram '(' INT_VALUE ')' { PARSER->SetFSInPatchRAM($3); }
  ;

gap_map
  : %empty
  | XDATA_GAP_MAP                     { PARSER->XDATAGapMapInit(); }
    '{' gap_lines '}'                 { PARSER->XDATAGapMapComplete(); }
  ;

gap_lines
  : gap_line
  | gap_lines gap_line
  ;

gap_line
  : INT_VALUE INT_VALUE '*' '*' '*' GAP '*' '*' '*'
                                      { PARSER->AddXDATAGap($1, $2); }
  ;

items_part
  : %empty
  | items
  ;

items
  : item
  | items item
  ;

item
  : entry
  | direct_load
  | launch_vector
  ;

entry
  : ENTRY QUOTED_STRING               { PARSER->EntryInit(nullptr, $2.text); }
    '{' body_part '}'                 { PARSER->EntryComplete(); }
  | ENTRY QUOTED_STRING '=' QUOTED_STRING
                                      { PARSER->EntryInit($4.text, $2.text); }
    '{' body_part '}'                 { PARSER->EntryComplete(); }
  ;

direct_load
  : DIRECT_LOAD                       { PARSER->DirectLoadEntryInit(nullptr); }
    '{' body_part '}'                 { PARSER->DirectLoadEntryComplete(); }
  | DIRECT_LOAD '=' QUOTED_STRING     { PARSER->DirectLoadEntryInit($3.text); }
    '{' body_part '}'                 { PARSER->DirectLoadEntryComplete(); }
  ;

launch_vector
  : LAUNCH_VECTOR '=' INT_VALUE       { PARSER->LaunchVector($3); }
  ;

body_part
  : %empty
  | body
  ;

body
  : statement
  | body statement
  ;

statement
  : QUOTED_STRING '=' INT_VALUE       { PARSER->AddIntParameter($1.text, $3); }
  | QUOTED_STRING '=' QUOTED_STRING   { PARSER->AddStringParameter($1.text, $3.text); }
  | QUOTED_STRING '=' UNICODE QUOTED_STRING
                                      { PARSER->AddStringParameter($1.text, $4.text); }
  | QUOTED_STRING '=' COMMENTED_BYTES { PARSER->AddStringParameter($1.text, $3.text); }
  | QUOTED_STRING '=' QUOTED_STRING '|'
                                      { PARSER->StringParameterWithOrListInit($1.text, $3.text); }
    QUOTED_STRING                     { PARSER->AddStringParameterOr($6.text); }
    or_members                        { PARSER->StringParameterWithOrListComplete(); }
  | QUOTED_STRING '=' RELOCATABLE '(' INT_VALUE ')'
                                      { PARSER->AddRelocatableEntryPoint($1.text, $5); }
  | QUOTED_STRING '=' ENTRY_POINT '(' QUOTED_STRING ')'
                                      { PARSER->AddIntParameterRelocatableEntryPointReference($1.text, $5.text); }
  | code_item
  | patch_xdata
  | APP_META_DATA QUOTED_STRING '=' INT_VALUE
                                      { PARSER->AppMetaDataIntAction($2.text, $4); }
  | APP_META_DATA QUOTED_STRING '=' QUOTED_STRING
                                      { PARSER->AppMetaDataStringAction($2.text, $4.text); }
  ;

or_members
  : %empty
  | or_members '|' QUOTED_STRING      { PARSER->AddStringParameterOr($3.text); }
  ;

code_item
  : HEX_RECORD                        { PARSER->AddHexRecord($1.text); }
  | CODE                              { PARSER->CodeSectionInit(); }
    '{' code_items internal_refs '}'  { PARSER->CodeSectionComplete(); }
  ;

code_items
  : code_item
  | code_items code_item
  ;

internal_refs
  : %empty
  | internal_refs internal_ref
  ;

internal_ref
  : INTERNAL_ADDR_REF '(' INT_VALUE '=' INT_VALUE ')'
                                      { PARSER->AddInternalAddressRef($3, $5); }
  ;

patch_xdata
  : XDATA_USED_BY_PATCH               { PARSER->XDATAUsedByPatchSectionInit(); }
    '{' xdata_lines '}'               { PARSER->XDATAUsedByPatchSectionComplete(); }
  ;

xdata_lines
  : xdata_line
  | xdata_lines xdata_line
  ;

xdata_line
  : XDATA INT_VALUE INT_VALUE UNIT    { PARSER->AddXDATAUsedByPatch($2, $3, false); }
  | XDATA INT_VALUE INT_VALUE ABSOLUTE
                                      { PARSER->AddXDATAUsedByPatch($2, $3, true); }
  ;

meta_part
  : %empty
  | APP_META_DATA_SECTION '{' meta_lines '}'
  ;

meta_lines
  : %empty
  | meta_lines meta_line
  ;

meta_line
  : QUOTED_STRING '=' INT_VALUE       { PARSER->AppMetaDataIntAction($1.text, $3); }
  | QUOTED_STRING '=' QUOTED_STRING   { PARSER->AppMetaDataStringAction($1.text, $3.text); }
  ;

%%

int cfgdata_lex(ConfigTokenValue_t* value, ConfigFileParser_t* parser) { return parser->NextToken(value); }

void cfgdata_error(ConfigFileParser_t* parser, const char* message) { parser->GrammarError(message); }

/* The grammar's token numbers are the lexer's. */
static_assert((int)CFGTOK_DEFINITION == (int)eCFGTOK_DEFINITION &&
              (int)CFGTOK_LAUNCH_VECTOR == (int)eCFGTOK_LAUNCH_VECTOR &&
              (int)CFGTOK_HEX_RECORD == (int)eCFGTOK_HEX_RECORD &&
              (int)CFGTOK_QUOTED_STRING == (int)eCFGTOK_QUOTED_STRING &&
              (int)CFGTOK_INT_VALUE == (int)eCFGTOK_INT_VALUE && (int)CFGTOK_UNICODE == (int)eCFGTOK_UNICODE);

int ConfigDataRunGrammar(ConfigFileParser_t* parser) { return cfgdata_parse(parser); }
