#pragma once
// The program's own client of the server and the bridge between the windows
// (user-interface thread) and the server's event thread. Window requests are
// packed into messages and posted to this object's queue; the event thread
// drains it and hands each request to the command handler with client id 0.
// Results travel back as messages to the window client (the application).
//
// It also owns the packet-log pipeline: every packet the system logs passes
// LogPacket, which stores it in a pooled record and hands it, in a fixed
// order, to the listeners, the extra decoders, the debug printer, the log
// file, the multicast feed and the live list the log window reads.
//
// The client mutex is not recursive. It is held while listeners and extra
// decoders run and around the parameter memory and report descriptors; it is
// never held while a message is posted to the windows.
#include <atomic>
#include <string>

#include "btclientserver/btlogwriterfile.h"
#include "btclientserver/btpacketwriter.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btprotocol/bttransportpacket.h"
#include "btclientserver/tranprotocol.h"
#include "win32support/asynchmessagetrigger.h"
#include "win32support/mutex.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"
#include "win32support/timeoutmanager.h"

class BTLogFilter;
class DecodedHCIEvent_t;
class BTServer_t;
class ReportDescriptor_t;
class BTReportDescriptorsSlot_t;

// A listener that sees every stored packet and may supply its first note.
class BTPacketSubscriber_t {
 public:
  virtual ~BTPacketSubscriber_t() = default;
  // notes is one text shared by every listener of the packet; each may set
  // or extend it.
  virtual void PacketReceived(uint32 packed_time, uint32 microseconds, const char* transport_name,
                              uint16 data_context, const uint8* bytes, int32 count, std::string& notes) = 0;
  int32 m_subscriber_id = 0;
};

// A further decoder that sees every stored packet and may add notes.
class BTExtraPacketDecoder_t {
 public:
  // At most 7 characters are kept; null is stored empty.
  explicit BTExtraPacketDecoder_t(const char* name);
  virtual ~BTExtraPacketDecoder_t() = default;
  virtual bool Reset(int32 unused) = 0;
  virtual void Decode(BTTransportPacket_t* packet) = 0;
  virtual bool Configure(int32 unused) = 0;
  const char* Name() const { return m_name; }

 private:
  char m_name[8];
};

// The multicast feed and the audio capture. Until they exist the pipeline
// has no multicast and records no audio: these slots stay empty.
class BTPacketBroadcastSlot_t {
 public:
  virtual ~BTPacketBroadcastSlot_t() = default;
  virtual void BroadcastPacketInfo(uint32 packed_time, uint32 microseconds, const char* transport_name,
                                   uint16 data_context, const uint8* bytes, int32 count) = 0;
};
class BTAudioCaptureSlot_t {
 public:
  virtual ~BTAudioCaptureSlot_t() = default;
  // May clear keep (a recorded audio packet that is not to be logged).
  virtual void RecordPacket(const uint8* bytes, int32 count, bool& keep) = 0;
};
// The parameter memory: the values seen in traffic, per transport. It lives
// in the preferences library above this one, which installs its factory; a
// local client made without one learns nothing. Every call is made with the
// client mutex held.
class BTParameterMemorySlot_t {
 public:
  virtual ~BTParameterMemorySlot_t() = default;
  // Bytes from the opcode or event code on.
  virtual void LearnFromCommand(const char* transport, const uint8* bytes, int32 count) = 0;
  virtual void LearnFromEvent(const char* transport, const uint8* bytes, int32 count) = 0;
  virtual void LearnFromDiagCommand(const char* transport, const uint8* bytes, int32 count) = 0;
  virtual void LearnFromDiagEvent(const char* transport, const uint8* bytes, int32 count) = 0;
  // A HID transaction (the L2CAP payload) with the packet's report descriptor.
  virtual void LearnFromHIDData(const char* transport, const uint8* bytes, int32 count,
                                ReportDescriptor_t* descriptor) = 0;
  virtual void LearnFromACLHandle(const char* transport, uint16 handle) = 0;
  // Forgets the transport's connections.
  virtual void ClearConnections(const char* transport) = 0;
  // filter: 0 every link, 1 ACL links, 2 other links.
  virtual bool IsConnectionHandleKnown(const char* transport, uint16 handle, int32 filter) = 0;
  // Whether any transport knows the address (12 hexadecimal digits), as the
  // list of known addresses holds them: compared without regard to case.
  virtual bool IsCollectedBDAddr(const char* bd_addr) = 0;
};
class BTLocalClient_t;
class BTTransport_t;
// Starts a window's download ('rqdl' or 'rhdl') on the transport, on the event
// thread; it takes what it needs out of the message, which is deleted after.
// The download library installs it.
typedef void (*WindowDownloadStarter_t)(BTTransport_t* transport, AsynchMessage_t* message);
void SetWindowDownloadStarter(WindowDownloadStarter_t starter);
typedef BTParameterMemorySlot_t* (*ParameterMemoryFactory_t)(BTLocalClient_t* owner);
void SetParameterMemoryFactory(ParameterMemoryFactory_t factory);

