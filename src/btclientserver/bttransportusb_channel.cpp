// The driver channels of the USB and SDIO transports: two opens of the
// driver device, a blocking reader thread, and (SDIO) a writer thread. The
// threads touch only the hand-over members, under the channel's lock; the
// event thread learns of a finished read or write through an eventfd that
// the engine's trigger watches.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "btclientserver/bttransportusb.h"
#include "platform/oserror.h"
#include "platform/threads.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

// Runs the blocking driver requests off the event thread and hands their results back. An Open
// makes the handles and the reader thread, then StartReading begins the first read: InitiateRead
// fills the hand-over members and wakes the reader, which calls the driver without the lock,
// stores the result and raises the eventfd, and GetReadCompletionStatus collects it on the event
// thread. USB writes run inside the caller's InitiateWrite, while SDIO writes take the same
// hand-over route through a second thread. Closing needs the shutdown command set first, and a
// thread is joined before the handle it uses is closed.
std::atomic<bool> BTUSBIOHandler_t::ms_download_bulk_pipe{false};

status_t USBDriverErrorStatus(uint32 error) { return ConvertCertainErrorToStatus(error); }

namespace {

// The status of a driver request on a device that went away.
bool DeviceGoneStatus(status_t status) { return status == ConvertCertainErrorToStatus(ERROR_DEVICE_NOT_CONNECTED); }

// Adds one to the eventfd's counter, which makes it readable. A write cut short by a signal is
// repeated; any other failure ends the loop.
void Signal(int fd) {
  const uint64_t one = 1;
  while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {}
}

// A read takes the whole counter and sets it to zero, so the next one fails and ends the loop.
// This needs a non-blocking descriptor: on a blocking one the second read would hang the caller.
void Drain(int fd) {
  uint64_t value;
  while (read(fd, &value, sizeof(value)) == (ssize_t)sizeof(value)) {}
}

// Reader and writer threads ask for the highest priority; where that is not
// permitted they run at the ordinary one.
void RaisePriority() { PlatformSetCurrentThreadPriority(THREAD_PRIORITY_HIGHEST); }

// Empty polls are counted up to this limit, and the count is also the pause in milliseconds. The
// first nine empty polls are repeated at once, the tenth waits 10 ms, the eleventh 11 ms, and from
// the eightieth on each wait is 80 ms.
constexpr int cScoIdleLimit = 80;
constexpr int cScoIdleDelayFrom = 10;

}  // namespace

// ---- BTDriverIOHandler_t -----------------------------------------------------------

BTDriverIOHandler_t::BTDriverIOHandler_t(const char* read_trigger_name, const char* write_trigger_name,
                                         uint32 wait_value)
    : BTDeviceIOHandler_t(read_trigger_name, write_trigger_name),
      m_read_handle(nullptr),
      m_write_handle(nullptr),
      m_read_request(0),
      m_wait_value(wait_value),
      m_command_signalled(false),
      m_read_thread_command(eIOHTCMD_wait),
      m_saved_command(eIOHTCMD_wait),
      m_pause_acknowledged(false),
      m_read_state(0),
      m_read_buffer(nullptr),
      m_read_size(0),
      m_retry_on_empty(false),
      m_read_result(0),
      m_read_completion_fd(-1) {}

// Close is expected to have run by now. If the reader is still there after the assertion, it is
// shut down and joined here, because destroying a joinable std::thread ends the process. The
// eventfd is closed last, when no thread can signal it any more.
BTDriverIOHandler_t::~BTDriverIOHandler_t() {
  ASSERT_TEXT(m_read_handle == nullptr && m_write_handle == nullptr && !m_read_thread.joinable(),
              "all channel handles closed");
  if (m_read_handle != nullptr || m_read_thread.joinable()) {
    SetShutdownCommand();
    CloseReader();
  }
  CloseWriteHandle();
  if (m_read_completion_fd >= 0) close(m_read_completion_fd);
}

// Sets the command without waking anyone. A reader busy with requests sees it between two of them,
// a parked one only once CloseReader raises the signal. No read may be started in between:
// InitiateRead would replace the command and trip the assertion in CloseReader.
void BTDriverIOHandler_t::SetShutdownCommand() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_read_thread_command = eIOHTCMD_shutdown;
}

