// The local client: window requests into the server thread, the packet-log
// pipeline, and the notifications back to the windows.
#include "btclientserver/btlocalclient.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "btclientserver/btblockfilter.h"
#include "btclientserver/bthidprofile.h"
#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "btclientserver/btdbfwpacketdecoder.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"

namespace {

// The factories stay null until a setter below installs one. RecreateOutputs reads the first two
// each time it runs, while the parameter memory factory is read just once, in the constructor.
PacketBroadcastFactory_t g_broadcast_factory = nullptr;
AudioCaptureFactory_t g_audio_capture_factory = nullptr;
ParameterMemoryFactory_t g_parameter_memory_factory = nullptr;

// Items of the window messages.
enum : uint32 {
  // Four-character keys for the items of a message. Sender and receiver must agree on both key and
  // type, because the receiving side asks for an item by key and tests its count before reading
  // it. With the usual compilers 'cmdD' packs its characters to 0x636D6444.
  cItem_command_data = 'cmdD',
  cItem_status = 'stat',
  cItem_protocol = 'prot',
  cItem_transport = 'tran',
  cItem_uprx_low = 'urxL',
  cItem_operation = 'oper',
  cItem_data = 'data',
  cItem_type = 'type',
  cItem_event_data = 'evtD',
  cItem_download_state = 'dlst',
  cItem_attempts = 'atts',
  cItem_percent = 'perc',
  cItem_status_data = 'staD',
  cItem_interval = 'intv',
};

}  // namespace

// Has no effect on outputs that already exist: a new factory comes into use at the next
// RecreateOutputs, which means when the next client is constructed or the next log file is opened.
void SetPacketBroadcastFactory(PacketBroadcastFactory_t factory) { g_broadcast_factory = factory; }
void SetAudioCaptureFactory(AudioCaptureFactory_t factory) { g_audio_capture_factory = factory; }
// Must be called before the client is constructed. A client built earlier does not ask for a
// parameter memory again.
void SetParameterMemoryFactory(ParameterMemoryFactory_t factory) { g_parameter_memory_factory = factory; }

// The buffer is zeroed first and at most its size minus one characters are copied, so a long name
// is cut but still terminated. A null name becomes the empty string, which FindExtraDecoder can
// still compare.
BTExtraPacketDecoder_t::BTExtraPacketDecoder_t(const char* name) {
  std::memset(m_name, 0, sizeof m_name);
  if (name != nullptr) strncpy(m_name, name, sizeof m_name - 1);
}

// Starts with no window client and no log file, so notifications are dropped by Post and packets
// go just to the other outputs until those are set. The outputs are built before the extra
// decoders and the parameter memory.
BTLocalClient_t::BTLocalClient_t()
    : AsynchMessageTrigger_t("BTLocalClient"),
      m_client(nullptr),
      m_live_packets(nullptr),
      m_live_window(false),
      m_packet_limit(0),
      m_notify_delay_ms(0),
      m_log_file(nullptr),
      m_log_flush(this),
      m_log_write_error(eSTAT_ok),
      m_log_records_not_written(0),
      m_log_opener(cBCID_local),
      m_debug_printing(false),
      m_running_counts(nullptr),
      m_running_counts_capacity(0),
      m_multicast(nullptr),
      m_audio_capture(nullptr),
      m_block_filter(nullptr),
      m_num_subscribers(0),
      m_last_subscriber_id(0),
      m_num_extra_decoders(0),
      m_speech_bandwidth_changed(nullptr) {
  std::memset(m_subscribers, 0, sizeof m_subscribers);
  std::memset(m_extra_decoders, 0, sizeof m_extra_decoders);
  RecreateOutputs();
  // The debug-firmware trace decoder switches its databases under this
  // client's mutex, which the pipeline holds while it decodes.
  BTDBFWPacketDecoder_t* trace_decoder = new BTDBFWPacketDecoder_t(&m_client_mutex);
  // AttachExtraDecoder takes ownership only when it returns true. If Reset fails the attach is not
  // tried, and in either failure the decoder is still ours to delete.
  if (!trace_decoder->Reset(0) || !AttachExtraDecoder(trace_decoder)) delete trace_decoder;
  if (g_parameter_memory_factory != nullptr) m_parameter_prefs = g_parameter_memory_factory(this);
  m_report_descriptors = CreateReportDescriptorList(this);
}

// Tears down in order: the log file with its final write, then the outputs, decoders and
// subscribers this client owns, then the live packets and the parameter memory.
BTLocalClient_t::~BTLocalClient_t() {
  // The exchange clears m_log_file before the final Close, so nothing reached through the member
  // can find a writer that is about to be deleted. A failed Close is shown in a message box
  // directly instead of going through Post.
  if (BTLogWriterFile_t* file = m_log_file.exchange(nullptr)) {
    const status_t status = file->Close();
    if (!success(status)) {
      std::string text = StatusText(status, "Final write and close of log file failed: ");
      ShowMessageBox(nullptr, "Log File Error", text.c_str(), eMBI_error, eMBB_ok);
    }
    delete file;
  }
  // True only for a write error that TakeLogWriteError has not collected yet. The count covers the
  // records lost in the failed file and the packets that came after it.
  if (!success(m_log_write_error))
    LogDebugMessage("Log File Error: %llu records were not written to %s\n",
                    (unsigned long long)m_log_records_not_written, m_log_write_error_file.c_str());
  delete m_multicast;
  delete m_audio_capture;
  delete m_block_filter;
  for (int32 i = 0; i < m_num_extra_decoders; i++) delete m_extra_decoders[i];
  for (int32 i = 0; i < m_num_subscribers; i++) delete m_subscribers[i];
  {
    MutexLock_t hold(m_client_mutex);
    // The waiting packets are deleted outright here, not released to m_packet_pool as the pipeline
    // and ExchangePacketList do. The list is null if no packet was ever kept or if a reader last
    // exchanged it for null.
    if (m_live_packets != nullptr) {
      while (m_live_packets->CountItems() > 0) delete m_live_packets->RemoveHead();
      delete m_live_packets;
      m_live_packets = nullptr;
    }
  }
  delete[] m_running_counts;
  {
    MutexLock_t hold(m_client_mutex);
    delete m_parameter_prefs;
    m_parameter_prefs = nullptr;
    delete m_report_descriptors;
    m_report_descriptors = nullptr;
  }
  // Withdraws a delayed packet notification that is still scheduled, since its target is going
  // away.
  if (TimeoutActive()) Cancel();
}

