#pragma once
// The diagnostics part of every transport: sends diagnostics commands, keeps
// one registration per diagnostics command whose events clients asked for,
// switches those events on and off or polls for them at the poll interval,
// adds the running counts up into 64-bit totals, and passes every received
// diagnostics message to the server (log and script clients).
//
// Everything here runs on the server's event thread: requests, received
// messages and poll timers.
#include <cstdarg>
#include <vector>

#include "diagnostics/diagcommandencoder.h"
#include "diagnostics/diagdecoder.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/timeoutmanager.h"

class BTCommandContainer_t;
class BTTransport_t;
class BTTransportDiag_t;
class HCICommandInfo_t;
struct DiagRunningCount_t;  // name and 64-bit total, as the script events carry it

// The clients of one diagnostics command's events on one transport; its
// timer polls a polled command.
class DiagEventRegistrar_t : public DiagDecoder_t, public Timeout_t {
 public:
  DiagEventRegistrar_t(const HCICommandInfo_t* command, BTTransportDiag_t* part);
  ~DiagEventRegistrar_t() override;

  const HCICommandInfo_t* Command() const { return m_command; }
  // The first client switches the events on (or starts polling).
  void AddClient(BTCommandContainer_t* request);
  // The last client switches them off (or stops polling); true then.
  bool RemoveClient(BTCommandContainer_t* request);
  void TimeoutExpired(uint64 now_us) override;
  // After the reset command: totals restart from the first fresh answer.
  void ResetRunningCounts();
  // A received event of this command's register list.
  void HandleEvent(const uint8* message);

  void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                        const char* extra) override;

  int32 ClientCount() const { return m_client_count; }
  int32 PendingResponses() const { return m_pending_responses; }
  int32 ResponsesToSkip() const { return m_responses_to_skip; }
  const std::vector<DiagRunningCount_t>& RunningCounts() const { return m_running_counts; }
  uint32 LastReading(size_t index) const { return m_last_readings[index]; }

 private:
  void WritePoll();

  const HCICommandInfo_t* m_command;
  BTTransportDiag_t* m_part;
  int32 m_client_count;
  std::vector<DiagRunningCount_t> m_running_counts;
  std::vector<uint32> m_last_readings;  // one per running count
  uint8 m_pending_responses;
  uint8 m_responses_to_skip;
};

class BTTransportDiag_t : public DiagCommandEncoder_t {
 public:
  static constexpr int32 cDefaultPollIntervalMs = 1000;
  static constexpr int32 cMinPollIntervalMs = 20;

  BTTransportDiag_t();
  // Every registration is gone by then (ResetDiag runs when the transport
  // closes).
  ~BTTransportDiag_t() override;

  // Logs the text as a line of the transport.
  status_t VReportError(const char* format, va_list args) override;
  // Each transport writes one encoded diagnostics message (count bytes) with
  // the request associated, or none.
  virtual void WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) = 0;

  // 'dcmd': encodes and writes the command; an encoding error completes the
  // request at once. The running-counts reset (0xB9) also restarts the totals.
  void SendDiagCommand(BTCommandContainer_t* request);
  // 'edev': one client more or less for the command's events. They do not
  // complete the request (a write they make carries it).
  void EnableDiagEvent(BTCommandContainer_t* request, const HCICommandInfo_t* command);
  void DisableDiagEvent(BTCommandContainer_t* request, const HCICommandInfo_t* command);
  // 'sdpi': the 'tout' item is the new poll interval in milliseconds (at
  // least 20); completes the request.
  void SetDiagPollInterval(BTCommandContainer_t* request);
  // A received diagnostics message (63 bytes, or 3 for a short one on a
  // serial line).
  void HandleDiagEventReceived(const uint8* packet, int32 length);
  // The transport leaves HCI or closes: the script clients forget their
  // registrations, and every registration is deleted.
  void ResetDiag();

  int32 DiagPollIntervalMs() const { return m_poll_interval_ms; }
  int32 CountDiagRegistrations() const { return m_registered_diag_events.CountItems(); }
  DiagEventRegistrar_t* FindDiagRegistration(const HCICommandInfo_t* command) const;

  BTTransport_t* DiagTransport();

 private:
  OwningList_t<DiagEventRegistrar_t> m_registered_diag_events;
  int32 m_poll_interval_ms;
};
