// The events a script client receives: each builder turns what a transport,
// a download or a test reported into an event container and hands it to the
// connection's queue (QueueEvent), which answers a waiting 'wevt' or keeps it.
#include <cstdio>
#include <cstring>
#include <string>

#include "btclientserver/btdecodedevent.h"
#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/usererrorsupport.h"

// Takes the fields one by one while SendHCIEvent decodes or replays a packet, and gathers them in
// m_decode_fields. Here m_decode_event only marks that a decode is under way; a call outside one
// is asserted and ignored.
void BTRemoteClient_t::HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed,
                                       const char* text, const char* note) {
  ASSERT_TEXT(m_decode_event, "m_decode_event");
  if (m_decode_event == nullptr || name == nullptr) return;
  // The count, not the value, tells whether a number is present, so a value of 0 with a count of 1
  // is still reported. A field with neither number nor text is dropped.
  const bool has_int = count > 0;
  if (has_int && text != nullptr)
    m_decode_fields.AddStringAndInt(name, text, value, is_signed);
  else if (has_int)
    m_decode_fields.AddInt(name, value, is_signed);
  else if (text != nullptr)
    m_decode_fields.AddString(name, text);
}

// Decodes one HCI packet for this client and queues the result. Nothing is queued when the client
// is closed or does not have the transport open.
void BTRemoteClient_t::SendHCIEvent(const char* identifier, const uint8* event, int32 length, const TimeStamp_t& time,
                                    DecodedHCIEvent_t* decoded_once) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  // Event code 0x13 is HCI's Number Of Completed Packets. It comes very often during data traffic,
  // so a client gets it only while its record for this transport has the flag set.
  if (length >= 1 && event[0] == 0x13 && !m_transports.ItemAt(index)->m_num_completed_packets) return;
  ASSERT_TEXT(m_decode_event == nullptr, "m_decode_event == NULL");
  BTEventContainer_t* decoded = new BTEventContainer_t();
  // The fields arrive through HCIFieldDecoded, which needs this member set, so it is set just
  // before the decode and reset right after it. The old fields must be cleared first, or those of
  // the previous packet would show up in this event.
  m_decode_event = decoded;
  m_decode_fields.Clear();
  // A decode shared between clients is replayed if it was made from these same bytes; with none
  // given, or one for another packet, the bytes are decoded here. Both ways deliver their fields
  // to this object, so the rest of the method need not know which was taken.
  status_t status = decoded_once != nullptr && decoded_once->Holds(event, length) ? decoded_once->ReplayTo(*this)
                                                                                  : DecodeEvent(event, length);
  m_decode_event = nullptr;
  // The fields wait in m_decode_fields until the outcome is known. A failed decode thus leaves an
  // empty event with its status, never a half-filled one.
  if (success(status)) {
    decoded->AddParameters(m_decode_fields);
  } else {
    decoded->Clear();
  }
  QueueEvent(index, decoded, status, time);
}

