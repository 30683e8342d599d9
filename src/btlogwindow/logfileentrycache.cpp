/*
 * Keeps a bounded window of packet records and turns each one into display lines: a heading,
 * decoded fields, notes and a closing blank line. AddPacket runs GenerateLines without text, only
 * to count lines, and LineText runs it again with text for the one packet being shown. Both passes
 * go through the same decoder callbacks, which share m_decoding_packet, m_current_line and
 * m_heading_value, so a callback must advance the line counter equally in both or the line totals
 * stop matching the text. A live cache drops its oldest record when full; a file cache stays at a
 * chosen index and only counts what lies outside.
 */
#include "btlogwindow/logfileentrycache.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "btprotocol/transportidentifier.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr int32 cHeadingColumn = 80;
constexpr int32 cMinHeadingGap = 8;

bool Equal(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// The transport column of the heading: a fixed width per kind of identifier.
std::string TransportColumn(const char* transport) {
  // The usb, sdio, net and none forms are six characters wide; the titles and transport lines that
  // OutputPacketStart indents rely on that. A com name runs up to its '@' or 15 characters and is
  // padded to at least 7. Other kinds give an empty column.
  std::string column;
  if (transport == nullptr) transport = "";
  const size_t length = std::strlen(transport);
  const TransportKind_t kind = TransportKindOf(transport);
  if (kind == eTK_usb) {
    column.assign(transport, length < 5 ? length : 5);
    column.resize(6, ' ');
  } else if (kind == eTK_sdio) {
    column.assign(transport, length < 6 ? length : 6);
    if (column.size() < 6) column.resize(6, ' ');
  } else if (kind == eTK_net) {
    column = "net*";
    // Only the last character of a net identifier is kept, so one ending in 3 shows as "net*3 ".
    // The full name gets a line of its own in OutputPacketStart.
    column += transport[length - 1];
    column += ' ';
  } else if (kind == eTK_none) {
    column = "none  ";
  } else if (kind == eTK_com) {
    size_t end = 0;
    while (end < length && end < 15 && transport[end] != '@') end++;
    column.assign(transport, end);
    if (column.size() < 7) column.resize(7, ' ');
  }
  return column;
}

}  // namespace

LogFileEntryCache_t::LogFileEntryCache_t(bool live) : m_live(live) {}

LogFileEntryCache_t::~LogFileEntryCache_t() {
  delete m_spare_packet;
  // m_content_packets deletes the records still cached.
}

// With a destination the records move there and the caller owns them; without one they are
// deleted. The window start also goes back to 0. The spare packet survives, but the recycled ones
// are deleted.
void LogFileEntryCache_t::Clear(LinkedList_t<BTTransportPacket_t>* destination) {
  while (m_content_packets.CountItems() != 0) {
    BTTransportPacket_t* record = m_content_packets.RemoveHead();
    if (destination != nullptr)
      destination->AddTail(record);
    else
      delete record;
  }
  m_first_packet_index = 0;
  m_total_packets = 0;
  m_pre_content_line_count = 0;
  m_content_line_count = 0;
  m_post_content_line_count = 0;
  // -1 means that m_content_lines belongs to no cached packet, so the next LineText decodes
  // afresh.
  m_decoded_packet_index = -1;
  m_generation++;
  while (m_recycled_packets.CountItems() != 0) delete m_recycled_packets.RemoveHead();
}

void LogFileEntryCache_t::SetFirstPacketIndex(int32 n) {
  // The records of the old window are taken again for the new one: a file
  // window moves often and would otherwise free and allocate every record.
  LinkedList_t<BTTransportPacket_t> old_window;
  // Clear must run before the loop below: it empties m_recycled_packets, and would delete the old
  // records if they were already in there.
  Clear(&old_window);
  while (old_window.CountItems() != 0) {
    BTTransportPacket_t* record = old_window.RemoveHead();
    // A recycled record may wait a long time for its next use, so it gives up its descriptor now
    // rather than holding it meanwhile.
    record->ReleaseReportDescriptor();
    m_recycled_packets.AddTail(record);
  }
  ASSERT(n >= 0 && n % (c_max_cache_packets / 2) == 0);
  if (n < 0) n = 0;
  // Windows start at multiples of half a window. With a half window of 2000 records, 4500 would be
  // rounded down to 4000.
  m_first_packet_index = n - n % (c_max_cache_packets / 2);
}

