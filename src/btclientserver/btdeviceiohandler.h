#pragma once
// The engine that moves bytes between a device and its transport on the
// server's event thread: it reads into a growing buffer, lets the transport
// cut packets out of it, keeps the leftover bytes, and writes the queued write
// requests one after the other, logging each written packet and reporting
// each finished request back to the transport.
//
// Devices are non-blocking descriptors. "Initiating" a read or write tries it
// now; when the device has nothing (EAGAIN) the operation is pending: the
// engine's read or write trigger then watches the descriptor for readiness
// (and, where the device keeps time-outs, a deadline), and the event thread
// finishes the operation when the trigger fires. No extra thread is involved.
#include <sys/uio.h>

#include <optional>

#include "btprotocol/btwriterequest.h"
#include "platform/devicereadiness.h"
#include "win32support/eventtrigger.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"

class BTTransport_t;

// An engine trigger: calls the engine back on the event thread.
class DeviceIOTrigger_t : public EventTrigger_t {
 public:
  typedef void (*Function_t)(void* user_data);
  DeviceIOTrigger_t(const char* name, Function_t function, void* user_data);
  ~DeviceIOTrigger_t();

  void Triggered() override;
  DeviceIOReadiness_t* Readiness() const { return static_cast<DeviceIOReadiness_t*>(TriggerEvent()); }

 private:
  Function_t m_function;
  void* m_user_data;
};

// The state of one direction's operation: the record that a Windows program
// hands to an overlapped call. The deriving class keeps what it needs to
// finish a pending operation in it.
struct DeviceIOOverlapped_t {
  DeviceIOReadiness_t* event = nullptr;
  uint8* buffer = nullptr;        // destination / source of the pending operation
  int32 size = 0;                 // bytes asked
  uint16 data_context = 0;        // writes: the request's context
  bool pending = false;

  // Forgets the operation and keeps the event.
  void Clear() {
    buffer = nullptr;
    size = 0;
    data_context = 0;
    pending = false;
  }
};

class BTDeviceIOHandler_t {
 public:
  BTDeviceIOHandler_t(const char* read_trigger_name, const char* write_trigger_name);
  // Asserts an empty queue and an idle engine.
  virtual ~BTDeviceIOHandler_t();
  BTDeviceIOHandler_t(const BTDeviceIOHandler_t&) = delete;
  BTDeviceIOHandler_t& operator=(const BTDeviceIOHandler_t&) = delete;