// Opens the device once for the reader thread and, if asked, a second time for WriteHandleRequest,
// then starts the reader parked on the wait command. On failure everything opened here is closed
// again, so the caller has nothing to undo.
status_t BTDriverIOHandler_t::OpenHandles(const char* path, uint32 read_request, bool with_write_handle,
                                          bool sco_reader) {
  ASSERT(!WaitingForRead() && !WaitingForWrite() && BytesBuffered() == 0);
  ASSERT(m_read_handle == nullptr && m_write_handle == nullptr);
  // Repeats the assertion as a real check, since going on would overwrite open handles and lose
  // them.
  if (m_read_handle != nullptr || m_write_handle != nullptr) return eSTAT_unknown_error;
  m_read_request = read_request;
  m_read_handle = BTDriverOpen(path);
  if (m_read_handle == nullptr) return ConvertLastErrorToStatus();
  if (with_write_handle) {
    m_write_handle = BTDriverOpen(path);
    if (m_write_handle == nullptr) {
      // The error is fetched before the read handle is closed, as the close may set another one.
      const status_t status = ConvertLastErrorToStatus();
      BTDriverClose(m_read_handle);
      m_read_handle = nullptr;
      return status;
    }
  }
  // The eventfd is made at the first open and kept over later closes and opens, until the
  // destructor closes it.
  if (m_read_completion_fd < 0) m_read_completion_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_read_completion_fd < 0) {
    const status_t status = ConvertCertainErrorToStatus(Win32ErrorFromErrno(errno));
    CloseWriteHandle();
    BTDriverClose(m_read_handle);
    m_read_handle = nullptr;
    return status;
  }
  // A kept eventfd may still carry the signal of an earlier read, which would look like a
  // completion of the first new one.
  Drain(m_read_completion_fd);
  {
    // The hand-over members are reset before the thread exists, so the reader cannot start on a
    // command or a result left from the last open.
    std::lock_guard<std::mutex> hold(m_lock);
    m_read_thread_command = eIOHTCMD_wait;
    m_command_signalled = false;
    m_pause_acknowledged = false;
    m_read_state = 0;
  }
  m_read_thread = std::thread([this, sco_reader] {
    RaisePriority();
    if (sco_reader)
      ScoReaderLoop();
    else
      ReaderLoop();
  });
  return eSTAT_ok;
}

// Stops the reader in a fixed order: command and signal, join, then close. The thread uses
// m_read_handle without the lock, so closing the handle before the join would pull it away under a
// running request. Calling it again when nothing is open does nothing.
void BTDriverIOHandler_t::CloseReader() {
  if (m_read_handle == nullptr && !m_read_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    ASSERT_TEXT(m_read_thread_command == eIOHTCMD_shutdown, "m_read_thread_command == eUSBIOHTCMD_shutdown");
    m_read_thread_command = eIOHTCMD_shutdown;
    // Set together with the command under the lock: a reader that is just about to wait finds the
    // flag raised and does not miss the notification.
    m_command_signalled = true;
  }
  m_read_thread_command_event.notify_all();
  // A reader inside its request sees the shutdown when the request returns,
  // which the driver does within the wait value.
  if (m_read_thread.joinable()) m_read_thread.join();
  if (m_read_handle != nullptr) BTDriverClose(m_read_handle);
  m_read_handle = nullptr;
  // Throws away the signal of a read that finished but was never collected.
  if (m_read_completion_fd >= 0) Drain(m_read_completion_fd);
}

void BTDriverIOHandler_t::CloseWriteHandle() {
  if (m_write_handle != nullptr) BTDriverClose(m_write_handle);
  m_write_handle = nullptr;
}

// Runs one request on the write handle in the calling thread and blocks until the driver answers.
// The returned count may be null if the caller has no use for it; otherwise it is zeroed first, so
// it holds a defined value even when there is no handle.
status_t BTDriverIOHandler_t::WriteHandleRequest(uint32 code, const void* in, uint32 in_size, void* out,
                                                 uint32 out_size, uint32* returned) {
  uint32 ignored = 0;
  if (returned == nullptr) returned = &ignored;
  *returned = 0;
  if (m_write_handle == nullptr) return ConvertCertainErrorToStatus(ERROR_INVALID_HANDLE);
  if (!m_write_handle->Control(code, in, in_size, out, out_size, returned)) return ConvertLastErrorToStatus();
  return eSTAT_ok;
}