// An unchecked cast: it holds only because the client is the base part of a BTServer_t. Do not
// call it from the constructor or destructor of this class, when the server part does not exist.
BTServer_t* BTLocalClient_t::Server() { return static_cast<BTServer_t*>(this); }

// Replaces the three outputs as a set. Once the client is in use the caller must hold
// m_client_mutex, because the pipeline uses these pointers under it. The new block filter starts
// empty, so filters from AddLogBlockFilter last only until the next log file is opened. Multicast
// and audio capture are null without a factory, and the pipeline tests for that.
void BTLocalClient_t::RecreateOutputs() {
  delete m_multicast;
  m_multicast = g_broadcast_factory != nullptr ? g_broadcast_factory() : nullptr;
  delete m_audio_capture;
  m_audio_capture = g_audio_capture_factory != nullptr ? g_audio_capture_factory() : nullptr;
  delete m_block_filter;
  m_block_filter = new BTLogFilter();
}

// ---- Messages -------------------------------------------------------------------
void BTLocalClient_t::Post(AsynchMessage_t* message) {
  ASSERT_TEXT(m_client, "m_client");
  // The message is handed over for good. With no window client it is deleted here, so the Notify
  // methods need no check of their own.
  if (m_client == nullptr) {
    delete message;
    return;
  }
  m_client->PostAsynchMessage(message);
}

// Sends a request to this object's own message queue. Only the request's serialized bytes are put
// into the message, and AsynchMessageReceived builds a new container from them, so the caller's
// container can be a local variable.
void BTLocalClient_t::PostRequest(BTCommandContainer_t& request) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_request);
  message->SetBYTEARRAY(cItem_command_data, request.Data(), request.DataSize(), 0);
  PostAsynchMessage(message);
}

// Covers the requests that need no more than a command code and a transport. A null transport
// leaves that field of the request unset.
void BTLocalClient_t::PostRequestCode(uint32 code, const char* transport) {
  BTCommandContainer_t request(cBCID_local);
  request.SetCommand(code);
  if (transport != nullptr) request.SetTransport(transport);
  PostRequest(request);
}

void BTLocalClient_t::OpenTransport(const char* transport) { PostRequestCode('open', transport); }
void BTLocalClient_t::CloseTransport(const char* transport) { PostRequestCode('clos', transport); }

// The protocol travels as text, written into a buffer of the size TranProtocol_t prescribes. Null
// features are left out of the request, which differs from sending an empty string.
void BTLocalClient_t::SetProtocol(const char* transport, const TranProtocol_t& protocol, const char* features) {
  BTCommandContainer_t request(cBCID_local);
  request.SetCommand('setP');
  request.SetTransport(transport);
  char text[TranProtocol_t::cTextBufferSize];
  protocol.WriteText(text);
  request.SetProtocol(text);
  if (features != nullptr) request.SetFeatures(features);
  PostRequest(request);
}

void BTLocalClient_t::SetUPRXLow(const char* transport, bool flag) {
  BTCommandContainer_t request(cBCID_local);
  request.SetCommand('urxL');
  request.SetEnableFlag(flag);
  request.SetTransport(transport);
  PostRequest(request);
}

void BTLocalClient_t::ResetDeviceWithDTRStrobe(const char* transport) { PostRequestCode('dtrR', transport); }

void BTLocalClient_t::SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters) {
  // The container starts from the caller's parameters, and the command and transport are set on it
  // afterwards. The caller's object is const and stays as it was.
  BTCommandContainer_t request(parameters, cBCID_local);
  request.SetCommand('hcmd');
  request.SetTransport(transport);
  PostRequest(request);
}

void BTLocalClient_t::SendHCICommandPTI8(const char* transport, const BTProtocolContainer_t& parameters) {
  BTCommandContainer_t request(parameters, cBCID_local);
  request.SetCommand('hcm8');
  request.SetTransport(transport);
  PostRequest(request);
}

void BTLocalClient_t::SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters) {
  BTCommandContainer_t request(parameters, cBCID_local);
  request.SetCommand('dcmd');
  request.SetTransport(transport);
  PostRequest(request);
}

void BTLocalClient_t::EnableDiagEvent(const char* transport, const char* event_name, bool flag) {
  BTCommandContainer_t request(cBCID_local);
  request.SetCommand('edev');
  request.SetTransport(transport);
  request.SetText(event_name);
  request.SetEnableFlag(flag);
  PostRequest(request);
}

// Enabling and disabling share the command 'l2en' and differ in the flag. Only enabling carries
// the two settings, sent as integers 0 or 1.
void BTLocalClient_t::EnableL2CAP(const char* transport, bool accept, bool role_switch) {
  BTCommandContainer_t request(cBCID_local);
  request.SetCommand('l2en');
  request.SetEnableFlag(true);
  request.SetTransport(transport);
  request.AddIntParameter("Accept_Connections", accept ? 1 : 0, false);
  request.AddIntParameter("Switch_to_Master_Incoming", role_switch ? 1 : 0, false);
  PostRequest(request);
}

void BTLocalClient_t::DisableL2CAP(const char* transport) {
  BTCommandContainer_t request(cBCID_local);
  request.SetCommand('l2en');
  request.SetEnableFlag(false);
  request.SetTransport(transport);
  PostRequest(request);
}

void BTLocalClient_t::AbortDownload(const char* transport) { PostRequestCode('abtd', transport); }

// A null path asks for the log to be closed, so one method serves both requests. The file is not
// touched here: the work is done once the request is processed.
void BTLocalClient_t::OpenLogFile(const char* path) {
  BTCommandContainer_t request(cBCID_local);
  if (path != nullptr) {
    request.SetCommand('oplf');
    request.SetText(path);
  } else {
    request.SetCommand('cllf');
  }
  PostRequest(request);
}

