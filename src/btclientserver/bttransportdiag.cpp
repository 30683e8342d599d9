/*
 * Diagnostics traffic of one transport is handled here in both directions. Commands are encoded
 * into a zeroed message buffer and written through WriteDiagPacket, while received messages go to
 * the server first and then to the registration whose command lists the event. A registration
 * counts its clients: the first one switches the events on or starts a poll timer, the last one
 * undoes that, and the registration is then deleted. Polls and answers are tied together by
 * m_pending_responses, which holds back the next poll and marks when a round of running counts is
 * complete.
 */
#include "btclientserver/bttransportdiag.h"

#include <cstdio>
#include <cstring>

#include "btclientserver/btremoteclient.h"
#include "btclientserver/bttransport.h"
#include "diagnostics/diagrunningcount.h"
#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"
#include "win32support/systemtime.h"

namespace {
// SendDiagCommand compares the first byte of the encoded message with this, so the totals restart
// however the client's request was put together.
constexpr uint8 cResetRunningCountsOpcode = 0xB9;
constexpr uint16 cRunningCountsOpcode = 0xF4;
// This poll is the exception among polled commands: it may have parameters, and WritePoll sends it
// as three bytes instead of the bare opcode.
constexpr uint16 cPollLinkStatisticsOpcode = 2;
}  // namespace

// ---- DiagEventRegistrar_t --------------------------------------------------------

DiagEventRegistrar_t::DiagEventRegistrar_t(const HCICommandInfo_t* command, BTTransportDiag_t* part)
    : m_command(command), m_part(part), m_client_count(0), m_pending_responses(0), m_responses_to_skip(0) {
  // Collects the counted parameters of every event the command registers for. m_running_counts and
  // m_last_readings grow together, so one index serves both; keep them the same length.
  for (int32 e = 0; e < command->CountDiagRegisterEvents(); e++) {
    const HCIEventInfo_t* event = g_diagdef_db.FindEventByName(command->DiagRegisterEventAt(e));
    ASSERT_TEXT(event != nullptr, "event_info");
    if (event == nullptr) continue;
    for (int32 p = 0; p < event->CountParams(); p++) {
      const HCIParamInfo_t* param = event->ParamAt(p);
      if (!DiagDecoder_t::IsCountedParam(param)) continue;
      m_running_counts.push_back({param->Name(), 0});
      m_last_readings.push_back(0);
    }
  }
}

DiagEventRegistrar_t::~DiagEventRegistrar_t() = default;

void DiagEventRegistrar_t::AddClient(BTCommandContainer_t* request) {
  // Clients after the first only raise the count: nothing is written, and their request is not
  // used here.
  if (++m_client_count != 1) return;
  if (m_command->DiagRegisterEventsPolled()) {
    ASSERT_TEXT(m_command->CountParams() == 0 || m_command->Opcode() == cPollLinkStatisticsOpcode,
                "m_command_info->CountParams() == 0 || m_command_info->Opcode() == 2");
    // The first poll goes out one full interval from now, not at once. Widening to uint64 before
    // multiplying keeps long intervals from overflowing 32 bits; 1000 ms becomes 1,000,000 us.
    Schedule(m_part->DiagTransport()->Owner()->TimeoutManager(),
             GetSystemTimeUs() + (uint64)m_part->DiagPollIntervalMs() * 1000);
    return;
  }
  ASSERT_TEXT(m_command->CountParams() == 1 && m_command->ParamAt(0)->Name() != nullptr &&
                  std::strcmp(m_command->ParamAt(0)->Name(), "Enable") == 0 &&
                  m_command->ParamAt(0)->Type() == eHCIPT_bool8,
              "m_command_info->CountParams() == 1 && strcmp( param->Name(), \"Enable\" ) == 0");
  const uint8 message[2] = {(uint8)m_command->Opcode(), 1};
  m_part->WriteDiagPacket(message, 2, request);
}

bool DiagEventRegistrar_t::RemoveClient(BTCommandContainer_t* request) {
  // A count already at zero stays there, so it can't go negative and block a later first client.
  if (m_client_count > 0) m_client_count--;
  if (m_client_count != 0) return false;
  if (m_command->DiagRegisterEventsPolled()) {
    // Stops the timer before DisableDiagEvent deletes this object, since true is returned below.
    // No packet is needed, as a polled command only yields events when asked.
    Cancel();
  } else {
    const uint8 message[2] = {(uint8)m_command->Opcode(), 0};
    m_part->WriteDiagPacket(message, 2, request);
  }
  return true;
}

