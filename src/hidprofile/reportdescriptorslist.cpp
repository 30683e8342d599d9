// The report descriptor list: add, replace, rename and remove rules, and the
// per-device defaults.
#include "hidprofile/reportdescriptorslist.h"

#include <cstring>

#include "win32support/supportdefs.h"

namespace {

// Caps the copy of a name kept across a question; the later comparison uses the same cap, so a
// longer name still matches its own shortened copy.
constexpr size_t c_max_remembered_name = 16383;

const char* const c_replace_caption = "Replace Existing Report Descriptor";
const char* const c_replace_question =
    "A report descriptor with that name already exists.\nShould it be replaced with the new one?";
const char* const c_rename_question =
    "A report descriptor named %s\nalready exists and has identical descriptor data.  Should\nthe existing report "
    "descriptor be renamed?\n\nA no response will cause the old item to remain and the new\nitem to be added as "
    "well, resulting in two identical\ndescriptors with different names.\n\nA cancel response causes the new "
    "descriptor to be discarded.";

// Two descriptors without data count as equal; the length test also keeps memcmp away from their
// null pointers.
bool SameData(const ReportDescriptor_t* a, const ReportDescriptor_t* b) {
  int32 length_a = 0, length_b = 0;
  const uint8* data_a = a->Data(&length_a);
  const uint8* data_b = b->Data(&length_b);
  if (length_a != length_b) return false;
  return length_a == 0 || memcmp(data_a, data_b, (size_t)length_a) == 0;
}

// A missing name equals just another missing name, not an empty one.
bool SameName(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

}  // namespace

ReportDescriptorsList_t::ReportDescriptorsList_t(ReportDescriptorsHost_t* host)
    : m_host(host), m_descriptors(8), m_default_descriptors(8) {}

// Gives up the list's own references. A descriptor that someone else still holds lives on.
ReportDescriptorsList_t::~ReportDescriptorsList_t() {
  while (m_descriptors.CountItems() > 0) m_descriptors.RemoveLastItem()->ReleaseReference();
}

// Returns the first match with a reference added, so that the caller may use it after giving up
// the lock. Unnamed descriptors cannot be found this way.
ReportDescriptor_t* ReportDescriptorsList_t::FindDescriptor(const char* name) {
  if (name == nullptr) return nullptr;
  for (int32 i = 0; i < m_descriptors.CountItems(); ++i) {
    ReportDescriptor_t* descriptor = m_descriptors.ItemAt(i);
    if (SameName(descriptor->Name(), name)) {
      descriptor->AddReference();
      return descriptor;
    }
  }
  return nullptr;
}

ReportDescriptor_t* ReportDescriptorsList_t::FirstDescriptor() {
  if (m_descriptors.CountItems() == 0) return nullptr;
  ReportDescriptor_t* first = m_descriptors.ItemAt(0);
  first->AddReference();
  return first;
}

// Must be entered with the lock held and returns with it held. In between other threads may change
// the list, so indices and descriptor pointers read before the call are stale afterwards; the
// caller has to walk again or leave.
uint32 ReportDescriptorsList_t::Ask(const char* text, uint32 buttons) {
  // No question is ever asked with the list locked.
  if (m_host != nullptr) m_host->UnlockReportDescriptors();
  const uint32 answer = ShowMessageBox(nullptr, c_replace_caption, text, eMBI_question, buttons);
  if (m_host != nullptr) m_host->LockReportDescriptors();
  return answer;
}

// Consumes the caller's reference on every path: the descriptor is either stored or released. Each
// question ends the walk, and the answers live in the flags outside the loop, so the next walk
// applies them to the list as it is then.
void ReportDescriptorsList_t::AddDescriptor(ReportDescriptor_t* added, bool query_user, bool notify, void* requester) {
  if (added == nullptr) return;
  bool replace_approved = false;
  bool rename_declined = false;
  bool rename_approved = false;
  std::string rename_name;
  bool restart = true;
  while (restart) {
    restart = false;
    for (int32 i = 0; i < m_descriptors.CountItems(); ++i) {
      ReportDescriptor_t* existing = m_descriptors.ItemAt(i);
      const bool same_data = SameData(existing, added);
      if (SameName(existing->Name(), added->Name())) {
        // The first entry cannot be replaced, so a new descriptor with its name is dropped
        // whatever its data. Further down, the same name with the same data leaves nothing to do.
        if (i == 0 || same_data) {
          added->ReleaseReference();
          return;
        }
        if (replace_approved || !query_user) {
          // The new descriptor takes the old index, which keeps the display order.
          m_descriptors.RemoveItemAt(i);
          existing->ReleaseReference();
          m_descriptors.InsertItem(added, i);
          return;
        }
        if (Ask(c_replace_question, eMBB_yes_no) != eMBA_yes) {
          added->ReleaseReference();
          return;
        }
        // The approval is not carried out here, because the entry may have moved or gone while the
        // lock was open. The next walk finds it by name again, or simply adds the descriptor if it
        // has vanished.
        replace_approved = true;
        restart = true;
        break;
      }
      // The first entry is exempt from renaming. Without query_user, identical data under another
      // name is stored as a second entry, and after one No there are no further rename questions.
      if (i > 0 && query_user && same_data && !rename_declined) {
        const char* existing_name = existing->Name() != nullptr ? existing->Name() : "";
        // The approval counts just for the name shown in the question. Another entry with
        // identical data gets a question of its own.
        if (rename_approved && strncmp(existing_name, rename_name.c_str(), c_max_remembered_name) == 0) {
          m_descriptors.RemoveItemAt(i);
          existing->ReleaseReference();
          // A rename is a removal of the old entry and an append of the new one, so the descriptor
          // moves to the end of the list.
          m_descriptors.AddItem(added);
          if (notify && m_host != nullptr) m_host->NotifyReportDescriptorsChanged(requester, added->Name(), false);
          return;
        }
        // A copy is needed, as the existing descriptor may be deleted while the question is open.
        rename_name.assign(existing_name, strnlen(existing_name, c_max_remembered_name));
        std::string question = c_rename_question;
        // Plain text replacement instead of printf formatting, so the name can have any length and
        // percent signs in it stay as they are.
        question.replace(question.find("%s"), 2, rename_name);
        const uint32 answer = Ask(question.c_str(), eMBB_yes_no_cancel);
        if (answer == eMBA_yes) {
          rename_approved = true;
        } else if (answer == eMBA_no) {
          rename_declined = true;
        } else {
          added->ReleaseReference();
          return;
        }
        restart = true;
        break;
      }
    }
  }
  // Reached when a full walk met no open conflict, including after a declined rename.
  m_descriptors.AddItem(added);
  if (notify && m_host != nullptr) m_host->NotifyReportDescriptorsChanged(requester, added->Name(), false);
}

// Removes every entry of that name but starts at 1, so the first descriptor stays. After a removal
// the index stands still, because the next entry has moved into its place. The name is used again
// after the release, so it must not point into the removed descriptor.
void ReportDescriptorsList_t::RemoveDescriptor(const char* name, void* requester) {
  for (int32 i = 1; i < m_descriptors.CountItems();) {
    ReportDescriptor_t* descriptor = m_descriptors.ItemAt(i);
    if (!SameName(descriptor->Name(), name)) {
      ++i;
      continue;
    }
    m_descriptors.RemoveItemAt(i);
    descriptor->ReleaseReference();
    if (m_host != nullptr) m_host->NotifyReportDescriptorsChanged(requester, name, true);
  }
}

int32 ReportDescriptorsList_t::FindDefaultEntry(const uint8 bd_addr[6]) const {
  for (int32 i = 0; i < m_default_descriptors.CountItems(); ++i)
    if (memcmp(m_default_descriptors.ItemAt(i)->bd_addr, bd_addr, 6) == 0) return i;
  return -1;
}

// Keeps the entries in order of last use, newest first, with one per address. A null name is
// stored as an empty one.
void ReportDescriptorsList_t::SetDefaultDescriptor(const uint8 bd_addr[6], const char* name) {
  if (name == nullptr) name = "";
  const int32 index = FindDefaultEntry(bd_addr);
  if (index >= 0) {
    DefaultReportDescriptor_t* entry = m_default_descriptors.RemoveItemAt(index);
    // An unchanged name needs no new entry; moving the old one to the front marks it as recently
    // used.
    if (entry->name == name) {
      m_default_descriptors.PrependItem(entry);
      return;
    }
    delete entry;
  }
  DefaultReportDescriptor_t* entry = new DefaultReportDescriptor_t;
  memcpy(entry->bd_addr, bd_addr, 6);
  entry->name = name;
  m_default_descriptors.PrependItem(entry);
  // With 99 entries stored, a new device makes 100, and the one at the end, unused for longest, is
  // deleted.
  if (m_default_descriptors.CountItems() > c_max_default_report_descriptors)
    delete m_default_descriptors.RemoveLastItem();
}

// A lookup counts as use and moves the entry to the front. The result carries a reference, and is
// null just when the fallback finds the list empty.
ReportDescriptor_t* ReportDescriptorsList_t::DefaultDescriptorFor(const uint8 bd_addr[6]) {
  const int32 index = FindDefaultEntry(bd_addr);
  if (index < 0) return FirstDescriptor();
  // Removal hands the entry to this function, which must either put it back or delete it.
  DefaultReportDescriptor_t* entry = m_default_descriptors.RemoveItemAt(index);
  ReportDescriptor_t* found = FindDescriptor(entry->name.c_str());
  // The remembered descriptor is no longer in the list, so the entry is forgotten and the device
  // falls back to the first descriptor.
  if (found == nullptr) {
    delete entry;
    return FirstDescriptor();
  }
  m_default_descriptors.PrependItem(entry);
  return found;
}

// The index must be within CountDefaultDescriptors, as the entry is used unchecked.
void ReportDescriptorsList_t::DefaultDescriptorAt(int32 index, uint8 bd_addr[6], std::string& name) {
  const DefaultReportDescriptor_t* entry = m_default_descriptors.ItemAt(index);
  memcpy(bd_addr, entry->bd_addr, 6);
  name = entry->name;
}

std::string ReportDescriptorsList_t::DescriptorBytes(int32 index) {
  const ReportDescriptor_t* descriptor = m_descriptors.ItemAt(index);
  // The container holds binary data with zero bytes, so the length is passed explicitly.
  return std::string((const char*)descriptor->Data(), (size_t)descriptor->DataSize());
}

void ReportDescriptorsList_t::AddStoredDescriptor(const uint8* bytes, int32 size) {
  ReportDescriptor_t* descriptor = new ReportDescriptor_t(bytes, size);
  // A stored entry without a name or whose bytes did not parse is no descriptor.
  int32 length = 0;
  if (descriptor->Name() == nullptr || descriptor->Data(&length) == nullptr) {
    descriptor->ReleaseReference();
    return;
  }
  // No questions while loading: a later stored entry replaces an earlier one of the same name,
  // except the first in the list.
  AddDescriptor(descriptor, false, false, nullptr);
}

void ReportDescriptorsList_t::AddBuiltInDescriptor(const char* name, const uint8* bytes, int32 length, bool read_only) {
  status_t status = 0;
  ReportDescriptor_t* descriptor = new ReportDescriptor_t(name, bytes, length, &status);
  // Has to come before AddDescriptor, which may release the descriptor and so delete it.
  if (read_only) descriptor->SetReadOnly(true);
  AddDescriptor(descriptor, false, false, nullptr);
}
