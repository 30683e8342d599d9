#pragma once
// The controller's free ACL buffers of one kind (BR/EDR or LE), with the
// writes in flight counted per connection handle, so that a Number Of
// Completed Packets can only give back what was really sent on a handle and
// a closed link returns what it still held.
#include "win32support/supportdefs.h"

class WriteCredits_t {
 public:
  WriteCredits_t() = default;
  ~WriteCredits_t() { delete[] m_entries; }
  WriteCredits_t(const WriteCredits_t&) = delete;
  WriteCredits_t& operator=(const WriteCredits_t&) = delete;

  uint16 ACLCreditsAvailable() const { return m_acl_write_credits; }
  uint16 MaxCredits() const { return m_acl_max_write_credits; }
  // A credit must be free (asserted): one fewer, one more in flight on the
  // handle.
  void ConsumeCredit(uint16 handle);
  // Returns min(completed, in flight) of the handle; true when the controller
  // reported more completions than were in flight. A handle without writes in
  // flight returns nothing and false.
  bool ReturnCredits(uint16 handle, uint16 completed, uint16& returned);
  // The handle's writes in flight come back as credits.
  void ConnectionClosed(uint16 handle);
  // The controller's buffer count; writes in flight keep their credits.
  void SetMaxCredits(uint16 count);
  void Reset();

  uint16 InFlight(uint16 handle) const;
  uint16 TotalInFlight() const;
  uint16 CountEntries() const { return m_num_pending_acl_write_entries; }

 private:
  struct Entry_t {
    uint16 handle;
    uint16 in_flight;
  };
  int32 Find(uint16 handle) const;
  void RemoveAt(int32 index);

  uint16 m_acl_write_credits = 0;
  uint16 m_acl_max_write_credits = 0;
  Entry_t* m_entries = nullptr;
  uint16 m_num_pending_acl_write_entries = 0;
  uint16 m_capacity = 0;
};