// Hands out a record in the order spare, recycled, new. A reused one is not reset here, apart from
// the report descriptor released when it was set aside. The caller passes it back through
// AddPacket.
BTTransportPacket_t* LogFileEntryCache_t::AllocatePacket() {
  if (m_spare_packet != nullptr) {
    BTTransportPacket_t* record = m_spare_packet;
    m_spare_packet = nullptr;
    return record;
  }
  if (m_recycled_packets.CountItems() != 0) return m_recycled_packets.RemoveHead();
  return new BTTransportPacket_t;
}

// Accounts for packets the reader did not read, so that the next AddPacket gets its true index in
// the file. For a window starting at 4000, skipping 4000 packets makes the next record the first
// one cached. A skip must lie wholly before or wholly after the window, because its lines go to a
// single count.
void LogFileEntryCache_t::AddSkippedPackets(int32 packets, int32 lines) {
  ASSERT(!m_live && packets >= 0 && lines >= 0);
  if (m_live || packets <= 0) return;
  if (m_total_packets < m_first_packet_index) {
    ASSERT(m_total_packets + packets <= m_first_packet_index);
    m_pre_content_line_count += lines;
  } else {
    ASSERT(m_total_packets - m_first_packet_index >= c_max_cache_packets);
    m_post_content_line_count += lines;
  }
  m_total_packets += packets;
  m_decoded_packet_index = -1;
  m_generation++;
}

// Takes ownership of the record. In a file cache a record outside the window becomes the spare or
// is deleted, so the caller must not touch it after the call. In a live cache the evicted record
// is handed out through freed, and the caller then owns it.
void LogFileEntryCache_t::AddPacket(BTTransportPacket_t* record, BTTransportPacket_t** freed) {
  m_generation++;
  // The counting pass has to come first: the totals below use the record's LineCount, which
  // GenerateLines sets.
  GenerateLines(record, false);
  int32 lines = record->LineCount();
  if (m_live) {
    ASSERT(freed != nullptr);
    if (freed != nullptr) *freed = nullptr;
    if (m_content_packets.CountItems() >= c_max_cache_packets) {
      BTTransportPacket_t* oldest = m_content_packets.RemoveHead();
      m_total_packets--;
      // The net change may be negative: a 5-line record replacing an 8-line one adds -3 to the
      // content lines.
      lines -= oldest->LineCount();
      // Removing the head shifts every remaining index down by one. If the decoded packet was the
      // evicted one at index 0, this yields -1, which correctly means none.
      if (m_decoded_packet_index != -1) m_decoded_packet_index--;
      if (freed != nullptr)
        *freed = oldest;
      else
        delete oldest;
    }
    record->Compact();
    m_content_packets.AddTail(record);
    m_total_packets++;
    m_content_line_count += lines;
    return;
  }

  ASSERT(freed == nullptr);
  // The packet's index is the number of packets before it, skipped ones included. It alone decides
  // whether the record falls before, in or after the window.
  const int32 index = m_total_packets;
  bool appended = false;
  if (index < m_first_packet_index) {
    m_pre_content_line_count += lines;
  } else if (index - m_first_packet_index < c_max_cache_packets) {
    m_content_line_count += lines;
    record->Compact();
    m_content_packets.AddTail(record);
    appended = true;
  } else {
    m_post_content_line_count += lines;
  }
  m_total_packets++;
  if (!appended) {
    // The record outside the window is kept for the next packet the reader
    // reads: the one with the larger buffer wins.
    record->ReleaseReportDescriptor();
    if (m_spare_packet == nullptr || record->Capacity() >= m_spare_packet->Capacity()) {
      delete m_spare_packet;
      m_spare_packet = record;
    } else {
      delete record;
    }
  }
  m_decoded_packet_index = -1;
}

// Takes an index into the whole log, not into the window; null when the packet is not cached.
BTTransportPacket_t* LogFileEntryCache_t::PacketAt(int32 index) {
  if (!IsCached(index)) return nullptr;
  return m_content_packets.ItemAt(index - m_first_packet_index);
}

int32 LogFileEntryCache_t::ContentPacketLineCount(int32 index) {
  ASSERT(index >= m_first_packet_index && index < m_first_packet_index + c_max_cache_packets &&
         index < m_total_packets);
  BTTransportPacket_t* record = PacketAt(index);
  return record != nullptr ? record->LineCount() : 0;
}

