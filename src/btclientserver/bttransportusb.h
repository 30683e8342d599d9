#pragma once
// The transports for "usb<N>" and "sdio<x>": a controller behind the stack's
// USB or SDIO driver (platform/usbdriver.h). The driver device is opened once
// per driver channel (events, ACL data, SCO data, diagnostics); each channel
// is a device I/O engine whose reads run on a blocking reader thread of its
// own, handing each completed read to the event thread through an eventfd
// that the engine's read trigger watches.
//
// On USB every write of every kind is a blocking driver request made on the
// event thread through the events channel. On SDIO the events channel has a
// writer thread that carries the writes, so the event thread never waits for
// the device.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btclientserver/btdeviceiohandler.h"
#include "btclientserver/bttransport.h"
#include "btclientserver/bttransportusbscotimer.h"
#include "platform/usbdriver.h"
#include "win32support/list.h"

class BTTransportUSB_t;
class BTTransportSDIO_t;

// What the USB transports need of the server: the record of which transport
// holds which device path, the mapping of identifiers to device paths, the
// 'usbx' setting and the connection handles it knows.
class USBTransportServices_t {
 public:
  virtual ~USBTransportServices_t() = default;
  // True when the path was free (it is now the transport's) or already the
  // transport's.
  virtual bool ClaimUSBDevicePath(const char* path, BTTransport_t* transport) = 0;
  virtual void ReleaseUSBDevicePath(const char* path, BTTransport_t* transport) = 0;
  // The device path of an identifier (simple or topology mapping).
  virtual status_t ResolveUSBDevicePath(const char* identifier, std::string& path) = 0;
  // A USB transport went idle or closed.
  virtual void UpdateUSBDeviceMapper() = 0;
  virtual bool USBExclusiveAccess() const = 0;
};

// The channel machinery both drivers share: the two opens, the reader thread
// and its hand-over, the completion eventfds.
class BTDriverIOHandler_t : public BTDeviceIOHandler_t {
 public:
  enum Command_t {
    eIOHTCMD_wait = 0,
    eIOHTCMD_read = 1,
    eIOHTCMD_shutdown = 2,
    eIOHTCMD_pause = 3
  };

  BTDriverIOHandler_t(const char* read_trigger_name, const char* write_trigger_name, uint32 wait_value);
  // Every handle must be closed by then.
  ~BTDriverIOHandler_t() override;

  // Opens the channel on the device path: reads with that request, and with a
  // write handle also carries the writes; starts reading when the owner's
  // protocol is not idle.
  virtual status_t Open(const char* path, uint32 read_request, bool with_write_handle) = 0;
  // The shutdown command must be set.
  virtual void Close(bool keep_last_write) = 0;

  bool IsOpen() const { return m_read_handle != nullptr; }
  bool HasWriteHandle() const { return m_write_handle != nullptr; }
  uint32 ReadRequest() const { return m_read_request; }
  // Sets the shutdown command without waking the reader.
  void SetShutdownCommand();
  // A request on the write handle: 0, or the status of the driver's error.
  status_t WriteHandleRequest(uint32 code, const void* in, uint32 in_size, void* out, uint32 out_size,
                              uint32* returned);
  // The driver's statistics record, which must be of that size.
  status_t ReadStatistics(uint8* buffer, uint32 size);
  void ClearStatistics();

  // ---- BTDeviceIOHandler_t
  bool InitiateRead(uint8* destination, int32 bytes_wanted, status_t& status, int32& bytes_read,
                    DeviceIOOverlapped_t& overlapped, bool first_byte) override;
  bool GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_read) override;

 protected:
  // Opens the read handle (and the write handle), the eventfd and the reader.
  status_t OpenHandles(const char* path, uint32 read_request, bool with_write_handle, bool sco_reader);
  // Ends the reader (the command must be shutdown) and closes the read handle.
  void CloseReader();
  void CloseWriteHandle();
  // The end of a successful open: the first read when the owner's protocol
  // is not idle.
  status_t StartReading();
  // Closes a channel whose open failed part way; gives back the status.
  status_t AbandonOpen(status_t status);
  void ReaderLoop();
  void ScoReaderLoop();
  // One read request; true when the read completed with result.
  bool IssueRead(int32& result);
  void CompleteRead(int32 result);

  BTDriverHandle_t* m_read_handle;
  BTDriverHandle_t* m_write_handle;
  uint32 m_read_request;
  uint32 m_wait_value;
  std::thread m_read_thread;
  std::mutex m_lock;
  std::condition_variable m_read_thread_command_event;
  bool m_command_signalled;
  Command_t m_read_thread_command;
  Command_t m_saved_command;
  bool m_pause_acknowledged;
  std::condition_variable m_sco_read_thread_pause_completion_event;
  int m_read_state;  // 0 idle, 1 complete
  uint8* m_read_buffer;
  int32 m_read_size;
  bool m_retry_on_empty;
  int32 m_read_result;
  int m_read_completion_fd;
};

