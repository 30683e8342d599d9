// The HID profile as the server library knows it: the installed hooks, the
// descriptor references of logged packets, the HID payloads of the packet
// log, the local client's descriptor list and its HID messages.
#include <cstring>

#include "btclientserver/bthidprofile.h"
#include "btclientserver/btlocalclient.h"
#include "btclientserver/btpacketdecoder.h"
#include "btclientserver/btpacketdecoderhooks.h"
#include "btclientserver/btserver.h"
#include "win32support/messagecodes.h"

namespace {
// Other code reaches HID decoding, descriptor names and descriptor bytes through one table of
// function pointers, and each wrapper has a fallback for a null pointer. Window requests reach the
// event thread by two routes: sends and descriptor changes travel as command containers through
// PostRequest, while the question for the active descriptor is a plain message that
// ReportActiveHIDReportDescriptor passes to the transport. Notifications go the other way, built
// as messages and handed to Post.
BTHIDProfileHooks_t g_hooks = {};
// Kept apart from the table because a table with null pointers still counts as installed;
// HIDProfileHooks answers null only while this is false.
bool g_have_hooks = false;

// The packet log's fields of a HID payload.
class PacketHIDSink_t : public BTHIDFieldSink_t {
 public:
  // The decoder is borrowed and must outlive the sink, which lasts for a single decode on the
  // caller's stack.
  explicit PacketHIDSink_t(BTPacketDecoder_t* decoder) : m_decoder(decoder) {}
  void HIDFieldDecoded(const char* name, uint32 value, bool value_valid, bool value_signed, const char* text,
                       const char* extra) override {
    m_decoder->HIDFieldDecoded(name, value, value_valid, value_signed, text, extra);
  }

 private:
  BTPacketDecoder_t* m_decoder;
};
}  // namespace

void SetHIDProfileHooks(const BTHIDProfileHooks_t* hooks) {
  // The table is copied, so the caller's structure may go away afterwards. Null uninstalls: the
  // copy is zeroed and each wrapper takes its fallback.
  g_have_hooks = hooks != nullptr;
  g_hooks = hooks != nullptr ? *hooks : BTHIDProfileHooks_t{};
  // The reference functions are handed on as separate pointers, so this call must follow every
  // change of the table; after an uninstall it passes nulls.
  SetReportDescriptorReferenceHooks(g_hooks.add_reference, g_hooks.release_reference);
}

// Points at the shared table itself, so a holder sees the effect of a later SetHIDProfileHooks.
const BTHIDProfileHooks_t* HIDProfileHooks() { return g_have_hooks ? &g_hooks : nullptr; }

status_t DecodeHIDTransactionFields(BTHIDFieldSink_t* sink, ReportDescriptor_t* descriptor, const uint8* bytes,
                                    int32 length) {
  // Without a decode hook the sink receives no field and the caller learns it from the status
  // alone.
  if (g_hooks.decode_transaction == nullptr) return eSTAT_unsupported_protocol_feature;
  return g_hooks.decode_transaction(sink, descriptor, bytes, length);
}

BTReportDescriptorsSlot_t* CreateReportDescriptorList(BTLocalClient_t* owner) {
  return g_hooks.create_list != nullptr ? g_hooks.create_list(owner) : nullptr;
}

// Null means either no descriptor or no name hook; the caller cannot tell which.
const char* ReportDescriptorName(const ReportDescriptor_t* descriptor) {
  return descriptor != nullptr && g_hooks.name != nullptr ? g_hooks.name(descriptor) : nullptr;
}

// The size is cleared first, so a null result for want of a descriptor or hook comes with size 0.
const uint8* ReportDescriptorData(const ReportDescriptor_t* descriptor, int32* size) {
  *size = 0;
  return descriptor != nullptr && g_hooks.data != nullptr ? g_hooks.data(descriptor, size) : nullptr;
}

status_t PacketDecodeHIDTransaction(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size) {
  // Fields flow back into the same decoder that supplies the descriptor. The sink dies on return,
  // so the decode hook must not keep its pointer.
  PacketHIDSink_t sink(decoder);
  return DecodeHIDTransactionFields(&sink, decoder->ActiveReportDescriptor(), bytes, size);
}

// ---- window requests ---------------------------------------------------------------------------
void BTLocalClient_t::SendHIDCommandbyConn_Handle(const char* transport, uint16 handle,
                                                  const BTProtocolContainer_t& parameters) {
  BTCommandContainer_t request(parameters, cBCID_local);
  request.SetCommand('shid');
  request.SetTransport(transport);
  request.SetConnectionHandle(handle);
  PostRequest(request);
}

void BTLocalClient_t::SendHIDCommandbyBD_ADDR(const char* transport, const char* bd_addr,
                                              const BTProtocolContainer_t& parameters) {
  // The address goes into the container as text, unlike the raw bytes that the descriptor question
  // carries.
  BTCommandContainer_t request(parameters, cBCID_local);
  request.SetCommand('shid');
  request.SetTransport(transport);
  request.SetBD_ADDR(bd_addr);
  PostRequest(request);
}

