/*
 * Stands in for a real device by answering reads and writes from two queues of steps that a test
 * fills beforehand. Starting a transfer and asking for its completion each take one step from the
 * front, and an empty queue answers pending. Bytes read are cut into packets by ProcessReadData,
 * which passes events on to the transport core. Along the way the class records the sizes asked
 * for and the protocol changes, for the test to compare afterwards.
 */
#pragma once
// A transport whose device answers from a script, for the tests of the
// device I/O engine and of the transport core.
#include <deque>
#include <vector>

#include "btclientserver/btdeviceiohandler.h"
#include "transporttest.h"

namespace transporttest {

const status_t cPending = (status_t)0xC00003E5;

// A transport whose device answers from a script. Events are cut as the relay
// frames them (0x04, code, length, parameters); a packet starting 0xEE stops
// the cutting after its 3 bytes; one starting 0xEF asks for 8 bytes and then
// stops after its first 3.
class ScriptedTransport : public BTTransport_t, public BTDeviceIOHandler_t {
 public:
  // With completed false only status counts, and data and taken are ignored.
  struct Step {
    bool completed;
    status_t status;
    Bytes data;     // reads: the bytes the device delivers
    int32 taken;    // writes: the bytes the device takes
  };

  ScriptedTransport(BTTransportOwner_t* owner, const char* identifier)
      : BTTransport_t(owner, identifier), BTDeviceIOHandler_t("ScriptRead", "ScriptWrite"), m_triggers(2) {
    m_triggers.AddItem(ReadTrigger());
    m_triggers.AddItem(WriteTrigger());
  }
  ~ScriptedTransport() override {
    while (CountRegisteredClients() > 0) RemoveRegisteredClient();
    // Done in the destructor body, while the members still exist and virtual calls still reach
    // this class's overrides.
    Restart(false);
  }

  static Step Read(Bytes data) { return Step{true, 0, data, 0}; }
  static Step Wrote(int32 taken) { return Step{true, 0, {}, taken}; }
  // Fails(cPending) scripts a pending answer in mid-queue, so that a later step can complete the
  // same transfer.
  static Step Fails(status_t status) { return Step{false, status, {}, 0}; }

  std::deque<Step> reads, writes;
  // Only newly started transfers are recorded; asking for a completion adds no entry.
  std::vector<int32> read_asks, write_asks;
  std::vector<bool> first_byte_flags;
  int32 prepared = 0;
  // Requests of this data context may go out together (0: none do); the
  // request sizes of each gathered write, which takes its bytes from the
  // write steps as a single write does.
  uint16 gathered_context = 0;
  std::vector<std::vector<int32>> gathered_asks;
  // What SetProtocolForDeviceType saw, and a failure it is to give.
  std::vector<TranProtocol_t> protocol_during_change, previous_protocols;
  status_t fail_protocol_with = 0;
  bool device_closed = false;

