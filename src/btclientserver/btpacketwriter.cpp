/*
 * Turns one transport packet into a text record and hands it to the virtual Print piece by piece.
 * WriteLogEntry drives it: it stores the packet and the chosen form, prints the header, then runs
 * the inherited decoder, whose output comes back through the Output... overrides and
 * RunningCountDecoded. OutputPacketStart and OutputNamedValue read the stored packet, so they work
 * only while WriteLogEntry is running. An open-brace flag, set where "{" is written and cleared by
 * the last byte line, lets the record close its braces exactly once.
 */
#include "btclientserver/btpacketwriter.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "btclientserver/btpacketdecoderhooks.h"
#include "btclientserver/numbertext.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

// ---- Keyword table ---------------------------------------------------------------

const LogFileTokenEntry_t c_tokens[cLogFileTokenEntries] = {
    {258, 0, "TRANSPORT_IDENTIFIER"},
    {259, 1, "HCICommand"},
    {260, 1, "HCIEvent"},
    {261, 1, "Tx-ACLData"},
    {262, 1, "Rx-ACLData"},
    {263, 1, "Tx-SCOData"},
    {264, 1, "Rx-SCOData"},
    {265, 1, "DiagCommand"},
    {266, 1, "DiagEvent"},
    {267, 1, "DiagCounts"},
    {268, 1, "Tx-SlipFrame"},
    {269, 1, "Rx-SlipFrame"},
    {270, 1, "Rx-SlipFrameOOS"},
    {271, 1, "Rx-SlipFrameBad"},
    {272, 1, "Tx-L2CAPData"},
    {273, 1, "Rx-L2CAPData"},
    {274, 1, "TPTestTxRes"},
    {275, 1, "TPTestRxRes"},
    {276, 1, "SCOTestTxRes"},
    {277, 1, "SCOTestRxRes"},
    {278, 1, "DLWriteAutobaud"},
    {279, 1, "DLReadLaunchAnnouncement"},
    {280, 1, "DLWriteMinidriverRecord"},
    {281, 1, "DLReadMinidriverRecordAck"},
    {282, 1, "DLWriteMinidriverLaunch"},
    {283, 1, "DLReadMinidriverLaunchAck"},
    {284, 1, "DLWriteSetup"},
    {285, 1, "DLReadSetupAck"},
    {286, 1, "DLWriteFirmwareRecord"},
    {287, 1, "DLReadFirmwareRecordAck"},
    {288, 1, "DLWriteFirmwareReadRequest"},
    {289, 1, "DLReadFirmwareReadResponse"},
    {290, 1, "DLWriteConfigRecord"},
    {291, 1, "DLReadConfigRecordAck"},
    {292, 1, "DLWriteConfigReadRequest"},
    {293, 1, "DLReadConfigReadResponse"},
    {294, 1, "DLWriteResetRequest"},
    {295, 1, "DLReadResetRequestResponse"},
    {296, 1, "DLReadProtocolViolation"},
    {297, 1, "DLWriteManualReadRequest"},
    {298, 1, "DLReadManualReadResponse"},
    {299, 1, "DLWriteManualWriteRequest"},
    {300, 1, "DLReadManualWriteAck"},
    {301, 1, "Info-Log"},
    {302, 1, "ReadError"},
    {303, 1, "WriteError"},
    {304, 1, "HIDReportDescriptor"},
    {305, 0, "QUOTED_STRING"},
    {306, 0, "INT_VALUE"},
    {307, 0, "NAKED_BYTE_VALUE"},
    {0, 0, nullptr},
    {0, 0, nullptr},
};

// The table is indexed directly: token 301 gives index 43, "Info-Log". Tokens 258 and 305 to 307
// are in the table but are not keywords, so they take the failure path too.
const char* LogFileTokenText(int32 token) {
  const int32 index = token - cLogFileFirstToken;
  // The two range tests must come first, since the later ones index the table. Comparing token_id
  // catches an entry inserted or moved out of sequence.
  if (index < 0 || index >= cLogFileFilledTokens || c_tokens[index].token_id != token || !c_tokens[index].is_keyword) {
    ASSERT_FAILED("c_tokens[token - 258].token_id == token && c_tokens[token - 258].is_keyword");
    return "";
  }
  return c_tokens[index].text;
}

