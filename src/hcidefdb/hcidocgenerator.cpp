/*
 * Writes an HTML reference page from a definition database, either for HCI commands and events or
 * for configuration items. Generate opens the output, then emits the header, contents, command
 * tables, definitions and events strictly in page order, since everything goes straight to the
 * buffered file. A Page_t carries the database, the page kind and the chip filter through the
 * section writers. Names and documentation pass through Escaped for visible text and through
 * Anchor for link targets, and both ends of a link must build the same anchor. The first failing
 * write ends the page with its status.
 */
#include "hcidefdb/hcidocgenerator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

namespace {

// Text for element content and double-quoted attribute values.
std::string Escaped(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // Input is read from the source and appended to a separate string, so the ampersand of an
  // inserted reference is not escaped a second time. Null gives an empty string, which lets
  // callers pass absent names and comments directly.
  for (const char* p = text; *p != 0; p++) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += *p; break;
    }
  }
  return out;
}

// The form of a name inside id, name and href attributes: nothing in it can
// end the attribute, start a character reference or be read as a URL
// delimiter, and distinct names keep distinct forms ("~" itself is encoded).
std::string Anchor(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  static const char hex[] = "0123456789ABCDEF";
  // The bytes are read as unsigned because c >> 4 indexes the hex table; a signed char above 0x7F
  // would give a negative index. Example: '/' is 0x2F and becomes "~2F", and a byte 0xC3 becomes
  // "~C3".
  for (const unsigned char* p = (const unsigned char*)text; *p != 0; p++) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
        c == '-' || c == '.' || c == ':') {
      out += (char)c;
    } else {
      out += '~';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// Null and the empty string count as the same text, so commands without a section name group
// together whichever of the two they carry.
bool SameText(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

// Passed as a %s argument to indent the contents entries that stand below a numbered heading.
const char* const cIndent = "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;";

// The page head is cut into three pieces because the escaped title goes in twice: between the
// first and second piece as the document title, and between the second and third as the top
// heading.
const char* const cH1 = "<html>\n<head>\n<title>";
// Written with WriteText, so the percent signs of the style sheet stand single. Text that goes
// through Format needs them doubled.
const char* const cH2 =
    "</title>\n</head>\n<body>\n<style type=\"text/css\">\n"
    "h1  {   font-family: sans-serif;\n        font-weight: bold;\n        font-style: normal;\n"
    "        font-size: 140%;\n        margin-bottom: 0em;\n    }\n"
    "h2  {   font-family: sans-serif;\n        font-weight: bold;\n        font-style: italic;\n"
    "        font-size: 125%;\n        margin-bottom: 0em;\n    }\n"
    "th  {   font-family: sans-serif;\n        font-weight: bold;\n        font-style: normal;\n"
    "        font-size: 100%;\n        margin-bottom: 0em;\n    }\n"
    "tr  {   font-family: sans-serif;\n        font-weight: normal;\n        font-style: normal;\n"
    "        font-size: 80%;\n        margin-bottom: 0em;\n    }\n"
    "p {margin-top: 0em; margin-bottom: 0em;}\n"
    "div.box { border: solid; border-width: 4; width: 100% }\n"
    "</style>\n<h1 align=center>";
const char* const cH3 =
    "</h1>\n<p align=center>Corvanta Confidential. This document describes proprietary interfaces of Corvanta "
    "controllers and may be shared only under a non-disclosure agreement with Corvanta.</p>\n";

// Opens a command table nested in a cell of the outer section table. cSectionTableClose ends the
// inner table, adds the empty second cell and closes the outer row, so the two must be written in
// pairs.
const char* const cSectionTableOpen =
    "<tr align=\"left\"><td><table border=\"1\">\n<tr align=\"left\"><th>Command Name</th><th>&nbsp;OCF&nbsp;</th>"
    "<th>Supported</th><th>Comments</th></tr>";
const char* const cSectionTableClose = "</table></td><td></td></tr>\n";

// "1 byte" or "N bytes".
std::string ByteCount(uint32 count) {
  return count == 1 ? std::string("1 byte") : std::to_string(count) + " bytes";
}

// The format must take three ints in this order: width, high bit, low bit. For high bit 5 and low
// bit 2 the width is 5 - 2 + 1 = 4, which gives "4 bits {5:2} in uint8".
std::string BitsText(const char* format, const HCIParamInfo_t& param) {
  char text[96];
  const int msb = param.BitfieldMSB();
  const int lsb = param.BitfieldLSB();
  std::snprintf(text, sizeof text, format, msb - lsb + 1, msb, lsb);
  return text;
}

// A single bit is described by its low bit alone, so the format takes just one int.
std::string BitText(const char* format, const HCIParamInfo_t& param) {
  char text[96];
  std::snprintf(text, sizeof text, format, (int)param.BitfieldLSB());
  return text;
}

// The suffix has 11 characters, so the minimum of 12 demands at least one character before it. The
// length test also keeps the pointer arithmetic inside the name.
bool EndsWithUnicode16(const char* name) {
  static const char suffix[] = " Unicode-16";
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  return length >= 12 && std::strcmp(name + length - (sizeof suffix - 1), suffix) == 0;
}

// Size and type texts of a parameter; false for a type the page has no words for.
bool SizeAndTypeText(const HCIParamInfo_t& param, std::string* size, const char** type) {
  // The switch has no default: a type without a case falls through to the false at the end, with
  // both outputs untouched. The type texts are literals, so the returned pointer stays valid after
  // the call.
  switch (param.Type()) {
    case eHCIPT_bool8: *size = "1 byte"; *type = "boolean"; return true;
    case eHCIPT_uint8: *size = "1 byte"; *type = "uint8"; return true;
    case eHCIPT_uint16: *size = "2 bytes"; *type = "uint16 (little endian)"; return true;
    case eHCIPT_uint16_big_endian: *size = "2 bytes"; *type = "uint16 (big endian)"; return true;
    case eHCIPT_uint24: *size = "3 bytes"; *type = "uint24 (little endian)"; return true;
    case eHCIPT_uint32: *size = "4 bytes"; *type = "uint32 (little endian)"; return true;
    case eHCIPT_uint32_big_endian: *size = "4 bytes"; *type = "uint32 (big endian)"; return true;
    case eHCIPT_int8: *size = "1 byte"; *type = "int8"; return true;
    case eHCIPT_int16: *size = "2 bytes"; *type = "int16"; return true;
    case eHCIPT_int32: *size = "4 bytes"; *type = "int32"; return true;
    case eHCIPT_bdaddr: *size = "6 bytes"; *type = "Bluetooth device address"; return true;
    case eHCIPT_connhandle16: *size = "2 bytes"; *type = "uint16 (little endian)"; return true;
    case eHCIPT_errorcode8:
      *size = "1 byte";
      *type = "uint8 (error code per Bluetooth Core Specification)";
      return true;
    case eHCIPT_opcode16: *size = "2 bytes"; *type = "uint16 (little endian, HCI command opcode)"; return true;
    case eHCIPT_lmpopcode8:
      *size = "1 byte";
      *type = "uint8 (7-bit LMP opcode per Bluetooth Core Specification)";
      return true;
    case eHCIPT_lmpopcode16:
      *size = "2 bytes";
      *type = "uint16 (big endian, extended LMP opcode per Bluetooth Core Specification)";
      return true;
    case eHCIPT_baudrate32: *size = "4 bytes"; *type = "uint32 (little endian)"; return true;
    // For bitfields the size text gives the bit positions and the integer that holds them, since a
    // byte count would not tell where the value lies.
    case eHCIPT_bitfield_in_uint8:
      *size = BitsText("%d bits {%d:%d} in uint8", param);
      *type = "unsigned integer";
      return true;
    case eHCIPT_boolbit_in_uint8: *size = BitText("1 bit {%d} in uint8", param); *type = "boolean"; return true;
    case eHCIPT_bitfield_in_uint16:
      *size = BitsText("%d bits {%d:%d} in little endian uint16", param);
      *type = "unsigned integer";
      return true;
    case eHCIPT_boolbit_in_uint16: *size = BitText("1 bit {%d} in uint16", param); *type = "boolean"; return true;
    case eHCIPT_bitfield_in_uint32:
      *size = BitsText("%d bits {%d:%d} in little endian uint32", param);
      *type = "unsigned integer";
      return true;
    case eHCIPT_boolbit_in_uint32: *size = BitText("1 bit {%d} in uint32", param); *type = "boolean"; return true;
    case eHCIPT_bitfield_in_uint16_big_endian:
      *size = BitsText("%d bits {%d:%d} in big endian uint16", param);
      *type = "unsigned integer";
      return true;
    case eHCIPT_boolbit_in_uint16_big_endian:
      *size = BitText("1 bit {%d} in big endian uint16", param);
      *type = "boolean";
      return true;
    case eHCIPT_bitfield_in_uint32_big_endian:
      *size = BitsText("%d bits {%d:%d} in big endian uint32", param);
      *type = "unsigned integer";
      return true;
    case eHCIPT_boolbit_in_uint32_big_endian:
      *size = BitText("1 bit {%d} in big endian uint32", param);
      *type = "boolean";
      return true;
    case eHCIPT_utf8_array: *size = ByteCount(param.MaxAbsolute()); *type = "UTF8 string"; return true;
    // The parameter's name decides the wording here: one that ends in " Unicode-16" is described
    // as 16-bit characters. The size is still given in bytes.
    case eHCIPT_uint8_array:
      *size = ByteCount(param.MaxAbsolute());
      *type = EndsWithUnicode16(param.Name()) ? "uint16 array of little endian unicode characters" : "uint8 array";
      return true;
    case eHCIPT_uint8_array_little_endian:
      *size = ByteCount(param.MaxAbsolute());
      *type = "uint8 array with least significant byte first";
      return true;
    // For the types that omit pad bytes the maximum is only an upper limit, hence "up to" instead
    // of a fixed count.
    case eHCIPT_uint8_array_omit_pad_bytes:
      *size = "up to " + std::to_string(param.MaxAbsolute()) + " bytes";
      *type = "uint8 array";
      return true;
    case eHCIPT_utf8_array_omit_pad_bytes:
      *size = "up to " + std::to_string(param.MaxAbsolute()) + " bytes";
      *type = "UTF8 string";
      return true;
    case eHCIPT_aggregate_RETURN_PARAMETERS: *size = "varies"; *type = "Return parameters"; return true;
    case eHCIPT_aggregate_HCI_COMMAND_PACKET: *size = "varies"; *type = "HCI command packet"; return true;
    case eHCIPT_aggregate_DIAG_HCI_COMMAND_OR_EVENT:
      *size = "varies";
      *type = "HCI command packet, diagnostics packing";
      return true;
    case eHCIPT_aggregate_LMP_MESSAGE: *size = "varies"; *type = "LMP message"; return true;
    case eHCIPT_aggregate_HID_REPORT: *size = "varies"; *type = "HID report"; return true;
    case eHCIPT_aggregate_CODE_SEGMENTS: *size = "varies"; *type = "Code segments"; return true;
  }
  return false;
}

}  // namespace

HCIDocGenerator_t::HCIDocGenerator_t() : BufferedFile_t(4096, false, 3072, cINFINITE) {}

HCIDocGenerator_t::~HCIDocGenerator_t() = default;

// The text goes out exactly as given, with neither formatting nor escaping, so callers must escape
// database text first.
status_t HCIDocGenerator_t::WriteText(const char* text) { return Write(text, (int32)std::strlen(text)); }

status_t HCIDocGenerator_t::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so a second pass over the same arguments needs its own copy.
  // It is taken before the first pass and released on the common path at the end.
  va_copy(copy, args);
  char small[1024];
  // The returned length leaves out the terminator and is the full length even when the output was
  // cut. Thus 1023 characters fit the stack buffer, while 1024 take the branch that formats again
  // into a larger one.
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  status_t status;
  if (length < 0) {
    // Every format of this file renders; keep the buffered file's answer.
    status = VPrintf(format, copy);
  } else if (length < (int)sizeof small) {
    status = Write(small, length);
  } else {
    // The extra character makes room for the terminator that vsnprintf writes; only length
    // characters go to the file.
    std::string large((size_t)length + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, copy);
    status = Write(large.data(), length);
  }
  va_end(copy);
  return status;
}

