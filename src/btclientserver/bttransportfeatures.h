#pragma once
// The feature parts every transport is built from (ACL data, diagnostics,
// L2CAP, SCO, download) and the process-wide connection registries, as far as
// the transport core and the framings call them. ACL data (write credits,
// fragmenting, queues, throughput test hosting) and the registries are whole.
// The parts that later bring diagnostics registrations, the L2CAP layer, SCO
// links and the download state machines fill the others in place; until then
// each operation has the plain behaviour noted at it:
// - diagnostics events are handed to the server's hub (logged and
//   forwarded), nothing more;
// - nothing else is ever running (no L2CAP use, no download).
#include <deque>
#include <vector>

#include "btclientserver/throughputtestbase.h"
#include "btclientserver/bttransportl2cap.h"
#include "btclientserver/bttransportsco.h"
#include "btclientserver/tranprotocol.h"
#include "btclientserver/writecredits.h"
#include "win32support/list.h"
#include "btclientserver/bttransportdiag.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"
#include "win32support/timeoutmanager.h"

class BTTransport_t;
class BTCommandContainer_t;
class TransportWriteRequest_t;

// Outgoing ACL data is cut to the controller's buffer length and written only
// while the controller has a free buffer (a write credit); the rest waits in
// a queue per buffer kind until Number Of Completed Packets returns credits.
// LE handles (0x40..0x5F) use the LE buffers when the controller has them.
class BTTransportACL_t {
 public:
  BTTransportACL_t() = default;
  virtual ~BTTransportACL_t();
  BTTransportACL_t(const BTTransportACL_t&) = delete;
  BTTransportACL_t& operator=(const BTTransportACL_t&) = delete;
  // Each transport writes one prepared ACL packet (slot 0).
  virtual void WriteACLPacket(TransportWriteRequest_t* request) = 0;

  // 'sacl': the request's 'data' for its 'conh' handle with 'bpfl' and 'bcst'
  // bits; completes the request (0, or the failure) at once. The sender hears
  // of the write through "send_acl_complete" when the last fragment has been
  // written to the device.
  void SendACLData(BTCommandContainer_t* request);
  // The same path for the built-in senders (client ids below 1000).
  status_t SendInternalACLData(const uint8* bytes, int32 length, uint16 handle, uint8 boundary_bits,
                               uint8 broadcast_bits, uint32 client_id, const char* log_reason,
                               bool proprietary);

  // A received ACL packet (4-byte header and data): to the server's hub, the
  // receive tests and the L2CAP layer.
  void HandleACLDataReceived(const uint8* packet, int32 length);

  // HCI_Reset written or completed: tests end, queued fragments fail with
  // "Device was reset", every credit and buffer size is forgotten.
  void ResetOnDeviceReset();
  // The transport closes or leaves HCI: tests are deleted, queued fragments
  // fail with eSTAT_aborted_transport_shutdown.
  void ResetOnClose();
  // Write_Loopback_Mode: the BR/EDR size and credits are asked again.
  void ForgetBufferSize();
  // The controller went away: tests end and every queued fragment fails with
  // the status, credits and buffer sizes are forgotten, and new ACL data is
  // refused with the status until AcceptACLData.
  void ControllerLost(status_t status);
  void AcceptACLData() { m_acl_refused = eSTAT_ok; }
  // The handle's link is gone: its tests end, its writes still queued in the
  // device and in the pending queues fail with "Connection lost"
  // (eSTAT_connection_lost); with return_credits its writes in flight return.
  void ConnectionClosed(uint16 handle, bool return_credits);
  void ReadBufferSizeCompleted(uint16 packet_length, uint16 packet_count);
  void LEReadBufferSizeCompleted(uint16 packet_length, uint8 packet_count);
  void NumberOfCompletedPackets(const uint8* event);
  bool AnyThroughputTestsActive() const { return !m_tx_tests.empty() || !m_rx_tests.empty(); }

  // 'oabs': fragments of at most this many bytes (0: the controller's).
  void SetACLBufferSizeOverride(uint16 size) { m_buffer_size_override = size; }

  // Data context and prefix of an ACL packet on this transport: 0x3003 with
  // the H4 type byte 2 in front on "com" transports, 0x1003 without elsewhere.
  static bool ACLHasUARTHeader(const char* identifier);
  static bool IsLEConnectionHandle(uint16 handle) { return handle >= 0x40 && handle <= 0x5F; }