// ---- Record writer ---------------------------------------------------------------

namespace {

constexpr int32 cHeaderWidth = 48;
constexpr int32 cLineSize = 16384;
const char c_separator[] = "#----------------------------------------------------------------------------\r\n\r\n";

// Plain ASCII ranges keep the result independent of the locale; bytes from 0x80 up fail every test
// whether char is signed or not.
bool IsIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '@';
}

// Pieces joined into buffer (terminated); the length, or -1 when they do not
// fit.
int32 Join(char* buffer, int32 capacity, std::initializer_list<const char*> pieces) {
  // On -1 the buffer holds only the pieces that fitted and has no terminator, so the callers then
  // print their pieces separately instead of using it.
  int32 length = 0;
  for (const char* piece : pieces) {
    const size_t n = strlen(piece);
    // Using >= keeps one byte for the terminator: a buffer of 512 takes at most 511 characters.
    if ((size_t)length + n >= (size_t)capacity) return -1;
    memcpy(buffer + length, piece, n);
    length += (int32)n;
  }
  buffer[length] = 0;
  return length;
}

// Ends a line that had to be cut with its CR LF, so the record stays whole.
void EndCutLine(char* line, int32 capacity) {
  // The last three bytes are overwritten whatever they held, so capacity must be at least 3 and
  // the cut text loses its tail to the line end.
  line[capacity - 3] = '\r';
  line[capacity - 2] = '\n';
  line[capacity - 1] = 0;
}

}  // namespace

BTPacketWriter_t::BTPacketWriter_t() : m_record_packet(nullptr), m_record_start(false), m_brace_open(false) {}

BTPacketWriter_t::~BTPacketWriter_t() = default;

void BTPacketWriter_t::FormatRecordHeader(char* buffer, const char* transport, const TimeStamp_t& t,
                                          bool for_log_file) {
  // ": %d/%d/%02d %d:%02d:%02d.%03d" of month, day, year % 100, hour,
  // minute, second and milliseconds, all of them unsigned.
  char time_text[96];
  // The time is built first because its length decides how much room the identifier gets. ":
  // 3/7/24 9:05:02.007" is 20 characters, which leaves 47 - 20 = 27 for the name.
  int32 time_length = 0;
  time_text[time_length++] = ':';
  time_text[time_length++] = ' ';
  time_length += WriteDecimal(time_text + time_length, t.month, 1);
  time_text[time_length++] = '/';
  time_length += WriteDecimal(time_text + time_length, t.day, 1);
  time_text[time_length++] = '/';
  time_length += WriteDecimal(time_text + time_length, (uint32)(t.year % 100), 2);
  time_text[time_length++] = ' ';
  time_length += WriteDecimal(time_text + time_length, t.hour, 1);
  time_text[time_length++] = ':';
  time_length += WriteDecimal(time_text + time_length, t.minute, 2);
  time_text[time_length++] = ':';
  time_length += WriteDecimal(time_text + time_length, t.second, 2);
  time_text[time_length++] = '.';
  // The division truncates: 7999 microseconds are shown as 007.
  time_length += WriteDecimal(time_text + time_length, t.microseconds / 1000, 3);
  time_text[time_length] = 0;
  // The identifier gets what the time leaves of the 47 characters; a name
  // from a script can be longer than that.
  int32 budget = cHeaderWidth - 1 - time_length;
  if (budget < 0) budget = 0;
  const char* name = transport != nullptr ? transport : "";
  int32 length = 0;
  if (for_log_file) {
    // The reader takes an identifier of these characters only.
    if (*name == 0) name = "none";
    // Each byte gives one character, so "COM 3:a" becomes "COM-3-a" and the length budget still
    // holds.
    for (; name[length] != 0 && length < budget; length++)
      buffer[length] = IsIdentifierChar(name[length]) ? name[length] : '-';
  } else {
    for (; name[length] != 0 && length < budget; length++) buffer[length] = name[length];
  }
  // Stopping at 47 characters leaves at least one space of padding between the time and whatever
  // follows the header.
  for (int i = 0; i < time_length && length < cHeaderWidth - 1; i++) buffer[length++] = time_text[i];
  ASSERT_TEXT(length < cHeaderWidth, "length < 48");
  while (length < cHeaderWidth) buffer[length++] = ' ';
  buffer[cHeaderWidth] = 0;
}