// What one page documents.
struct HCIDocGenerator_t::Page_t {
  // Borrowed, like the chip name: the page lives on the stack of Generate, and both must stay
  // valid until that call returns.
  const HCIDefDB_t& database;
  bool hci;
  const char* chip_name;

  // Without a chip name every command counts as supported, with no comment.
  bool Supported(const HCICommandInfo_t* command, const char** comment) const {
    *comment = nullptr;
    // The comment is cleared before this test, so callers may read it after either outcome.
    if (chip_name == nullptr) return true;
    return command->IsSupportedDevice(chip_name, comment);
  }
};

// Every write of the page: the first that fails ends it with its status.
#define STEP(call)                           \
  do {                                       \
    const status_t step_status = (call);     \
    if (step_status < 0) return step_status; \
  } while (0)

// A null chip name means no filter. With hci false, the supported-command and event tables are
// left out, and the definitions are titled as configuration items. The result on success is that
// of Close, so callers learn of a failure there too.
status_t HCIDocGenerator_t::Generate(const HCIDefDB_t& database, bool hci, const char* chip_name, const char* title,
                                     const char* path) {
  const status_t status = Open(path, eFM_write, nullptr);
  if (!success(status)) return status;
  const Page_t page = {database, hci, chip_name};

  // Escaped once and used twice, in the document title and in the top heading.
  const std::string title_text = Escaped(title);
  STEP(WriteText(cH1));
  STEP(WriteText(title_text.c_str()));
  STEP(WriteText(cH2));
  STEP(WriteText(title_text.c_str()));
  STEP(WriteText(cH3));
  STEP(WriteContents(page));
  if (hci) STEP(WriteSupportedCommands(page));
  STEP(WriteDefinitions(page));
  if (hci) STEP(WriteSupportedEvents(page));
  STEP(WriteText("</body>\n"));
  STEP(WriteText("</html>\n"));
  return Close();
}