// Describes one received ACL packet to a client that has ACL receipt enabled on the transport.
// Malformed packets are still reported, with an error status and only the event name.
void BTRemoteClient_t::SendACLData(const char* identifier, const uint8* packet, int32 length,
                                   const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0 || !m_transports.ItemAt(index)->m_acl_receipt) return;
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", "acl");
  // The ACL header takes four bytes: two for the handle and flags, two for the data length. Both
  // words are read further down, so this check has to come first.
  if (length < 4) {
    // Shorter than its header: nothing to describe.
    QueueEvent(index, event, eSTAT_invalid_boundary_flag, time);
    return;
  }
  // The upper four bits of the second byte hold the two flags. For the header 0B 20 05 00 that
  // byte is 0x20, which gives boundary 2 and broadcast 0; the handle is then 0x00B and the data
  // length 5.
  const uint8 boundary = (packet[1] >> 4) & 3;
  const uint8 broadcast = packet[1] >> 6;
  const bool flags_ok = (boundary == 1 || boundary == 2) && broadcast <= 2;
  // Boundary values 0 and 3 and broadcast value 3 end in an error event, unless the server runs in
  // proprietary mode, where such packets are described like others.
  if (!flags_ok && !m_server->ProprietaryMode()) {
    QueueEvent(index, event, eSTAT_invalid_boundary_flag, time);
    return;
  }
  // Masks off the four flag bits that share the little-endian word with the 12-bit handle.
  const uint32 handle = (uint32)(ReadUINT16LittleEndian(packet) & 0x0FFF);
  const uint32 total = ReadUINT16LittleEndian(packet + 2);
  event->AddIntParameter("Connection_Handle", handle, false);
  event->AddStringAndIntParameter("Packet_Boundary_Flag", boundary == 1 ? "Continuing fragment" : "First packet",
                                  boundary, false);
  event->AddStringAndIntParameter("Broadcast_Flag",
                                  broadcast == 0 ? "Point-to-point"
                                  : broadcast == 1 ? "Slave not in park"
                                                   : "Slave in park",
                                  broadcast, false);
  // Reports the length the header claims, even when fewer bytes came in, so a script can spot a
  // short packet by comparing it with the data.
  event->AddIntParameter("Data_Total_Length", total, false);
  // Never more than the bytes that arrived.
  int32 data_count = (int32)total;
  // With a claimed length of 100 in a packet of 54 bytes, 50 bytes are passed on. Bytes beyond the
  // claimed length are left out as well. A 16-bit length cannot turn negative in the cast above.
  if (data_count > length - 4) data_count = length - 4;
  event->SetBYTEARRAY(BTProtocolContainer_t::cItem_data, packet + 4, data_count, 0);
  QueueEvent(index, event, eSTAT_ok, time);
}

// Tells the client how its ACL send ended. The handle is included for failures too, as the outcome
// travels only in the status.
void BTRemoteClient_t::SendACLComplete(const char* identifier, uint16 handle, status_t status,
                                       const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", "send_acl_complete");
  event->AddIntParameter("Connection_Handle", handle, false);
  QueueEvent(index, event, status, time);
}

// The container stays empty, without even an event name: the status is the whole message.
void BTRemoteClient_t::SendTransportError(const char* identifier, status_t status, const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  QueueEvent(index, new BTEventContainer_t(), status, time);
}

// Built like a transport error, with a fixed status in place of one from the caller.
void BTRemoteClient_t::SendDownloadProtocolViolation(const char* identifier, const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  QueueEvent(index, new BTEventContainer_t(), eSTAT_download_protocol_violation, time);
}

// Queues one event for each of the client's records that matches the transport, where the
// FindRecord senders use a single index. The name comes from BroadcastManualDownloadEvent, which
// has already turned away unknown operations.
void BTRemoteClient_t::SendManualDownloadEvent(const char* identifier, const char* event_name,
                                               const TimeStamp_t& time) {
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) != 0) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", event_name);
    QueueEvent(i, event, eSTAT_ok, time);
  }
}

// Expects the bytes already formatted as hex text, and count as the number of bytes, not of
// characters. BroadcastDownloadRead prepares both once for all clients.
void BTRemoteClient_t::SendDownloadRead(const char* identifier, const char* data_text, int32 count,
                                        const TimeStamp_t& time) {
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) != 0) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "download_read");
    event->AddIntParameter("Length", (uint32)count, false);
    event->AddStringParameter("Data", data_text);
    QueueEvent(i, event, eSTAT_ok, time);
  }
}

void BTRemoteClient_t::SendDownloadReset(const char* identifier, const TimeStamp_t& time) {
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) != 0) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "download_reset");
    QueueEvent(i, event, eSTAT_ok, time);
  }
}