// The driver has to fill the buffer exactly. A shorter answer is reported as a length mismatch
// even though the request itself succeeded.
status_t BTDriverIOHandler_t::ReadStatistics(uint8* buffer, uint32 size) {
  uint32 returned = 0;
  const status_t status = WriteHandleRequest(IOCTL_TevrinUSB_GET_STATS, nullptr, 0, buffer, size, &returned);
  if (!success(status)) return status;
  return returned == size ? (status_t)eSTAT_ok : (status_t)eSTAT_data_length_mismatch;
}

void BTDriverIOHandler_t::ClearStatistics() {
  if (m_write_handle != nullptr) WriteHandleRequest(IOCTL_TevrinUSB_CLEAR_STATS, nullptr, 0, nullptr, 0, nullptr);
}

// Starts the first read of a freshly opened channel, but not while the transport's protocol is
// idle. Whatever success value AttemptRead gives is reduced to eSTAT_ok, so callers of Open see no
// other success value.
status_t BTDriverIOHandler_t::StartReading() {
  if (OwnerTransport()->Protocol().Protocol() == eBTTP_idle) return eSTAT_ok;
  const status_t status = AttemptRead();
  return success(status) ? (status_t)eSTAT_ok : status;
}

// Undoes a half-finished Open and passes the status through, so that callers can return it in one
// statement. The shutdown command must come before Close, because CloseReader asserts it.
status_t BTDriverIOHandler_t::AbandonOpen(status_t status) {
  SetShutdownCommand();
  Close(false);
  return status;
}

// Makes one driver request. False means nothing arrived and the caller may try again; true means
// result is final, either a byte count or an error status. With a size of 64, an answer of 12
// gives 12 and an answer of 65 gives eSTAT_invalid_read_count.
bool BTDriverIOHandler_t::IssueRead(int32& result) {
  uint8* buffer;
  int32 size;
  bool retry_on_empty;
  {
    // The request is copied out under the lock and the driver is called without it, so the event
    // thread never has to wait for the lock during a blocking read.
    std::lock_guard<std::mutex> hold(m_lock);
    buffer = m_read_buffer;
    size = m_read_size;
    retry_on_empty = m_retry_on_empty;
  }
  const uint32 wait = m_wait_value;
  uint32 returned = 0;
  if (m_read_handle->Control(m_read_request, &wait, sizeof(wait), buffer, (uint32)size, &returned)) {
    if (returned == 0) {
      // An empty answer is only waited out when the read is for the first byte; in the middle of a
      // read it counts as the end of the data.
      if (retry_on_empty) return false;
      result = ConvertCertainErrorToStatus(ERROR_HANDLE_EOF);
      return true;
    }
    if ((int32)returned > size) {
      result = eSTAT_invalid_read_count;
      return true;
    }
    result = (int32)returned;
    return true;
  }
  const uint32 error = PlatformGetLastError();
  // A timeout is no error here: it returns control to the loop, which looks at the command again
  // before the next request. This is how a shutdown gets noticed on a quiet line.
  if (error == ERROR_TIMEOUT) return false;
  result = ConvertCertainErrorToStatus(error);
  return true;
}

// The state is set before the eventfd is raised, so an event thread woken by the signal finds the
// result in place.
void BTDriverIOHandler_t::CompleteRead(int32 result) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_read_result = result;
    m_read_state = 1;
  }
  Signal(m_read_completion_fd);
}

// Waits for a signal, then repeats the request until it yields a result or the command changes. A
// signal raised while the inner loop is busy stays set, so the next wait returns at once and the
// command is not lost.
void BTDriverIOHandler_t::ReaderLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_read_thread_command_event.wait(hold, [&] { return m_command_signalled; });
      m_command_signalled = false;
    }
    for (;;) {
      Command_t command;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        command = m_read_thread_command;
      }
      if (command == eIOHTCMD_shutdown) return;
      if (command != eIOHTCMD_read) break;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        // Without this check a second signal would start another request into the buffer whose
        // bytes the event thread has not collected yet.
        if (m_read_state != 0) break;  // the result waits to be collected
      }
      int32 result = 0;
      if (!IssueRead(result)) continue;
      CompleteRead(result);
      break;
    }
  }
}