// Builds the links before their targets exist, so the filters and anchor texts here must match
// those of the later section writers, or links would lead nowhere.
status_t HCIDocGenerator_t::WriteContents(const Page_t& page) {
  const HCIDefDB_t& database = page.database;
  const bool hci = page.hci;
  const int32 command_count = database.CountCommands();
  STEP(WriteText("<h1>Contents</h1>\n<table border=\"0\" width=\"100%\">\n"));
  if (hci) {
    STEP(WriteText("<tr align=\"left\"><td><a href=\"#Supported Commands\">1. Supported Commands</a></td>"
                   "<td></td></tr>\n"));
    // The first command always opens a section, whatever its section's name.
    for (int32 i = 0; i < command_count; i++) {
      const HCICommandInfo_t* command = database.CommandAt(i);
      // Only neighbours are compared, so the commands of a section must stand together in database
      // order to share one entry. WriteSupportedCommands uses the same test, which keeps its
      // headings in step with these links.
      if (i > 0 && SameText(command->SectionName(), database.CommandAt(i - 1)->SectionName())) continue;
      // The temporary strings behind the c_str() arguments live until the whole call has finished,
      // so they can be passed without being stored first.
      STEP(Format("<tr align=\"left\"><td>%s<a href=\"#SECTION %s\">Section %s</a></td><td></td></tr>\n", cIndent,
                  Anchor(command->SectionName()).c_str(), Escaped(command->SectionName()).c_str()));
    }
    STEP(WriteText("<tr align=\"left\"><td><a href=\"#Command Definitions\">2. Corvanta-Specific Command "
                   "Definitions</a></td><td></td></tr>\n"));
  }
  for (int32 i = 0; i < command_count; i++) {
    const HCICommandInfo_t* command = database.CommandAt(i);
    const char* comment;
    // Only documented commands that the chip supports get a link, the same condition under which
    // WriteDefinitions writes the target.
    if (command->Doc() == nullptr || !page.Supported(command, &comment)) continue;
    STEP(Format("<tr align=\"left\"><td>%s<a href=\"#CMDDEF %s\">%s</a></td><td>0x%02X</td></tr>\n",
                hci ? cIndent : "", Anchor(command->Name()).c_str(), Escaped(command->Name()).c_str(),
                (unsigned)command->Opcode()));
  }
  if (hci)
    STEP(WriteText("<tr align=\"left\"><td><a href=\"#Supported Events\">3. Supported Events</a></td>"
                   "<td></td></tr>\n"));
  STEP(WriteText("</table>\n\n\n"));
  return 0;
}