void BTLocalClient_t::SetActiveHIDReportDescriptorbyConn_Handle(const char* transport, uint16 handle,
                                                                const char* name) {
  BTCommandContainer_t request(cBCID_local);
  request.SetCommand('shrd');
  request.SetTransport(transport);
  request.SetConnectionHandle(handle);
  request.SetText(name);
  PostRequest(request);
}

void BTLocalClient_t::SetActiveHIDReportDescriptorbyBD_ADDR(const char* transport, const char* bd_addr,
                                                            const char* name) {
  BTCommandContainer_t request(cBCID_local);
  request.SetCommand('shrd');
  request.SetTransport(transport);
  request.SetBD_ADDR(bd_addr);
  request.SetText(name);
  PostRequest(request);
}

void BTLocalClient_t::RequestActiveHIDReportDescriptorbyConn_Handle(const char* transport, uint16 handle) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_hid_report_descriptor_request);
  message->SetSTRING('tran', transport, 0);
  // The receiver looks up exactly 'conH'; the case of each letter is part of the code, so 'conh'
  // would not be found.
  message->SetUINT16('conH', handle, 0);
  PostAsynchMessage(message);
}

void BTLocalClient_t::RequestActiveHIDReportDescriptorbyBD_ADDR(const char* transport, const uint8* bd_addr) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_hid_report_descriptor_request);
  message->SetSTRING('tran', transport, 0);
  // Exactly six raw bytes are read from the caller; the receiver ignores an address of another
  // length.
  message->SetBYTEARRAY('bdad', bd_addr, 6, 0);
  PostAsynchMessage(message);
}

void BTLocalClient_t::ReportActiveHIDReportDescriptor(AsynchMessage_t* message) {
  if (message->CountSTRING('tran') == 0) return;
  BTTransport_t* transport = Server()->FindTransport(message->GetSTRING('tran', 0));
  // A transport that is not open gives no answer, so the window must not wait for one.
  if (transport == nullptr) return;
  // A handle wins over an address when the message carries both.
  if (message->CountUINT16('conH') > 0) {
    transport->ReportActiveReportDescriptor(nullptr, message->GetUINT16('conH', 0));
    return;
  }
  int32 size = 0;
  const uint8* bd_addr = message->CountBYTEARRAY('bdad') > 0 ? message->GetBYTEARRAY('bdad', size, 0) : nullptr;
  // 0xFFFF fills the handle's place when the link is named by address: a message with 'conH' 11
  // asks for (null, 11), one with only an address asks for (address, 0xFFFF).
  if (bd_addr != nullptr && size == 6) transport->ReportActiveReportDescriptor(bd_addr, 0xFFFF);
}

// ---- notifications -----------------------------------------------------------------------------
void BTLocalClient_t::NotifyActiveHIDReportDescriptor(const char* transport, uint16 handle, const uint8* bd_addr,
                                                      const char* name) {
  // Stands in for a missing address, so 'bdad' is present with six bytes in each message.
  static const uint8 cNoAddress[6] = {0};
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_active_hid_report_descriptor);
  message->SetSTRING('tran', transport, 0);
  message->SetUINT16('conH', handle, 0);
  message->SetBYTEARRAY('bdad', bd_addr != nullptr ? bd_addr : cNoAddress, 6, 0);
  message->SetSTRING('repD', name != nullptr ? name : "", 0);
  Post(message);
}

void BTLocalClient_t::NotifyReportDescriptorsChanged(void* requester, const char* name, bool removed) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_report_descriptors_changed);
  // The three fields travel together or not at all; without them the message says only that the
  // descriptors changed.
  if (requester != nullptr && name != nullptr) {
    // The requester is a window of this process; it recognises itself by its
    // address, which the message carries whole.
    const uintptr_t value = (uintptr_t)requester;
    // The length is the pointer size, 8 bytes in a 64-bit build, and the reader must take the same
    // width.
    message->SetBYTEARRAY('rqby', &value, (int32)sizeof value, 0);
    message->SetSTRING('rdnm', name, 0);
    message->SetBOOL('remv', removed, 0);
  }
  Post(message);
}

void BTLocalClient_t::DropWindowRequest(BTCommandContainer_t* request) {
  for (BTCommandContainer_t* pending = m_pending_window_requests.Head(); pending != nullptr;
       pending = pending->Next()) {
    // Compared by address before anything is read from the request, so one that is no longer in
    // the list is left untouched.
    if (pending == request) {
      // Taken out before the delete, because the list owns its items and would otherwise keep a
      // dangling one. The return is needed too: pending is now freed and its Next must not be
      // read.
      m_pending_window_requests.RemoveItem(request);
      delete request;
      return;
    }
  }
}