// Differs from ReaderLoop in two ways: it can be parked by Pause, and it paces its own polling,
// because its requests come back quickly when there is no data. The command and the state are read
// afresh on every round.
void BTDriverIOHandler_t::ScoReaderLoop() {
  int idle = 0;
  for (;;) {
    Command_t command;
    int state;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      command = m_read_thread_command;
      state = m_read_state;
    }
    if (command == eIOHTCMD_shutdown) return;
    if (command == eIOHTCMD_pause) {
      idle = 0;
      {
        // The acknowledgement tells Pause that no request is running on the read handle and that
        // none will start until the command changes.
        std::lock_guard<std::mutex> hold(m_lock);
        m_pause_acknowledged = true;
      }
      m_sco_read_thread_pause_completion_event.notify_all();
      std::unique_lock<std::mutex> hold(m_lock);
      // The flag raised by Pause may still be set here. The wait then returns at once, the loop
      // finds the pause command again, acknowledges it once more and waits properly.
      m_read_thread_command_event.wait(hold, [&] { return m_command_signalled; });
      m_command_signalled = false;
      continue;
    }
    // Parks the thread when there is no read to do or the last result has not been collected. The
    // next InitiateRead raises the flag and ends the wait.
    if (command == eIOHTCMD_wait || state != 0) {
      std::unique_lock<std::mutex> hold(m_lock);
      m_read_thread_command_event.wait(hold, [&] { return m_command_signalled; });
      m_command_signalled = false;
      continue;
    }
    int32 result = 0;
    if (IssueRead(result)) {
      idle = 0;
      CompleteRead(result);
      continue;
    }
    // Nothing this time: poll again after a pause that grows while the line
    // stays quiet; any command cuts it short.
    if (idle < cScoIdleLimit) idle++;
    if (idle >= cScoIdleDelayFrom) {
      std::unique_lock<std::mutex> hold(m_lock);
      if (m_read_thread_command_event.wait_for(hold, std::chrono::milliseconds(idle),
                                               [&] { return m_command_signalled; }))
        m_command_signalled = false;
    }
  }
}

// Hands a read to the reader thread and returns false with eSTAT_io_pending; the bytes come later
// through GetReadCompletionStatus. The destination is not copied, so it must stay valid until the
// result is collected or the reader is joined. Only one read may be outstanding.
bool BTDriverIOHandler_t::InitiateRead(uint8* destination, int32 bytes_wanted, status_t& status, int32& bytes_read,
                                       DeviceIOOverlapped_t& overlapped, bool first_byte) {
  bytes_read = 0;
  if (m_read_handle == nullptr) {
    status = ConvertCertainErrorToStatus(ERROR_INVALID_HANDLE);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    ASSERT_TEXT(m_read_state == 0, "m_read_state == eUSBIOHTRDST_idle");
    m_read_buffer = destination;
    m_read_size = bytes_wanted;
    m_retry_on_empty = first_byte;
    m_read_thread_command = eIOHTCMD_read;
    m_command_signalled = true;
  }
  overlapped.buffer = destination;
  overlapped.size = bytes_wanted;
  overlapped.pending = true;
  // If the reader finishes before the watch is in place, nothing is lost: the eventfd keeps its
  // count until it is drained.
  overlapped.event->Watch(m_read_completion_fd, false);
  m_read_thread_command_event.notify_all();
  status = eSTAT_io_pending;
  return false;
}

// Collects the result and makes the channel ready for the next InitiateRead. True comes with a
// byte count and eSTAT_ok; false comes with zero bytes and either eSTAT_io_pending or the error.
bool BTDriverIOHandler_t::GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status,
                                                  int32& bytes_read) {
  std::lock_guard<std::mutex> hold(m_lock);
  // CompleteRead raises the eventfd after it has let go of the lock, so the signal can arrive when
  // the result is already collected. Such a late wake-up finds state 0 and is reported as still
  // pending.
  if (m_read_state != 1) {
    bytes_read = 0;
    status = eSTAT_io_pending;
    return false;
  }
  Drain(m_read_completion_fd);
  // One value serves both outputs. A result of 12 leaves 12 in bytes_read and the status is
  // replaced by eSTAT_ok below; a negative result stays as the status and the count is set to
  // zero.
  status = bytes_read = m_read_result;
  // Only a read command is taken back. A shutdown set in the meantime must survive, or the reader
  // would go back to waiting.
  if (m_read_thread_command == eIOHTCMD_read) m_read_thread_command = eIOHTCMD_wait;
  m_read_state = 0;
  overlapped.Clear();
  if (bytes_read < 0) {
    bytes_read = 0;
    return false;
  }
  status = eSTAT_ok;
  return true;
}

