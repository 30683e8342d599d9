// "hid_transaction" events: every script client that enabled L2CAP on the
// transport hears the HID transactions its devices send, decoded with the
// report descriptor of their channel.
#include <cstring>

#include "btclientserver/bthidprofile.h"
#include "btclientserver/btremoteclient.h"
#include "btclientserver/btremoteclientserver.h"

namespace {
// Forwards each field the HID decoder reports into one event container. The container is only
// borrowed: SendHIDTransaction builds the sink on its stack, uses it for a single decode and
// passes the container on to QueueEvent afterwards.
class EventHIDSink_t : public BTHIDFieldSink_t {
 public:
  explicit EventHIDSink_t(BTEventContainer_t* event) : m_event(event) {}
  void HIDFieldDecoded(const char* name, uint32 value, bool value_valid, bool value_signed, const char* text,
                       const char* extra) override {
    // The decoder's own "event" marker is not the event's name.
    if (name == nullptr || strcmp(name, "event") == 0) return;
    // A field can bring a number, a text or both, and the parameter kind follows from that; one
    // with neither adds nothing.
    if (value_valid && text != nullptr)
      m_event->AddStringAndIntParameter(name, text, value, value_signed);
    else if (value_valid)
      m_event->AddIntParameter(name, value, value_signed);
    else if (text != nullptr)
      m_event->AddStringParameter(name, text);
  }

 private:
  BTEventContainer_t* m_event;
};
}  // namespace

void BTRemoteClient_t::SendHIDTransaction(const char* identifier, uint16 handle, const uint8* bd_addr,
                                          const uint8* bytes, int32 length, ReportDescriptor_t* descriptor,
                                          const TimeStamp_t& time) {
  // Walks all records instead of stopping at the first match, and tests m_closed again on each
  // pass so that a client closed along the way gets no further events.
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    RemoteTransportInfo_t* record = m_transports.ItemAt(i);
    if (strcmp(record->Identifier(), identifier) != 0 || !record->m_l2cap_direct) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "hid_transaction");
    event->AddIntParameter("Connection_Handle", handle, false);
    AddKnownBD_ADDR(event, bd_addr);
    EventHIDSink_t sink(event);
    // The event is queued whatever the decoder returns: fields added before a failure stay in it,
    // and the status tells the script how the decode ended.
    const status_t status = DecodeHIDTransactionFields(&sink, descriptor, bytes, length);
    QueueEvent(i, event, status, time);
  }
}

// Each client decodes the bytes for itself, into its own container.
void BTRemoteClientServer_t::BroadcastHIDTransaction(const char* identifier, uint16 handle, const uint8* bd_addr,
                                                     const uint8* bytes, int32 length, ReportDescriptor_t* descriptor,
                                                     const TimeStamp_t& time) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendHIDTransaction(identifier, handle, bd_addr, bytes, length, descriptor, time);
}
