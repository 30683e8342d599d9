#pragma once
// The server's side of one script connection: reads request frames from the
// socket, runs them one at a time through the command handler, sends each
// reply as a frame, and keeps the queue of events that the script collects
// with wait-for-event requests. Everything here runs on the server's event
// thread.
//
// Frames, both ways: a u32 little-endian length and that many container bytes.
// A frame longer than cMaxFrameLength closes the connection instead of being
// read.
#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/btremoteclientevents.h"
#include "hcidefdb/codec/hcidecoder.h"
#include "win32support/eventtrigger.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"
#include "win32support/timeoutmanager.h"

class BTServer_t;
class DecodedHCIEvent_t;
class HCICommandInfo_t;

// What a script client keeps per successful open of a transport.
class RemoteTransportInfo_t {
 public:
  explicit RemoteTransportInfo_t(const char* identifier);
  ~RemoteTransportInfo_t();
  RemoteTransportInfo_t(const RemoteTransportInfo_t&) = delete;
  RemoteTransportInfo_t& operator=(const RemoteTransportInfo_t&) = delete;

  const char* Identifier() const { return m_identifier; }

  bool m_acl_receipt;              // received ACL data becomes "acl" events
  bool m_num_completed_packets;    // Number Of Completed Packets events are forwarded
  bool m_l2cap_direct;             // the built-in L2CAP layer is enabled by this client
  // The diagnostics commands whose events this client enabled (not owned).
  List_t<const HCICommandInfo_t> m_registered_diag_events;

 private:
  char* m_identifier;
};

class ReportDescriptor_t;

class BTRemoteClient_t : public EventTrigger_t, public HCIDecoder_t, public Timeout_t {
 public:
  // Longest incoming frame accepted (the protocol sets none).
  static constexpr uint32 cMaxFrameLength = 16u * 1024u * 1024u;
  // Events waiting beyond which requests are refused, and the connection closed.
  static constexpr int32 cRefuseRequestsAbove = 8000;
  static constexpr int32 cDisconnectAbove = 10000;
  // Events waiting above which a script that is collecting them holds back
  // the reads of the transports it is registered for: a source faster than
  // the script waits in its socket instead of the script being dropped.
  // "Collecting": a 'wevt' of it ran within cCollectingWithinUs.
  static constexpr int32 cHoldReadsAbove = 2000;
  static constexpr uint64 cCollectingWithinUs = 1000000;
  // Unsent reply bytes beyond which the client's socket is not read and no
  // further request of it is started, until the replies have drained: a
  // script that sends and never reads cannot make the server grow.
  static constexpr uint64 cStopReadingAbove = 4u * 1024u * 1024u;

  // Takes the accepted, connected socket (closed with the client). A failed
  // set-up is reported through status; the listener then deletes the client.
  BTRemoteClient_t(BTServer_t* server, int socket_fd, uint32 client_id, status_t& status);
  ~BTRemoteClient_t() override;

  void Triggered() override;
  void TimeoutExpired(uint64 now_us) override;

  uint32 ClientID() const { return m_client_id; }
  // A forced disconnection is waiting for the end of the current delivery.
  bool IsDisconnectPending() const { return m_disconnect_pending; }

  // ---- Requests ------------------------------------------------------------
  // The command handler finished this client's request.
  void CommandComplete(BTCommandContainer_t* request, status_t status);
  // Answers the running request with this reply (taken over).
  void HeadCommandComplete(BTEventContainer_t* reply, status_t status);
  // The requests served here (the handler has checked their items).
  void WaitForEvent(BTCommandContainer_t* request);
  void EnableACLReceipt(BTCommandContainer_t* request);
  void EnableNumCompletedPackets(BTCommandContainer_t* request);
  void SendVersion(BTCommandContainer_t* request);
  void SendReadCTSResult(BTCommandContainer_t* request, const char* text);