// ---- BTUSBIOHandler_t --------------------------------------------------------------

BTUSBIOHandler_t::BTUSBIOHandler_t()
    : BTDriverIOHandler_t("USBTransportRead", "USBTransportWrite", 80), m_owner(nullptr), m_diagnostics_missing(-1) {}

BTUSBIOHandler_t::~BTUSBIOHandler_t() {}

BTTransport_t* BTUSBIOHandler_t::OwnerTransport() { return m_owner; }

// HandleDeviceGone is called after every attempt, once the base class has finished with the read.
// The completion code further down only notes the loss, so the transport does not react to it in
// the middle of a read.
status_t BTUSBIOHandler_t::AttemptRead() {
  const status_t status = BTDeviceIOHandler_t::AttemptRead();
  m_owner->HandleDeviceGone();
  return status;
}

void BTUSBIOHandler_t::AttemptWrite() {
  BTDeviceIOHandler_t::AttemptWrite();
  m_owner->HandleDeviceGone();
}

// An unfinished read also ends up here with a pending status, so the status itself is tested and
// only a disconnected device is noted.
bool BTUSBIOHandler_t::GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_read) {
  const bool completed = BTDriverIOHandler_t::GetReadCompletionStatus(overlapped, status, bytes_read);
  if (!completed && DeviceGoneStatus(status)) m_owner->NoteDeviceGone();
  return completed;
}

// Every status except the framing error goes back unchanged. For a framing error the whole
// transfer is declared used: if 7 bytes are rejected, all 7 are dropped.
status_t BTUSBIOHandler_t::ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) {
  const status_t status = m_owner->ParseRead(m_read_request, buffer, count, bytes_used);
  if (status != eSTAT_usb_framing_error) return status;
  // Each read is one transfer of the device: one that is not a whole packet
  // says nothing about the next. It is reported and dropped, and reading goes
  // on, so that the packets after it arrive.
  m_owner->HandleReadError(status);
  DumpReadBuffer("Rejected bytes:");
  bytes_used = count;
  return eSTAT_ok;
}

// Requests go out in a fixed order: exclusive access if the services ask for it, then start, then
// the first read. Without a write handle neither request is sent, and the channel only reads. A
// failure after OpenHandles goes through AbandonOpen, so the reader is not left running.
status_t BTUSBIOHandler_t::Open(const char* path, uint32 read_request, bool with_write_handle) {
  const bool sco = read_request == IOCTL_TevrinUSB_GET_SCO;
  // The SCO loop does its own pacing and needs its requests back quickly, so it gets the short
  // wait; the other channels leave the waiting to the driver.
  m_wait_value = sco ? 1 : 80;
  // The answer belongs to the device opened before, so it has to be asked again.
  m_diagnostics_missing = -1;
  status_t status = OpenHandles(path, read_request, with_write_handle, sco);
  if (!success(status)) return status;
  if (with_write_handle) {
    if (m_owner->Services() != nullptr && m_owner->Services()->USBExclusiveAccess()) {
      status = WriteHandleRequest(IOCTL_TevrinUSB_SET_EXCLUSIVE, nullptr, 0, nullptr, 0, nullptr);
      if (!success(status)) return AbandonOpen(status);
    }
    status = WriteHandleRequest(IOCTL_TevrinUSB_START, nullptr, 0, nullptr, 0, nullptr);
    // A device already started for another client answers with a general
    // failure; it is ready all the same.
    if (!success(status) && status != ConvertCertainErrorToStatus(ERROR_GEN_FAILURE)) return AbandonOpen(status);
  }
  return StartReading();
}

// The write handle can go first because writes run inside InitiateWrite and no thread is using it.
// Restart comes last, when the joined reader can no longer touch the read buffer. The shutdown
// command must already be set.
void BTUSBIOHandler_t::Close(bool keep_last_write) {
  CloseWriteHandle();
  if (m_read_handle != nullptr) CloseReader();
  Restart(keep_last_write);
}

// Returns 1 for yes and 0 for no, or an error status, so a caller must compare with 1 and not
// merely test for success.
status_t BTUSBIOHandler_t::QueryDiagnostics() {
  uint32 value = 0, returned = 0;
  const status_t status = WriteHandleRequest(IOCTL_TevrinUSB_QUERY_DIAG, nullptr, 0, &value, sizeof(value), &returned);
  if (!success(status)) return status;
  if (returned != 4) return eSTAT_data_length_mismatch;
  return value != 0 ? 1 : 0;
}