  // ---- virtual operations, in slot order
  virtual BTTransport_t* OwnerTransport() = 0;
  // Cuts packets and reads until a read is pending or reading ends; 0, or
  // the failure that ended reading (already reported).
  virtual status_t AttemptRead();
  // Looks at the buffered bytes and cuts at most one packet: 0 with
  // bytes_used > 0 (one packet consumed); n > count (n bytes are needed in
  // total); a negative status (framing error); eSTAT_stop_cutting (bytes_used
  // consumed, the rest discarded).
  virtual status_t ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) = 0;
  // True when the read completed (possibly with 0 bytes: end of input) with
  // bytes_read; false with status: eSTAT_io_pending (the trigger fires when
  // it can go on), eSTAT_read_again (start again at once) or a failure.
  virtual bool InitiateRead(uint8* destination, int32 bytes_wanted, status_t& status, int32& bytes_read,
                            DeviceIOOverlapped_t& overlapped, bool first_byte) = 0;
  virtual bool GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_read) = 0;
  // Bytes a read may take beyond what the cut asked for (the packets behind
  // it), saving a call per packet; 0 reads exactly what is needed, for
  // devices whose reads time the line or whose protocol may change between
  // packets.
  virtual int32 ReadAheadBytes() const { return 0; }
  // True while the reader of this device's packets is too far behind: the
  // engine reads nothing more and looks again shortly. Only for devices whose
  // sender then simply waits (a socket), never a line that would overrun.
  virtual bool ReadsHeld() { return false; }
  // Called after a read ran out before the packet begun was complete (its
  // read error reported, what was buffered dumped and dropped): true when
  // the device has made itself ready for the next packet and reading goes
  // on; false ends reading until the transport starts it again.
  virtual bool ReadOnAfterCutPacket() { return false; }
  virtual void AttemptWrite();
  // Once per request before its first byte is written.
  virtual void PrepareWrite(TransportWriteRequest_t* request) {}
  // As InitiateRead; bytes_written may be fewer than count (the engine goes
  // on from there at once).
  virtual bool InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                             DeviceIOOverlapped_t& overlapped, uint16 data_context) = 0;
  virtual bool GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status,
                                        int32& bytes_written) = 0;
  // Requests the device may write in one call with those queued next to
  // them (a window of link-layer frames). The gathered write: true with the
  // bytes taken (possibly fewer than all); false when it took nothing now,
  // or the device writes one request at a time at the moment. The head then
  // goes alone, which reports any wait or error.
  virtual bool WritesGathered(const TransportWriteRequest_t* request) const { return false; }
  virtual bool InitiateGatheredWrite(const struct iovec* parts, int32 count, int32& bytes_written) { return false; }

  // ---- operations
  DeviceIOTrigger_t* ReadTrigger() { return &m_read_trigger; }
  DeviceIOTrigger_t* WriteTrigger() { return &m_write_trigger; }
  int32 CountPendingWrites() const { return m_pending_write_buffers.CountItems(); }
  // Appends; when the queue was empty the write trigger is soft-triggered.
  void QueueWrite(TransportWriteRequest_t* request);
  // Back to idle: events reset, records cleared, buffer emptied, queue
  // flushed. With keep_read_bytes the bytes not yet cut stay buffered, for
  // a change of the line's settings inside one protocol.
  void Restart(bool keep_last_write, bool keep_read_bytes = false);
  // Completes the queued requests with eSTAT_aborted_transport_shutdown; with keep_last_write a
  // head request that ends the protocol (vendor 0xFC2E without parameters, a
  // download reset record) completes with 0.
  void FlushPendingWrites(bool keep_last_write);
  void CompleteHeadWrite(status_t status);
  void AbortWritesOnReset();
  void AbortACLWritesOfHandle(uint16 handle);
  void FlushReadBytesToLog(uint16 data_context, const TimeStamp_t& timestamp);
  // Information lines: the prefix (at most 18 characters) and up to 32 bytes
  // per line, each " XX".
  void DumpReadBuffer(const char* prefix);

  bool WaitingForRead() const { return m_waiting_for_read; }
  bool WaitingForWrite() const { return m_waiting_for_write; }
  int32 BytesBuffered() const { return m_bytes_read; }
  int32 ReadBufferCapacity() const { return m_read_buffer_capacity; }

 protected:
  DeviceIOOverlapped_t m_read_overlapped;
  DeviceIOOverlapped_t m_write_overlapped;

 private:
  // One read pass, in its steps: cut what is buffered, make room for the
  // bytes the cut needs, read (or collect the read under way), then take what
  // it brought or see why it did not complete. A step returns the status the
  // pass ends with, or nothing when the pass goes on.
  struct ReadPassCounts_t {
    int32 taken = 0;  // bytes read in this pass
    int32 cut = 0;    // packets cut in this pass
  };
  status_t ReadPass();
  std::optional<status_t> CutBufferedPackets(ReadPassCounts_t& counts, int32& needed);
  std::optional<status_t> MakeRoomForRead(const ReadPassCounts_t& counts, int32 needed, int32& limit);
  bool ReadOrCollect(int32 limit, status_t& read_status, int32& bytes);
  std::optional<status_t> TakeReadBytes(ReadPassCounts_t& counts, int32 bytes);
  std::optional<status_t> ReadNotCompleted(status_t read_status);
  // Writes the head and the gatherable requests queued behind it in one
  // call; false when it wrote nothing (the head then goes alone).
  bool WriteQueuedTogether();
  static void ReadTriggered(void* engine);
  static void WriteTriggered(void* engine);
  void LogWrittenPacket(const TransportWriteRequest_t* request);
  void LogRawRead(const uint8* bytes, int32 count);

  DeviceIOTrigger_t m_read_trigger;
  bool m_waiting_for_read;
  int32 m_bytes_read;
  uint8* m_read_buffer;
  int32 m_read_buffer_capacity;
  int32 m_read_at;     // where the read under way puts its bytes
  int32 m_read_asked;  // and how many it may bring
  LinkedList_t<TransportWriteRequest_t> m_pending_write_buffers;
  DeviceIOTrigger_t m_write_trigger;
  bool m_waiting_for_write;
  int32 m_bytes_written;
  int32 m_writes_to_abort;
  bool m_in_attempt_read;
  bool m_reads_held;  // the read deadline is ours, the recheck of a hold
};