// What the USB and SDIO transports share: four driver channels on one device
// path, the events channel carrying every write, and the triggers of all
// four. The transport owns the channels and attaches them, ACL first and
// events last, in the order they are watched, opened and closed.
class BTDriverTransport_t : public BTTransport_t {
 public:
  struct Channel_t {
    BTDriverIOHandler_t* handler;
    uint32 read_request;
  };
  enum : int32 {
    cDiagPacketSize = 63
  };

  // ---- BTTransport_t
  void WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) override;
  List_t<EventTrigger_t>* GetEventTriggers() override { return &m_event_triggers; }
  // A protocol set anew closes every channel, then opens those the new
  // protocol wants (none while idle).
  status_t SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                    const TranProtocol_t& previous, bool closing,
                                    BTCommandContainer_t* request) override;
  void CloseDevice() override;
  void HandleDeviceReset() override;
  void HandleDisconnection(uint16 handle) override;

  // ---- feature parts
  void WriteACLPacket(TransportWriteRequest_t* request) override;
  void WriteDownloadRequest(TransportWriteRequest_t* request) override;

  // The driver's statistics record ('ruds' / 'cuds' on USB, 'rsds' / 'csds'
  // on SDIO), or wrong protocol while idle.
  status_t ReadDeviceState(uint8* statistics);
  void ResetDevice();

  // The parser of every channel's reads: a download's bytes on the channels
  // it reads, the diagnostics records, and the HCI packets of the others.
  status_t ParseRead(uint32 read_request, uint8* buffer, int32 count, int32& bytes_used);

  const std::string& DevicePath() const { return m_device_path; }

 protected:
  BTDriverTransport_t(BTTransportOwner_t* owner, const char* identifier, uint32 statistics_size);

  // Takes the channels in their order and watches their triggers; the
  // constructor's first step.
  void AttachChannels(const Channel_t (&channels)[4]);
  // Opens the channels the protocol wants, the events channel (with the write
  // handle) last, so that its start request reaches the driver once every
  // other reader is in place; a failure closes every channel again.
  status_t OpenChannels(int protocol);
  // Every write goes through here; the events channel queues it.
  virtual void Queue(TransportWriteRequest_t* write);
  // A write of a copy of the bytes.
  void QueueCopy(const uint8* bytes, int32 count, uint16 data_context, BTCommandContainer_t* request);

  // Whether the protocol reads on the channel of that request (the events
  // channel always opens).
  virtual bool WantsChannel(uint32 read_request, int protocol) const = 0;
  // An HCI read of the events, ACL or SCO channel, in the driver's framing.
  virtual status_t ParseHCIRead(uint32 read_request, uint8* buffer, int32 count, int32& bytes_used) = 0;
  // The device path of the identifier into m_device_path.
  virtual status_t LocateDevice() = 0;
  // After a protocol set has closed every channel for idle, or opened them.
  virtual void ChannelsClosedForIdle() {}
  virtual void ChannelsOpened() {}

  std::string m_device_path;

 private:
  BTDriverIOHandler_t& Events() { return *m_channels[3].handler; }

  List_t<EventTrigger_t> m_event_triggers;
  Channel_t m_channels[4] = {};
  uint32 m_statistics_size;
};

// One channel of a USB transport.
class BTUSBIOHandler_t : public BTDriverIOHandler_t {
 public:
  BTUSBIOHandler_t();
  ~BTUSBIOHandler_t() override;

  void SetOwner(BTTransportUSB_t* owner) { m_owner = owner; }
  // Opens the channel; with a write handle sends the exclusive-access request
  // (when the 'usbx' setting is on) and the start request; starts reading
  // when the owner's protocol is not idle.
  status_t Open(const char* path, uint32 read_request, bool with_write_handle) override;
  void Close(bool keep_last_write) override;

