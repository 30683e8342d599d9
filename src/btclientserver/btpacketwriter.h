#pragma once
// The text packet log: one record per logged packet, plain 8-bit text, every
// line ended by CR LF, no file header. '#' starts a comment to the end of the
// line; all decoded detail is comments, so only the header, the keyword and
// the bytes are data.
//
// Record (file form):
//   header     "%s: %d/%d/%02d %d:%02d:%02d.%03d" of transport, month, day,
//              year % 100, hour, minute, second, milliseconds, padded with
//              spaces to exactly 48 characters, no line end. The transport
//              identifier is written as letters, digits, '-', '.' and '@'
//              (any other byte as '-', an empty one as "none") and is cut
//              so that the header stays below 48 characters.
//   start      "# <title>\r\n<keyword>\r\n{"   (the title from column 49), or
//              "<keyword> " for Info-Log, ReadError and WriteError.
//   raw bytes  lines of the decoder, each "%s\r\n " (continuation lines
//              start with a space), the last "%s}\r\n". Shapes:
//                {[03 0C 00]}                          header only
//                {[1A 0C 01]: 03}                      header and up to 31 bytes
//                {[xx xx xx]:\r\n xx .. xx\r\n xx}     longer: rows of 32 bytes
//                {xx xx .. xx}                         no header: rows of 32
//                {hh hh / pp pp: [ll ll cc cc]: xx ..}  L2CAP (handle / PSM:
//                                                      [length cid]: payload)
//              When the packet's size does not fit its header the record is
//              "{" "# ERROR=..." and then all its bytes as plain rows without
//              header ("xx xx}"); a brace still open when the record's body
//              ends (a packet of no bytes) is closed by "}\r\n".
//   values     "# <name> = ..." per decoded field; errors "# ERROR=<status
//              text>"; Info-Log writes "\"<text>\"\r\n" with '"' and '\'
//              escaped by '\' (the text is otherwise unchanged: it may hold
//              CR or LF and be 16384 characters or longer; an empty text is
//              written as "\"\"" too; only a packet of no bytes at all, not
//              even the text's NUL, is the keyword, a space and the error
//              comment line "# ERROR=Data length mismatch (E0010086)");
//              ReadError / WriteError write "0x%08X\r\n" and a comment line.
//   descriptor L2CAP records with a HID report descriptor then write
//              "HIDReportDescriptor \"<escaped name>\"\r\n{" and its bytes as
//              rows ("xx xx}").
//   notes      each note of the packet as written, then CR LF (not comments).
//   separator  "#" and 76 '-', CR LF, then an empty line.
// Raw-byte mode packets (context 0x003A) have no keyword and no brace: after
// the header one line "Sending <n> raw bytes to the device: xx xx ... }"
// (more than 128 bytes: the first 64, " ....... ", the last 64).
//
// The debug form (to the debug log) is the same except that running counts
// and test results have no brace and no raw bytes, Info-Log texts are not
// escaped, report descriptors are not written and the header keeps the
// transport identifier as it is (cut to fit).
#include <cstdarg>
#include <cstring>

#include "btclientserver/btpacketdecoder.h"
#include "win32support/supportdefs.h"

// ---- Keyword table, shared with the log-file reader -------------------------