// Lists the commands section by section, each section as a heading row followed by a nested table.
// Unlike the definitions, it also shows commands without documentation.
status_t HCIDocGenerator_t::WriteSupportedCommands(const Page_t& page) {
  const HCIDefDB_t& database = page.database;
  const int32 command_count = database.CountCommands();
  STEP(
      WriteText("<h1><a id=\"Supported Commands\" name=\"Supported Commands\">1. Supported Commands</a></h1>\n"
                "<table border=\"0\" width=\"100%\">\n"));
  // Remembers whether a nested table awaits its closing text: it is closed before the next section
  // and after the loop. With no commands nothing was opened, so nothing is closed.
  bool section_open = false;
  for (int32 i = 0; i < command_count; i++) {
    const HCICommandInfo_t* command = database.CommandAt(i);
    if (i == 0 || !SameText(command->SectionName(), database.CommandAt(i - 1)->SectionName())) {
      if (section_open) STEP(WriteText(cSectionTableClose));
      const std::string anchor = Anchor(command->SectionName());
      // The upper six bits of the 16-bit opcode are the OGF and the lower ten the OCF. Opcode
      // 0xFC01 gives OGF 0x3F here and OCF 0x001 in its row. The OGF in the heading comes from the
      // section's first command.
      STEP(
          Format("<tr><td>&nbsp;</td><td></td></tr><tr align=\"left\"><td><h2>\n<a id=\"SECTION %s\" "
                 "name=\"SECTION %s\">Section %s</a></h2></td><td>OGF&nbsp;0x%02X</td>\n",
                 anchor.c_str(), anchor.c_str(), Escaped(command->SectionName()).c_str(),
                 (unsigned)((command->Opcode() >> 10) & 0x3F)));
      STEP(WriteText(cSectionTableOpen));
      section_open = true;
    }
    const char* comment = nullptr;
    const bool is_supported = page.Supported(command, &comment);
    const bool documented = command->Doc() != nullptr;
    const std::string name = Escaped(command->Name());
    const unsigned ocf = command->Opcode() & 0x3FF;
    // A supported, documented command gets a row with a link to its definition. A supported one
    // without documentation gets a plain row, since it has no target to link to.
    if (is_supported && documented) {
      STEP(
          Format("<tr align=\"left\"><td><a href=\"#CMDDEF %s\">%s</a>&nbsp;&nbsp;</td><td>&nbsp;0x%03X&nbsp;"
                 "</td><td>%s</td><td>%s&nbsp;</td></tr>\n",
                 Anchor(command->Name()).c_str(), name.c_str(), ocf, "Yes", Escaped(comment).c_str()));
    } else if (is_supported || !documented) {
      // Also reached by unsupported commands without documentation, which are listed with "No" and
      // an empty comment. A command that is documented but unsupported matches neither branch and
      // gets no row.
      STEP(
          Format("<tr align=\"left\"><td>%s&nbsp;&nbsp;</td><td>&nbsp;0x%03X&nbsp;</td><td>%s</td>"
                 "<td>%s&nbsp;</td></tr>\n",
                 name.c_str(), ocf, is_supported ? "Yes" : "No", is_supported ? Escaped(comment).c_str() : ""));
    }
  }
  if (section_open) STEP(WriteText(cSectionTableClose));
  STEP(WriteText("</table>\n"));
  return 0;
}