// Unlike QueryDiagnostics, a failed request is answered with 1, the same as a yes.
status_t BTUSBIOHandler_t::QuerySCO() {
  uint32 value = 0, returned = 0;
  const status_t status = WriteHandleRequest(IOCTL_TevrinUSB_QUERY_SCO, nullptr, 0, &value, sizeof(value), &returned);
  if (!success(status)) return 1;
  if (returned != 4) return eSTAT_data_length_mismatch;
  return value != 0 ? 1 : 0;
}

// The driver is asked once per open and the answer kept. Only a clear yes counts as present; an
// error is remembered as missing until the next Open.
bool BTUSBIOHandler_t::DiagnosticsMissing() {
  if (m_diagnostics_missing < 0) m_diagnostics_missing = QueryDiagnostics() == 1 ? 0 : 1;
  return m_diagnostics_missing == 1;
}

// Parks the SCO reader and returns once it has acknowledged, after which the caller may use the
// read handle itself. Only ScoReaderLoop acknowledges, so on a channel with the ordinary reader
// this would wait for ever. Each call needs its Resume before the next: a second Pause would save
// the pause command as the one to restore.
void BTUSBIOHandler_t::Pause() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_saved_command = m_read_thread_command;
  m_read_thread_command = eIOHTCMD_pause;
  m_pause_acknowledged = false;
  m_command_signalled = true;
  m_read_thread_command_event.notify_all();
  m_sco_read_thread_pause_completion_event.wait(hold, [&] { return m_pause_acknowledged; });
}

// Restores the command that Pause found, so a read that was under way is taken up again with the
// same buffer.
void BTUSBIOHandler_t::Resume() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_read_thread_command = m_saved_command;
    m_command_signalled = true;
  }
  m_read_thread_command_event.notify_all();
}

// Sends the handle low byte first, so 0x0123 goes out as 23 01, followed by the size in one byte.
// A size of 256 or more does not fit that byte and the call is dropped without an error. The
// request uses the read handle, hence the pause around it.
void BTUSBIOHandler_t::AddSCO(uint16 handle, uint32 max_bytes_per_3ms) {
  if (max_bytes_per_3ms >= 256 || m_read_handle == nullptr) return;
  const uint8 input[3] = {(uint8)handle, (uint8)(handle >> 8), (uint8)max_bytes_per_3ms};
  Pause();
  uint32 returned = 0;
  const bool done = m_read_handle->Control(IOCTL_TevrinUSB_ADD_SCO, input, sizeof(input), nullptr, 0, &returned);
  // The error is fetched before Resume, whose own calls might change it. Reporting waits until the
  // reader is running again.
  const uint32 error = done ? 0 : PlatformGetLastError();
  Resume();
  if (!done) {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    m_owner->HandleWriteError(ConvertCertainErrorToStatus(error), now);
  }
}

void BTUSBIOHandler_t::RemoveSCO(uint16 handle) {
  if (m_read_handle == nullptr) return;
  const uint8 input[2] = {(uint8)handle, (uint8)(handle >> 8)};
  Pause();
  uint32 returned = 0;
  const bool done = m_read_handle->Control(IOCTL_TevrinUSB_REMOVE_SCO, input, sizeof(input), nullptr, 0, &returned);
  const uint32 error = done ? 0 : PlatformGetLastError();
  Resume();
  if (!done) {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    m_owner->HandleWriteError(ConvertCertainErrorToStatus(error), now);
  }
}