// This and the following methods send plain messages instead of command requests. They do not pass
// through ProcessCommand or m_pending_window_requests. The transport is sent by name and looked up
// on arrival, so it may have closed by then.
void BTLocalClient_t::RequestThroughputStatistics(const char* transport) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_throughput_status_request);
  message->SetSTRING(cItem_transport, transport, 0);
  PostAsynchMessage(message);
}
void BTLocalClient_t::SetThroughputReportInterval(const char* transport, uint32 interval_ms) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_throughput_report_interval);
  message->SetSTRING(cItem_transport, transport, 0);
  message->SetUINT32(cItem_interval, interval_ms, 0);
  PostAsynchMessage(message);
}

void BTLocalClient_t::RequestUSBDeviceState(const char* transport) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_read_usb_statistics);
  message->SetSTRING(cItem_transport, transport, 0);
  PostAsynchMessage(message);
}
void BTLocalClient_t::ClearUSBDeviceState(const char* transport) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_clear_usb_statistics);
  message->SetSTRING(cItem_transport, transport, 0);
  PostAsynchMessage(message);
}
void BTLocalClient_t::RequestSDIODeviceState(const char* transport) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_read_sdio_statistics);
  message->SetSTRING(cItem_transport, transport, 0);
  PostAsynchMessage(message);
}
void BTLocalClient_t::ClearSDIODeviceState(const char* transport) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_clear_sdio_statistics);
  message->SetSTRING(cItem_transport, transport, 0);
  PostAsynchMessage(message);
}

// Receives what the request methods above have posted and hands each message to its handler. The
// transport name is null when the message has none, so the cases below must allow for that.
void BTLocalClient_t::AsynchMessageReceived(AsynchMessage_t* message) {
  const char* transport = message->CountSTRING(cItem_transport) > 0 ? message->GetSTRING(cItem_transport, 0) : nullptr;
  switch (message->MessageCode()) {
    case eWMSG_request: {
      BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
      int32 size = 0;
      const uint8* bytes =
          message->CountBYTEARRAY(cItem_command_data) > 0 ? message->GetBYTEARRAY(cItem_command_data, size, 0) : nullptr;
      // A message without bytes leaves size at 0 and skips Set, so the request goes on in its
      // freshly constructed state. Bytes that Set refuses end the request here, before it is on
      // the pending list, so deleting it is enough.
      if (size > 0 && !request->Set(bytes, size)) {
        LogDebugMessage("A window request of %d bytes is no request; dropped\n", (int)size);
        delete request;
        return;
      }
      request->SetToken(0);
      // The request must be on the list before ProcessCommand runs. If the command completes
      // inside that call, NotifyCommandComplete looks for it here to delete it; added afterwards,
      // it would be missed and the list would hold a dead pointer. For the same reason the request
      // must not be used after the call.
      m_pending_window_requests.AddTail(request);
      Server()->ProcessCommand(request, nullptr);
      return;
    }
    case eWMSG_read_usb_statistics:
    case eWMSG_read_sdio_statistics:
    case eWMSG_clear_usb_statistics:
    case eWMSG_clear_sdio_statistics:
      Server()->HandleDriverStatisticsMessage(message->MessageCode(), transport);
      return;
    case eWMSG_throughput_status_request:
    case eWMSG_throughput_report_interval: {
      BTTransport_t* open = transport != nullptr ? Server()->FindTransport(transport) : nullptr;
      // The transport may have closed between posting and arrival, and the message is then dropped
      // without an answer. An interval message that lacks its interval item changes nothing.
      if (open == nullptr) return;
      if (message->MessageCode() == eWMSG_throughput_status_request)
        open->ReportThroughputTestStatus();
      else if (message->CountUINT32(cItem_interval) > 0)
        open->SetThroughputReportInterval(message->GetUINT32(cItem_interval, 0));
      return;
    }
    case eWMSG_l2cap_state_request:
      ReportL2CAPState(message);
      return;
    case eWMSG_hid_report_descriptor_request:
      ReportActiveHIDReportDescriptor(message);
      return;
    case eWMSG_otafwu_state_request:
    case eWMSG_otafwu_start:
      HandleOTAFWUMessage(message);
      return;
    case eWMSG_hci_download:
    case eWMSG_serial_download:
    case eWMSG_download_status_request:
    case eWMSG_download_next_step:
      HandleDownloadMessage(message, transport);
      return;
    case eWMSG_sleep_request:
      // "Transport Sleep": a transport without a sleep request of its own
      // (or no longer open) is named back to the windows.
      if (!Server()->SendSleepRequest(transport)) {
        // The answer carries an empty name when the request had none, so the item is present in
        // every answer.
        AsynchMessage_t* answer = new AsynchMessage_t(eWMSG_no_sleep_request);
        answer->SetSTRING(cItem_transport, transport != nullptr ? transport : "", 0);
        Post(answer);
      }
      return;
    case eWMSG_sco_status_request:
    case eWMSG_sco_report_interval: {
      BTTransport_t* open = transport != nullptr ? Server()->FindTransport(transport) : nullptr;
      if (open == nullptr) return;
      if (message->MessageCode() == eWMSG_sco_status_request)
        open->ReportSCOTestStatus();
      else if (message->CountUINT32(cItem_interval) > 0)
        open->SetSCOTestReportInterval(message->GetUINT32(cItem_interval, 0));
      return;
    }
    default:
      ASSERT_FAILED("Unrecognized command in BTLocalClient_t::AsynchMessageReceived");
      return;
  }
}

// Ends the wait that LogPacketDecoded starts when a notification delay is set. However many
// packets came in meanwhile, one message is posted.
void BTLocalClient_t::TimeoutExpired(uint64 now_us) { NotifyPacketsAvailable(); }

// The flush has a timer object of its own because the client's own timeout serves the packet
// notification. Each can be pending without disturbing the other.
void BTLocalClient_t::LogFlushTimeout_t::TimeoutExpired(uint64 now_us) { m_owner->FlushLogFile(); }