// Decodes the packet only when it differs from the one decoded last, so reading its lines in turn
// costs one decode. The pointer refers to m_content_lines and must not be kept across a call for
// another packet.
const char* LogFileEntryCache_t::LineText(int32 packet_index, int32 line) {
  BTTransportPacket_t* record = PacketAt(packet_index);
  ASSERT(record != nullptr && packet_index < m_total_packets);
  if (record == nullptr) return "";
  if (packet_index != m_decoded_packet_index) {
    GenerateLines(record, true);
    m_decoded_packet_index = packet_index;
  }
  ASSERT(line >= 0 && line < record->LineCount());
  if (line < 0 || line >= m_content_lines_count) return "";
  return m_content_lines[line].c_str();
}

// ---- Lines ------------------------------------------------------------------------

void LogFileEntryCache_t::SetLine(int32 index, const std::string& text) {
  // The vector only grows, so its strings are reused from packet to packet. Entries from
  // m_content_lines_count on may be left over from an earlier, longer packet.
  if ((int32)m_content_lines.size() <= index) m_content_lines.resize(index + 1);
  m_content_lines[index] = text;
  if (m_content_lines_count <= index) m_content_lines_count = index + 1;
}

void LogFileEntryCache_t::AppendToLine(int32 index, const std::string& text) {
  if ((int32)m_content_lines.size() <= index) SetLine(index, "");
  m_content_lines[index] += text;
}

void LogFileEntryCache_t::AddLine(const std::string& text) {
  // The counter moves in both passes; only the text depends on the pass.
  if (m_parse_generate_text) SetLine(m_current_line, text);
  m_current_line++;
}

uint16 LogFileEntryCache_t::Kind() const {
  return m_decoding_packet != nullptr ? (uint16)(m_decoding_packet->DataContext() & cBDC_kind_mask) : 0;
}

// Reads past the end give 0, so the heading rules can test fixed offsets in a truncated packet.
uint8 LogFileEntryCache_t::ByteAt(int32 index) const {
  if (m_decoding_packet == nullptr || index < 0 || index >= m_decoding_packet->Size()) return 0;
  return m_decoding_packet->Data()[index];
}

void LogFileEntryCache_t::GenerateLines(BTTransportPacket_t* record, bool generate_text) {
  m_parse_generate_text = generate_text;
  m_current_line = 1;
  if (generate_text) {
    char prefix[32];
    const TimeStamp_t& time = record->TimeStamp();
    // This prefix is 11 characters wide for two-digit minutes and seconds. With a six-wide
    // transport column the heading text starts at 17, which are the two indents used in
    // OutputPacketStart.
    std::snprintf(prefix, sizeof prefix, "%02d:%02d.%03d  ", time.minute, time.second,
                  (int)(time.microseconds / 1000));
    m_content_lines_count = 0;
    SetLine(0, std::string(prefix) + TransportColumn(record->TransportName()));
  }
  // Must be set before decoding, since the callbacks read the packet's kind and bytes through it.
  m_decoding_packet = record;
  m_heading_value.clear();
  if ((record->DataContext() & cBDC_kind_mask) != cBDC_raw_bytes) DecodePacket(record, generate_text, false);
  if (generate_text) {
    if (!m_heading_value.empty()) AppendToLine(0, m_heading_value);
    for (int32 i = 0; i < record->CountNotes(); i++) AddLine(record->NoteAt(i));
    SetLine(m_current_line, "");
  } else {
    m_current_line += record->CountNotes();
  }
  record->SetLineCount(m_current_line + 1);
  m_decoding_packet = nullptr;
}

// ---- Decoder output ---------------------------------------------------------------

void LogFileEntryCache_t::OutputPacketStart(int32 token, const char* marker, const char* title) {
  // These kinds put the title on its own line, because a key field completes their heading. The
  // default case puts the title in the heading and adds no line.
  if (m_parse_generate_text && marker != nullptr) AppendToLine(0, marker);
  const uint16 kind = Kind();
  switch (kind) {
    case cBDC_hci_command:
    case cBDC_hci_event:
    case cBDC_diag_command:
    case cBDC_diag_event:
    case cBDC_diag_running_counts:
    case cBDC_l2cap_data:
      AddLine(std::string(17, ' ') + (title ? title : ""));
      break;
    case cBDC_info_log:
    case cBDC_read_error:
    case cBDC_write_error:
      break;
    default:
      if (m_parse_generate_text && title != nullptr) AppendToLine(0, title);
      break;
  }
  const char* transport = m_decoding_packet ? m_decoding_packet->TransportName() : nullptr;
  // The heading shortens these identifiers, so the full one is shown under the transport column.
  if (IsSerialIdentifier(transport) || IsNetIdentifier(transport)) AddLine(std::string(11, ' ') + transport);
}