// The packet, the form and the brace state are set before anything is printed, because the
// callbacks below depend on them.
void BTPacketWriter_t::WriteLogEntry(const BTTransportPacket_t* packet, bool for_log_file) {
  m_record_packet = packet;
  m_for_log_file = for_log_file;
  m_brace_open = false;

  char header[cHeaderWidth + 1];
  FormatRecordHeader(header, packet->TransportName(), packet->TimeStamp(), for_log_file);
  m_record_start = true;
  PrintText(header);
  m_record_start = false;

  // Returns with the brace still open when no last byte line was written; the check after it
  // handles that.
  DecodePacket(packet, true, for_log_file);
  if (m_brace_open) {
    // A body without any byte line (a packet of no bytes) still ends its brace.
    PrintText("}\r\n");
    m_brace_open = false;
  }

  const ReportDescriptor_t* descriptor = packet->ReportDescriptor();
  if (for_log_file && descriptor != nullptr) {
    int32 size = 0;
    const uint8* bytes = ReportDescriptorData(descriptor, &size);
    const char* name = ReportDescriptorName(descriptor);
    ASSERT_TEXT(bytes != nullptr && size > 0, "descriptor && descriptor_size");
    // Tested again after the assertion, so that an empty descriptor writes neither its keyword nor
    // a brace that no row would close.
    if (bytes != nullptr && size > 0) {
      PrintText("HIDReportDescriptor \"");
      PrintEscaped(name != nullptr ? name : "");
      PrintText("\"\r\n{");
      m_brace_open = true;
      OutputRawRows(bytes, size);
    }
  }

  for (int32 i = 0; i < packet->CountNotes(); i++) {
    PrintText(packet->NoteAt(i));
    PrintText("\r\n");
  }
  PrintText(c_separator);
  // Cleared so that the writer keeps no pointer to a packet that may not outlive the call.
  m_record_packet = nullptr;
}

// Puts a backslash before each quote and backslash, so a"b becomes a\"b and the quoted name cannot
// end early.
void BTPacketWriter_t::PrintEscaped(const char* text) {
  std::string escaped;
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '"' || *p == '\\') escaped.push_back('\\');
    escaped.push_back(*p);
  }
  PrintText(escaped.c_str());
}

void BTPacketWriter_t::OutputPacketStart(int32 token, const char* marker, const char* title) {
  const uint16 context = m_record_packet->DataContext();
  // These three contexts carry their value on the keyword's own line, so there is no title and no
  // brace, and the flag stays false.
  if (context == cBDC_info_log || context == cBDC_read_error || context == cBDC_write_error) {
    Print("%s ", LogFileTokenText(token));
    return;
  }
  // These contexts write no bytes in the debug form. Returning before the flag is set keeps
  // WriteLogEntry from adding a stray "}".
  const bool no_bytes_in_debug_form = context == cBDC_diag_running_counts ||
                                      (context >= cBDC_throughput_tx_results && context <= cBDC_sco_rx_results);
  if (!m_for_log_file && no_bytes_in_debug_form) {
    Print("# %s\r\n%s\r\n", title, LogFileTokenText(token));
    return;
  }
  char start[256];
  // The usual title leaves in a single WriteText call; one that overflows the 256 bytes goes
  // through Print, with the same text.
  const int32 length = Join(start, sizeof start, {"# ", title, "\r\n", LogFileTokenText(token), "\r\n{"});
  if (length >= 0)
    WriteText(start, length);
  else
    Print("# %s\r\n%s\r\n{", title, LogFileTokenText(token));
  m_brace_open = true;
}