status_t HCIDocGenerator_t::WriteDefinitions(const Page_t& page) {
  // STEP expands to a single do/while statement, so it can stand unbraced before an else; a macro
  // of plain statements would break this if.
  if (page.hci)
    STEP(WriteText("<h1><a id=\"Command Definitions\" name=\"Command Definitions\">2. Corvanta-Specific Command "
                   "Definitions</a><br><br></h1>\n"));
  else
    STEP(WriteText("<h1>Configuration Item Definitions<br><br></h1>\n"));
  for (int32 i = 0; i < page.database.CountCommands(); i++) {
    const HCICommandInfo_t* command = page.database.CommandAt(i);
    const char* comment;
    if (command->Doc() == nullptr || !page.Supported(command, &comment)) continue;
    STEP(WriteDefinition(page, *command));
  }
  return 0;
}

// Writes one definition in the order title bar, description, parameters and, on an HCI page,
// return parameters. The caller has already checked that the command has documentation.
status_t HCIDocGenerator_t::WriteDefinition(const Page_t& page, const HCICommandInfo_t& command) {
  const bool hci = page.hci;
  const std::string anchor = Anchor(command.Name());
  // Both formats take the same four arguments in the same order, so a change to one must be made
  // to the other. They differ in the label and in the least number of hex digits: three for an
  // OCF, two for a type code.
  STEP(Format(hci ? "<div class=\"box\"><table border=\"0\" width=\"100%%\" bgcolor=\"#A0A0A0\"><tr><td><h2>\n"
                    "<a id=\"CMDDEF %s\"             name=\"CMDDEF %s\">%s</a></h2></td>"
                    "<td align=right>OCF&nbsp;0x%03X</td></tr></table></div>\n"
                  : "<div class=\"box\"><table border=\"0\" width=\"100%%\" bgcolor=\"#A0A0A0\"><tr><td><h2>\n"
                    "<a id=\"CMDDEF %s\"             name=\"CMDDEF %s\">%s</a></h2></td>"
                    "<td align=right>Type&nbsp;code&nbsp;0x%02X</td></tr></table></div>\n",
              anchor.c_str(), anchor.c_str(), Escaped(command.Name()).c_str(), (unsigned)(command.Opcode() & 0x3FF)));
  STEP(
      WriteText("<p style=\"font-family: sans-serif;\"><b><i><u>\nDescription:\n</u></i></b></p>"
                "<p style=\"margin-top: 0em;\">"));
  // Documentation can be long; writing it directly avoids formatting it twice in Format.
  STEP(WriteText(Escaped(command.Doc()).c_str()));
  STEP(WriteText("</p><p><br><br></p>\n\n"));
  STEP(WriteText(hci ? "<p style=\"font-family: sans-serif; margin-bottom: 1em;\"><b><i><u>Command Parameters:"
                       "</u></i></b></p>\n"
                     : "<p style=\"font-family: sans-serif; margin-bottom: 1em;\"><b><i><u>Parameters:"
                       "</u></i></b></p>\n"));
  for (int32 p = 0; p < command.CountParams(); p++) {
    const HCIParamInfo_t* param = command.ParamAt(p);
    // Parameters without documentation are left out silently. "None" below depends on the total
    // count, so it appears only for a command that really has no parameters.
    if (param->Doc() != nullptr) STEP(AddParameterDefinition(*param));
  }
  if (command.CountParams() == 0) STEP(WriteText("<p>None</p>"));
  STEP(WriteText("<p><br><br></p>"));
  if (hci) {
    STEP(
        WriteText("<p style=\"font-family: sans-serif; margin-bottom: 1em;\"><b><i><u>Return Parameters:"
                  "</u></i></b></p>\n"));
    for (int32 p = 0; p < command.CountCCParams(); p++) {
      const HCIParamInfo_t* param = command.CCParamAt(p);
      // A leading error code is shown even without documentation, as the usual status of a
      // command. In any other position an undocumented return parameter is skipped.
      if (param->Doc() != nullptr || (p == 0 && param->Type() == eHCIPT_errorcode8))
        STEP(AddParameterDefinition(*param));
    }
    if (command.CountCCParams() == 0) STEP(WriteText("<p>None</p>"));
    STEP(WriteText("<p><br><br></p>"));
  }
  STEP(WriteText("<p><br><br><br></p>"));
  return 0;
}

