#pragma once
// What the server library needs of the HID profile above it: the report
// descriptors' references, names and bytes (logged packets keep the
// descriptor that was active for them), the decoding of one HID transaction
// into named fields, and the descriptor list that the local client owns under
// its mutex. The profile installs its hooks at start-up
// (SetHIDProfileHooks); without them packets carry no descriptor, HID
// payloads are not decoded and the local client has no list.
#include "win32support/supportdefs.h"

class BTLocalClient_t;
class ReportDescriptor_t;

// One decoded field of a HID transaction.
class BTHIDFieldSink_t {
 public:
  virtual ~BTHIDFieldSink_t() = default;
  virtual void HIDFieldDecoded(const char* name, uint32 value, bool value_valid, bool value_signed, const char* text,
                               const char* extra) = 0;
};

// The local client's descriptor list, as this library sees it: something to
// own and delete.
class BTReportDescriptorsSlot_t {
 public:
  virtual ~BTReportDescriptorsSlot_t() = default;
};

struct BTHIDProfileHooks_t {
  void (*add_reference)(ReportDescriptor_t* descriptor);
  void (*release_reference)(ReportDescriptor_t* descriptor);
  const char* (*name)(const ReportDescriptor_t* descriptor);
  const uint8* (*data)(const ReportDescriptor_t* descriptor, int32* size);
  // Fields to the sink, first "event" = "hid"; the status of the decode.
  status_t (*decode_transaction)(BTHIDFieldSink_t* sink, ReportDescriptor_t* descriptor, const uint8* bytes,
                                 int32 length);
  // A new list for a local client (called by its constructor).
  BTReportDescriptorsSlot_t* (*create_list)(BTLocalClient_t* owner);
};

// The hooks are copied; null removes them.
void SetHIDProfileHooks(const BTHIDProfileHooks_t* hooks);
const BTHIDProfileHooks_t* HIDProfileHooks();
// Through the hooks; without them: nothing, null and unsupported.
status_t DecodeHIDTransactionFields(BTHIDFieldSink_t* sink, ReportDescriptor_t* descriptor, const uint8* bytes,
                                    int32 length);
// The list the hooks make for a local client, or null.
BTReportDescriptorsSlot_t* CreateReportDescriptorList(BTLocalClient_t* owner);
