#pragma once
// The process-wide named list of HID report descriptors, in display order,
// whose first entry is the read-only boot descriptor, and the memory of which
// descriptor each remote device used last. Every operation requires the
// caller to hold the list lock; AddDescriptor gives the lock up while it asks
// the user a question and starts its walk over afterwards.
#include <string>

#include "btclientserver/bthidprofile.h"
#include "hidprofile/reportdescriptor.h"
#include "prefs/btprefs.h"
#include "win32support/list.h"

// What the list needs of its owner (the local client): the list lock, and the
// notification that the list changed ('rdch').
class ReportDescriptorsHost_t {
 public:
  virtual ~ReportDescriptorsHost_t() = default;
  virtual void LockReportDescriptors() = 0;
  virtual void UnlockReportDescriptors() = 0;
  virtual void NotifyReportDescriptorsChanged(void* requester, const char* name, bool removed) = 0;
};

struct DefaultReportDescriptor_t {
  uint8 bd_addr[6];  // least significant byte first
  std::string name;
};

constexpr int32 c_max_default_report_descriptors = 99;

class ReportDescriptorsList_t : public ReportDescriptorStore_t, public BTReportDescriptorsSlot_t {
 public:
  explicit ReportDescriptorsList_t(ReportDescriptorsHost_t* host);
  ~ReportDescriptorsList_t() override;
  ReportDescriptorsList_t(const ReportDescriptorsList_t&) = delete;
  ReportDescriptorsList_t& operator=(const ReportDescriptorsList_t&) = delete;

  int32 CountDescriptors() override { return m_descriptors.CountItems(); }
  // No reference added.
  ReportDescriptor_t* DescriptorAt(int32 index) const { return m_descriptors.ItemAt(index); }
  // With a reference added, or null.
  ReportDescriptor_t* FindDescriptor(const char* name);
  ReportDescriptor_t* FirstDescriptor();
  // Takes over the caller's reference of the new descriptor.
  void AddDescriptor(ReportDescriptor_t* descriptor, bool query_user, bool notify, void* requester);
  void RemoveDescriptor(const char* name, void* requester);
  void SetDefaultDescriptor(const uint8 bd_addr[6], const char* name) override;
  // With a reference added; the first descriptor when the device has none.
  ReportDescriptor_t* DefaultDescriptorFor(const uint8 bd_addr[6]);

  int32 CountDefaultDescriptors() override { return m_default_descriptors.CountItems(); }
  void DefaultDescriptorAt(int32 index, uint8 bd_addr[6], std::string& name) override;

  // The preferences' view: descriptors as their raw container bytes.
  std::string DescriptorBytes(int32 index) override;
  void AddStoredDescriptor(const uint8* bytes, int32 size) override;
  void AddBuiltInDescriptor(const char* name, const uint8* descriptor, int32 length, bool read_only) override;

 private:
  int32 FindDefaultEntry(const uint8 bd_addr[6]) const;
  uint32 Ask(const char* text, uint32 buttons);

  ReportDescriptorsHost_t* m_host;
  List_t<ReportDescriptor_t> m_descriptors;
  OwningList_t<DefaultReportDescriptor_t> m_default_descriptors;
};