  // ---- Registrations -------------------------------------------------------
  void RegisterForTransport(const char* identifier);
  bool RegisteredForTransport(const char* identifier) const;
  // The client's 'clos' of that transport completed: forget the first record.
  void TransportUnregistered(BTCommandContainer_t* request);
  bool RegisterDiagEvent(const char* identifier, const HCICommandInfo_t* command);
  bool UnregisterDiagEvent(const char* identifier, const HCICommandInfo_t* command);
  void ClearDiagEvents(const char* identifier);
  void DisableACLReceipt(const char* identifier);
  void DisableNumCompletedPackets(const char* identifier);
  void EnableL2CAPDirect(const char* identifier);
  void DisableL2CAPDirect(const char* identifier);
  bool HasEnabledL2CAP(const char* identifier) const;

  // ---- Event senders -------------------------------------------------------
  // decoded: the event decoded once for every receiver (or null: decoded
  // here).
  void SendHCIEvent(const char* identifier, const uint8* event, int32 length, const TimeStamp_t& time,
                    DecodedHCIEvent_t* decoded = nullptr);
  void SendACLData(const char* identifier, const uint8* packet, int32 length, const TimeStamp_t& time);
  void SendACLComplete(const char* identifier, uint16 handle, status_t status, const TimeStamp_t& time);
  void SendTransportError(const char* identifier, status_t status, const TimeStamp_t& time);
  // "log_file_error" with the "Operation" ('writ', 'clos' or 'open' as text):
  // the packet log this client opened failed. It belongs to no transport, so
  // it answers a wait for any transport's events.
  void SendLogFileError(status_t status, uint32 operation, const TimeStamp_t& time);
  void SendDownloadProtocolViolation(const char* identifier, const TimeStamp_t& time);
  void SendManualDownloadEvent(const char* identifier, const char* event_name, const TimeStamp_t& time);
  void SendDownloadRead(const char* identifier, const char* data_text, int32 count, const TimeStamp_t& time);
  void SendDownloadReset(const char* identifier, const TimeStamp_t& time);
  // state, status, attempts, percent: the download status record.
  void SendDownloadStatus(const char* identifier, uint8 state, status_t status, int32 attempts, uint8 percent,
                          const TimeStamp_t& time);
  // "diag": a received diagnostics message with its named fields (defined
  // with the diagnostics part).
  void SendDiagEvent(const char* identifier, const uint8* packet, int32 length, const TimeStamp_t& time);
  void SendDiagRunningCounts(const char* identifier, const HCICommandInfo_t* command, const DiagRunningCount_t* counts,
                             int32 num_counts, const TimeStamp_t& time);
  // state: 0 closed, 1 (never sent), 2 open. bd_addr: 6 bytes, least
  // significant first.
  void SendL2CAPChannelState(const char* identifier, uint16 handle, const uint8* bd_addr, const char* service,
                             uint8 state, const TimeStamp_t& time);
  // "hid_transaction": a received HID transaction (the L2CAP payload) decoded
  // with the descriptor of its channel (btremoteclient_hid.cpp).
  void SendHIDTransaction(const char* identifier, uint16 handle, const uint8* bd_addr, const uint8* bytes, int32 length,
                          ReportDescriptor_t* descriptor, const TimeStamp_t& time);
  void SendOTAFWUStatus(const char* identifier, uint16 handle, const uint8* bd_addr, bool completed,
                        status_t status, uint8 percent, uint32 elapsed_ms, uint32 rate_100bps,
                        const TimeStamp_t& time);
  void SendThroughputTxReport(const char* identifier, const ThroughputReportFields_t& report, const TimeStamp_t& time);
  void SendThroughputRxReport(const char* identifier, const ThroughputReportFields_t& report, const TimeStamp_t& time);
  void SendSCOTxReport(const char* identifier, const SCOReportFields_t& report, const TimeStamp_t& time);
  void SendSCORxReport(const char* identifier, const SCOReportFields_t& report, const TimeStamp_t& time);
  // Finishes an event for the record [index]: adds "transport" and
  // "timestamp", answers a waiting 'wevt' or queues the event (taken over).
  void QueueEvent(int32 record_index, BTEventContainer_t* event, status_t status, const TimeStamp_t& time);