void LogFileEntryCache_t::OutputError(status_t status) {
  if (m_parse_generate_text) {
    std::string text;
    GetStatusText("    ERROR=", status, text);
    // An error replaces any value noted earlier. Being non-empty, it also keeps later ordinary
    // fields out of the heading.
    m_heading_value = text;
    AddLine(text);
  } else {
    TakeStatusDetail(status);  // the decoder's detail of this status goes with it
    m_current_line++;
  }
}

void LogFileEntryCache_t::OutputLine(const char* text, bool last) {
  if (!m_parse_generate_text) {
    m_current_line++;
    return;
  }
  if (text == nullptr) text = "";
  ASSERT(std::strlen(text) <= 127);
  AddLine(std::string("    ") + text);
}

void LogFileEntryCache_t::RunningCountDecoded(const char* name, uint64 value, const char* extra) {
  if (!m_parse_generate_text) {
    m_current_line++;
    return;
  }
  char number[64];
  // Hexadecimal shows the unsigned value and decimal the signed one: 26 gives "0x1A (26", and all
  // bits set gives -1 in decimal. The bracket is closed after the optional extra text.
  std::snprintf(number, sizeof number, "0x%" PRIX64 " (%" PRId64, value, (int64)value);
  std::string line = std::string("    ") + (name ? name : "") + " = " + number;
  if (extra != nullptr) {
    line += ", ";
    line += extra;
  }
  line += ")";
  AddLine(line);
}

// Tells whether the field's text belongs in the heading itself, as opposed to the single value
// that NoteHeadingValue places after it. An event whose first byte is 0x0E is headed by its
// Command_Opcode instead of its event field.
bool LogFileEntryCache_t::IsHeadingKey(const char* name) const {
  const uint16 kind = Kind();
  switch (kind) {
    case cBDC_hci_command:
      return Equal(name, "opcode");
    case cBDC_hci_event:
      return Equal(name, ByteAt(0) == 0x0E ? "Command_Opcode" : "event");
    case cBDC_diag_command:
    case cBDC_diag_running_counts:
      return Equal(name, "diag_command");
    case cBDC_diag_event:
      return Equal(name, ByteAt(0) <= 1 ? "Opcode" : "diag_event");
    case cBDC_l2cap_data: {
      // Both numbers are little-endian: bytes 6 and 7 of 01 00 give cid 1, and bytes 2 and 3 of 13
      // 00 give psm 0x0013. Cid 1 is tested first, so the psm does not matter for it.
      const uint16 cid = (uint16)(ByteAt(6) | (ByteAt(7) << 8));
      const uint16 psm = (uint16)(ByteAt(2) | (ByteAt(3) << 8));
      if (cid == 1) return Equal(name, "Command");
      if (psm == 0x0011 || psm == 0x0013) return Equal(name, "Transaction Type");
      if (psm == 0xF20F || psm == 0xF30D) return Equal(name, "Command");
      return false;
    }
    case cBDC_info_log:
      return Equal(name, "Info_Log");
    case cBDC_read_error:
    case cBDC_write_error:
      return Equal(name, "Error");
    default:
      return false;
  }
}

void LogFileEntryCache_t::OutputNamedValue(const char* name, uint32 value, bool has_value, bool decimal,
                                           const char* text, const char* extra) {
  const uint16 kind = Kind();
  if (m_parse_generate_text) {
    if (kind == cBDC_l2cap_data) {
      const bool tx = m_decoding_packet && (m_decoding_packet->DataContext() & cBDC_tx) != 0;
      const uint16 cid = (uint16)(ByteAt(6) | (ByteAt(7) << 8));
      const uint16 psm = (uint16)(ByteAt(2) | (ByteAt(3) << 8));
      // These pieces build the heading in the order the fields arrive. For psm 0x0011 sent out,
      // the PSM field adds its text and " (tx): ", and Transaction Type then adds its own text.
      if (cid == 1 && Equal(name, "CID")) AppendToLine(0, tx ? "Signalling (tx): " : "Signalling (rx): ");
      if (cid == 1 && Equal(name, "PSM")) {
        AppendToLine(0, ", PSM=");
        if (text) AppendToLine(0, text);
      }
      if (cid != 1 && (psm == 0x0011 || psm == 0x0013) && Equal(name, "PSM")) {
        if (text) AppendToLine(0, text);
        AppendToLine(0, tx ? " (tx): " : " (rx): ");
      }
    }
    if (IsHeadingKey(name)) {
      ASSERT(text != nullptr);
      if (text != nullptr) AppendToLine(0, text);
    }
  }
  // For these kinds the key text is in the heading already, so the field takes no line in either
  // pass.
  if (kind == cBDC_info_log || kind == cBDC_read_error || kind == cBDC_write_error) return;
  if (!m_parse_generate_text) {
    m_current_line++;
    return;
  }
  NoteHeadingValue(name, value, has_value, decimal, text);
  char buffer[16384];
  FormatNamedValue(buffer, (int32)sizeof buffer, name, value, has_value, decimal, text, extra);
  AddLine(std::string("    ") + buffer);
}