namespace {
// Ties a download state number to the text scripts see and to the one extra value, if any, that
// goes with it.
struct DownloadStateName_t {
  uint8 state;
  const char* name;
  char field;  // 'A' "Attempts", 'P' "Percent_Complete", 0 none
};
// Different numbers may share a text, as 11 and 18 do, but each number has one row. A new state
// needs a row here or a place among the exceptions in SendDownloadStatus, or it runs into the
// assertion there.
const DownloadStateName_t c_download_states[] = {
    {2, "Post reset delay", 0},       {3, "Autobaud", 'A'},
    {4, "Wait for launch announce", 0}, {5, "Launch announce received", 0},
    {7, "Minidriver", 'P'},           {8, "Minidriver launch", 0},
    {9, "Manual standby", 0},         {10, "Manual reset pending", 0},
    {11, "Auto sector erase", 0},     {18, "Auto sector erase", 0},
    {12, "Firmware media select", 0}, {20, "Firmware media select", 0},
    {14, "Firmware chip erase", 0},   {15, "Firmware", 'P'},
    {16, "Config media select", 0},   {22, "Config media select", 0},
    {17, "Config chip erase", 0},     {19, "Config", 'P'},
    {21, "Firmware verify", 'P'},     {23, "Config verify", 'P'},
    {24, "Reset", 0},                 {25, "Reset", 0},
    {26, "Completed", 0},             {27, "Cancelled", 0},
    {28, "Error initial setup", 0},   {29, "Error minidriver", 0},
    {30, "Error media setup", 0},     {31, "Error firmware", 0},
    {32, "Error config", 0},          {34, "Error verify firmware", 0},
    {35, "Error verify config", 0},
};
}  // namespace

// Looks the state up in c_download_states and reports it by name. The two numeric arguments are
// always passed in, but the row decides which of them, if either, the script gets.
void BTRemoteClient_t::SendDownloadStatus(const char* identifier, uint8 state, status_t status, int32 attempts,
                                          uint8 percent, const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  const DownloadStateName_t* entry = nullptr;
  for (const DownloadStateName_t& candidate : c_download_states)
    if (candidate.state == state) entry = &candidate;
  if (entry == nullptr) {
    // Idle (a standby that ended), the HCI download's status query and its
    // chip erase have no event; any other state is a program error.
    if (state != 0 && state != 6 && state != 13) ASSERT_FAILED("Unhandled download state in ReportDownloadStatus");
    return;
  }
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", "download_status");
  // A failed status goes out with the event name alone. On success, state 15 with 40 percent gives
  // Percent_Complete 40 and State "Firmware", while state 3 gives Attempts and "Autobaud".
  if (success(status)) {
    if (entry->field == 'A') event->AddIntParameter("Attempts", (uint32)attempts, true);
    if (entry->field == 'P') event->AddIntParameter("Percent_Complete", percent, false);
    event->AddStringParameter("State", entry->name);
  }
  QueueEvent(index, event, status, time);
}

// ---- Diagnostics, L2CAP, update and test reports ----------------------------------
void BTRemoteClient_t::SendDiagRunningCounts(const char* identifier, const HCICommandInfo_t* command,
                                             const DiagRunningCount_t* counts, int32 num_counts,
                                             const TimeStamp_t& time) {
  // Without a command there is neither a name to report nor a registration to look for.
  if (m_closed || command == nullptr) return;
  for (int32 i = 0; i < m_transports.CountItems(); i++) {
    RemoteTransportInfo_t* record = m_transports.ItemAt(i);
    if (strcmp(record->Identifier(), identifier) != 0) continue;
    // Counts go only to a client that enabled this command. A matching record without it is passed
    // over and the search goes on; the first one with it gets the event and ends the method.
    if (record->m_registered_diag_events.IndexOfItem(command) < 0) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "diag_running_count");
    event->AddStringParameter("diag_command", command->Name());
    for (int32 c = 0; c < num_counts; c++) {
      char name[256];
      const size_t name_base_length = counts[c].name != nullptr ? strlen(counts[c].name) : 0;
      ASSERT_TEXT(name_base_length + 5 < sizeof name, "name_base_length + 5 < sizeof(name)");
      // The 5 is the length of "_HIGH". With the closing zero the buffer takes names of up to 250
      // characters; a longer one loses both halves of its count, so a script never sees a low half
      // alone.
      if (name_base_length + 5 >= sizeof name) continue;
      // Integer parameters are 32 bits wide, so the count is split: 0x100000005 becomes 5 under
      // the plain name and 1 under the name with "_HIGH".
      event->AddIntParameter(counts[c].name, (uint32)counts[c].value, false);
      snprintf(name, sizeof name, "%s_HIGH", counts[c].name);
      event->AddIntParameter(name, (uint32)(counts[c].value >> 32), false);
    }
    QueueEvent(i, event, eSTAT_ok, time);
    return;
  }
}

