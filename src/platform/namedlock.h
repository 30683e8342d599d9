#pragma once
// Named locks shared between processes (and between threads of one process),
// standing in for named mutexes.
//
// A lock lives in the per-user lock folder ($XDG_RUNTIME_DIR/harpwise, else
// /tmp/harpwise-<uid>; mode 0700 and owned by us, else every operation is
// refused). Each name maps to a safe file-name stem; three files back it:
//   <stem>.handles  every open handle keeps a shared flock on it, so "the lock
//                   exists" means some process still holds a handle;
//   <stem>.owner    the owner holds an exclusive flock on it and writes its
//                   process id into it; a lock whose previous owner died
//                   without releasing is reported as abandoned;
//   <stem>.guard    taken briefly so that "create" and "exists" see a
//                   consistent picture.
// flock locks belong to the open file description, so every NamedLock_t opens
// its own descriptors: two handles in one process exclude each other too, and
// a process that dies releases everything it held.
#include <cstdint>
#include <string>

#include "platform/basictypes.h"

enum NamedLockWait_t {
  eNLW_acquired = 0,   // the caller owns the lock now
  eNLW_abandoned = 1,  // owned now; the previous owner ended without releasing it
  eNLW_timeout = 2,    // not owned
  eNLW_failed = 3,     // not owned; the handle is not open or the lock folder is unusable
};

class NamedLock_t {
 public:
  static constexpr uint32_t cINFINITE = 0xFFFFFFFF;

  NamedLock_t() = default;
  ~NamedLock_t();  // releases the lock when owned, then closes the handle
  NamedLock_t(const NamedLock_t&) = delete;
  NamedLock_t& operator=(const NamedLock_t&) = delete;

  // True when some process (this one included) holds a handle of the lock.
  // Creates nothing that outlives the call.
  static bool Exists(const char* name);

  // Opens a handle of an existing lock; the status of ERROR_FILE_NOT_FOUND
  // (0xC0000002) when no process holds one.
  status_t Open(const char* name);
  // Opens a handle, creating the lock when nobody holds one. With
  // initially_owned, the caller owns the lock when it did not exist before; a
  // lock that already existed is opened without ownership (as named mutexes
  // do). already_existed tells which case it was.
  status_t Create(const char* name, bool initially_owned, bool* already_existed);

  // Waits until the caller owns the lock, at most timeout_ms (cINFINITE for no
  // limit). Ownership counts: a handle that owns the lock may wait again and
  // must release as often.
  NamedLockWait_t Wait(uint32_t timeout_ms);
  // Releases one level of ownership; the status of ERROR_NOT_OWNER (288) when
  // this handle does not own the lock.
  status_t Release();
  // Releases any ownership and closes the handle.
  void Close();

  bool IsOpen() const { return m_handles_fd >= 0; }
  bool IsOwned() const { return m_owner_count > 0; }
  const std::string& Name() const { return m_name; }

  // The lock folder, created when absent; empty when it cannot be made safe.
  static std::string LockFolder();
  // Why no lock folder can be used (each folder tried and what is wrong with
  // it), for a message; empty when LockFolder finds one.
  static std::string LockFolderProblem();
  // The file-name stem of a lock name: letters, digits, '-' and '_' stay;
  // every other byte becomes %XX. Never contains '/' or "..".
  static std::string EncodeName(const char* name);

 private:
  status_t OpenFiles(const char* name, bool create, bool* already_existed, bool take_ownership);
  bool TryTakeOwner(bool* abandoned);

  std::string m_name;
  int m_handles_fd = -1;
  int m_owner_fd = -1;
  int m_owner_count = 0;
};