  // ---- throughput tests (the tests themselves derive from the bases in
  // throughputtestbase.h)
  // Takes a started transmit test (owned from now on); when its kind's buffer
  // size is known and it does not wait for received data, it starts writing,
  // else the size is asked.
  void AddTxTest(ThroughputTxTestManager_t* test, uint64 now_us);
  void AddRxTest(ThroughputRxTestManager_t* test);
  // 'attt' / 'atrt' for a handle (0xFFFF: the first test): removes and deletes
  // it when the client started it or is the windows (0). 0, eSTAT_no_throughput_test_running or
  // eSTAT_throughput_test_other_client.
  status_t AbortTxTest(uint16 handle, uint32 client_id);
  status_t AbortRxTest(uint16 handle, uint32 client_id);
  void AbortThroughputTestsOfClient(uint32 client_id);
  // A test that ended removes itself and is deleted.
  void DeleteTxTest(ThroughputTxTestManager_t* test);
  void DeleteRxTest(ThroughputRxTestManager_t* test);
  void ReportThroughputTestStatus();
  void SetThroughputReportInterval(uint32 interval);
  // An isochronous test's interval elapsed.
  void TxTestReadyToWrite(ThroughputTxTestManager_t* test, uint64 now_us);
  // Queued data first, then the free credits among the transmit tests, then
  // what is left to the L2CAP layer.
  void ShareCreditsAmongTests(uint64 now_us);

  // ---- state, for the tests and the windows
  uint16 ACLBufferSize() const { return m_acl_buffer_size; }
  uint16 LEACLBufferSize() const { return m_ulp_acl_buffer_size; }
  bool LEBufferSizeKnown() const { return m_le_size_known; }
  uint16 BufferSizeFor(uint16 handle) const;
  WriteCredits_t& CreditsFor(uint16 handle);
  const WriteCredits_t& BRCredits() const { return m_write_credits; }
  const WriteCredits_t& LECredits() const { return m_le_write_credits; }
  int32 CountPendingFragments() const { return (int32)(m_pending.size() + m_le_pending.size()); }
  int32 CountTxTests() const { return (int32)m_tx_tests.size(); }
  int32 CountRxTests() const { return (int32)m_rx_tests.size(); }
  ThroughputTxTestManager_t* TxTestAt(int32 index) const { return m_tx_tests[(size_t)index]; }

 private:
  typedef std::deque<TransportWriteRequest_t*> PendingQueue_t;
  BTTransport_t* Transport();
  PendingQueue_t& AclPendingBuffers(uint16 handle);
  status_t SendACL(const uint8* bytes, int32 length, uint16 handle, uint8 boundary_bits, uint8 broadcast_bits,
                   uint32 client_id, const char* log_reason, bool proprietary);
  void ReadBufferSizes(bool le);
  void QueueACLFragments(const uint8* bytes, int32 length, uint16 handle, uint8 boundary_bits, uint8 broadcast_bits,
                         uint32 client_id, bool report_completion, const char* log_reason, bool proprietary);
  void WriteFragment(TransportWriteRequest_t* fragment, uint16 handle, WriteCredits_t& credits, const char* reason);
  void SendPendingACLData();
  void SendQueuedHead(WriteCredits_t& credits, PendingQueue_t& queue, uint16 buffer_size, const char* reason);
  void FailPending(PendingQueue_t& queue, status_t status, bool all, uint16 handle);
  // Ends every test and pending write with the status and forgets the
  // credits and buffer sizes: no completion will come for what was in flight.
  void FailEverything(status_t status);
  void SharePass(bool le, uint64 now_us, int32 waiting, int32 reserve);
  void LogWriteCredits(const char* reason);

  status_t m_acl_refused = eSTAT_ok;  // what new ACL data fails with; eSTAT_ok accepts it
  uint16 m_acl_buffer_size = 0;
  int32 m_buffer_size_probe = 0;
  WriteCredits_t m_write_credits;
  PendingQueue_t m_pending;
  bool m_le_size_known = false;
  uint16 m_ulp_acl_buffer_size = 0;
  WriteCredits_t m_le_write_credits;
  PendingQueue_t m_le_pending;
  uint16 m_buffer_size_override = 0;
  std::vector<ThroughputTxTestManager_t*> m_tx_tests;
  std::vector<ThroughputRxTestManager_t*> m_rx_tests;
};

// ---- Diagnostics ------------------------------------------------------------
// BTTransportDiag_t is in bttransportdiag.h (included above).

// ---- L2CAP ------------------------------------------------------------------
// BTTransportL2CAP_t is in bttransportl2cap.h (included above).

// ---- SCO --------------------------------------------------------------------
// BTTransportSCO_t is in bttransportsco.h (included above).

// ---- Download ---------------------------------------------------------------
// The download machines (serial boot code, HCI vendor commands) live in the
// download library; the transport holds them through this interface, and the
// library makes them through the engine it installs (SetDownloadEngine).
class BTCommandContainer_t;