// Retires the log file after a failed write. The caller must hold m_client_mutex and have checked
// that a file is open, and its own pointer to the file is dead on return. The lost-record count
// and the name are read after Close and before the delete. With m_log_file null and the error
// kept, LogPacketDecoded goes on counting the packets it cannot write.
void BTLocalClient_t::EndLogFileAfterWriteError(status_t status) {
  BTLogWriterFile_t* file = m_log_file.load(std::memory_order_relaxed);
  file->Close();  // its status is not kept: the write failure is what counts
  m_log_write_error = status;
  m_log_records_not_written = file->RecordsNotWritten();
  m_log_write_error_file = file->CurrentFileName();
  m_log_file = nullptr;
  delete file;
}

// Collects a kept write error once: it returns the error, clears it and reports it to the debug
// log and the packet log. A second call returns eSTAT_ok until another write fails.
status_t BTLocalClient_t::TakeLogWriteError() {
  status_t status;
  uint64 not_written;
  std::string file;
  {
    MutexLock_t hold(m_client_mutex);
    status = m_log_write_error;
    not_written = m_log_records_not_written;
    // The swap moves the file name out and leaves the member empty in one step, so the report
    // below needs nothing that the mutex protects.
    file.swap(m_log_write_error_file);
    m_log_write_error = eSTAT_ok;
    m_log_records_not_written = 0;
  }
  if (success(status)) return eSTAT_ok;
  char count[32];
  snprintf(count, sizeof count, "%llu", (unsigned long long)not_written);
  const std::string prefix = "Log File Error: " + std::string(count) + " records were not written to " + file + ": ";
  const std::string text = StatusText(status, prefix.c_str());
  LogDebugMessage("%s\n", text.c_str());
  // Logged after the lock is released, because LogInfo enters the pipeline, which takes the same
  // mutex. The error has been cleared by then, so this line is not counted as one more lost
  // record.
  LogInfo("none", text.c_str());
  return status;
}

void BTLocalClient_t::ReportLogFileErrorToOpener(status_t status, uint32 operation) {
  // Identifiers below the dynamic range, such as cBCID_local, do not belong to a remote client, so
  // nothing is sent for them. A remote opener may have left since, in which case FindClient
  // returns null and the report is dropped.
  if (m_log_opener < cBCID_min_dynamic) return;
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  if (BTRemoteClient_t* client = Server()->FindClient(m_log_opener)) client->SendLogFileError(status, operation, now);
}

// Runs from the flush timer. The file is flushed under the mutex, while the error messages and the
// rescheduling follow after its release. If the log was closed after the timer was set, there is
// nothing to do.
void BTLocalClient_t::FlushLogFile() {
  status_t status = eSTAT_ok;
  bool complete = true;
  {
    MutexLock_t hold(m_client_mutex);
    BTLogWriterFile_t* file = m_log_file.load(std::memory_order_relaxed);
    if (file == nullptr) return;
    status = file->Flush(&complete);
    if (!success(status)) EndLogFileAfterWriteError(status);
  }
  if (!success(status)) {
    NotifyLogFileError(status, 'writ');
    ReportLogFileErrorToOpener(status, 'writ');
    return;
  }
  // What a background write still held up is written on the next turn.
  if (!complete && !m_log_flush.TimeoutActive())
    m_log_flush.Schedule(&Server()->GetTimeoutManager(), GetSystemTimeUs() + cLogFlushDelayUs);
}

// ---- Pipeline -------------------------------------------------------------------
void BTLocalClient_t::LogPacket(const char* transport_name, const uint8* bytes, int32 count, uint16 data_context,
                                ReportDescriptor_t* descriptor, const TimeStamp_t& timestamp) {
  LogPacketDecoded(transport_name, bytes, count, data_context, descriptor, timestamp, nullptr);
}

void BTLocalClient_t::LogDecodedEvent(const char* transport_name, const uint8* event, int32 count,
                                      const TimeStamp_t& timestamp, DecodedHCIEvent_t* decoded) {
  // The decoded form of the event is lent for this call, to spare the printer and the log writer
  // from decoding the same bytes again. The context is fixed to an HCI event and there is no
  // report descriptor.
  LogPacketDecoded(transport_name, event, count, cBDC_hci_event, nullptr, timestamp, decoded);
}

