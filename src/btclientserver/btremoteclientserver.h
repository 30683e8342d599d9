#pragma once
// The socket listener for script clients: one default server per user (a
// named lock), the "Path" record the script extension starts the program
// from, a loopback TCP port (8744, or the port of an additional server), one
// BTRemoteClient_t per accepted connection with its own client id, and the
// fan-out of events and reports to the clients they concern. In a run started
// for scripts (minimised) it ends the program when the last client has gone
// and nobody came back within the idle time.
//
// Only connections whose peer socket belongs to the user running the server
// are kept; others are closed at once.
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "platform/namedlock.h"
#include "win32support/eventtrigger.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"
#include "win32support/timeoutmanager.h"

class BTRemoteClient_t;
class BTServer_t;
class DecodedHCIEvent_t;
class HCICommandInfo_t;
struct DiagRunningCount_t;
struct ThroughputReportFields_t;
struct SCOReportFields_t;

class ReportDescriptor_t;

class BTRemoteClientServer_t : public EventTrigger_t, public Timeout_t {
 public:
  static constexpr uint16 cDefaultPort = 8744;
  static constexpr uint32 cDefaultIdleTimeUs = 15000000;
  static constexpr const char* cSingleInstanceLockName = "Harpwise Server Single Running Instance";
  static constexpr const char* cInstallKey = "Software\\Corvanta\\Harpwise";
  static constexpr const char* cIdleTimeKey = "Software\\Corvanta\\Harpwise\\MAXIDLETIMEOUTSEC";
  // Triggers of the event thread that script clients never take, so that
  // transports can still be opened with every client slot in use.
  static constexpr int32 cTriggersKeptForTransports = 16;

  BTRemoteClientServer_t();
  ~BTRemoteClientServer_t() override;

  // User-interface thread, before the event thread runs.
  status_t Start(bool& fatal);
  status_t StartAdditionalServer(bool& fatal);

  // Accepts a waiting connection; also removes clients whose forced
  // disconnection was scheduled.
  void Triggered() override;
  // The idle time is over.
  void TimeoutExpired(uint64 now_us) override;

  uint32 GetNextClientID();
  bool ClientIDFree(uint32 id) const;
  void RemoveClient(BTRemoteClient_t* client);
  // A client that must go once the event being delivered reached everyone.
  void ScheduleClientRemoval(BTRemoteClient_t* client);
  void Shutdown();

  // ---- Settings the application passes in -----------------------------------
  // The "USEPORT_" port of an additional server (-1: the default server).
  void SetAdditionalServerPort(int32 port) { m_additional_server_port = port; }
  // The run was started minimised (for scripts): it quits when idle.
  typedef void (*QuitApplication_t)(void* context);
  void SetStartedMinimised(bool started_minimised, QuitApplication_t quit, void* context);
  uint32 IdleTimeUs() const { return m_idle_time_us; }
  // The port listened on (0 before Start).
  uint16 ListeningPort() const { return m_listening_port; }
  int32 CountClients() const { return m_remote_clients.CountItems(); }
  BTRemoteClient_t* ClientAt(int32 index) const { return m_remote_clients.ItemAt(index); }
  BTRemoteClient_t* FindClient(uint32 client_id) const;