// Lists every event of the database, including those the chip does not support, which are marked
// "No". The rows have no links, because the page has no event definitions.
status_t HCIDocGenerator_t::WriteSupportedEvents(const Page_t& page) {
  STEP(
      WriteText("<h1><a id=\"Supported Events\" name=\"Supported Events\">3. Supported Events</a></h1>\n"
                "<table border=\"1\">\n<tr align=\"left\"><th>Event Name</th><th>&nbsp;Event Code&nbsp;</th>"
                "<th>Supported</th><th>Comments</th></tr>"));
  for (int32 i = 0; i < page.database.CountEvents(); i++) {
    const HCIEventInfo_t* event = page.database.EventAt(i);
    const char* comment = nullptr;
    // Without a chip name the call is skipped and the comment stays null, which Escaped turns into
    // an empty cell.
    const bool is_supported = page.chip_name == nullptr || event->IsSupportedDevice(page.chip_name, &comment);
    STEP(
        Format("<tr align=\"left\"><td>%s&nbsp;&nbsp;</td><td>&nbsp;0x%02X&nbsp;</td><td>%s</td>"
               "<td>%s&nbsp;</td></tr>\n",
               Escaped(event->Name()).c_str(), (unsigned)event->Code(), is_supported ? "Yes" : "No",
               Escaped(comment).c_str()));
  }
  STEP(WriteText("</table>\n"));
  return 0;
}