// The one path for packets from LogPacket, LogDecodedEvent and the info methods. Under the mutex a
// packet meets audio capture and the block filter, then subscribers, extra decoders, debug
// printer, log file, multicast and the live list. Messages and timers are left until the mutex is
// free, and decoded may be null.
void BTLocalClient_t::LogPacketDecoded(const char* transport_name, const uint8* bytes, int32 count, uint16 data_context,
                                       ReportDescriptor_t* descriptor, const TimeStamp_t& timestamp,
                                       DecodedHCIEvent_t* decoded) {
  if (count < 0) count = 0;
  bool notify = false;
  bool written = false;
  status_t write_error = eSTAT_ok;
  {
    MutexLock_t hold(m_client_mutex);
    bool keep = true;
    // Audio capture comes ahead of the block filter, so it also sees packets that the filter
    // rejects.
    if (m_audio_capture != nullptr) m_audio_capture->RecordPacket(bytes, count, keep);
    // A rejected packet reaches no later output and is not counted as lost after a write error.
    // LearnFromPacket still sees it.
    if (keep && m_block_filter != nullptr) keep = m_block_filter->Passes(bytes, count);
    if (keep) {
      BTTransportPacket_t* packet = m_packet_pool.Allocate(count);
      ASSERT_TEXT(timestamp.year >= 1970 && timestamp.year <= 2100,
                  "timestamp.year >= 1970 && timestamp.year <= 2100");
      const uint32 packed = PackedPacketTime(timestamp);
      std::string notes;
      // Subscribers run before the packet is filled because they can add to notes, and Set stores
      // those notes with the packet. The extra decoders take the finished packet and so have to
      // follow Set.
      for (int32 i = 0; i < m_num_subscribers; i++)
        m_subscribers[i]->PacketReceived(packed, timestamp.microseconds, transport_name, data_context, bytes, count,
                                         notes);
      packet->Set(transport_name, timestamp, bytes, count, data_context, descriptor,
                  notes.empty() ? nullptr : notes.c_str());
      for (int32 i = 0; i < m_num_extra_decoders; i++) m_extra_decoders[i]->Decode(packet);
      if (m_debug_printing.load(std::memory_order_relaxed)) {
        // The decoded event is lent to the printer for one packet and then withdrawn, so the next
        // packet cannot be printed with it and no pointer outlives the caller's object. The log
        // writer below is treated the same way.
        m_debug_printer.UseDecodedEvent(decoded);
        m_debug_printer.PrintPacket(packet);
        m_debug_printer.UseDecodedEvent(nullptr);
      }
      if (BTLogWriterFile_t* file = m_log_file.load(std::memory_order_relaxed)) {
        file->UseDecodedEvent(decoded);
        const status_t status = file->WritePacket(packet);
        file->UseDecodedEvent(nullptr);
        if (!success(status)) {
          // This deletes the file, so the decoded event has to be withdrawn before it and the file
          // must not be used after it.
          EndLogFileAfterWriteError(status);
          write_error = status;  // posted once the lock is released
        } else {
          written = true;
        }
      } else if (!success(m_log_write_error)) {
        ++m_log_records_not_written;  // the file it was meant for has failed
      }
      if (m_multicast != nullptr)
        m_multicast->BroadcastPacketInfo(packed, timestamp.microseconds, transport_name, data_context, bytes, count);
      if (m_live_packets == nullptr) m_live_packets = new LinkedList_t<BTTransportPacket_t>();
      // A limit of 0 means no limit. Otherwise the oldest packets go first, and room is made
      // before the new one is added. With a limit just lowered to 3 and 5 packets waiting, three
      // are released, two remain and the new one makes three.
      if (m_packet_limit != 0 && (uint32)m_live_packets->CountItems() >= m_packet_limit) {
        while ((uint32)m_live_packets->CountItems() >= m_packet_limit)
          m_packet_pool.Release(m_live_packets->RemoveHead());
      }
      // From here the packet belongs to the list, and once the mutex is released a reader can take
      // the list away. Nothing below may use the packet.
      m_live_packets->AddTail(packet);
      // Only the step from an empty list to one packet notifies, so a burst gives one message and
      // the reader must take the list before another comes. With a limit of 1 each kept packet
      // brings the count back to 1, and so each one notifies.
      notify = m_live_window && m_live_packets->CountItems() == 1;
    }
  }
  if (!success(write_error)) {
    NotifyLogFileError(write_error, 'writ');
    ReportLogFileErrorToOpener(write_error, 'writ');
  }
  // A flush that is already pending is left alone. Steady traffic therefore cannot keep pushing it
  // back, as restarting the timer for each packet would.
  if (written && !m_log_flush.TimeoutActive())
    m_log_flush.Schedule(&Server()->GetTimeoutManager(), GetSystemTimeUs() + cLogFlushDelayUs);
  if (notify) {
    // With no delay the windows are told at once; otherwise a timer is started unless it is
    // running. A delay of 50 ms becomes 50000 microseconds, and the cast to 64 bits comes before
    // the multiplication so that delays above about 4294967 ms do not wrap.
    if (m_notify_delay_ms == 0)
      NotifyPacketsAvailable();
    else if (!TimeoutActive())
      Schedule(&Server()->GetTimeoutManager(), GetSystemTimeUs() + (uint64)m_notify_delay_ms * 1000u);
  }
  LearnFromPacket(transport_name, bytes, count, data_context, descriptor);
}

void BTLocalClient_t::LearnFromPacket(const char* transport_name, const uint8* bytes, int32 count, uint16 data_context,
                                      ReportDescriptor_t* descriptor) {
  // Every packet, kept or not, after the outputs and with the mutex taken
  // again: the memory decodes the packet itself, which the outputs above
  // need not wait for.
  if (m_parameter_prefs == nullptr || bytes == nullptr || count <= 0) return;
  // The low ten bits select the ACL and HID cases whatever the higher bits are: 0x0420 gives
  // 0x020. Commands and events are matched on the whole value instead, so extra bits there rule
  // them out.
  const uint16 kind = data_context & 0x3FF;
  enum {
    eNone,
    eCommand,
    eEvent,
    eDiagCommand,
    eDiagEvent,
    eACL,
    eHID
  } what = eNone;
  // Each case checks that the bytes it reads are there: one for an event code, two for an ACL
  // handle, more than eight for HID. Event 0x13, Number Of Completed Packets in HCI, is left out
  // of the learning.
  if (data_context == 0x1001)
    what = eCommand;
  else if (data_context == 0x0002 && bytes[0] != 0x13)
    what = eEvent;
  else if (data_context == 0x1005)
    what = eDiagCommand;
  else if (data_context == 0x0006)
    what = eDiagEvent;
  else if ((kind == 3 || kind == 4) && count >= 2)
    what = eACL;
  else if (kind == 0x20 && count > 8) {
    // The payload follows an eight-byte header with the PSM at offset 2 and the channel at offset
    // 6, so bytes 11 00 at offset 2 read as 0x0011. PSMs 0x11 and 0x13 are HID control and
    // interrupt, and channel 1 is L2CAP signalling, which carries no HID data.
    const uint16 psm = ReadUINT16LittleEndian(bytes + 2);
    const uint16 channel = ReadUINT16LittleEndian(bytes + 6);
    if (channel != 1 && (psm == 0x11 || psm == 0x13)) what = eHID;
  }
  // Sorting comes before locking, so packets the memory has no use for do not take the lock a
  // second time.
  if (what == eNone) return;
  // The lock call may return null, and UnlockParameterPrefs is still called at the end. Keep the
  // two paired on every path added between them.
  BTParameterMemorySlot_t* memory = LockParameterPrefs();
  if (memory != nullptr) {
    switch (what) {
      case eCommand:
        memory->LearnFromCommand(transport_name, bytes, count);
        break;
      case eEvent:
        memory->LearnFromEvent(transport_name, bytes, count);
        break;
      case eDiagCommand:
        memory->LearnFromDiagCommand(transport_name, bytes, count);
        break;
      case eDiagEvent:
        memory->LearnFromDiagEvent(transport_name, bytes, count);
        break;
      case eACL:
        // The low twelve bits are the connection handle, and the top four are the packet's flags.
        // A first word of 0x2001 gives handle 0x001.
        memory->LearnFromACLHandle(transport_name, (uint16)(ReadUINT16LittleEndian(bytes) & 0x0FFF));
        break;
      case eHID:
        // Skips the eight-byte header, so a packet of 20 bytes passes 12. The test for more than
        // eight bytes above ensures that at least one is left.
        memory->LearnFromHIDData(transport_name, bytes + 8, count - 8, descriptor);
        break;
      case eNone:
        break;
    }
  }
  UnlockParameterPrefs();
}