enum LogFileToken_t : int32 {
  eLFT_TRANSPORT_IDENTIFIER = 258,
  eLFT_HCICommand = 259,
  eLFT_HCIEvent = 260,
  eLFT_Tx_ACLData = 261,
  eLFT_Rx_ACLData = 262,
  eLFT_Tx_SCOData = 263,
  eLFT_Rx_SCOData = 264,
  eLFT_DiagCommand = 265,
  eLFT_DiagEvent = 266,
  eLFT_DiagCounts = 267,
  eLFT_Tx_SlipFrame = 268,
  eLFT_Rx_SlipFrame = 269,
  eLFT_Rx_SlipFrameOOS = 270,
  eLFT_Rx_SlipFrameBad = 271,
  eLFT_Tx_L2CAPData = 272,
  eLFT_Rx_L2CAPData = 273,
  eLFT_TPTestTxRes = 274,
  eLFT_TPTestRxRes = 275,
  eLFT_SCOTestTxRes = 276,
  eLFT_SCOTestRxRes = 277,
  eLFT_DLWriteAutobaud = 278,
  eLFT_DLReadLaunchAnnouncement = 279,
  eLFT_DLWriteMinidriverRecord = 280,
  eLFT_DLReadMinidriverRecordAck = 281,
  eLFT_DLWriteMinidriverLaunch = 282,
  eLFT_DLReadMinidriverLaunchAck = 283,
  eLFT_DLWriteSetup = 284,
  eLFT_DLReadSetupAck = 285,
  eLFT_DLWriteFirmwareRecord = 286,
  eLFT_DLReadFirmwareRecordAck = 287,
  eLFT_DLWriteFirmwareReadRequest = 288,
  eLFT_DLReadFirmwareReadResponse = 289,
  eLFT_DLWriteConfigRecord = 290,
  eLFT_DLReadConfigRecordAck = 291,
  eLFT_DLWriteConfigReadRequest = 292,
  eLFT_DLReadConfigReadResponse = 293,
  eLFT_DLWriteResetRequest = 294,
  eLFT_DLReadResetRequestResponse = 295,
  eLFT_DLReadProtocolViolation = 296,
  eLFT_DLWriteManualReadRequest = 297,
  eLFT_DLReadManualReadResponse = 298,
  eLFT_DLWriteManualWriteRequest = 299,
  eLFT_DLReadManualWriteAck = 300,
  eLFT_Info_Log = 301,
  eLFT_ReadError = 302,
  eLFT_WriteError = 303,
  eLFT_HIDReportDescriptor = 304,
  eLFT_QUOTED_STRING = 305,
  eLFT_INT_VALUE = 306,
  eLFT_NAKED_BYTE_VALUE = 307,
};

struct LogFileTokenEntry_t {
  int32 token_id;
  uint8 is_keyword;  // 8-bit boolean
  const char* text;
};

// Entry i holds token 258 + i: the 50 tokens above, then two empty entries.
enum : int32 { cLogFileFirstToken = 258, cLogFileTokenEntries = 52, cLogFileFilledTokens = 50 };
extern const LogFileTokenEntry_t c_tokens[cLogFileTokenEntries];

// The text of a keyword token; a token that is not a keyword is a program
// error (and gives "").
const char* LogFileTokenText(int32 token);

// ---- Record writers ------------------------------------------------------------

class BTPacketWriter_t : public BTPacketDecoder_t {
 public:
  BTPacketWriter_t();
  ~BTPacketWriter_t() override;

  // Writes one whole record through Print.
  void WriteLogEntry(const BTTransportPacket_t* packet, bool for_log_file);

  // printf-style output of record text.
  virtual void Print(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  // Record text that needs no formatting (length bytes, no NUL among them):
  // through Print, unless the writer has a way of its own.
  virtual void WriteText(const char* text, int32 length);

  void OutputPacketStart(int32 token, const char* marker, const char* title) override;
  void OutputError(status_t status) override;
  void OutputLine(const char* text, bool last) override;
  void OutputNamedValue(const char* name, uint32 value, bool has_value, bool decimal, const char* text,
                        const char* extra) override;
  void RunningCountDecoded(const char* name, uint64 value, const char* extra) override;

  // The header of a record: exactly 48 characters (buffer of at least 49).
  static void FormatRecordHeader(char* buffer, const char* transport, const TimeStamp_t& timestamp,
                                 bool for_log_file);

 protected:
  // True only while the header text is handed to Print: a writer that
  // switches files does so only between records.
  bool RecordStart() const { return m_record_start; }

  // The packet of the record being written (the form is the decoder's
  // m_for_log_file).
  const BTTransportPacket_t* m_record_packet;
  bool m_record_start;

 private:
  void PrintText(const char* text) { WriteText(text, (int32)strlen(text)); }
  void PrintEscaped(const char* text);

  // A "{" was written and its "}" not yet.
  bool m_brace_open;
};

// Writes decoded packets to the debug log (the debug form of the record).
class DebugPacketPrinter_t : public BTPacketWriter_t {
 public:
  void PrintPacket(const BTTransportPacket_t* packet) { WriteLogEntry(packet, false); }
  void Print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
};
