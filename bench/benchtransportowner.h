#pragma once
// The owner a benchmark gives the transports it drives without a server:
// every report is ignored unless a benchmark's owner overrides it, and the
// benchmark's thread serves the transports' triggers and the timeouts itself
// (Serve, then PumpOnce or PumpUntil).
#include <chrono>
#include <vector>

#include "btclientserver/bttransport.h"
#include "platform/waitable.h"
#include "win32support/eventtrigger.h"
#include "win32support/timeoutmanager.h"

class BenchTransportOwner_t : public BTTransportOwner_t {
 public:
  void HCIEventReceived(const char*, const uint8*, const TimeStamp_t&) override {}
  void ACLDataReceived(const char*, const uint8*) override {}
  void SCODataReceived(const char*, const uint8*, const TimeStamp_t&) override {}
  void DiagEventReceived(const char*, const uint8*, const TimeStamp_t&) override {}
  void TransportReadError(const char*, status_t) override {}
  void TransportWriteError(const char*, status_t, const TimeStamp_t&) override {}
  void SendACLComplete(const char*, uint16, uint32, status_t) override {}
  void RemoveTransport(BTTransport_t*) override {}
  void CommandComplete(BTCommandContainer_t*, TransportWriteRequest_t*, status_t) override {}
  void LogInfo(const char*, const char*) override {}
  void LogPacket(const char*, const uint8*, int32, uint16, ReportDescriptor_t*, const TimeStamp_t&) override {}
  void NotifyProtocolChanged(const char*, status_t, const TranProtocol_t&, bool) override {}
  void PostSetProtocol(const char*, const TranProtocol_t&, const char*) override {}
  void ClearParameterConnections(const char*) override {}
  WriteRequestPool_t& WriteRequestPool() override { return pool; }
  TimeoutManager_t* TimeoutManager() override { return &timeouts; }
  bool RecoverFromUnsupported() const override { return false; }

  // The transport's triggers join those PumpOnce serves.
  void Serve(BTTransport_t* transport) {
    List_t<EventTrigger_t>* list = transport->GetEventTriggers();
    for (int32 i = 0; i < list->CountItems(); i++) triggers.push_back(list->ItemAt(i));
  }
  // One soft-triggered trigger, else the first signalled one (the timeouts
  // first) within wait_ms.
  void PumpOnce(uint32 wait_ms) {
    for (EventTrigger_t* trigger : triggers) {
      if (trigger->IsSoftTriggered()) {
        trigger->ClearSoftTrigger();
        trigger->Triggered();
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
  // Pumps in waits of step_ms until the condition holds; false after limit_ms.
  template <typename Condition>
  bool PumpUntil(Condition condition, int limit_ms, uint32 step_ms = 5) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      PumpOnce(step_ms);
    }
    return true;
  }

  std::vector<EventTrigger_t*> triggers;
  WriteRequestPool_t pool;
  TimeoutManager_t timeouts;
};