class BTDownloadMachine_t {
 public:
  virtual ~BTDownloadMachine_t() = default;
  // A state other than idle and manual standby.
  virtual bool IsBusy() const = 0;
  virtual uint32 State() const = 0;
  // Received download bytes (serial machine); consumed 0 waits for more.
  virtual void DataReceived(const uint8* bytes, int32 count, int32& consumed) = 0;
  // After a DataReceived that consumed nothing: how many bytes the answer it
  // waits for takes in all, when the machine knows (0: one more), so that the
  // transport reads the rest at once.
  virtual int32 BytesWanted() const { return 0; }
  // A download write finished (serial machine).
  virtual void WriteCompleted(TransportWriteRequest_t* request, status_t status) = 0;
  // A Command Complete event, code byte first (HCI machine).
  virtual void CommandCompleteReceived(const uint8* event, const TimeStamp_t& timestamp) = 0;
  // Ends the machine; it is deleted through the transport before this returns.
  virtual void Terminate(status_t status, const TimeStamp_t& timestamp) = 0;
  virtual void ReportStatus(bool force) = 0;
  // 'dnld' and the manual requests of a script client or a window.
  virtual void HandleRequest(BTCommandContainer_t* request) = 0;
};

class BTDownloadEngine_t {
 public:
  virtual ~BTDownloadEngine_t() = default;
  // A serial boot download machine of the transport, idle.
  virtual BTDownloadMachine_t* CreateSerialMachine(BTTransport_t* transport) = 0;
};

// Installs the download engine of the program (null: none). Without one a
// download request is refused as an unsupported feature and every received
// download byte is logged as a protocol violation.
void SetDownloadEngine(BTDownloadEngine_t* engine);
BTDownloadEngine_t* DownloadEngine();

class BTTransportDownload_t {
 public:
  BTTransportDownload_t() = default;
  virtual ~BTTransportDownload_t();
  // Slot 0: each transport queues one prepared download write request.
  virtual void WriteDownloadRequest(TransportWriteRequest_t* request) = 0;
  // Slot 1: copies bytes into a pooled request with a transmit context and
  // hands it to slot 0; the command (or none) completes with the write.
  virtual void WriteDownloadData(const uint8* bytes, int32 count, uint16 data_context,
                                 BTCommandContainer_t* command = nullptr);
  // Slot 2: the download bytes received so far are logged as one packet
  // (context 0x39) and dropped.
  virtual void FlushReceivedDownloadData(const TimeStamp_t& timestamp) = 0;

  // Ends both machines with eSTAT_aborted_transport_shutdown.
  void Shutdown();
  bool HasDownloadStateMachine() const { return m_download != nullptr; }
  bool HasHCIDownload() const { return m_hci_download != nullptr; }
  bool DownloadActive() const { return m_download != nullptr || m_hci_download != nullptr; }
  BTDownloadMachine_t* DownloadStateMachine() const { return m_download; }
  BTDownloadMachine_t* HCIDownloadStateMachine() const { return m_hci_download; }
  // The serial machine, made when there is none (null without an engine).
  BTDownloadMachine_t* EnsureDownloadStateMachine();
  // The HCI machine's start: false (and nothing kept) while a download runs.
  bool InstallHCIDownload(BTDownloadMachine_t* machine);
  // The machines end through these (the machine is deleted).
  void DownloadFinished();
  void HCIDownloadFinished();
  // A finished download write (kinds 0x030..0x039).
  void DownloadWriteCompleted(TransportWriteRequest_t* request, status_t status);
  // A Command Complete event while an HCI download runs.
  void HCIDownloadCommandComplete(const uint8* event, const TimeStamp_t& timestamp);
  // Received download-protocol bytes: positive = bytes still wanted in total,
  // 0 = a message was consumed (bytes_used). A first byte makes a serial
  // machine unless the transport is closing; without one (or an engine) every
  // byte is a protocol violation: it is logged (context 0x39) and consumed.
  status_t ReceiveDownloadData(const uint8* bytes, int32 count, int32& bytes_used);
  // 'abtd': both machines end with eSTAT_cancelled; the request completes 0.
  void AbortDownload(BTCommandContainer_t* request);
  // 'dnld' and the manual requests.
  void HandleDownloadRequest(BTCommandContainer_t* request);
  // The serial machine's own switch of the line settings (autobaud, then the
  // port's own): a protocol change that does not end the machine making it.
  status_t SetProtocolForDownload(const TranProtocol_t& protocol);

 private:
  BTTransport_t* Transport();
  bool m_download_switching = false;
  BTDownloadMachine_t* m_download = nullptr;
  BTDownloadMachine_t* m_hci_download = nullptr;
};

// ---- Connection registries --------------------------------------------------
// Process-wide, event thread only, keyed by transport identifier. BD_ADDRs are
// 6 bytes as they stand in the events (least significant byte first).
struct IdBDAPair_t {
  char* identifier;
  uint8 bd_addr[6];
  ~IdBDAPair_t() { delete[] identifier; }
};