// Adds the address as text if the parameter memory has collected it. Otherwise the event simply
// has no BD_ADDR, and scripts must be ready for that.
void BTRemoteClient_t::AddKnownBD_ADDR(BTEventContainer_t* event, const uint8* bd_addr) {
  // Only addresses the parameter memory has seen are named.
  if (event == nullptr || bd_addr == nullptr) return;
  // Twelve hex digits for the six address bytes, and the closing zero.
  char text[13];
  BD_ADDRBytesToString(bd_addr, text);
  // The memory may be null, yet the unlock below runs in either case to pair with this lock. The
  // answer is kept in a local so that the lock is released before the event is touched.
  BTParameterMemorySlot_t* memory = m_server->LockParameterPrefs();
  const bool known = memory != nullptr && memory->IsCollectedBDAddr(text);
  m_server->UnlockParameterPrefs();
  if (known) event->AddStringParameter("BD_ADDR", text);
}

void BTRemoteClient_t::SendL2CAPChannelState(const char* identifier, uint16 handle, const uint8* bd_addr,
                                             const char* service, uint8 state, const TimeStamp_t& time) {
  // Only 2 (up) and 0 (down) become events; other states are ignored.
  if (state != 0 && state != 2) return;
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    RemoteTransportInfo_t* record = m_transports.ItemAt(i);
    if (strcmp(record->Identifier(), identifier) != 0 || !record->m_l2cap_direct) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", state == 2 ? "l2cap_channel_up" : "l2cap_channel_down");
    // The parameter is present even when the service is unknown, with an empty text.
    event->AddStringParameter("Service", service != nullptr ? service : "");
    event->AddIntParameter("Connection_Handle", handle, false);
    AddKnownBD_ADDR(event, bd_addr);
    QueueEvent(i, event, eSTAT_ok, time);
  }
}

// Reports the progress and the end of an update alike: Completed tells them apart and the status
// says how it went. As with channel events, only records with L2CAP enabled are served.
void BTRemoteClient_t::SendOTAFWUStatus(const char* identifier, uint16 handle, const uint8* bd_addr, bool completed,
                                        status_t status, uint8 percent, uint32 elapsed_ms, uint32 rate_100bps,
                                        const TimeStamp_t& time) {
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    RemoteTransportInfo_t* record = m_transports.ItemAt(i);
    if (strcmp(record->Identifier(), identifier) != 0 || !record->m_l2cap_direct) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "otafwu_status");
    event->AddIntParameter("Connection_Handle", handle, false);
    AddKnownBD_ADDR(event, bd_addr);
    event->AddIntParameter("Completed", completed ? 1 : 0, false);
    event->AddIntParameter("Percent_Complete", percent, false);
    event->AddIntParameter("Elapsed_Time_ms", elapsed_ms, false);
    event->AddIntParameter("Data_Rate_KBit_Per_Second", rate_100bps / 100, false);
    QueueEvent(i, event, status, time);
  }
}

// Works out what a test report says about the test: progress 1 while it runs, 0 once it is over,
// and -1 when this client's own command stopped it.
void BTRemoteClient_t::TestProgress(bool in_progress, status_t status, uint32 abort_code, int32& progress,
                                    status_t& reported) const {
  if (in_progress) {
    progress = 1;
    reported = status;
    return;
  }
  progress = 0;
  reported = status;
  const BTCommandContainer_t* head = m_pending_commands.Head();
  // The client aborted the test if the command it is now waiting on, the head of its queue, is the
  // abort command for this kind of test. The cancellation is then what the script asked for and is
  // reported as ok. A test cancelled in another way keeps progress 0 and eSTAT_cancelled.
  if (status == eSTAT_cancelled && m_waiting_for_head_command_complete && head != nullptr &&
      head->HasCommand() == 1 && head->Command() == abort_code) {
    progress = -1;
    reported = eSTAT_ok;
  }
}