  // The HCI decoder's field callback: appends to the event being built.
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override;

  // For tests and benchmarks.
  int32 CountQueuedEvents() const { return m_event_queue.CountItems(); }
  int32 CountRecords() const { return m_transports.CountItems(); }
  bool RequestRunning() const { return m_waiting_for_head_command_complete; }
  uint64 UnsentReplyBytes() const { return m_unsent_bytes; }
  bool ReadingStopped() const { return m_unsent_bytes > cStopReadingAbove; }
  // The reads of that transport wait for this script (see cHoldReadsAbove).
  bool HoldsReadsOf(const char* identifier) const;

 private:
  enum ReceiveResult_t { eRR_more, eRR_drained, eRR_closed };
  // Record index of the first record of that identifier, or -1.
  int32 FindRecord(const char* identifier) const;
  bool ReceiveFrames();
  // Feeds received bytes to the frame assembly; false when the client
  // removed itself.
  bool ConsumeBytes(const uint8* bytes, size_t count);
  void CompleteFrame();
  void RunPendingRequests();
  bool SendReplies();
  // Sends what the queue holds as far as the socket takes it (waiting for
  // room to send when it is full); false after a failed send (its errno in
  // m_send_error), with nothing removed.
  bool FlushReplies();
  // Watches the socket for requests (unless reading is stopped) and, when
  // want_write, for room to send.
  void UpdateInterest(bool want_write);
  // Removes queued events of that name and transport (failures stay).
  void PurgeQueuedEvents(const char* identifier, const char* name);
  // The "timestamp" text of an event at that time.
  const char* TimeStampText(const TimeStamp_t& time);
  // The running request is a 'wevt' for this transport.
  bool WaitingForEventOf(const char* identifier) const;
  void ReleaseRecord(RemoteTransportInfo_t* record, BTCommandContainer_t* request);
  void ForceDisconnect();
  // Test_In_Progress and the status of a test report: the client's own
  // abort (its running request is abort_code) turns "cancelled" into -1 and 0.
  void TestProgress(bool in_progress, status_t status, uint32 abort_code, int32& progress, status_t& reported) const;
  void AddThroughputFields(BTEventContainer_t* event, const ThroughputReportFields_t& report);
  // Adds "BD_ADDR" when the parameter memory knows the address.
  void AddKnownBD_ADDR(BTEventContainer_t* event, const uint8* bd_addr);

  BTServer_t* m_server;
  int m_remote_connection_socket;
  int m_epoll_fd;
  bool m_write_interest;
  bool m_read_interest;
  uint32 m_client_id;
  // Incoming frame assembly.
  int32 m_received_count;
  uint8 m_length_bytes[4];
  uint32 m_frame_length;
  uint8* m_rx_command_buffer;
  uint32 m_rx_buffer_size;

  OwningLinkedList_t<BTCommandContainer_t> m_pending_commands;
  OwningLinkedList_t<BTEventContainer_t> m_send_queue;
  int32 m_sent_count;
  // Bytes of m_send_queue (lengths included) not yet sent.
  uint64 m_unsent_bytes;
  OwningList_t<RemoteTransportInfo_t> m_transports;
  OwningLinkedList_t<BTEventContainer_t> m_event_queue;
  bool m_waiting_for_head_command_complete;
  BTEventContainer_t* m_decode_event;
  // The fields of the event being decoded, gathered and added at once.
  BTProtocolContainer_t::ParameterBatch_t m_decode_fields;
  bool m_disconnect_pending;
  bool m_closed;
  bool m_in_pass;
  int m_send_error = 0;
  uint64 m_last_wait_us;    // when a 'wevt' of this script last ran (monotonic clock; 0: never)
  std::string m_time_text;  // the latest "timestamp" text, of m_time_text_of
  TimeStamp_t m_time_text_of{};
};

// "%d.%d.%d.%d" of the four parts; "%d.%d.%d" when the fourth is 0, "%d.%d"
// when the third and fourth are 0.
std::string FormatProductVersion(const uint16 parts[4]);