// Turns text into a packet of the info context stamped with the current time. The terminating zero
// is part of the packet: "abc" is logged as 4 bytes, and null text as a single zero byte.
void BTLocalClient_t::LogInfo(const char* transport_name, const char* text) {
  if (text == nullptr) text = "";
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  LogPacket(transport_name, (const uint8*)text, (int32)strlen(text) + 1, cBDC_info_log, nullptr, now);
}

void BTLocalClient_t::LogFormattedInfo(const char* transport_name, const char* format, ...) {
  // Formatted text longer than 99999 characters is cut and still terminated, because vsnprintf is
  // given the buffer size. The buffer is on the heap, as it would be large for a thread's stack.
  std::vector<char> buffer(100000);
  va_list args;
  va_start(args, format);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  // The finished text is tested as text here. What passes is tested again as packet bytes when
  // LogInfo takes it through the pipeline.
  if (m_block_filter != nullptr && !m_block_filter->TextPasses(buffer.data())) return;
  LogInfo(transport_name, buffer.data());
}

void BTLocalClient_t::LogUserError(const char* transport_name, const char* prefix, status_t status) {
  std::string text;
  GetStatusText(prefix, status, text);
  LogInfo(transport_name, text.c_str());
}

// Builds a packet of the opcode followed by the counts, each in eight bytes with the high byte
// first. Three counts make 25 bytes. A negative number of counts is treated as none and logs the
// opcode alone.
void BTLocalClient_t::LogRunningCounts(const char* transport_name, uint8 opcode, const uint64* counts,
                                       int32 num_counts, const TimeStamp_t& timestamp) {
  if (num_counts < 0) num_counts = 0;
  const int32 needed = 1 + 8 * num_counts;
  // The buffer is kept between calls and grows by what is needed plus 32. From empty, a need of 25
  // gives 57 bytes, and a later need of 65 gives 57 + 65 + 32 = 154. It is filled without taking
  // the mutex, so calls must come one at a time.
  if (m_running_counts_capacity < needed) {
    const int32 capacity = m_running_counts_capacity + needed + 32;
    uint8* grown = new uint8[capacity];
    if (m_running_counts != nullptr) std::memcpy(grown, m_running_counts, m_running_counts_capacity);
    delete[] m_running_counts;
    m_running_counts = grown;
    m_running_counts_capacity = capacity;
  }
  m_running_counts[0] = opcode;
  for (int32 i = 0; i < num_counts; i++) StoreUINT64BigEndian(counts[i], m_running_counts + 1 + 8 * i);
  LogPacket(transport_name, m_running_counts, needed, cBDC_diag_running_counts, nullptr, timestamp);
}

// Swaps lists with the reader. The caller gets the waiting packets, possibly null, and owns that
// list until it passes it back as consumed. The emptied list then becomes the live one, so two
// lists can alternate without new allocations.
LinkedList_t<BTTransportPacket_t>* BTLocalClient_t::ExchangePacketList(LinkedList_t<BTTransportPacket_t>* consumed) {
  MutexLock_t hold(m_client_mutex);
  LinkedList_t<BTTransportPacket_t>* taken = m_live_packets;
  // The packets the reader has finished with return to the pool for reuse. With a null list the
  // live list becomes null too, and the pipeline creates one for the next packet it keeps.
  if (consumed != nullptr)
    while (consumed->CountItems() > 0) m_packet_pool.Release(consumed->RemoveTail());
  m_live_packets = consumed;
  return taken;
}

// On success the client owns the subscriber and deletes it in RemovePacketSubscriber or the
// destructor. A return of -1, for null or a full table, leaves it with the caller.
int32 BTLocalClient_t::AddPacketSubscriber(BTPacketSubscriber_t* subscriber) {
  ASSERT_TEXT(subscriber, "pListener");
  if (subscriber == nullptr) return -1;
  MutexLock_t hold(m_client_mutex);
  if (m_num_subscribers >= cMaxSubscribers) return -1;
  // Identifiers count up from 1 and are not handed out again after a removal, so an old identifier
  // cannot remove a newer subscriber.
  subscriber->m_subscriber_id = ++m_last_subscriber_id;
  m_subscribers[m_num_subscribers++] = subscriber;
  return subscriber->m_subscriber_id;
}

void BTLocalClient_t::RemovePacketSubscriber(int32 id) {
  MutexLock_t hold(m_client_mutex);
  for (int32 i = 0; i < m_num_subscribers; i++) {
    if (m_subscribers[i]->m_subscriber_id != id) continue;
    delete m_subscribers[i];
    // Closing the gap keeps the subscribers in the order they were added, which is the order they
    // are called in and write their notes. An unknown identifier changes nothing.
    for (int32 j = i + 1; j < m_num_subscribers; j++) m_subscribers[j - 1] = m_subscribers[j];
    m_subscribers[--m_num_subscribers] = nullptr;
    return;
  }
}

// The filter is changed under the mutex because the pipeline consults it there. The result is
// eSTAT_ok even for a null description, which adds nothing.
status_t BTLocalClient_t::AddLogBlockFilter(const char* description) {
  ASSERT_TEXT(description, "filterdesc");
  if (description != nullptr && m_block_filter != nullptr) {
    MutexLock_t hold(m_client_mutex);
    m_block_filter->AddFilter(description);
  }
  return eSTAT_ok;
}

