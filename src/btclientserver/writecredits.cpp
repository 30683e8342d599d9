/*
 * Keeps a pool of write credits and a small array that says which connection handle holds how many
 * of them. ConsumeCredit moves a credit from the pool to a handle; ReturnCredits and
 * ConnectionClosed move it back. An entry exists just as long as its handle has writes in flight,
 * so an empty array means that nothing is outstanding.
 */
#include "btclientserver/writecredits.h"

#include "win32support/assertsupport.h"

int32 WriteCredits_t::Find(uint16 handle) const {
  for (int32 i = 0; i < m_num_pending_acl_write_entries; i++)
    if (m_entries[i].handle == handle) return i;
  return -1;
}

void WriteCredits_t::RemoveAt(int32 index) {
  // Closing the gap keeps the live entries contiguous, as Find expects; the capacity is left alone
  // for reuse.
  for (int32 i = index + 1; i < m_num_pending_acl_write_entries; i++) m_entries[i - 1] = m_entries[i];
  m_num_pending_acl_write_entries--;
}

void WriteCredits_t::ConsumeCredit(uint16 handle) {
  ASSERT_TEXT(m_acl_write_credits, "m_acl_write_credits");
  if (m_acl_write_credits == 0) return;
  m_acl_write_credits--;
  const int32 index = Find(handle);
  if (index >= 0) {
    m_entries[index].in_flight++;
    return;
  }
  // The first growth starts from a null array with capacity 0, for which the copy loop and
  // delete[] do nothing.
  if (m_num_pending_acl_write_entries == m_capacity) {
    Entry_t* grown = new Entry_t[m_capacity + 4];
    for (int32 i = 0; i < m_num_pending_acl_write_entries; i++) grown[i] = m_entries[i];
    delete[] m_entries;
    m_entries = grown;
    m_capacity = (uint16)(m_capacity + 4);
  }
  m_entries[m_num_pending_acl_write_entries++] = Entry_t{handle, 1};
}

bool WriteCredits_t::ReturnCredits(uint16 handle, uint16 completed, uint16& returned) {
  returned = 0;
  const int32 index = Find(handle);
  if (index < 0) return false;
  Entry_t& entry = m_entries[index];
  // With 3 in flight and 5 reported complete, 3 credits return and the result is true. The excess
  // must be computed before in_flight is reduced.
  returned = completed < entry.in_flight ? completed : entry.in_flight;
  const bool excess = completed > entry.in_flight;
  m_acl_write_credits = (uint16)(m_acl_write_credits + returned);
  entry.in_flight = (uint16)(entry.in_flight - returned);
  // RemoveAt shifts the array, after which the entry reference no longer names this handle and
  // must not be used.
  if (entry.in_flight == 0) RemoveAt(index);
  ASSERT_TEXT(m_num_pending_acl_write_entries || (m_acl_write_credits == m_acl_max_write_credits),
              "m_num_pending_acl_write_entries || (m_acl_write_credits == m_acl_max_write_credits)");
  return excess;
}

void WriteCredits_t::ConnectionClosed(uint16 handle) {
  const int32 index = Find(handle);
  if (index < 0) return;
  m_acl_write_credits = (uint16)(m_acl_write_credits + m_entries[index].in_flight);
  RemoveAt(index);
}

void WriteCredits_t::SetMaxCredits(uint16 count) {
  const uint16 in_flight = TotalInFlight();
  ASSERT_TEXT(in_flight != 0 || m_num_pending_acl_write_entries == 0, "m_num_pending_acl_write_entries == 0");
  m_acl_max_write_credits = count;
  // Fewer buffers than writes in flight: nothing is free until enough return.
  m_acl_write_credits = count > in_flight ? (uint16)(count - in_flight) : 0;
}

void WriteCredits_t::Reset() {
  // Writes in flight are forgotten, not credited: a later completion for an old handle finds no
  // entry and returns nothing.
  m_acl_write_credits = 0;
  m_acl_max_write_credits = 0;
  m_num_pending_acl_write_entries = 0;
  m_capacity = 0;
  delete[] m_entries;
  m_entries = nullptr;
}

uint16 WriteCredits_t::InFlight(uint16 handle) const {
  const int32 index = Find(handle);
  return index < 0 ? 0 : m_entries[index].in_flight;
}

uint16 WriteCredits_t::TotalInFlight() const {
  uint32 sum = 0;
  for (int32 i = 0; i < m_num_pending_acl_write_entries; i++) sum += m_entries[i].in_flight;
  return (uint16)sum;
}
