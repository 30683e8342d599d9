// The HID profile's hooks in the server library and the parameter memory.
#include "hidprofile/hidprofilehooks.h"

#include <cstring>

#include "btclientserver/bthidprofile.h"
#include "btclientserver/btlocalclient.h"
#include "btclientserver/btserver.h"
#include "btlogwindow/btlogfileparser.h"
#include "hidprofile/hidcodec.h"
#include "hidprofile/reportdescriptorslist.h"
#include "prefs/transportparameterprefs.h"

namespace {

// The local client as the list's owner: its mutex and its 'rdch'.
class LocalClientHost_t : public ReportDescriptorsHost_t {
 public:
  // Holds a plain pointer, so the client must outlive the host.
  explicit LocalClientHost_t(BTLocalClient_t* client) : m_client(client) {}
  void LockReportDescriptors() override { m_client->LockReportDescriptors(); }
  void UnlockReportDescriptors() override { m_client->UnlockReportDescriptors(); }
  void NotifyReportDescriptorsChanged(void* requester, const char* name, bool removed) override {
    m_client->NotifyReportDescriptorsChanged(requester, name, removed);
  }

 protected:
  BTLocalClient_t* m_client;
};

// The host is built before the list that points at it.
class LocalClientList_t : private LocalClientHost_t, public ReportDescriptorsList_t {
 public:
  explicit LocalClientList_t(BTLocalClient_t* client)
      : LocalClientHost_t(client), ReportDescriptorsList_t(static_cast<LocalClientHost_t*>(this)) {}
};

// Passes each decoded field on unchanged to a sink of the server library. It does not own that
// sink and lives on the stack for one decode.
class SinkAdapter_t : public HIDFieldSink_t {
 public:
  explicit SinkAdapter_t(BTHIDFieldSink_t* sink) : m_sink(sink) {}
  void HIDFieldDecoded(const char* name, uint32 value, bool value_valid, bool value_signed, const char* text,
                       const char* extra) override {
    m_sink->HIDFieldDecoded(name, value, value_valid, value_signed, text, extra);
  }

 private:
  BTHIDFieldSink_t* m_sink;
};

// Feeds decoded fields into the parameter memory. The extra text is dropped, because the memory's
// method has no argument for it.
class MemorySink_t : public HIDFieldSink_t {
 public:
  explicit MemorySink_t(TransportParameterPrefs_t* memory) : m_memory(memory) {}
  void HIDFieldDecoded(const char* name, uint32 value, bool value_valid, bool value_signed, const char* text,
                       const char* extra) override {
    m_memory->HIDFieldDecoded(name, value, value_valid, value_signed, text);
  }

 private:
  TransportParameterPrefs_t* m_memory;
};

void AddReference(ReportDescriptor_t* descriptor) { descriptor->AddReference(); }
void ReleaseReference(ReportDescriptor_t* descriptor) { descriptor->ReleaseReference(); }
const char* Name(const ReportDescriptor_t* descriptor) { return descriptor->Name(); }
const uint8* Data(const ReportDescriptor_t* descriptor, int32* size) { return descriptor->Data(size); }

status_t DecodeTransaction(BTHIDFieldSink_t* sink, ReportDescriptor_t* descriptor, const uint8* bytes, int32 length) {
  SinkAdapter_t adapter(sink);
  return DecodeHIDTransactionInto(&adapter, descriptor, bytes, length);
}

// The list goes out as its slot base class; LocalReportDescriptors casts the same pointer back
// down.
BTReportDescriptorsSlot_t* CreateList(BTLocalClient_t* owner) { return new LocalClientList_t(owner); }

// The memory supplies both the target of the fields and the descriptor they are decoded with.
status_t DecodeForMemory(TransportParameterPrefs_t* memory, const uint8* bytes, int32 length) {
  MemorySink_t sink(memory);
  return DecodeHIDTransactionInto(&sink, memory->ActiveReportDescriptor(), bytes, length);
}

// The log reader's descriptors: one of the local client's list when name and
// bytes are the same, else one built for the file.
ReportDescriptor_t* FindSharedDescriptor(const char* name, const uint8* data, uint32 size) {
  BTLocalClient_t* client = g_bt_server;
  if (client == nullptr || name == nullptr) return nullptr;
  ReportDescriptor_t* found = nullptr;
  // The lock covers the whole walk, since DescriptorAt adds no reference and a candidate could
  // otherwise be released while its bytes are compared.
  client->LockReportDescriptors();
  if (ReportDescriptorsList_t* list = LocalReportDescriptors(client)) {
    for (int32 i = 0; i < list->CountDescriptors() && found == nullptr; i++) {
      ReportDescriptor_t* candidate = list->DescriptorAt(i);
      int32 length = 0;
      const uint8* bytes = candidate->Data(&length);
      // Length is compared before content, so memcmp stays within both buffers. With size 0 it is
      // skipped, because Data returns null for a descriptor without bytes.
      if (candidate->Name() != nullptr && strcmp(candidate->Name(), name) == 0 && (uint32)length == size &&
          (size == 0 || memcmp(bytes, data, size) == 0))
        found = list->FindDescriptor(name);
    }
  }
  client->UnlockReportDescriptors();
  return found;
}

// The new object starts with one reference, which belongs to the caller. It is returned even when
// the bytes do not parse; status then tells the failure and the descriptor has no data.
ReportDescriptor_t* CreateDescriptorForFile(const char* name, const uint8* data, uint32 size, status_t* status) {
  return new ReportDescriptor_t(name, data, (int32)size, status);
}

}  // namespace

void RegisterHIDProfile() {
  // Both hook tables are static, so the addresses handed over remain valid after this function
  // returns.
  static const BTHIDProfileHooks_t hooks = {AddReference, ReleaseReference, Name, Data, DecodeTransaction, CreateList};
  SetHIDProfileHooks(&hooks);
  SetParameterPrefsHIDDecoder(DecodeForMemory);
  static const LogFileReportDescriptorHooks_t log_hooks = {FindSharedDescriptor, CreateDescriptorForFile};
  SetLogFileReportDescriptorHooks(&log_hooks);
}

// The downcast is unchecked: it relies on the slot having been made by CreateList. As the slot is
// the second base class of the list, the cast may shift the pointer; a null slot stays null.
ReportDescriptorsList_t* LocalReportDescriptors(BTLocalClient_t* client) {
  return client != nullptr ? static_cast<ReportDescriptorsList_t*>(client->ReportDescriptors()) : nullptr;
}