#undef STEP

// Writes a coloured title bar with name and size, then the type, the documentation and a table of
// named values. It stands after the end of STEP, so each write is checked by hand.
status_t HCIDocGenerator_t::AddParameterDefinition(const HCIParamInfo_t& param) {
  std::string size;
  const char* type = nullptr;
  if (!SizeAndTypeText(param, &size, &type)) {
    // An unknown type raises an assertion but returns success, so the parameter is left out and
    // the rest of the page is still written.
    ASSERT_FAILED("Unhandled parameter type in HCIDocGenerator_t::AddParameterDefinition");
    return 0;
  }
  const char* colour = "C0C0C0";
  // Being absent from the binary message wins over being conditional: it replaces the size,
  // whereas a condition only adds to it, as in "2 bytes (if present)". The bar colour follows the
  // same choice.
  if (param.NotInBinaryMessage()) {
    colour = "FFA0A0";
    size = "0 bytes (abstract)";
  } else if (param.PresentIf() != nullptr) {
    colour = "A0A0FF";
    size += " (if present)";
  }
  status_t status = Format(
      "<table border=\"0\" width=\"100%%\" bgcolor=\"#%s\"><tr><td style=\"font-weight: bold; font-size: 110%%;\">"
      "\n%s\n</td><td align=right>Size: %s</td></tr></table>\n<p>&nbsp;&nbsp;&nbsp;&nbsp;Type: %s\n</p>\n<p>",
      colour, Escaped(param.Name()).c_str(), size.c_str(), type);
  if (status < 0) return status;
  if (param.Doc() != nullptr) {
    status = WriteText(Escaped(param.Doc()).c_str());
    if (status < 0) return status;
    status = WriteText("</p>");
    if (status < 0) return status;
    // If a parameter has both an enumeration and a bitmap, only the enumeration is listed. With
    // neither, status still holds the success of the last write.
    if (param.Enum() != nullptr)
      status = AddValueTable("Values (may not be combined bitwise):", *param.Enum());
    else if (param.Bitmap() != nullptr)
      status = AddValueTable("Values (may be combined bitwise):", *param.Bitmap());
    if (status < 0) return status;
  } else if (param.Enum() != nullptr || param.Bitmap() != nullptr) {
    // Only the undocumented Status return parameter gets here; a file may give
    // it value names, which are left out as for any undocumented parameter.
    LogDebugMessage("HCIDocGenerator_t: value names of undocumented parameter \"%s\" not listed\n",
                    param.Name() ? param.Name() : "");
  }
  return WriteText("<p><br></p>");
}