namespace {

// Sends a 64-bit count as two 32-bit parameters: 0x100000002 becomes 1 under "_High" and 2 under
// "_Low".
void AddCount64(BTEventContainer_t* event, const char* name, uint64 value) {
  std::string base = name;
  event->AddIntParameter((base + "_High").c_str(), (uint32)(value >> 32), false);
  event->AddIntParameter((base + "_Low").c_str(), (uint32)value, false);
}

// Reports two speeds twice over, as whole kbit/s and as text with two decimals. The inputs are in
// hundredths: 12345 gives the number 123 and the text "123.45", padded on the left to eight
// characters.
void AddSpeeds(BTEventContainer_t* event, bool valid, const char* first_name, uint32 first, const char* second_name,
               uint32 second) {
  if (valid) {
    event->AddIntParameter(first_name, first / 100, false);
    event->AddIntParameter(second_name, second / 100, false);
  } else {
    // A speed that was not measured still has all its parameters, with -1 as number and as text,
    // so it cannot be mistaken for a real speed of 0.
    event->AddIntParameter(first_name, (uint32)-1, true);
    event->AddIntParameter(second_name, (uint32)-1, true);
  }
  char text[64];
  std::string name = std::string(first_name) + "Text";
  if (valid) snprintf(text, sizeof text, "%8.2f", first / 100.0);
  event->AddStringParameter(name.c_str(), valid ? text : "-1");
  name = std::string(second_name) + "Text";
  if (valid) snprintf(text, sizeof text, "%8.2f", second / 100.0);
  event->AddStringParameter(name.c_str(), valid ? text : "-1");
}

// A test report's opening fields, common to every kind of test.
BTEventContainer_t* NewTestReport(const char* name, int32 progress, uint16 connection_handle,
                                  uint32 elapsed_time_ms) {
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", name);
  // Signed, because TestProgress can yield -1.
  event->AddIntParameter("Test_In_Progress", (uint32)progress, true);
  event->AddIntParameter("Connection_Handle", connection_handle, false);
  event->AddIntParameter("Elapsed_Time_ms", elapsed_time_ms, false);
  // The caller adds the fields of its kind of test and then hands the container to QueueEvent.
  return event;
}

// Formats a time of day such as 9:05:07.042; the hour is not padded. A time not yet known becomes
// an empty text, so its parameter is still present.
std::string TimeText(bool valid, const TestReportTime_t& time) {
  if (!valid) return "";
  char text[32];
  snprintf(text, sizeof text, "%d:%02d:%02d.%03d", time.hour, time.minute, time.second, time.millisecond);
  return text;
}

}  // namespace

void BTRemoteClient_t::AddThroughputFields(BTEventContainer_t* event, const ThroughputReportFields_t& report) {
  // One flag covers both the average and the current speed, and another both the minimum and the
  // maximum, so each pair is valid or -1 together.
  AddSpeeds(event, report.has_average, "Average_Speed_KBit_Per_Second", report.average_throughput,
            "Current_Speed_KBit_Per_Second", report.current_throughput);
  AddSpeeds(event, report.has_min_max, "Min_Speed_KBit_Per_Second", report.min_throughput,
            "Max_Speed_KBit_Per_Second", report.max_throughput);
  event->AddStringParameter("First_Byte_Time", TimeText(report.has_first_byte_time, report.first_byte_time).c_str());
  event->AddStringParameter("Last_Byte_Time", TimeText(report.has_last_byte_time, report.last_byte_time).c_str());
}

void BTRemoteClient_t::SendThroughputTxReport(const char* identifier, const ThroughputReportFields_t& report,
                                              const TimeStamp_t& time) {
  // A closed client is treated like a transport it has not opened, so one test covers both.
  const int32 index = m_closed ? -1 : FindRecord(identifier);
  if (index < 0) return;
  int32 progress;
  status_t status;
  // 'attt' is the command code that counts as this client's own abort of a transmit test. Each of
  // the four report senders passes its own code; with a wrong one, a requested stop would be
  // reported as a cancellation.
  TestProgress(report.test_in_progress, report.status, 'attt', progress, status);
  BTEventContainer_t* event =
      NewTestReport("throughput_tx_report", progress, report.connection_handle, report.elapsed_time_ms);
  AddThroughputFields(event, report);
  AddCount64(event, "Bytes_Enqueued", report.bytes_enqueued);
  AddCount64(event, "Bytes_Sent", report.bytes_sent);
  QueueEvent(index, event, status, time);
}