// True means the client now owns the decoder and deletes it in its destructor. False, for null or
// a full table, leaves it with the caller, as the constructor relies on.
bool BTLocalClient_t::AttachExtraDecoder(BTExtraPacketDecoder_t* decoder) {
  if (decoder == nullptr) return false;
  MutexLock_t hold(m_client_mutex);
  if (m_num_extra_decoders >= cMaxExtraDecoders) return false;
  m_extra_decoders[m_num_extra_decoders++] = decoder;
  return true;
}

// Names are compared without regard to case, and the decoder attached first wins if two share a
// name. The result still belongs to the client and must not be deleted.
BTExtraPacketDecoder_t* BTLocalClient_t::FindExtraDecoder(const char* name) {
  if (name == nullptr) return nullptr;
  for (int32 i = 0; i < m_num_extra_decoders; i++)
    if (strcasecmp(m_extra_decoders[i]->Name(), name) == 0) return m_extra_decoders[i];
  return nullptr;
}

// Both values are set under the mutex, since the pipeline reads them together for each kept
// packet. A lower limit does not trim the list here but when the next packet is kept.
void BTLocalClient_t::SetLiveLogWindow(bool wants_notifications, uint32 packet_limit) {
  MutexLock_t hold(m_client_mutex);
  m_live_window = wants_notifications;
  m_packet_limit = packet_limit;
}

void BTLocalClient_t::SetPacketNotifyDelay(uint32 milliseconds) { m_notify_delay_ms = milliseconds; }

// Retires the old log, opens the new one and then puts it in place with fresh outputs. A null path
// is refused before anything changes.
status_t BTLocalClient_t::OpenLogFileInServerThread(const char* path) {
  ASSERT_TEXT(path, "path");
  if (path == nullptr) return eSTAT_invalid_command;
  TakeLogWriteError();  // told to the opener when it happened; this log is another
  if (BTLogWriterFile_t* old = m_log_file.load(std::memory_order_relaxed)) {
    // The old file is closed before the mutex is taken; the mutex covers the removal and deletion
    // of the pointer, which the pipeline uses under it. If this close fails, the new file is not
    // opened and the caller gets the close status.
    const status_t status = old->Close();
    {
      MutexLock_t hold(m_client_mutex);
      m_log_file = nullptr;
      delete old;
    }
    if (!success(status)) {
      NotifyLogFileError(status, 'clos');
      return status;
    }
  }
  BTLogWriterFile_t* file = new BTLogWriterFile_t();
  // The file is opened before it is stored in m_log_file, so the pipeline cannot write to a writer
  // that is not yet open. If opening fails, the member stays null, yet the outputs are still
  // recreated.
  const status_t status = file->Open(path);
  {
    MutexLock_t hold(m_client_mutex);
    m_log_file = success(status) ? file : nullptr;
    RecreateOutputs();
  }
  if (!success(status)) {
    delete file;
    NotifyLogFileError(status, 'open');
    return status;
  }
  NotifyLogFileOpened();
  return status;
}

// The closed notification goes out in every case, even when no log was open. If the close itself
// fails, the error notification is posted ahead of it.
status_t BTLocalClient_t::CloseLogFile() {
  status_t status = eSTAT_ok;
  if (BTLogWriterFile_t* file = m_log_file.load(std::memory_order_relaxed)) {
    status = file->Close();
    {
      MutexLock_t hold(m_client_mutex);
      m_log_file = nullptr;
      delete file;
    }
    if (!success(status)) NotifyLogFileError(status, 'clos');
  } else {
    // A log that a write error ended: closing it answers that error.
    status = TakeLogWriteError();
  }
  NotifyLogFileClosed();
  return status;
}

// Reads a leading number, so "16000 Hz" counts as 16000. Only 8000 and 16000 reach the installed
// callback, whereas any number read, such as 44100, goes to SetScoSpeechBandwidthHz. Null or
// unreadable text changes nothing, and the result is eSTAT_ok throughout.
status_t BTLocalClient_t::SetScoSpeechBandwidth(const char* text) {
  unsigned int hertz = 0;
  if (text != nullptr && sscanf(text, "%u", &hertz) == 1 && (hertz == 8000 || hertz == 16000) &&
      m_speech_bandwidth_changed != nullptr)
    m_speech_bandwidth_changed(hertz);
  // The SCO tests read the rate of the program's setting, or their own
  // where no program installed one.
  if (text != nullptr && sscanf(text, "%u", &hertz) == 1) SetScoSpeechBandwidthHz(hertz);
  return eSTAT_ok;
}

// ---- Notifications ------------------------------------------------------------------
void BTLocalClient_t::NotifyTransportState(const char* transport, const TranProtocol_t& protocol, status_t status) {
  // A failed status may only be reported together with the idle protocol. Callers have to pass
  // eBTTP_idle with an error, here and in NotifyProtocolChanged.
  ASSERT_TEXT(success(status) || protocol == TranProtocol_t(eBTTP_idle),
              "success(status) || protocol == TranProtocol_t(eBTTP_idle)");
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_transport_state);
  message->SetINT32(cItem_status, status, 0);
  message->SetUINT32(cItem_protocol, protocol.Pack(), 0);
  message->SetSTRING(cItem_transport, transport, 0);
  Post(message);
}

void BTLocalClient_t::NotifyProtocolChanged(const char* transport, status_t status, const TranProtocol_t& protocol,
                                            bool uprx_low) {
  ASSERT_TEXT(success(status) || protocol == TranProtocol_t(eBTTP_idle),
              "success(status) || protocol == TranProtocol_t(eBTTP_idle)");
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_protocol_changed);
  message->SetSTRING(cItem_transport, transport, 0);
  message->SetUINT32(cItem_protocol, protocol.Pack(), 0);
  message->SetINT32(cItem_status, status, 0);
  message->SetBOOL(cItem_uprx_low, uprx_low, 0);
  Post(message);
}