  // 1 with a diagnostics endpoint, 0 without, or a failure status.
  status_t QueryDiagnostics();
  // 1 with an SCO endpoint (also when the query fails), 0 without, or
  // eSTAT_data_length_mismatch.
  status_t QuerySCO();
  // The remembered answer of the diagnostics query (asked on first use).
  bool DiagnosticsMissing();
  void AddSCO(uint16 handle, uint32 max_bytes_per_3ms);
  void RemoveSCO(uint16 handle);
  void Pause();
  void Resume();

  // Download writes go to the bulk pipe when the firmware download says so
  // (the device preset's bulk-pipe option); process-wide.
  static void SetDownloadUsesBulkPipe(bool on) { ms_download_bulk_pipe = on; }
  static bool DownloadUsesBulkPipe() { return ms_download_bulk_pipe; }
  // The request a write of that data context and first bytes goes by; 0 for
  // a context no USB write has.
  static uint32 WriteRequestFor(uint16 data_context, const uint8* bytes, int32 count);

  // ---- BTDeviceIOHandler_t
  BTTransport_t* OwnerTransport() override;
  // Both tell the owner, once the engine is between operations, when a
  // driver request found the device gone.
  status_t AttemptRead() override;
  void AttemptWrite() override;
  status_t ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) override;
  bool GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_read) override;
  // Once the device is gone, fails at once without a driver request.
  bool InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                     DeviceIOOverlapped_t& overlapped, uint16 data_context) override;
  bool GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_written) override;

 private:
  BTTransportUSB_t* m_owner;
  int16 m_diagnostics_missing;
  static std::atomic<bool> ms_download_bulk_pipe;
};

class BTTransportUSB_t : public BTDriverTransport_t {
 public:
  enum : int32 {
    cMaxSCOBurst = 164
  };

  BTTransportUSB_t(BTTransportOwner_t* owner, USBTransportServices_t* services, const char* identifier);
  ~BTTransportUSB_t() override;

  // ---- BTTransport_t
  status_t WriteRawBytes(const uint8* bytes, int32 count, BTCommandContainer_t* request) override;
  status_t EnableRawByteMode(bool on) override;
  // "Connection lost" while the device is gone.
  status_t JoinStatus() const override;

  // ---- feature parts
  void WriteSCOPacket(const uint8* packet, int32 size) override;
  void WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) override;
  void FlushReceivedDownloadData(const TimeStamp_t& timestamp) override;
  // SCO goes out paced by the transport's own write timer over the
  // isochronous channel whose bandwidth each link reserves.
  bool USBSCOWriteTiming() const override { return true; }
  void AddISOChannel(uint16 handle, uint32 max_bytes_per_3ms) override { AddSCOChannel(handle, max_bytes_per_3ms); }
  void RemoveISOChannel(uint16 handle) override { RemoveSCOChannel(handle); }
  void AddSCOTransmitter(SCOTxTestBase_t* test, SCOState_t* link) override;
  void RemoveSCOTransmitter(SCOTxTestBase_t* test) override;

  // ---- operations of other parts
  void AddSCOChannel(uint16 handle, uint32 max_bytes_per_3ms);
  void RemoveSCOChannel(uint16 handle);
  void WriteSCOPackets(const uint8* buffer, int32 size);
  void RotateSCOChannels();
  int32 FirstSCOChannel() const;
  // 'trEr': completes the request with 0.
  status_t TolerateUSBFramingErrors(BTCommandContainer_t* request);

  // A channel's driver request found the device gone (unplugged). The
  // channel notes it at once and calls HandleDeviceGone when its engine is
  // between operations: every pending write then fails with "Connection
  // lost" (the queued writes, the ACL fragments waiting for credits, the
  // throughput tests), and every later write fails so at once, until the
  // transport is opened again (a protocol set anew).
  void NoteDeviceGone() { m_device_gone = true; }
  bool DeviceGone() const { return m_device_gone; }
  void HandleDeviceGone();

  bool DiagnosticsPresent() const { return m_diagnostics_present; }
  bool SCOPresent() const { return m_sco_present; }
  bool ToleratesFramingErrors() const { return m_tolerate_framing_errors; }
  uint32 SCOChannelCount() const { return m_sco_channel_count; }
  BTUSBIOHandler_t& EventsChannel() { return m_events_channel; }
  BTUSBIOHandler_t& ACLChannel() { return m_acl_channel; }
  BTUSBIOHandler_t& SCOChannel() { return m_sco_channel; }
  BTUSBIOHandler_t& DiagChannel() { return m_diag_channel; }
  USBSCOWriteTimer_t& SCOWriteTimer() { return m_sco_write_timer; }
  USBTransportServices_t* Services() const { return m_services; }

  // The simple mapping: "usb0".."usb39" (any letter case) to
  // "\\.\TevrinUSB-<48 + index>".
  static status_t GetSimpleUSBDevicePath(const char* identifier, std::string& path);

 protected:
  // ---- BTDriverTransport_t
  // Fails the write at once while the device is gone.
  void Queue(TransportWriteRequest_t* write) override;
  // ACL data comes on its channel in every protocol but idle.
  bool WantsChannel(uint32 read_request, int protocol) const override;
  // Each read is one transfer: without the tolerance of framing errors it
  // must be one whole packet.
  status_t ParseHCIRead(uint32 read_request, uint8* buffer, int32 count, int32& bytes_used) override;
  // Resolves the identifier again and claims the path it now maps to.
  status_t LocateDevice() override;
  // Both forget a device that went away: closed, it is looked for afresh;
  // opened again, it answers.
  void ChannelsClosedForIdle() override;
  void ChannelsOpened() override;

 private:
  status_t ClaimPath();
  bool IsDiagnosticsEvent(const uint8* event, int32 length);
  void ForgetDeviceGone();

  USBTransportServices_t* m_services;
  bool m_diagnostics_present;
  bool m_sco_present;
  bool m_tolerate_framing_errors;
  USBSCOWriteTimer_t m_sco_write_timer;
  BTUSBIOHandler_t m_events_channel;
  BTUSBIOHandler_t m_acl_channel;
  BTUSBIOHandler_t m_sco_channel;
  BTUSBIOHandler_t m_diag_channel;
  uint32 m_sco_channel_count;
  std::vector<uint16> m_sco_handles;
  bool m_device_gone = false;
  bool m_device_gone_handled = false;
};