// Serves enumerations and bitmaps alike; only the caption tells readers whether values may be
// combined. An empty list gives a table with just its header row.
status_t HCIDocGenerator_t::AddValueTable(const char* caption, const List_t<HCIEnumValue_t>& values) {
  status_t status = Format(
      "<p>%s<br><table border=\"1\"><tr align=\"left\"><th>&nbsp;Value&nbsp;</th><th>&nbsp;Description&nbsp;&nbsp;"
      "</th></tr>",
      caption);
  if (status < 0) return status;
  uint32 all_bits = 0;
  // Combining all values with OR keeps the highest bit used by any of them, which is all that the
  // column width depends on.
  for (int32 i = 0; i < values.CountItems(); i++) all_bits |= values.ItemAt(i)->Value();
  int digits = 0;
  // Counts the hex digits of the combined value so that all rows get equal width. Values 1, 2 and
  // 0x10 combine to 0x13, so two digits are used: 0x01, 0x02, 0x10. If every value is 0 the width
  // is 0, and printf still prints one digit, giving 0x0.
  for (uint32 rest = all_bits; rest != 0; rest >>= 4) digits++;
  for (int32 i = 0; i < values.CountItems(); i++) {
    const HCIEnumValue_t* value = values.ItemAt(i);
    status = WriteText("<tr align=\"left\"><td>&nbsp;");
    if (status < 0) return status;
    status = Format("0x%0*X", digits, (unsigned)value->Value());
    if (status < 0) return status;
    status = Format("&nbsp;</td><td>&nbsp;%s&nbsp;&nbsp;</td></tr>", Escaped(value->Name()).c_str());
    if (status < 0) return status;
  }
  return WriteText("</table></p>\n");
}

// Returns the message to show the user, or null when the name is acceptable. The strings are
// literals, so the caller must not free them. Generate does not call this itself; there a null
// chip name simply means no filter.
const char* HCIDocChipNameRefusal(const char* chip_name) {
  if (chip_name == nullptr || chip_name[0] == 0)
    return "No chip name has been entered.  Examples would be JQN2091, JQN2087B or JQN4512B0.";
  // Only the beginning of the name is compared, and case matters here, unlike in the matching of
  // device patterns. What follows the prefix is not examined.
  if (std::strncmp(chip_name, "JQN20", 5) != 0 && std::strncmp(chip_name, "JQN4", 4) != 0)
    return "An invalid chip name has been entered.  Examples would be JQN2091, JQN2087B or JQN4512B0.";
  return nullptr;
}