void DiagEventRegistrar_t::WritePoll() {
  if (m_command->Opcode() == cPollLinkStatisticsOpcode) {
    const uint8 poll[3] = {2, 0x55, 0};
    m_part->WriteDiagPacket(poll, 3, nullptr);
  } else {
    const uint8 poll[1] = {(uint8)m_command->Opcode()};
    m_part->WriteDiagPacket(poll, 1, nullptr);
  }
  const int32 events = m_command->CountDiagRegisterEvents();
  // One answer is expected per registered event. The counter is a uint8, so the number is capped:
  // 300 events would otherwise wrap to 44.
  m_pending_responses = (uint8)(events > 255 ? 255 : events);
}

void DiagEventRegistrar_t::TimeoutExpired(uint64 now_us) {
  // A new poll waits until every answer to the previous one has arrived.
  if (m_pending_responses == 0) WritePoll();
  // The timer is set again even when the poll was held back. The interval is read afresh each
  // time, so a change made by SetDiagPollInterval takes effect from the next expiry.
  Schedule(m_part->DiagTransport()->Owner()->TimeoutManager(), now_us + (uint64)m_part->DiagPollIntervalMs() * 1000);
}

void DiagEventRegistrar_t::ResetRunningCounts() {
  for (size_t i = 0; i < m_running_counts.size(); i++) {
    m_running_counts[i].value = 0;
    m_last_readings[i] = 0;
  }
  // Answers still on their way belong to a poll written before the reset and carry old counts.
  // With 2 pending, HandleEvent drops both, that round reports nothing, and the next poll brings
  // the first reading that counts.
  m_responses_to_skip = m_pending_responses;
  if (m_pending_responses == 0 && !m_command->DiagRegisterEventsPolled()) {
    const int32 events = m_command->CountDiagRegisterEvents();
    m_responses_to_skip = (uint8)(events > 255 ? 255 : events);
  }
}

// Receives the fields while HandleEvent decodes a message. Fields without a number, the event code
// itself and reserved fields are passed over, and a name that isn't among the running counts
// changes nothing.
void DiagEventRegistrar_t::DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                                            const char* extra) {
  if (!has_value || name == nullptr) return;
  if (std::strcmp(name, "event") == 0 || std::strcmp(name, "diag_event") == 0) return;
  if (std::strncmp(name, "RESERVED", 8) == 0) return;
  for (size_t i = 0; i < m_running_counts.size(); i++) {
    if (std::strcmp(m_running_counts[i].name, name) == 0) {
      // The update needs the previous reading as well as the new one, so the last reading may be
      // overwritten only after this call.
      m_running_counts[i].value = DiagRunningCountUpdate(m_running_counts[i].value, m_last_readings[i], value);
      m_last_readings[i] = value;
      return;
    }
  }
}

void DiagEventRegistrar_t::HandleEvent(const uint8* message) {
  if (m_command->DiagRunningCounts()) {
    // An answer nobody polled for is ignored; counting it would take the uint8 below zero to 255
    // and hold back further polls.
    if (m_pending_responses == 0) return;
    m_pending_responses--;
    if (m_responses_to_skip > 0) {
      m_responses_to_skip--;
      return;
    }
    DecodeDiagEvent(message);
    // Totals are reported once per round, after the last answer. With two events, the first answer
    // leaves 1 pending and stays silent, and the second reaches 0 and sends all the totals
    // together.
    if (m_pending_responses == 0) {
      BTTransport_t* transport = m_part->DiagTransport();
      transport->Owner()->DiagRunningCountsReceived(transport->Identifier(), m_command, m_running_counts.data(),
                                                    (int32)m_running_counts.size());
    }
    return;
  }
  // Events without running counts need no decoding here; only the answer is ticked off so that the
  // timer may poll again.
  if (m_command->DiagRegisterEventsPolled() && m_pending_responses > 0) m_pending_responses--;
}

// ---- BTTransportDiag_t -----------------------------------------------------------

BTTransportDiag_t::BTTransportDiag_t() : m_registered_diag_events(8), m_poll_interval_ms(cDefaultPollIntervalMs) {}

BTTransportDiag_t::~BTTransportDiag_t() {
  // Registrations keep a plain pointer to this part, so none may outlive it.
  ASSERT_TEXT(!m_registered_diag_events.CountItems(), "!m_registered_diag_events.CountItems()");
}

// The downcast holds only because this part is a base of a BTTransport_t; an object made on its
// own must not call it.
BTTransport_t* BTTransportDiag_t::DiagTransport() { return static_cast<BTTransport_t*>(this); }