void BTRemoteClient_t::SendThroughputRxReport(const char* identifier, const ThroughputReportFields_t& report,
                                              const TimeStamp_t& time) {
  const int32 index = m_closed ? -1 : FindRecord(identifier);
  if (index < 0) return;
  int32 progress;
  status_t status;
  TestProgress(report.test_in_progress, report.status, 'atrt', progress, status);
  BTEventContainer_t* event =
      NewTestReport("throughput_rx_report", progress, report.connection_handle, report.elapsed_time_ms);
  AddThroughputFields(event, report);
  AddCount64(event, "Bytes_Received", report.bytes_received);
  AddCount64(event, "Bit_Errors", report.bit_errors);
  AddCount64(event, "Dropped_Bytes", report.dropped_bytes);
  // 0xFFFFFFFF, the field's default, stands for "not measured". All three delay parameters are
  // then left out, unlike the speeds, which are sent as -1.
  if (report.delayed_packets != 0xFFFFFFFF) {
    event->AddIntParameter("Delayed_Packets", report.delayed_packets, true);
    event->AddIntParameter("Average_Delay", report.average_delay, false);
    event->AddIntParameter("Maximum_Delay", report.maximum_delay, false);
  }
  QueueEvent(index, event, status, time);
}

void BTRemoteClient_t::SendSCOTxReport(const char* identifier, const SCOReportFields_t& report,
                                       const TimeStamp_t& time) {
  const int32 index = m_closed ? -1 : FindRecord(identifier);
  if (index < 0) return;
  int32 progress;
  status_t status;
  TestProgress(report.test_in_progress, report.status, 'astt', progress, status);
  BTEventContainer_t* event =
      NewTestReport("sco_tx_report", progress, report.connection_handle, report.elapsed_time_ms);
  // The three counts of a transmit test are sent unconditionally; SCO reports have no speeds or
  // byte times.
  AddCount64(event, "Samples_Sent", report.samples_sent);
  AddCount64(event, "Delayed_Writes_Samples", report.delayed_writes_samples);
  AddCount64(event, "Delayed_Writes_Blocks", report.delayed_writes_blocks);
  QueueEvent(index, event, status, time);
}

void BTRemoteClient_t::SendSCORxReport(const char* identifier, const SCOReportFields_t& report,
                                       const TimeStamp_t& time) {
  const int32 index = m_closed ? -1 : FindRecord(identifier);
  if (index < 0) return;
  int32 progress;
  status_t status;
  TestProgress(report.test_in_progress, report.status, 'asrt', progress, status);
  BTEventContainer_t* event =
      NewTestReport("sco_rx_report", progress, report.connection_handle, report.elapsed_time_ms);
  AddCount64(event, "Samples_Received", report.samples_received);
  // Without valid error counts the script gets the received samples only. The average depends on
  // this flag as well as on its own.
  if (report.error_counts_valid) {
    AddCount64(event, "Sample_Errors", report.sample_errors);
    AddCount64(event, "Dropped_Samples", report.dropped_samples);
    AddCount64(event, "Dropped_Blocks", report.dropped_blocks);
    AddCount64(event, "Inserted_Samples", report.inserted_samples);
    AddCount64(event, "Inserted_Blocks", report.inserted_blocks);
    if (report.has_average_error) {
      // The percentage comes in hundredths and is split at the decimal point: 1234 gives 12 and
      // 34. The fraction is a plain number, so 1205 gives 12 and 5, which means 12.05.
      event->AddIntParameter("Average_Error_Percent_Int", report.average_error_percent / 100u, false);
      event->AddIntParameter("Average_Error_Percent_Fract", report.average_error_percent % 100u, false);
    }
  }
  QueueEvent(index, event, status, time);
}