// One channel of an SDIO transport: a reader thread, and on the events
// channel a writer thread that carries every write.
class BTSDIOHandler_t : public BTDriverIOHandler_t {
 public:
  BTSDIOHandler_t();
  ~BTSDIOHandler_t() override;

  void SetOwner(BTTransportSDIO_t* owner) { m_owner = owner; }
  status_t Open(const char* path, uint32 read_request, bool with_write_handle) override;
  void Close(bool keep_last_write) override;
  static uint32 WriteRequestFor(uint16 data_context);

  BTTransport_t* OwnerTransport() override;
  status_t ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) override;
  bool InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                     DeviceIOOverlapped_t& overlapped, uint16 data_context) override;
  bool GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_written) override;

 private:
  void WriterLoop();

  BTTransportSDIO_t* m_owner;
  std::thread m_write_thread;
  std::condition_variable m_write_thread_command_event;
  bool m_write_signalled;
  int m_write_thread_command;  // 1 write, 2 shutdown
  uint32 m_write_request;
  int m_write_state;  // 0 idle, 1 complete
  const uint8* m_write_buffer;
  int32 m_write_size;
  int32 m_write_result;
  int m_write_completion_fd;
};

class BTTransportSDIO_t : public BTDriverTransport_t {
 public:
  // Opens all four channels.
  explicit BTTransportSDIO_t(BTTransportOwner_t* owner, const char* identifier);
  ~BTTransportSDIO_t() override;

  void WriteSCOPacket(const uint8* packet, int32 size) override;
  void WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) override;
  void FlushReceivedDownloadData(const TimeStamp_t& timestamp) override;

  // "\\.\TevrinSDIO-" + everything after "sdio"; the identifier has 5 or 6
  // characters.
  static status_t GetDevicePath(const char* identifier, std::string& path);
  BTSDIOHandler_t& EventsChannel() { return m_events_channel; }
  BTSDIOHandler_t& ACLChannel() { return m_acl_channel; }
  BTSDIOHandler_t& SCOChannel() { return m_sco_channel; }
  BTSDIOHandler_t& DiagChannel() { return m_diag_channel; }

 protected:
  // ---- BTDriverTransport_t
  // Every channel reads in HCI, only the events channel in a download.
  bool WantsChannel(uint32 read_request, int protocol) const override;
  // Partial packets stay buffered until the rest arrives.
  status_t ParseHCIRead(uint32 read_request, uint8* buffer, int32 count, int32& bytes_used) override;
  status_t LocateDevice() override;

 private:
  BTSDIOHandler_t m_acl_channel;
  BTSDIOHandler_t m_diag_channel;
  BTSDIOHandler_t m_sco_channel;
  BTSDIOHandler_t m_events_channel;
};

// Statuses of the driver's Win32 errors the transports look at.
status_t USBDriverErrorStatus(uint32 error);