// Picks the driver request for a write from its kind, with the direction and other flags masked
// off. Zero means that there is none, and InitiateWrite refuses the write.
uint32 BTUSBIOHandler_t::WriteRequestFor(uint16 data_context, const uint8* bytes, int32 count) {
  const uint16 kind = (uint16)(data_context & cBDC_kind_mask);
  switch (kind) {
    case cBDC_hci_command:
    case cBDC_raw_bytes:
      return IOCTL_TevrinUSB_SEND_CMD;
    case cBDC_acl_data:
      return IOCTL_TevrinUSB_SEND_ACL;
    case cBDC_sco_data:
      return IOCTL_TevrinUSB_SEND_SCO;
    case cBDC_diag_command:
      return IOCTL_TevrinUSB_SEND_DIAG;
    default:
      break;
  }
  // Relies on the download kinds being numbered without a gap between these two; a kind added in
  // that range is treated as a download too.
  if (kind >= cBDC_download_minidriver_write && kind <= cBDC_download_manual) {
    // The count is tested before the first byte is looked at, so an empty write never reads the
    // buffer. With the bulk pipe off, a 9-byte write beginning with 0x4C goes out as a command,
    // while a 5-byte one goes out as ACL data.
    if (DownloadUsesBulkPipe() || count == 5 || count < 1) return IOCTL_TevrinUSB_SEND_ACL;
    switch (bytes[0]) {
      case 0x4C:
      case 0x4D:
      case 0x4E:
      case 0xCE:
      case 0x5E:
      case 0xE5:
        return IOCTL_TevrinUSB_SEND_CMD;
      default:
        return IOCTL_TevrinUSB_SEND_ACL;
    }
  }
  return 0;
}

// Sends the bytes before returning, so a success is a finished write and nothing is left pending.
// The driver gives no count back; success therefore counts all bytes as written.
bool BTUSBIOHandler_t::InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                                     DeviceIOOverlapped_t& overlapped, uint16 data_context) {
  bytes_written = 0;
  ASSERT_TEXT(data_context & cBDC_tx, "data_context & cBDC_tx");
  const uint32 request = WriteRequestFor(data_context, bytes, count);
  if (request == 0) {
    ASSERT_FAILED("A write of a kind the USB driver has no request for");
    status = eSTAT_unknown_error;
    return false;
  }
  // Once the loss is noted, further writes fail here without a driver call.
  if (m_owner->DeviceGone()) {
    status = eSTAT_connection_lost;
    return false;
  }
  status = WriteHandleRequest(request, bytes, (uint32)count, nullptr, 0, nullptr);
  if (DeviceGoneStatus(status)) m_owner->NoteDeviceGone();
  if (!success(status)) return false;
  bytes_written = count;
  return true;
}

bool BTUSBIOHandler_t::GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status,
                                                int32& bytes_written) {
  // Writes complete inside InitiateWrite.
  ASSERT_FAILED("BTUSBIOHandler_t::GetWriteCompletionStatus");
  status = eSTAT_unknown_error;
  bytes_written = 0;
  return false;
}

// ---- BTSDIOHandler_t ---------------------------------------------------------------

BTSDIOHandler_t::BTSDIOHandler_t()
    : BTDriverIOHandler_t("SDIOTransportRead", "SDIOTransportWrite", 80),
      m_owner(nullptr),
      m_write_signalled(false),
      m_write_thread_command(0),
      m_write_request(0),
      m_write_state(0),
      m_write_buffer(nullptr),
      m_write_size(0),
      m_write_result(0),
      m_write_completion_fd(-1) {}

// Close must have joined the writer, as destroying a joinable std::thread ends the process. The
// descriptor is closed here because it is kept from one open to the next.
BTSDIOHandler_t::~BTSDIOHandler_t() {
  ASSERT(!m_write_thread.joinable());
  if (m_write_completion_fd >= 0) close(m_write_completion_fd);
}

BTTransport_t* BTSDIOHandler_t::OwnerTransport() { return m_owner; }

// With a write handle there is also a writer thread, started only after its eventfd and hand-over
// members are ready. Without one, InitiateWrite answers with an invalid handle.
status_t BTSDIOHandler_t::Open(const char* path, uint32 read_request, bool with_write_handle) {
  status_t status = OpenHandles(path, read_request, with_write_handle, false);
  if (!success(status)) return status;
  if (with_write_handle) {
    if (m_write_completion_fd < 0) m_write_completion_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_write_completion_fd < 0) return AbandonOpen(ConvertCertainErrorToStatus(Win32ErrorFromErrno(errno)));
    Drain(m_write_completion_fd);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_write_state = 0;
      m_write_thread_command = 0;
      m_write_signalled = false;
    }
    m_write_thread = std::thread([this] {
      RaisePriority();
      WriterLoop();
    });
    status = WriteHandleRequest(IOCTL_TevrinUSB_SET_EXCLUSIVE, nullptr, 0, nullptr, 0, nullptr);
    if (!success(status)) return AbandonOpen(status);
  }
  return StartReading();
}