typedef BTPacketBroadcastSlot_t* (*PacketBroadcastFactory_t)();
typedef BTAudioCaptureSlot_t* (*AudioCaptureFactory_t)();
void SetPacketBroadcastFactory(PacketBroadcastFactory_t factory);
void SetAudioCaptureFactory(AudioCaptureFactory_t factory);

// The packed time of listeners and the multicast feed.
inline uint32 PackedPacketTime(const TimeStamp_t& time) {
  return ((uint32)time.day << 24) | ((uint32)time.hour << 16) | ((uint32)time.minute << 8) | time.second;
}

class BTLocalClient_t : public AsynchMessageTrigger_t, public Timeout_t {
 public:
  enum : int32 { cMaxSubscribers = 16, cMaxExtraDecoders = 8 };

  BTLocalClient_t();
  ~BTLocalClient_t() override;

  // ---- window client -----------------------------------------------------------
  void SetClient(AsynchMessageTrigger_t* client) { m_client = client; }
  // On the event thread: drains a window message.
  void AsynchMessageReceived(AsynchMessage_t* message) override;
  // The delayed 'pktA'.
  void TimeoutExpired(uint64 now_us) override;

  // ---- window requests of the client protocol (any thread) -----------------
  void OpenTransport(const char* transport);
  void CloseTransport(const char* transport);
  void SetProtocol(const char* transport, const TranProtocol_t& protocol, const char* features);
  void SetUPRXLow(const char* transport, bool flag);
  void ResetDeviceWithDTRStrobe(const char* transport);
  void SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters);
  void SendHCICommandPTI8(const char* transport, const BTProtocolContainer_t& parameters);
  void SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters);
  void EnableDiagEvent(const char* transport, const char* event_name, bool flag);
  void EnableL2CAP(const char* transport, bool accept, bool role_switch);
  void DisableL2CAP(const char* transport);
  void AbortDownload(const char* transport);
  // A window's prepared download ('rqdl' or 'rhdl'; the message owns its
  // images) for the transport, which is added as 'tran'; the receiver on the
  // event thread takes the images over (btlocalclient_download.cpp).
  void PostDownloadMessage(const char* transport, AsynchMessage_t* message);
  // 'rdls': the transport's serial download machine reports its status.
  void RequestDownloadStatus(const char* transport);
  // A path opens (or replaces) the log file; null closes it.
  void OpenLogFile(const char* path);
  // Posts a request container to the own queue (its bytes travel).
  void PostRequest(BTCommandContainer_t& request);

  // ---- requests of the windows that are not client-protocol requests ------
  // 'tsrq': the transport's running throughput tests report now; 'stri':
  // they take a new report interval (ms).
  void RequestThroughputStatistics(const char* transport);
  void SetThroughputReportInterval(const char* transport, uint32 interval_ms);
  void RequestUSBDeviceState(const char* transport);
  void ClearUSBDeviceState(const char* transport);
  void RequestSDIODeviceState(const char* transport);
  void ClearSDIODeviceState(const char* transport);

  // ---- the packet log pipeline (event thread) --------------------------------
  void LogPacket(const char* transport_name, const uint8* bytes, int32 count, uint16 data_context,
                 ReportDescriptor_t* descriptor, const TimeStamp_t& timestamp);
  // A received HCI event that the hub has decoded once for everyone: the
  // debug printer and the log file write its fields from decoded.
  void LogDecodedEvent(const char* transport_name, const uint8* event, int32 count, const TimeStamp_t& timestamp,
                       DecodedHCIEvent_t* decoded);
  void LogInfo(const char* transport_name, const char* text);
  void LogFormattedInfo(const char* transport_name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogUserError(const char* transport_name, const char* prefix, status_t status);
  void LogRunningCounts(const char* transport_name, uint8 opcode, const uint64* counts, int32 num_counts,
                        const TimeStamp_t& timestamp);
  // The live list: under the mutex, takes it out and makes the consumed list
  // (returned to the pool first) the new one; null when nothing was logged.
  LinkedList_t<BTTransportPacket_t>* ExchangePacketList(LinkedList_t<BTTransportPacket_t>* consumed);
  // The id, or -1 when 16 are registered (the caller keeps the listener).
  int32 AddPacketSubscriber(BTPacketSubscriber_t* subscriber);
  void RemovePacketSubscriber(int32 id);
  // Always 0: a description the filter cannot use is dropped.
  status_t AddLogBlockFilter(const char* description);
  // False when 8 are attached (the caller keeps the decoder).
  bool AttachExtraDecoder(BTExtraPacketDecoder_t* decoder);
  BTExtraPacketDecoder_t* FindExtraDecoder(const char* name);
  void SetLiveLogWindow(bool wants_notifications, uint32 packet_limit);
  void SetPacketNotifyDelay(uint32 milliseconds);
  // Set and asked from the window thread (and asked by listeners, under the
  // client mutex) while the server thread logs: both values are atomic.
  void EnableDebugPacketPrinter(bool on) { m_debug_printing.store(on, std::memory_order_relaxed); }
  bool IsLogFileOpen() const { return m_log_file.load() != nullptr; }
  status_t OpenLogFileInServerThread(const char* path);
  status_t CloseLogFile();
  // The client id of the request that opens the next log file.
  void SetLogFileOpener(uint32 client_id) { m_log_opener = client_id; }
  // Reads one decimal number; 8000 and 16000 go to the speech bandwidth
  // setting. Always 0.
  status_t SetScoSpeechBandwidth(const char* text);
  typedef void (*SpeechBandwidthChanged_t)(uint32 hertz);
  void SetSpeechBandwidthHandler(SpeechBandwidthChanged_t handler) { m_speech_bandwidth_changed = handler; }
  // The parameter memory (null when none was installed) with the client
  // mutex held; every call is paired with UnlockParameterPrefs.
  BTParameterMemorySlot_t* LockParameterPrefs() {
    m_client_mutex.Lock();
    return m_parameter_prefs;
  }
  void UnlockParameterPrefs() { m_client_mutex.Unlock(); }
  void LockReportDescriptors() { m_client_mutex.Lock(); }
  void UnlockReportDescriptors() { m_client_mutex.Unlock(); }
  // The HID report descriptor list (null without the HID profile); used only
  // between LockReportDescriptors and UnlockReportDescriptors.
  BTReportDescriptorsSlot_t* ReportDescriptors() const { return m_report_descriptors; }

  // ---- HID requests of the windows (btlocalclient_hid.cpp) ---------------------
  // 'shid' with a copy of the parameters and 'conh' or 'bdad'.
  void SendHIDCommandbyConn_Handle(const char* transport, uint16 handle, const BTProtocolContainer_t& parameters);
  void SendHIDCommandbyBD_ADDR(const char* transport, const char* bd_addr, const BTProtocolContainer_t& parameters);
  // 'shrd' naming the descriptor.
  void SetActiveHIDReportDescriptorbyConn_Handle(const char* transport, uint16 handle, const char* name);
  void SetActiveHIDReportDescriptorbyBD_ADDR(const char* transport, const char* bd_addr, const char* name);
  // 'rhrd': the link's active descriptor comes back as 'hrpd'.
  void RequestActiveHIDReportDescriptorbyConn_Handle(const char* transport, uint16 handle);
  void RequestActiveHIDReportDescriptorbyBD_ADDR(const char* transport, const uint8* bd_addr);
  // 'hrpd' and 'rdch' to the windows.
  void NotifyActiveHIDReportDescriptor(const char* transport, uint16 handle, const uint8* bd_addr, const char* name);
  void NotifyReportDescriptorsChanged(void* requester, const char* name, bool removed);
  // A window's request that ends without a completion: forgotten and deleted.
  void DropWindowRequest(BTCommandContainer_t* request);

  // ---- notifications to the windows ----------------------------------------------
  void NotifyTransportState(const char* transport, const TranProtocol_t& protocol, status_t status);
  void NotifyProtocolChanged(const char* transport, status_t status, const TranProtocol_t& protocol, bool uprx_low);
  void NotifyPacketsAvailable();
  void NotifyConnectionsChanged(const char* transport);
  void NotifyBD_ADDRsChanged();
  void NotifyLogFileError(status_t status, uint32 operation);
  void NotifyLogFileOpened();
  void NotifyLogFileClosed();
  // Posts 'cmdC', then takes the request out of the pending window requests
  // and deletes it.
  void NotifyCommandComplete(BTCommandContainer_t* request, status_t status);
  void NotifyUSBDeviceState(const char* transport, status_t status, const uint8* statistics);
  void NotifySDIODeviceState(const char* transport, status_t status, const uint8* statistics);
  // 'l2cs' (a service state, with 'stat' the failure of a connect that
  // ended without the channel coming up) and 'l2ap' (the accept and switch
  // options).
  void NotifyL2CAPChannelState(const char* transport, uint16 handle, const uint8* bd_addr, const char* service,
                               uint8 state, status_t connect_failure = 0);
  void NotifyL2CAPServiceOptions(const char* transport, bool accept, bool switch_to_master);
  // 'otas': an over-the-air update's progress (btlocalclient_ota.cpp).
  void NotifyOTAFWUStatus(const char* transport, uint16 handle, const uint8* bd_addr, bool completed, status_t status,
                          uint8 percent, uint32 elapsed_ms, uint32 rate_100bps);
  void NotifyDownloadStatus(const char* transport, uint8 state, status_t status, int32 attempts, uint8 percent);
  // 'ttts' (transmit) or 'trts' (receive) with the flattened status record
  // as 'staD'.
  void NotifyThroughputTestStatus(const char* transport, bool transmit, const uint8* record, int32 size);
  // 'scts' / 'scrs' with the flattened record (btcommandhandler_sco.cpp).
  void NotifySCOTestStatus(const char* transport, bool transmit, const uint8* record, int32 size);
  // 'atod' for events that want a user's answer, unless a script has the
  // transport open.
  void OfferEventToWindows(const char* transport, const uint8* event, int32 length);

  // For tests.
  int32 CountPendingWindowRequests() const { return m_pending_window_requests.CountItems(); }
  BTLogFilter* BlockFilter() const { return m_block_filter; }

 private:
  BTServer_t* Server();
  // LogPacket's work; decoded (or null) is the packet decoded once by the hub.
  void LogPacketDecoded(const char* transport_name, const uint8* bytes, int32 count, uint16 data_context,
                        ReportDescriptor_t* descriptor, const TimeStamp_t& timestamp, DecodedHCIEvent_t* decoded);
  void Post(AsynchMessage_t* message);
  void PostRequestCode(uint32 code, const char* transport);
  // 'rqdl', 'rhdl', 'rdls' and 'dlns' from a window (btlocalclient_download.cpp).
  void HandleDownloadMessage(AsynchMessage_t* message, const char* transport);
  // 'rl2s' from a window (btlocalclient_l2cap.cpp).
  void ReportL2CAPState(AsynchMessage_t* message);
  // 'rota' and 'rofs' from an update window (btlocalclient_ota.cpp).
  void HandleOTAFWUMessage(AsynchMessage_t* message);
  // 'rhrd' from a window (btlocalclient_hid.cpp).
  void ReportActiveHIDReportDescriptor(AsynchMessage_t* message);
  void LearnFromPacket(const char* transport_name, const uint8* bytes, int32 count, uint16 data_context,
                       ReportDescriptor_t* descriptor);
  void RecreateOutputs();
  // Writes what the packet log file holds buffered; a failure ends the file
  // as a failed record does.
  void FlushLogFile();
  // With the client mutex held, after a failed write or flush: the file is
  // closed and the failure kept until 'cllf' or the next 'oplf' takes it.
  void EndLogFileAfterWriteError(status_t status);
  // The failure that ended the last log file, and the line that says how many
  // records did not reach it; eSTAT_ok when there is none. Clears it.
  status_t TakeLogWriteError();
  // The script client that opened the log learns of the failure as an event.
  void ReportLogFileErrorToOpener(status_t status, uint32 operation);

  // Armed when a record went into the packet log file's buffer: its expiry
  // writes the buffer out, so the file shows records within a moment and a
  // crash or kill loses at most that moment.
  class LogFlushTimeout_t : public Timeout_t {
   public:
    explicit LogFlushTimeout_t(BTLocalClient_t* owner) : m_owner(owner) {}
    void TimeoutExpired(uint64 now_us) override;

   private:
    BTLocalClient_t* m_owner;
  };
  static constexpr uint64 cLogFlushDelayUs = 250000;

  AsynchMessageTrigger_t* m_client;
  Mutex_t m_client_mutex;
  LinkedList_t<BTTransportPacket_t>* m_live_packets;
  PacketPool_t m_packet_pool;
  bool m_live_window;
  uint32 m_packet_limit;
  uint32 m_notify_delay_ms;
  OwningLinkedList_t<BTCommandContainer_t> m_pending_window_requests;
  // Used and replaced by the server thread only (under m_client_mutex); other
  // threads only ask whether there is one.
  std::atomic<BTLogWriterFile_t*> m_log_file;
  LogFlushTimeout_t m_log_flush;
  // The failure that ended the last log file (eSTAT_ok: none), and the
  // records that did not reach it: those lost with the failed write and every
  // one logged since.
  status_t m_log_write_error;
  uint64 m_log_records_not_written;
  std::string m_log_write_error_file;
  // Who asked for the log file open now (cBCID_local: the windows).
  uint32 m_log_opener;
  std::atomic<bool> m_debug_printing;
  DebugPacketPrinter_t m_debug_printer;
  uint8* m_running_counts;
  int32 m_running_counts_capacity;
  BTPacketBroadcastSlot_t* m_multicast;
  BTAudioCaptureSlot_t* m_audio_capture;
  BTLogFilter* m_block_filter;
  BTPacketSubscriber_t* m_subscribers[cMaxSubscribers];
  int32 m_num_subscribers;
  int32 m_last_subscriber_id;
  BTExtraPacketDecoder_t* m_extra_decoders[cMaxExtraDecoders];
  int32 m_num_extra_decoders;
  SpeechBandwidthChanged_t m_speech_bandwidth_changed;
  BTParameterMemorySlot_t* m_parameter_prefs = nullptr;
  BTReportDescriptorsSlot_t* m_report_descriptors = nullptr;
};