status_t BTTransportDiag_t::VReportError(const char* format, va_list args) {
  char text[512];
  // Text beyond 511 characters is cut; vsnprintf still ends it with a zero.
  vsnprintf(text, sizeof text, format, args);
  DiagTransport()->LogInfo(text);
  return eSTAT_ok;
}

// Commands are matched by address, not by opcode, so callers must pass the same description object
// that was registered.
DiagEventRegistrar_t* BTTransportDiag_t::FindDiagRegistration(const HCICommandInfo_t* command) const {
  for (int32 i = 0; i < m_registered_diag_events.CountItems(); i++)
    if (m_registered_diag_events.ItemAt(i)->Command() == command) return m_registered_diag_events.ItemAt(i);
  return nullptr;
}

void BTTransportDiag_t::SendDiagCommand(BTCommandContainer_t* request) {
  uint8 message[c_diag_message_size];
  std::memset(message, 0, sizeof message);
  int32 length = 0;
  const status_t status = EncodeDiagCommand(*request, message, &length);
  if (!success(status)) {
    // Nothing has been written at this point, so the request has to be completed here; after a
    // successful encoding it travels with the write.
    DiagTransport()->Owner()->CommandComplete(request, nullptr, status);
    return;
  }
  WriteDiagPacket(message, length, request);
  if (message[0] == cResetRunningCountsOpcode) {
    for (int32 i = 0; i < m_registered_diag_events.CountItems(); i++) {
      DiagEventRegistrar_t* registration = m_registered_diag_events.ItemAt(i);
      if (registration->Command()->Opcode() == cRunningCountsOpcode) registration->ResetRunningCounts();
    }
  }
}

void BTTransportDiag_t::EnableDiagEvent(BTCommandContainer_t* request, const HCICommandInfo_t* command) {
  DiagEventRegistrar_t* registration = FindDiagRegistration(command);
  if (registration == nullptr) {
    registration = new DiagEventRegistrar_t(command, this);
    m_registered_diag_events.AddItem(registration);
  }
  registration->AddClient(request);
}

void BTTransportDiag_t::DisableDiagEvent(BTCommandContainer_t* request, const HCICommandInfo_t* command) {
  DiagEventRegistrar_t* registration = FindDiagRegistration(command);
  if (registration == nullptr) {
    ASSERT_FAILED("Unable to locate diag event registration");
    return;
  }
  // The registration goes only with its last client; until then the remaining clients keep the
  // events on.
  if (registration->RemoveClient(request)) {
    m_registered_diag_events.RemoveItem(registration);
    delete registration;
  }
}

void BTTransportDiag_t::SetDiagPollInterval(BTCommandContainer_t* request) {
  status_t status = eSTAT_ok;
  // A missing or too small value leaves the old interval in force: 19 is refused, 20 is taken.
  if (!request->HasTimeout())
    status = eSTAT_missing_parameter;
  else if (request->Timeout() < cMinPollIntervalMs)
    status = eSTAT_value_out_of_bounds;
  else
    m_poll_interval_ms = request->Timeout();
  DiagTransport()->Owner()->CommandComplete(request, nullptr, status);
}

void BTTransportDiag_t::HandleDiagEventReceived(const uint8* packet, int32 length) {
  BTTransport_t* transport = DiagTransport();
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  // The server gets the message before any filtering, so events that are unknown or that nobody
  // registered for still reach it.
  transport->Owner()->DiagEventReceived(transport->Identifier(), packet, now);
  // Besides having no event code to look up, a negative length would turn into a huge size in the
  // memcpy below.
  if (length <= 0) return;
  const HCIEventInfo_t* event = g_diagdef_db.FindEvent(packet[0]);
  if (event == nullptr) return;
  const HCICommandInfo_t* command = event->SubjectToRegistration();
  if (command == nullptr) return;
  DiagEventRegistrar_t* registration = FindDiagRegistration(command);
  if (registration == nullptr) return;
  // Short messages are read as if zeros followed.
  uint8 message[c_diag_message_size];
  std::memset(message, 0, sizeof message);
  std::memcpy(message, packet, (size_t)(length < c_diag_message_size ? length : c_diag_message_size));
  registration->HandleEvent(message);
}

void BTTransportDiag_t::ResetDiag() {
  BTTransport_t* transport = DiagTransport();
  // The clients let go of their registrations before the objects are deleted. The loop below
  // bypasses RemoveClient, so it writes no switch-off messages itself.
  transport->Owner()->DropDiagRegistrations(transport->Identifier());
  while (m_registered_diag_events.CountItems() > 0) delete m_registered_diag_events.RemoveLastItem();
}