  // ---- Fan-out ---------------------------------------------------------------
  void BroadcastTransportError(const char* identifier, status_t status, const TimeStamp_t& time);
  // decoded: the event decoded once for every client (see btdecodedevent.h).
  void BroadcastHCIEvent(const char* identifier, const uint8* event, int32 length, const TimeStamp_t& time,
                         DecodedHCIEvent_t* decoded = nullptr);
  // A script collecting that transport's events is far enough behind that
  // the transport's reads wait for it (BTRemoteClient_t::HoldsReadsOf).
  bool ReadsHeldFor(const char* identifier) const;
  void BroadcastACLData(const char* identifier, const uint8* packet, int32 length, const TimeStamp_t& time);
  void BroadcastDownloadStatus(const char* identifier, uint8 state, status_t status, int32 attempts, uint8 percent);
  void ClearDiagEvents(const char* identifier);
  void BroadcastDiagEvent(const char* identifier, const uint8* packet, int32 length, const TimeStamp_t& time);
  void BroadcastDiagRunningCounts(const char* identifier, const HCICommandInfo_t* command,
                                  const DiagRunningCount_t* counts, int32 num_counts, const TimeStamp_t& time);
  void BroadcastL2CAPChannelState(const char* identifier, uint16 handle, const uint8* bd_addr, const char* service,
                                  uint8 state);
  void BroadcastHIDTransaction(const char* identifier, uint16 handle, const uint8* bd_addr, const uint8* bytes,
                               int32 length, ReportDescriptor_t* descriptor, const TimeStamp_t& time);
  void BroadcastOTAFWUStatus(const char* identifier, uint16 handle, const uint8* bd_addr, bool completed,
                             status_t status, uint8 percent, uint32 elapsed_ms, uint32 rate_100bps);
  void SendThroughputTxReport(uint32 client_id, const char* identifier, const ThroughputReportFields_t& report,
                              const TimeStamp_t& time);
  void SendThroughputRxReport(uint32 client_id, const char* identifier, const ThroughputReportFields_t& report,
                              const TimeStamp_t& time);
  void SendSCOTxReport(uint32 client_id, const char* identifier, const SCOReportFields_t& report,
                       const TimeStamp_t& time);
  void SendSCORxReport(uint32 client_id, const char* identifier, const SCOReportFields_t& report,
                       const TimeStamp_t& time);
  void CommandComplete(BTCommandContainer_t* request, status_t status);
  void SendACLComplete(const char* identifier, uint16 handle, uint32 client_id, status_t status);
  void DisableNumCompletedPackets(const char* identifier, uint32 client_id);
  void DisableACLReceipt(const char* identifier, uint32 client_id);
  void EnableL2CAPDirect(const char* identifier, uint32 client_id);
  void DisableL2CAPDirect(const char* identifier, uint32 client_id);
  // operation: '.', 'E', 'S', 'C', 'F', 'H', 'L', 'M', 'O'.
  void BroadcastManualDownloadEvent(const char* identifier, char operation, const TimeStamp_t& time);
  void BroadcastDownloadRead(const char* identifier, const uint8* bytes, int32 count, const TimeStamp_t& time);
  void BroadcastDownloadReset(const char* identifier, const TimeStamp_t& time);
  void BroadcastDownloadProtocolViolation(const char* identifier, const TimeStamp_t& time);

  bool HasClientEnabledL2CAP(const char* identifier, uint32 client_id) const;
  bool AnyClientEnabledL2CAP(const char* identifier) const;
  bool AnyClientRegistered(const char* identifier) const;

  // The event name of a manual download operation, or null.
  static const char* ManualDownloadEventName(char operation);
  // The idle time a MAXIDLETIMEOUTSEC text gives (the default for a text
  // that is not one positive number); capped at what 32 bits of
  // microseconds hold.
  static uint32 ParseIdleTime(const char* text);
  // Whether the peer of a connected loopback socket is a socket of this user.
  static bool PeerBelongsToThisUser(int socket_fd, std::string* description);

 protected:
  BTServer_t* Server();
  status_t RecordInstallation(bool& fatal);
  status_t OpenListener(uint16 port);
  void RemovePendingClients();

  NamedLock_t m_running_instance_mutex;
  int m_remote_conn_req_listener;
  uint32 m_next_client_id;
  OwningList_t<BTRemoteClient_t> m_remote_clients;
  List_t<BTRemoteClient_t> m_clients_to_remove;
  uint32 m_idle_time_us;
  int32 m_additional_server_port;
  uint16 m_listening_port;
  bool m_started_minimised;
  QuitApplication_t m_quit_application;
  void* m_quit_context;
};