// The message carries no packets. They stay in the live list until the receiver fetches them with
// ExchangePacketList.
void BTLocalClient_t::NotifyPacketsAvailable() { Post(new AsynchMessage_t(eWMSG_packets_available)); }

void BTLocalClient_t::NotifyConnectionsChanged(const char* transport) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_connections_changed);
  message->SetSTRING(cItem_transport, transport, 0);
  Post(message);
}

void BTLocalClient_t::NotifyBD_ADDRsChanged() { Post(new AsynchMessage_t(eWMSG_bd_addrs_changed)); }

// The operation tells the receiver which step failed: 'open', 'writ' or 'clos' in the calls from
// this client.
void BTLocalClient_t::NotifyLogFileError(status_t status, uint32 operation) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_log_file_error);
  message->SetINT32(cItem_status, status, 0);
  message->SetUINT32(cItem_operation, operation, 0);
  Post(message);
}

void BTLocalClient_t::NotifyLogFileOpened() { Post(new AsynchMessage_t(eWMSG_log_file_opened)); }
void BTLocalClient_t::NotifyLogFileClosed() { Post(new AsynchMessage_t(eWMSG_log_file_closed)); }

// Reports the result and then ends the life of a request that came from the windows. The message
// is filled first, because it takes its bytes from the request. A request that is not on the
// pending list stays with its owner; for one that is, the caller's pointer is dead on return.
void BTLocalClient_t::NotifyCommandComplete(BTCommandContainer_t* request, status_t status) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_command_complete);
  message->SetBYTEARRAY(cItem_data, request->Data(), request->DataSize(), 0);
  message->SetINT32(cItem_status, status, 0);
  Post(message);
  // Only the windows' own requests are ours to delete.
  for (BTCommandContainer_t* pending = m_pending_window_requests.Head(); pending != nullptr;
       pending = pending->Next()) {
    if (pending == request) {
      // Taken off the list before it is deleted, and the loop is left at once because its cursor
      // is the same object.
      m_pending_window_requests.RemoveItem(request);
      delete request;
      return;
    }
  }
}

void BTLocalClient_t::NotifyUSBDeviceState(const char* transport, status_t status, const uint8* statistics) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_usb_device_state);
  message->SetSTRING(cItem_transport, transport, 0);
  message->SetINT32(cItem_status, status, 0);
  if (success(status)) {
    ASSERT_TEXT(statistics, "stats");
    // The length is fixed, so the pointer must lead to at least 244 bytes. With a failed status
    // the data item is left out, and the receiver has to check the status before looking for it.
    if (statistics != nullptr) message->SetBYTEARRAY(cItem_data, statistics, 244, 0);
  }
  Post(message);
}

void BTLocalClient_t::NotifySDIODeviceState(const char* transport, status_t status, const uint8* statistics) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_sdio_device_state);
  message->SetSTRING(cItem_transport, transport, 0);
  message->SetINT32(cItem_status, status, 0);
  if (success(status)) {
    ASSERT_TEXT(statistics, "stats");
    // Follows the same rule as the USB record, with a fixed length of 56 bytes.
    if (statistics != nullptr) message->SetBYTEARRAY(cItem_data, statistics, 56, 0);
  }
  Post(message);
}

void BTLocalClient_t::NotifyDownloadStatus(const char* transport, uint8 state, status_t status, int32 attempts,
                                           uint8 percent) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_download_status);
  message->SetSTRING(cItem_transport, transport, 0);
  message->SetUINT8(cItem_download_state, state, 0);
  message->SetINT32(cItem_status, status, 0);
  message->SetINT32(cItem_attempts, attempts, 0);
  message->SetUINT8(cItem_percent, percent, 0);
  Post(message);
}

void BTLocalClient_t::NotifyThroughputTestStatus(const char* transport, bool transmit, const uint8* record,
                                                 int32 size) {
  // The direction is told by the message code alone; the contents are laid out alike for both.
  AsynchMessage_t* message = new AsynchMessage_t(transmit ? eWMSG_throughput_tx_status : eWMSG_throughput_rx_status);
  message->SetSTRING(cItem_transport, transport, 0);
  message->SetBYTEARRAY(cItem_status_data, record, size, 0);
  Post(message);
}

// Offers an event that needs an answer, or an inquiry result, to the windows. A client registered
// for the transport takes precedence, and the windows then get nothing.
void BTLocalClient_t::OfferEventToWindows(const char* transport, const uint8* event, int32 length) {
  if (length < 1) return;
  if (Server()->AnyClientRegistered(transport)) return;
  uint32 kind = 0;
  // The first byte is the HCI event code. The three forms of inquiry result share one kind, so a
  // receiver that needs to tell them apart must look at the event bytes sent along.
  switch (event[0]) {
    case 0x02:
    case 0x22:
    case 0x2F:
      kind = 'InqR';
      break;
    case 0x04: {
      // An ACL request the transport's L2CAP layer accepts itself is not
      // the windows' to answer.
      BTTransport_t* open = Server()->FindTransport(transport);
      // In a connection request the link type follows two header bytes, six of address and three
      // of device class, which puts it at offset 11, and 1 means ACL. A request shorter than 12
      // bytes is not read that far and is offered to the windows.
      if (open != nullptr && open->AcceptingConnections() && length >= 12 && event[11] == 1) return;
      kind = 'ConR';
      break;
    }
    case 0x16:
      kind = 'PINR';
      break;
    case 0x17:
      kind = 'LnKR';
      break;
    case 0x31:
      kind = 'IOCP';
      break;
    case 0x33:
      kind = 'UCNF';
      break;
    case 0x34:
      kind = 'UPSK';
      break;
    case 0x35:
      kind = 'OOBD';
      break;
    default:
      return;
  }
  if (m_client == nullptr) return;  // no windows to offer it to
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_event_offer);
  message->SetUINT32(cItem_type, kind, 0);
  message->SetSTRING(cItem_transport, transport, 0);
  message->SetBYTEARRAY(cItem_event_data, event, length, 0);
  Post(message);
}
