// ClearCommError on Linux: the driver's interrupt counters (TIOCGICOUNT) give
// the error word as the errors counted since the previous call on the port;
// the queue counts and the CTS line give the status block.
#include "platform/serialport_errors.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace {

// The counters seen at the previous call, per descriptor. The device identity
// is kept with them so that a descriptor number reused for another device
// starts afresh.
struct CommCounters_t {
  dev_t device = 0;
  ino_t inode = 0;
  serial_icounter_struct counts = {};
};

std::mutex& CountersLock() {
  static std::mutex lock;
  return lock;
}

std::map<int, CommCounters_t>& CountersByDescriptor() {
  static std::map<int, CommCounters_t> counters;
  return counters;
}

bool ReadCounters(int fd, CommCounters_t& out) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  serial_icounter_struct counts = {};
  if (ioctl(fd, TIOCGICOUNT, &counts) != 0) return false;
  out.device = info.st_rdev;
  out.inode = info.st_ino;
  out.counts = counts;
  return true;
}

// Errors counted since the previous reading. A counter below its previous
// value means the driver started counting again, so all of it is new.
bool CountedSince(int now, int before) { return now < before ? now > 0 : now > before; }

struct CommErrorSourceEntry_t {
  CommErrorSource_t source = nullptr;
  void* context = nullptr;
};

std::map<int, CommErrorSourceEntry_t>& SourcesByDescriptor() {
  static std::map<int, CommErrorSourceEntry_t> sources;
  return sources;
}

}  // namespace

void PlatformSetCommErrorSource(int fd, CommErrorSource_t source, void* context) {
  std::lock_guard<std::mutex> guard(CountersLock());
  if (source == nullptr) {
    SourcesByDescriptor().erase(fd);
  } else {
    SourcesByDescriptor()[fd] = CommErrorSourceEntry_t{source, context};
  }
}

int PlatformClearCommError(int fd, uint32_t* error_word, CommStatusBlock_t* status_block) {
  const int saved_errno = errno;
  CommErrorSourceEntry_t registered;
  {
    std::lock_guard<std::mutex> guard(CountersLock());
    auto found = SourcesByDescriptor().find(fd);
    if (found != SourcesByDescriptor().end()) registered = found->second;
  }
  if (registered.source != nullptr) {
    uint32_t word = 0;
    CommStatusBlock_t block = {0, 0, 0};
    const int result = registered.source(registered.context, &word, &block);
    if (error_word != nullptr) *error_word = word;
    if (status_block != nullptr) *status_block = block;
    errno = saved_errno;
    return result;
  }
  uint32_t word = 0;
  CommStatusBlock_t block = {0, 0, 0};
  int result = 0;

  CommCounters_t now;
  if (ReadCounters(fd, now)) {
    result = 1;
    serial_icounter_struct before = {};
    {
      std::lock_guard<std::mutex> guard(CountersLock());
      auto& counters = CountersByDescriptor();
      auto found = counters.find(fd);
      if (found != counters.end() && found->second.device == now.device && found->second.inode == now.inode) {
        before = found->second.counts;
      }
      counters[fd] = now;
    }
    if (CountedSince(now.counts.frame, before.frame)) word |= CE_FRAME;
    if (CountedSince(now.counts.overrun, before.overrun)) word |= CE_OVERRUN;
    if (CountedSince(now.counts.parity, before.parity)) word |= CE_RXPARITY;
    if (CountedSince(now.counts.brk, before.brk)) word |= CE_BREAK;
    if (CountedSince(now.counts.buf_overrun, before.buf_overrun)) word |= CE_RXOVER;

    int queued = 0;
    if (ioctl(fd, TIOCINQ, &queued) == 0 && queued > 0) block.cbInQue = (uint32_t)queued;
    queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) block.cbOutQue = (uint32_t)queued;

    termios settings;
    int lines = 0;
    if (tcgetattr(fd, &settings) == 0 && (settings.c_cflag & CRTSCTS) != 0 && ioctl(fd, TIOCMGET, &lines) == 0 &&
        (lines & TIOCM_CTS) == 0) {
      block.flags |= eCOMSTAT_cts_hold;
    }
  }

  if (error_word != nullptr) *error_word = word;
  if (status_block != nullptr) *status_block = block;
  // The caller reports the error of the call that failed before this one.
  errno = saved_errno;
  return result;
}

void PlatformCommErrorBaseline(int fd) {
  const int saved_errno = errno;
  CommCounters_t now;
  if (ReadCounters(fd, now)) {
    std::lock_guard<std::mutex> guard(CountersLock());
    CountersByDescriptor()[fd] = now;
  } else {
    std::lock_guard<std::mutex> guard(CountersLock());
    CountersByDescriptor().erase(fd);
  }
  errno = saved_errno;
}