  // BTTransport_t
  void WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) override {
    // The size is the H4 type byte, the 3-byte command header and packet[2] parameter bytes: 03 0C
    // 00 goes out as the 4 bytes 01 03 0C 00.
    TransportWriteRequest_t* write = AllocateWriteRequest(packet[2] + 4, 0x3001, request);
    write->Data()[0] = 1;
    memcpy(write->Data() + 1, packet, (size_t)packet[2] + 3);
    QueueWrite(write);
  }
  List_t<EventTrigger_t>* GetEventTriggers() override { return &m_triggers; }
  status_t SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                    const TranProtocol_t& previous, bool closing,
                                    BTCommandContainer_t* request) override {
    // Recorded before StoreProtocol, so this is the protocol still in force during the change. A
    // scripted failure is recorded too, but returns before anything is stored or restarted.
    protocol_during_change.push_back(Protocol());
    previous_protocols.push_back(previous);
    if (!success(fail_protocol_with)) return fail_protocol_with;
    TranProtocol_t stored = protocol;
    if (stored.BaudRate() == 0) stored.SetBaudRate(115200);
    StoreProtocol(stored);
    if (stored.Protocol() == eBTTP_idle) Restart(closing);
    return 0;
  }
  void CloseDevice() override {
    device_closed = true;
    Restart(false);
  }
  void HandleDeviceReset() override { AbortWritesOnReset(); }
  void HandleDisconnection(uint16 handle) override { AbortACLWritesOfHandle(handle); }
  status_t EnableRawByteMode(bool on) override {
    m_raw_byte_mode = on;
    return 0;
  }
  void WriteACLPacket(TransportWriteRequest_t* request) override { QueueWrite(request); }
  // SCO and diagnostic packets are not queued, so they use no write step and leave no entry in
  // write_asks.
  void WriteSCOPacket(const uint8* packet, int32 size) override {}
  void WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) override {}
  void WriteDownloadRequest(TransportWriteRequest_t* request) override { QueueWrite(request); }
  void FlushReceivedDownloadData(const TimeStamp_t& timestamp) override {}

  // BTDeviceIOHandler_t
  BTTransport_t* OwnerTransport() override { return this; }
  // A positive return is the total number of bytes needed, with bytes_used 0; 0 means one event
  // was cut and delivered. For 04 0E 04 the need is 4 + 3 = 7.
  status_t ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) override {
    bytes_used = 0;
    if (count < 3) return 3;
    // Must come before the next test, which would otherwise stop at once. With 8 bytes there, only
    // 3 are used and 5 stay uncut.
    if (buffer[0] == 0xEF && count < 8) return 8;
    if (buffer[0] == 0xEE || buffer[0] == 0xEF) {
      bytes_used = 3;
      return eSTAT_stop_cutting;
    }
    if (buffer[0] != 4) return eSTAT_unsupported_packet_type;
    const int32 length = buffer[2] + 3;
    if (count < length) return length;
    bytes_used = length;
    HandleEvent(buffer + 1, TimeStamp_t());
    return 0;
  }
  bool InitiateRead(uint8* destination, int32 bytes_wanted, status_t& status, int32& bytes_read,
                    DeviceIOOverlapped_t& overlapped, bool first_byte) override {
    read_asks.push_back(bytes_wanted);
    first_byte_flags.push_back(first_byte);
    // Kept because the completion call brings neither buffer nor size; a read that was pending is
    // filled in here later, so the buffer must stay valid until then.
    m_destination = destination;
    m_wanted = bytes_wanted;
    return NextRead(status, bytes_read);
  }
  bool GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_read) override {
    return NextRead(status, bytes_read);
  }
  void PrepareWrite(TransportWriteRequest_t* request) override { prepared++; }
  bool InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                     DeviceIOOverlapped_t& overlapped, uint16 data_context) override {
    write_asks.push_back(count);
    m_write_left = count;
    return NextWrite(status, bytes_written);
  }
  bool GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_written) override {
    return NextWrite(status, bytes_written);
  }
  bool WritesGathered(const TransportWriteRequest_t* request) const override {
    // The test against 0 keeps requests whose own context is 0 from matching when gathering is
    // off.
    return gathered_context != 0 && request->DataContext() == gathered_context;
  }
  // One write step answers for all parts together: parts of 10 and 20 bytes with Wrote(15) give
  // 15, the first part and 5 bytes of the second.
  bool InitiateGatheredWrite(const struct iovec* parts, int32 count, int32& bytes_written) override {
    std::vector<int32> sizes;
    for (int32 i = 0; i < count; i++) sizes.push_back((int32)parts[i].iov_len);
    gathered_asks.push_back(sizes);
    status_t status = 0;
    return NextWrite(status, bytes_written);
  }

 private:
  bool NextRead(status_t& status, int32& bytes_read) {
    bytes_read = 0;
    if (reads.empty()) {
      status = cPending;
      return false;
    }
    Step step = reads.front();
    // The step is used up even if it fails or delivers less than was asked, so each call moves the
    // script on by one.
    reads.pop_front();
    status = step.status;
    if (!step.completed) return false;
    // Never copies more than was asked for. The rest of the step is dropped, not kept for the next
    // read: 5 bytes against a request for 3 deliver 3.
    const int32 n = (int32)step.data.size() < m_wanted ? (int32)step.data.size() : m_wanted;
    if (n > 0) memcpy(m_destination, step.data.data(), (size_t)n);
    bytes_read = n;
    return true;
  }
  bool NextWrite(status_t& status, int32& bytes_written) {
    bytes_written = 0;
    if (writes.empty()) {
      status = cPending;
      return false;
    }
    Step step = writes.front();
    writes.pop_front();
    status = step.status;
    if (!step.completed) return false;
    // Reported as scripted, without comparing it with the size of the write; the test must choose
    // a fitting number.
    bytes_written = step.taken;
    return true;
  }

  List_t<EventTrigger_t> m_triggers;
  uint8* m_destination = nullptr;
  int32 m_wanted = 0;
  int32 m_write_left = 0;
};

}  // namespace transporttest
