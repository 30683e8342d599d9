#pragma once
// What the transport tests share: an owner that records everything a
// transport reports, a pump that serves the transport's triggers on the test
// thread the way the server's event thread does, the shipped HCI definitions
// loaded once per test process, and small byte, port and teardown helpers.
#include "freeport.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "btclientserver/bttransport.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/boxpresenter.h"
#include "shippeddefinitions.h"
#include "hextext.h"
#include "testenv.h"
#include "win32support/eventtrigger.h"

namespace transporttest {

typedef std::vector<uint8> Bytes;

inline Bytes B(std::initializer_list<int> values) {
  Bytes bytes;
  for (int v : values) bytes.push_back((uint8)v);
  return bytes;
}

inline std::string Hex(const Bytes& bytes) { return testenv::HexText(bytes); }

struct LoggedPacket {
  std::string identifier;
  Bytes bytes;
  uint16 context;
};

struct ProtocolChange {
  status_t status;
  TranProtocol_t protocol;
  bool uprx_low;
};

// Records every report; completes requests the way the command handler does
// (a success waits for the request's last write; the first completion is the
// one that counts).
class RecordingOwner : public BTTransportOwner_t {
 public:
  ~RecordingOwner() override {}

  void HCIEventReceived(const char* identifier, const uint8* event, const TimeStamp_t& time) override {
    events.push_back(Bytes(event, event + event[1] + 2));
    event_transports.push_back(identifier);
  }
  void ACLDataReceived(const char* identifier, const uint8* packet) override {
    acl.push_back(Bytes(packet, packet + 4 + (packet[2] | (packet[3] << 8))));
    acl_transports.push_back(identifier);
  }
  void SCODataReceived(const char* identifier, const uint8* packet, const TimeStamp_t& time) override {
    sco.push_back(Bytes(packet, packet + 3 + packet[2]));
  }
  void DiagEventReceived(const char* identifier, const uint8* packet, const TimeStamp_t& time) override {
    diag.push_back(Bytes(packet, packet + 3));
  }
  void TransportReadError(const char* identifier, status_t status) override { read_errors.push_back(status); }
  void TransportWriteError(const char* identifier, status_t status, const TimeStamp_t& time) override {
    write_errors.push_back(status);
  }
  void SendACLComplete(const char* identifier, uint16 handle, uint32 client_id, status_t status) override {
    acl_completes.push_back({handle, status});
  }
  void RemoveTransport(BTTransport_t* transport) override {
    removed.push_back(transport);
    List_t<EventTrigger_t>* list = transport->GetEventTriggers();
    for (int32 i = 0; i < list->CountItems(); i++) {
      for (size_t j = 0; j < triggers.size(); j++)
        if (triggers[j] == list->ItemAt(i)) {
          triggers.erase(triggers.begin() + (long)j);
          break;
        }
    }
  }
  void CommandComplete(BTCommandContainer_t* request, TransportWriteRequest_t* write_request,
                       status_t status) override {
    if (request == nullptr) return;
    if (write_request != nullptr && request->HasWriteRequest(write_request))
      request->DissociateWriteRequest(write_request);
    if (success(status) && request->CountWriteRequests() > 0) return;
    if (!request->MarkCompleted()) return;
    completions.push_back({request, status});
  }
  void LogInfo(const char* identifier, const char* text) override { infos.push_back(text); }
  void LogPacket(const char* identifier, const uint8* bytes, int32 count, uint16 data_context,
                 ReportDescriptor_t* descriptor, const TimeStamp_t& time) override {
    logged.push_back({identifier, Bytes(bytes, bytes + count), data_context});
  }
  void NotifyProtocolChanged(const char* identifier, status_t status, const TranProtocol_t& protocol,
                             bool uprx_low) override {
    protocol_changes.push_back({status, protocol, uprx_low});
  }
  void PostSetProtocol(const char* identifier, const TranProtocol_t& protocol, const char* features) override {
    posted_protocols.push_back(protocol);
  }
  void ClearParameterConnections(const char* identifier) override { cleared_connections++; }
  WriteRequestPool_t& WriteRequestPool() override { return pool; }
  TimeoutManager_t* TimeoutManager() override { return &timeouts; }
  bool RecoverFromUnsupported() const override { return recover; }

  // Serve this transport's triggers from now on.
  void Serve(BTTransport_t* transport) {
    List_t<EventTrigger_t>* list = transport->GetEventTriggers();
    for (int32 i = 0; i < list->CountItems(); i++) triggers.push_back(list->ItemAt(i));
  }