class LocalBD_ADDRRegistry_t {
 public:
  void SetLocalBD_ADDR(const char* identifier, const uint8* bd_addr);
  bool UpdateLocalBD_ADDR(const char* identifier, const uint8* bd_addr);
  bool RemoveTransport(const char* identifier);
  bool FindLocalBD_ADDR(const char* identifier, const uint8** bd_addr) const;
  bool HasLocalBD_ADDR(const char* identifier) const;
  int32 CountItems() const { return m_pairs.CountItems(); }

 private:
  int32 IndexOf(const char* identifier) const;
  OwningList_t<IdBDAPair_t> m_pairs{8};
};

struct ConnectionDetailsACL_t {
  char* identifier;
  uint16 handle;
  uint8 local_bd_addr[6];
  uint8 remote_bd_addr[6];
  bool local_known;
  ~ConnectionDetailsACL_t() { delete[] identifier; }
};

class ACLConnectionRegistry_t {
 public:
  void AddConnection(const char* identifier, uint16 handle, const uint8* local, const uint8* remote);
  void AddConnectionWithoutLocal(const char* identifier, uint16 handle, const uint8* remote);
  bool FindConnection(const char* identifier, uint16 handle, const ConnectionDetailsACL_t** record) const;
  // The connection of the transport to a remote BD_ADDR.
  bool FindConnectionTo(const char* identifier, const uint8* remote, const ConnectionDetailsACL_t** record) const;
  bool RemoveConnection(const char* identifier, uint16 handle);
  void SetLocalBD_ADDR(const char* identifier, const uint8* bd_addr);
  void ClearLocalBD_ADDR(const char* identifier);
  void RemoveTransport(const char* identifier);
  bool AreConnectedToEachOther(const char* identifier1, uint16 handle1, const char* identifier2,
                               uint16 handle2) const;
  bool IsConnected(const char* identifier, uint16 handle) const;
  int32 CountItems() const { return m_connections.CountItems(); }

 private:
  int32 IndexOf(const char* identifier, uint16 handle) const;
  void Add(const char* identifier, uint16 handle, const uint8* local, const uint8* remote, bool local_known);
  OwningList_t<ConnectionDetailsACL_t> m_connections{8};
};

// A pending Read_BD_ADDR of one transport that holds the isochronous test
// requests asked for before the address was known; they start when the
// answer comes, or without it after 2 s.
class ReadBDAResultTimer_t : public Timeout_t {};

class ReadBDAStatus_t : public ReadBDAResultTimer_t {
 public:
  enum : uint64 { cResultTimeoutUs = 2000000 };
  ReadBDAStatus_t(const char* identifier, BTTransport_t* transport);
  ~ReadBDAStatus_t() override;

  const char* Identifier() const { return m_identifier; }
  bool ReadDone() const { return m_read_done; }
  bool HoldsTxCommand() const { return m_tx_held && !m_tx_started; }
  bool HoldsRxCommand() const { return m_rx_held && !m_rx_started; }
  void SetTxCommand(BTCommandContainer_t* tx_command);
  void SetRxCommand(BTCommandContainer_t* rx_command);
  void StartResultTimer();
  void ReadComplete();
  void TimeoutExpired(uint64 now_us) override;
  void StartHeldTests();
  void AbortHeldTests();

 private:
  char* m_identifier;
  bool m_read_done = false;
  bool m_tx_held = false;
  bool m_rx_held = false;
  bool m_tx_started = false;
  bool m_rx_started = false;
  BTCommandContainer_t* m_tx_command = nullptr;
  BTCommandContainer_t* m_rx_command = nullptr;
  BTTransport_t* m_transport;
};

class ReadBDAStatusRegistry_t {
 public:
  ReadBDAStatus_t* AddStatus(const char* identifier, BTTransport_t* transport);
  bool FindStatus(const char* identifier, ReadBDAStatus_t** status);
  void RemoveTransport(const char* identifier);
  int32 CountItems() const { return m_statuses.CountItems(); }

 private:
  OwningList_t<ReadBDAStatus_t> m_statuses{8};
};

// How a held isochronous test request is started or aborted on its transport.
// The throughput test requests install these; without them a held request
// completes with "No throughput test is running".
typedef void (*HeldTestRequestHandler_t)(BTTransport_t* transport, BTCommandContainer_t* request);
void SetHeldTestHandlers(HeldTestRequestHandler_t start_tx, HeldTestRequestHandler_t start_rx,
                         HeldTestRequestHandler_t abort_tx, HeldTestRequestHandler_t abort_rx);

extern LocalBD_ADDRRegistry_t g_local_bd_addr_registry;
extern ACLConnectionRegistry_t g_acl_connection_registry;
extern ReadBDAStatusRegistry_t g_read_bda_status_registry;