// The brace flag is left alone, since an error line may stand between "{" and the bytes.
void BTPacketWriter_t::OutputError(status_t status) {
  std::string text;
  GetStatusText(nullptr, status, text);
  PrintText("# ERROR=");
  PrintText(text.c_str());
  PrintText("\r\n");
}

void BTPacketWriter_t::OutputLine(const char* text, bool last) {
  char line[512];
  // Both endings are three characters, so text of up to 508 goes out in one piece and longer text
  // in two.
  const int32 length = Join(line, sizeof line, {text, last ? "}\r\n" : "\r\n "});
  if (length >= 0) {
    WriteText(line, length);
  } else {
    PrintText(text);
    PrintText(last ? "}\r\n" : "\r\n ");
  }
  // Tells WriteLogEntry that this line has already written the closing brace.
  if (last) m_brace_open = false;
}

// The text is an argument and not the format, so a '%' in it is printed as it is; the precision
// means it needs no terminator.
void BTPacketWriter_t::WriteText(const char* text, int32 length) { Print("%.*s", (int)length, text); }

void BTPacketWriter_t::OutputNamedValue(const char* name, uint32 value, bool has_value, bool decimal,
                                        const char* text, const char* extra) {
  const uint16 context = m_record_packet->DataContext();
  // The text goes out in its own call, so the line buffer below does not limit its length. No
  // escaping happens at this point.
  if (context == cBDC_info_log) {
    ASSERT_TEXT(name != nullptr && strcmp(name, "Info_Log") == 0, "strcmp( name, \"Info_Log\" ) == 0");
    PrintText("\"");
    PrintText(text != nullptr ? text : "");
    PrintText("\"\r\n");
    return;
  }
  // The value is written as data, and control then falls through, so the same value also gets its
  // "# " comment line.
  if (context == cBDC_read_error || context == cBDC_write_error) {
    ASSERT_TEXT(name != nullptr && strcmp(name, "Error") == 0, "strcmp( name, \"Error\" ) == 0");
    Print("0x%08X\r\n", value);
  }
  char line[cLineSize];
  line[0] = '#';
  line[1] = ' ';
  // The room passed on leaves 4 bytes for "# " and CR LF. The longest uncut text, 16379
  // characters, plus these and the terminator fills the 16384 bytes exactly.
  const int32 length = FormatNamedValue(line + 2, cLineSize - 4, name, value, has_value, decimal, text, extra);
  if (length >= cLineSize - 4) {
    // A value text beyond the line's room is cut; the line still ends.
    EndCutLine(line, cLineSize);
  } else {
    // Three bytes, so the terminator is copied along with CR LF.
    memcpy(line + 2 + length, "\r\n", 3);
  }
  PrintText(line);
}

// The value appears in hexadecimal and as a signed decimal: 255 gives "0xFF (255)", and a value
// with the top bit set shows a negative decimal.
void BTPacketWriter_t::RunningCountDecoded(const char* name, uint64 value, const char* extra) {
  char line[cLineSize];
  const int length = extra != nullptr
                         ? snprintf(line, sizeof line, "# %s = 0x%" PRIX64 " (%" PRId64 ", %s)\r\n", name, value,
                                    (int64)value, extra)
                         : snprintf(line, sizeof line, "# %s = 0x%" PRIX64 " (%" PRId64 ")\r\n", name, value,
                                    (int64)value);
  if (length < 0) return;
  // snprintf returns the length the full text would have had, so 16384 or more means it was cut
  // and lost its line end.
  if (length >= cLineSize) EndCutLine(line, cLineSize);
  PrintText(line);
}

// ---- Debug printer ---------------------------------------------------------------

void DebugPacketPrinter_t::Print(const char* format, ...) {
  // The limit applies to each call: an overlong Info-Log text loses its tail, but its closing
  // quote and line end come in a separate call and still appear.
  char text[cLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);  // a longer piece is cut at 16383 characters
  va_end(args);
  LogDebugText(text);
}
