/*
 * Manages the buffer of a device write, its tie to a command and its recycling. A request is taken
 * from WriteRequestPool_t, sized by Init, filled through the returned pointer, possibly reframed
 * by ReplaceHeadAndTail, and handed back with Release. The tie has two sides: the request stores a
 * pointer to the command, while detaching is started through the command so both sides are
 * updated.
 */
#include "btprotocol/btwriterequest.h"

#include <cstring>

#include "btprotocol/btprotocolcontainer.h"
#include "win32support/assertsupport.h"

TransportWriteRequest_t::TransportWriteRequest_t()
    : m_data(nullptr),
      m_capacity(0),
      m_size(0),
      m_data_context(0),
      m_associated_command(nullptr),
      m_report_completion(false),
      m_client_id(0) {}

TransportWriteRequest_t::~TransportWriteRequest_t() {
  // Must come before the object goes away, or the command would be left holding a pointer to a
  // deleted request.
  DetachFromCommand();
  delete[] m_data;
}

uint8* TransportWriteRequest_t::Init(int32 size, uint16 data_context, BTCommandContainer_t* command) {
  if (size < 0) size = 0;
  // Rounds up to even: 5 gives 6 and leaves one spare byte for AppendByte, while 6 stays 6.
  const int32 needed = (size + 1) & ~1;
  if (m_capacity < needed || m_data == nullptr) {
    delete[] m_data;
    // The minimum of 2 gives even an empty request a real buffer, so the returned pointer is not
    // null.
    m_capacity = needed > 0 ? needed : 2;
    m_data = new uint8[m_capacity];
  }
  m_size = size;
  m_data_context = data_context;
  // Without a command the stored pointer is left untouched; Init relies on the constructor or
  // Release having cleared it.
  if (command != nullptr) command->AssociateWriteRequest(this);
  m_report_completion = false;
  m_client_id = 0;
  // A negative value makes LoggedSize() report the whole size; a recycled request would otherwise
  // keep the limit of its previous use.
  m_logged_size = -1;
  return m_data;
}

bool TransportWriteRequest_t::AppendByte(uint8 value) {
  if (m_data == nullptr || m_size >= m_capacity) return false;
  m_data[m_size++] = value;
  return true;
}

void TransportWriteRequest_t::Truncate(int32 size) {
  ASSERT(size >= 0 && size <= m_size);
  if (size < 0 || size > m_size) return;
  m_size = size;
}

// Records only this side of the tie. An existing command is kept and the new one ignored if the
// assertion lets execution continue.
void TransportWriteRequest_t::AssociateCommand(BTCommandContainer_t* command) {
  ASSERT_TEXT(m_associated_command == nullptr, "m_associated_command == NULL");
  if (m_associated_command != nullptr) return;
  m_associated_command = command;
}

void TransportWriteRequest_t::DisassociateCommand(BTCommandContainer_t* command) {
  ASSERT_TEXT(m_associated_command == command, "m_associated_command == command");
  if (m_associated_command != command) return;
  m_associated_command = nullptr;
}

void TransportWriteRequest_t::DetachFromCommand() {
  if (m_associated_command != nullptr) m_associated_command->DissociateWriteRequest(this);
}

// Example: 10 bytes with an old head of 1 and an old tail of 2 keep a middle of 7; a new head of 4
// and no new tail give 11 bytes. The new head and tail must not point into this request's own
// buffer, which is moved or overwritten as the work proceeds.
void TransportWriteRequest_t::ReplaceHeadAndTail(int32 old_head_length, const uint8* new_head,
                                                 int32 new_head_length, int32 old_tail_length,
                                                 const uint8* new_tail, int32 new_tail_length) {
  const bool valid = old_head_length >= 0 && old_tail_length >= 0 && new_head_length >= 0 &&
                     new_tail_length >= 0 && old_head_length + old_tail_length <= m_size &&
                     (new_head_length == 0 || new_head != nullptr) && (new_tail_length == 0 || new_tail != nullptr);
  ASSERT(valid);
  if (!valid) return;
  const int32 middle = m_size - old_head_length - old_tail_length;
  const int32 new_size = new_head_length + middle + new_tail_length;
  if (new_size > m_capacity) {
    uint8* data = new uint8[new_size];
    if (new_head_length > 0) memcpy(data, new_head, (size_t)new_head_length);
    if (middle > 0) memcpy(data + new_head_length, m_data + old_head_length, (size_t)middle);
    if (new_tail_length > 0) memcpy(data + new_head_length + middle, new_tail, (size_t)new_tail_length);
    delete[] m_data;
    m_data = data;
    m_capacity = new_size;
  } else {
    // The middle moves first, because a longer head written earlier would overwrite its first
    // bytes. memmove is needed as the source and target ranges can overlap.
    if (new_head_length != old_head_length && middle > 0)
      memmove(m_data + new_head_length, m_data + old_head_length, (size_t)middle);
    if (new_head_length > 0) memcpy(m_data, new_head, (size_t)new_head_length);
    if (new_tail_length > 0) memcpy(m_data + new_head_length + middle, new_tail, (size_t)new_tail_length);
  }
  m_size = new_size;
}

// ---- WriteRequestPool_t -------------------------------------------------------

WriteRequestPool_t::WriteRequestPool_t() {}

WriteRequestPool_t::~WriteRequestPool_t() {
  for (auto& list : m_free)
    while (list.CountItems() > 0) delete list.RemoveTail();
}

TransportWriteRequest_t* WriteRequestPool_t::Allocate(int32 size) {
  LinkedList_t<TransportWriteRequest_t>& list = m_free[TransportPoolSizeClass(size)];
  if (list.CountItems() > 0) return list.RemoveTail();
  return new TransportWriteRequest_t();
}

void WriteRequestPool_t::Release(TransportWriteRequest_t* request) {
  if (request == nullptr) return;
  request->DetachFromCommand();
  // Filed by capacity rather than by the size last used, so a buffer that grew in use moves to a
  // higher class.
  m_free[TransportPoolSizeClass(request->Capacity())].AddTail(request);
}

int32 WriteRequestPool_t::CountFree(int32 size_class) const {
  if (size_class < 0 || size_class >= cTransportPoolClasses) return 0;
  return m_free[size_class].CountItems();
}