bool LogFileEntryCache_t::IsExcludedFromHeading(const char* name, const char* text) const {
  const uint16 context = m_decoding_packet ? m_decoding_packet->DataContext() : 0;
  const uint16 kind = Kind();
  switch (kind) {
    case cBDC_slip_frame:
      // True keeps a field out of the heading. Here only a negotiation message or a Type of ACK
      // gets in.
      return !(Equal(name, "Negotiation_Message") || (Equal(name, "Type") && Equal(text, "ACK")));
    case cBDC_slip_frame_out_of_sequence:
    case cBDC_slip_frame_invalid:
      return true;
    case cBDC_hci_command:
      return Equal(name, "opcode");
    case cBDC_hci_event: {
      if (Equal(name, "event")) return true;
      const uint8 code = ByteAt(0);
      if ((code == 0x0E || code == 0x0F) && (Equal(name, "Num_HCI_Command_Packets") || Equal(name, "Command_Opcode")))
        return true;
      // Number Of Completed Packets for one handle shows its count.
      if (code == 0x13 && ByteAt(2) == 1)
        return !(Equal(name, "HC_Num_Of_Completed_Packets[0]") || Equal(name, "Num_Completed_Packets[0]"));
      return false;
    }
    case cBDC_diag_event:
      if (ByteAt(0) <= 1) return true;
      return Equal(name, "event") || Equal(name, "diag_event");
    case cBDC_diag_command:
      return Equal(name, "diag_command");
    case cBDC_l2cap_data: {
      const uint16 cid = (uint16)(ByteAt(6) | (ByteAt(7) << 8));
      // The heading of such a packet is already built from its CID, PSM and Command fields.
      if (cid == 1) return true;
      return Equal(name, "Connection_Handle") || Equal(name, "CID") || Equal(name, "PSM") ||
             Equal(name, "L2CAP_Payload_Length") || Equal(name, "Transaction Type");
    }
    case cBDC_throughput_tx_results:
    case cBDC_throughput_rx_results:
      // The progress field counts only when its text is not "true"; otherwise the average
      // throughput is awaited.
      return !(Equal(name, "Average throughput") || (Equal(name, "Test in progress") && !Equal(text, "true")));
    default:
      // This range test needs the download kinds to keep consecutive values between these two
      // constants.
      if ((context & cBDC_tx) != 0 && kind >= cBDC_download_autobaud && kind <= cBDC_download_protocol_violation)
        return Equal(name, "Length");
      return false;
  }
}

void LogFileEntryCache_t::NoteHeadingValue(const char* name, uint32 value, bool has_value, bool decimal,
                                           const char* text) {
  // A non-zero Status overrides a value noted before it, and a zero one leaves that value alone.
  if (Kind() == cBDC_hci_event && Equal(name, "Status")) {
    // The field's text is the controller's error name.
    if (has_value && value != 0) {
      char number[16];
      std::snprintf(number, sizeof number, "0x%02X", value);
      m_heading_value = std::string("    Status=") + (text != nullptr ? text : number);
    }
    return;
  }
  // The first field that is not excluded wins.
  if (!m_heading_value.empty() || IsExcludedFromHeading(name, text)) return;
  const int32 column = m_content_lines_count > 0 ? (int32)m_content_lines[0].size() : 0;
  // A heading of 60 characters gets 20 spaces, so the value starts at column 80. One of 76 would
  // get 4, which is raised to 8, and the value starts at 84.
  int32 gap = cHeadingColumn - column;
  if (gap < cMinHeadingGap) gap = cMinHeadingGap;
  m_heading_value.assign(gap, ' ');
  m_heading_value += name ? name : "";
  m_heading_value += ": ";
  if (text != nullptr) {
    m_heading_value += text;
  } else {
    char number[32];
    if (decimal)
      std::snprintf(number, sizeof number, "%d", (int)value);
    else
      std::snprintf(number, sizeof number, "0x%X", value);
    m_heading_value += number;
  }
}