  // One pass of the event loop: soft triggers first, then whatever is
  // signalled within wait_ms.
  void PumpOnce(uint32 wait_ms) {
    for (size_t i = 0; i < triggers.size(); i++) {
      if (triggers[i]->IsSoftTriggered()) {
        triggers[i]->ClearSoftTrigger();
        triggers[i]->Triggered();
        return;
      }
    }
    std::vector<Waitable_t*> handles;
    handles.push_back(timeouts.TriggerEvent());
    for (EventTrigger_t* trigger : triggers) handles.push_back(trigger->TriggerEvent());
    const uint32 result = PlatformWaitForMultipleObjects((uint32)handles.size(), handles.data(), wait_ms);
    if (result == WAIT_TIMEOUT || result == WAIT_FAILED) return;
    const uint32 index = result - WAIT_OBJECT_0;
    if (index == 0)
      timeouts.Triggered();
    else if (index - 1 < triggers.size())
      triggers[index - 1]->Triggered();
  }

  // Pumps until the condition holds; false after a generous limit, so that a
  // hang shows as a failure.
  template <typename Condition>
  bool PumpUntil(Condition condition, int limit_ms = 20000) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      PumpOnce(5);
    }
    return true;
  }
  // Serves everything that is ready now, without waiting.
  void PumpIdle() {
    for (int i = 0; i < 200; i++) PumpOnce(0);
  }

  bool InfoSeen(const std::string& text) const {
    for (const std::string& line : infos)
      if (line == text) return true;
    return false;
  }
  size_t CountInfo(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : infos) count += line == text;
    return count;
  }
  const ProtocolChange* LastProtocolChange() const {
    return protocol_changes.empty() ? nullptr : &protocol_changes.back();
  }
  // The status of the request's completion, or 1 when it has none yet.
  status_t CompletionOf(const BTCommandContainer_t* request) const {
    for (const auto& c : completions)
      if (c.first == request) return c.second;
    return 1;
  }
  bool HasEvent(const Bytes& event) const {
    for (const Bytes& e : events)
      if (e == event) return true;
    return false;
  }

  std::vector<Bytes> events, acl, sco, diag;
  std::vector<std::string> event_transports, acl_transports;
  std::vector<status_t> read_errors, write_errors;
  std::vector<std::pair<uint16, status_t>> acl_completes;
  std::vector<std::pair<BTCommandContainer_t*, status_t>> completions;
  std::vector<std::string> infos;
  std::vector<LoggedPacket> logged;
  std::vector<ProtocolChange> protocol_changes;
  std::vector<TranProtocol_t> posted_protocols;
  std::vector<BTTransport_t*> removed;
  std::vector<EventTrigger_t*> triggers;
  int cleared_connections = 0;
  bool recover = false;
  WriteRequestPool_t pool;
  TimeoutManager_t timeouts;
};

// The shipped HCI definitions, loaded once per process (tests/support).
using testenv::LoadShippedHCIDefinitions;

// A request for an HCI command by name with integer parameters.
inline BTCommandContainer_t* CommandRequest(const char* opcode,
                                            std::initializer_list<std::pair<const char*, uint32>> params = {},
                                            uint32 client_id = cBCID_local) {
  BTCommandContainer_t* request = new BTCommandContainer_t(client_id);
  request->AddStringParameter("opcode", opcode);
  for (const auto& p : params) request->AddIntParameter(p.first, p.second, false);
  return request;
}

// Reads exactly count bytes from a descriptor (bounded wait); fewer on
// time-out.
inline Bytes ReadBytes(int fd, size_t count, int limit_ms = 10000) {
  Bytes bytes;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (bytes.size() < count && std::chrono::steady_clock::now() < give_up) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    uint8 buffer[4096];
    const size_t want = count - bytes.size() < sizeof(buffer) ? count - bytes.size() : sizeof(buffer);
    const ssize_t n = read(fd, buffer, want);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// A free local port, as the kernel hands one out.
inline uint16 FreePort() { return testenv::FreeLoopbackPort(); }

// Takes a test's transport down the way the server does and forgets it.
template <typename Transport>
void DropTransport(Transport*& transport) {
  if (transport == nullptr) return;
  transport->RemoveRegisteredClient();
  transport->CloseDevice();
  delete transport;
  transport = nullptr;
}

inline bool WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

}  // namespace transporttest