// The writer calls the driver through m_write_handle without the lock, so the handle is closed
// only after the join. Both threads are gone before Restart runs.
void BTSDIOHandler_t::Close(bool keep_last_write) {
  if (m_read_handle != nullptr) CloseReader();
  if (m_write_thread.joinable()) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_write_thread_command = 2;
      m_write_signalled = true;
    }
    m_write_thread_command_event.notify_all();
    m_write_thread.join();
  }
  CloseWriteHandle();
  if (m_write_completion_fd >= 0) Drain(m_write_completion_fd);
  Restart(keep_last_write);
}

// Command 1 sends the write that was handed over, 2 ends the thread, and anything else goes back
// to waiting. The request is copied out under the lock and sent without it, so the event thread
// can take the lock during a slow write.
void BTSDIOHandler_t::WriterLoop() {
  for (;;) {
    uint32 request;
    const uint8* buffer;
    int32 size;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_write_thread_command_event.wait(hold, [&] { return m_write_signalled; });
      m_write_signalled = false;
      if (m_write_thread_command == 2) return;
      if (m_write_thread_command != 1) continue;
      request = m_write_request;
      buffer = m_write_buffer;
      size = m_write_size;
    }
    uint32 returned = 0;
    int32 result;
    // The driver takes the whole buffer or fails; what it returns as output
    // is nothing, so a success counts every byte as written.
    if (m_write_handle->Control(request, buffer, (uint32)size, nullptr, 0, &returned))
      result = size;
    else
      result = ConvertLastErrorToStatus();
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_write_result = result;
      m_write_state = 1;
      m_write_thread_command = 0;
    }
    Signal(m_write_completion_fd);
  }
}

// Sends every download write as a command, whatever its length or first byte. Raw bytes have no
// request here and give zero.
uint32 BTSDIOHandler_t::WriteRequestFor(uint16 data_context) {
  const uint16 kind = (uint16)(data_context & cBDC_kind_mask);
  if (kind == cBDC_hci_command || (kind >= cBDC_download_minidriver_write && kind <= cBDC_download_manual))
    return IOCTL_TevrinUSB_SEND_CMD;
  if (kind == cBDC_acl_data) return IOCTL_TevrinUSB_SEND_ACL;
  if (kind == cBDC_sco_data) return IOCTL_TevrinUSB_SEND_SCO;
  if (kind == cBDC_diag_command) return IOCTL_TevrinUSB_SEND_DIAG;
  return 0;
}

// Passes the write to the writer thread and returns false with eSTAT_io_pending. The bytes are not
// copied: the buffer must stay unchanged until GetWriteCompletionStatus has collected the result.
// Only one write may be outstanding.
bool BTSDIOHandler_t::InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                                    DeviceIOOverlapped_t& overlapped, uint16 data_context) {
  bytes_written = 0;
  const uint32 request = WriteRequestFor(data_context);
  if (request == 0 || !m_write_thread.joinable()) {
    ASSERT_TEXT(request != 0, "A write of a kind the SDIO driver has no request for");
    status = request == 0 ? (status_t)eSTAT_unknown_error : ConvertCertainErrorToStatus(ERROR_INVALID_HANDLE);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    ASSERT_TEXT(m_write_state == 0, "m_write_state == eSDIOHTRWST_idle");
    m_write_buffer = bytes;
    m_write_size = count;
    m_write_request = request;
    m_write_thread_command = 1;
    m_write_signalled = true;
  }
  overlapped.buffer = const_cast<uint8*>(bytes);
  overlapped.size = count;
  overlapped.data_context = data_context;
  overlapped.pending = true;
  overlapped.event->Watch(m_write_completion_fd, false);
  m_write_thread_command_event.notify_all();
  status = eSTAT_io_pending;
  return false;
}

// The counterpart of GetReadCompletionStatus: a wake-up without a stored result is reported as
// pending, a negative result becomes the status, and a good one is the byte count.
bool BTSDIOHandler_t::GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status,
                                               int32& bytes_written) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_write_state != 1) {
    status = eSTAT_io_pending;
    bytes_written = 0;
    return false;
  }
  Drain(m_write_completion_fd);
  status = bytes_written = m_write_result;
  m_write_state = 0;
  // The watch ends with the write it was set for; InitiateWrite sets a new one each time.
  overlapped.event->StopWatching();
  overlapped.Clear();
  if (bytes_written < 0) {
    bytes_written = 0;
    return false;
  }
  status = eSTAT_ok;
  return true;
}
