/*
 * Fills, reads and recycles the records that log transport traffic. A record comes from
 * PacketPool_t::Allocate, is filled by Set and goes back through Release with its buffers kept, so
 * a later Set can often copy into them without allocating. Reference counting of report
 * descriptors goes through two file-wide hooks, which a record reaches when it takes or drops its
 * descriptor.
 */
#include "btprotocol/bttransportpacket.h"

#include <cstring>

#include "win32support/assertsupport.h"

int32 TransportPoolSizeClass(int32 size) {
  if (size <= 20) return 0;
  if (size <= 40) return 1;
  if (size <= 90) return 2;
  if (size <= 180) return 3;
  if (size <= 360) return 4;
  return 5;
}

// ---- BTTransportPacket_t ------------------------------------------------------

BTTransportPacket_t::BTTransportPacket_t()
    : m_data_capacity(0),
      m_data(nullptr),
      m_size(0),
      m_name_capacity(0),
      m_transport_name(nullptr),
      m_data_context(0),
      m_report_descriptor(nullptr),
      m_timestamp(),
      m_line_count(0),
      m_notes(),
      m_num_notes(0) {}

BTTransportPacket_t::~BTTransportPacket_t() {
  ReleaseReportDescriptor();
  ClearNotes();
  delete[] m_data;
  delete[] m_transport_name;
}

void BTTransportPacket_t::Set(const char* transport_name, const TimeStamp_t& timestamp, const uint8* data,
                              int32 size, uint16 data_context, ReportDescriptor_t* report_descriptor,
                              const char* first_note) {
  if (transport_name == nullptr) transport_name = "";
  // Missing data also zeroes the size, so the copy below is skipped and Size() never promises
  // bytes that were not supplied.
  if (size < 0 || data == nullptr) size = 0;
  const int32 name_length = (int32)strlen(transport_name);
  // The comparison is >= because the terminating NUL needs a place too: a capacity of 5 holds 4
  // characters, and a name of 5 gets a new buffer of 6.
  if (m_transport_name == nullptr || name_length >= m_name_capacity) {
    delete[] m_transport_name;
    m_name_capacity = name_length + 1;
    m_transport_name = new char[m_name_capacity];
  }
  memcpy(m_transport_name, transport_name, (size_t)name_length + 1);

  if (m_data_capacity < size) {
    delete[] m_data;
    m_data = new uint8[size];
    m_data_capacity = size;
  }
  if (size > 0) memcpy(m_data, data, (size_t)size);
  m_size = size;
  m_timestamp = timestamp;
  m_data_context = data_context;

  ASSERT_TEXT(!m_report_descriptor, "!m_report_descriptor");
  // Where the assertion does not stop the program, the old reference is dropped before the pointer
  // is overwritten, which keeps the count balanced.
  if (m_report_descriptor != nullptr) ReleaseReportDescriptor();
  m_report_descriptor = report_descriptor;
  if (m_report_descriptor != nullptr) AddReportDescriptorReference(m_report_descriptor);

  // LineCount() asserts on 0, so the lines must be set again through SetLineCount before they are
  // read.
  m_line_count = 0;
  ClearNotes();
  AddNote(first_note);
}

// The HID profile counts the references of its descriptors; until it is
// installed no packet carries one.
namespace {
ReportDescriptorReferenceHook_t g_add_reference = nullptr;
ReportDescriptorReferenceHook_t g_release_reference = nullptr;
}  // namespace

// Install both hooks before any descriptor is stored: a reference taken while the add hook is null
// goes uncounted, yet a release hook installed later would still be called for it.
void SetReportDescriptorReferenceHooks(ReportDescriptorReferenceHook_t add, ReportDescriptorReferenceHook_t release) {
  g_add_reference = add;
  g_release_reference = release;
}

void AddReportDescriptorReference(ReportDescriptor_t* descriptor) {
  if (descriptor != nullptr && g_add_reference != nullptr) g_add_reference(descriptor);
}

void ReleaseReportDescriptorReference(ReportDescriptor_t* descriptor) {
  if (descriptor != nullptr && g_release_reference != nullptr) g_release_reference(descriptor);
}

void BTTransportPacket_t::AddNote(const char* text) {
  if (text == nullptr || m_num_notes >= cMaxNotes) return;
  m_notes[m_num_notes++] = DuplicateString(text);
}

const char* BTTransportPacket_t::NoteAt(int32 index) const {
  if (index < 0 || index >= m_num_notes) return nullptr;
  return m_notes[index];
}

void BTTransportPacket_t::ReleaseReportDescriptor() {
  if (m_report_descriptor == nullptr) return;
  ReleaseReportDescriptorReference(m_report_descriptor);
  m_report_descriptor = nullptr;
}

// With a capacity of 100, a size of 80 leaves 20 spare bytes and nothing moves; a size of 79
// leaves 21 and the data is reallocated. The pool class can change with it, here from 3 to 2. A
// size of 0 leaves a null buffer.
void BTTransportPacket_t::Compact() {
  if (m_data_capacity - m_size <= 20) return;
  uint8* data = m_size > 0 ? new uint8[m_size] : nullptr;
  if (m_size > 0) memcpy(data, m_data, (size_t)m_size);
  delete[] m_data;
  m_data = data;
  m_data_capacity = m_size;
}

int32 BTTransportPacket_t::LineCount() const {
  ASSERT_TEXT(m_line_count > 0, "m_line_count > 0");
  return m_line_count;
}

void BTTransportPacket_t::ClearNotes() {
  for (int32 i = 0; i < m_num_notes; i++) delete[] m_notes[i];
  m_num_notes = 0;
}

// ---- PacketPool_t -------------------------------------------------------------

PacketPool_t::PacketPool_t() {}

PacketPool_t::~PacketPool_t() {
  for (auto& list : m_free)
    while (list.CountItems() > 0) delete list.RemoveTail();
}

// The class does not guarantee room: a record of capacity 50 sits in class 2 and may be handed out
// for 85 bytes, whereupon Set enlarges it.
BTTransportPacket_t* PacketPool_t::Allocate(int32 size) {
  LinkedList_t<BTTransportPacket_t>& list = m_free[TransportPoolSizeClass(size)];
  if (list.CountItems() > 0) return list.RemoveTail();
  return new BTTransportPacket_t();
}

// The pool owns the packet from here on. Its notes stay allocated until the next Set or the
// destructor.
void PacketPool_t::Release(BTTransportPacket_t* packet) {
  if (packet == nullptr) return;
  packet->ReleaseReportDescriptor();
  m_free[TransportPoolSizeClass(packet->Capacity())].AddTail(packet);
}

int32 PacketPool_t::CountFree(int32 size_class) const {
  if (size_class < 0 || size_class >= cTransportPoolClasses) return 0;
  return m_free[size_class].CountItems();
}
