// The assertion handler, and the crash reporting that goes through it.
//
// A failed assertion is written as a record to "AssertLog.txt" (CR LF line ends)
// and to the debug log, then shown in a box (abort, retry, ignore) on a thread of
// its own, unless boxes are switched off or ASSERTQUIT ends the program first.
//
// The log stays bounded whatever fires how often: the same assertion (its text,
// file and line) is written at most once every few seconds, its record then
// followed by how often it fired without one in between; and past 1 MiB the
// file becomes the one previous copy "AssertLog.old.txt" and a new one starts.
//
// Re-entry: an assertion raised on a thread that is already inside AssertFailed
// (in the clock, the lock, the logging or the box code the handler calls) is
// dropped. A thread-local depth counter tells; the box thread counts as inside.
//
// Crashes: signal handlers on an alternate stack report SIGSEGV, SIGBUS, SIGFPE
// and SIGILL as the exceptions they stand for, then restore the default action
// and raise the signal again, so the process still dies of it. A stack overflow
// ends the program after the report. Uncaught C++ exceptions are reported from
// the terminate handler, and the first failed allocation from the new handler.
#include "win32support/assertsupport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "platform/diagnostics.h"
#include "win32support/debuglog.h"
#include "win32support/mutex.h"
#include "win32support/stringformat.h"
#include "win32support/systemtime.h"

bool g_assert_quit = false;
bool g_ignore_assert_boxes = false;
FILE* g_last_assert_file = nullptr;

namespace {

const int kMaxCallStackEntries = 30;
const size_t kAssertReasonSize = 2048;
const char kAllocationFailureText[] = "Insufficient free memory to satisfy allocation request";

std::atomic<AssertObserver_t> g_observer{nullptr};

// Guarded by the assertion log lock.
char g_assert_reason[kAssertReasonSize];
FILE* g_assert_log = nullptr;
char g_assert_log_path[4096];
long g_assert_log_size = 0;  // bytes in the open log

// The open log is renamed to the previous copy when a record would take it
// past this size.
const long kAssertLogLimit = 1024 * 1024;
const char kAssertLogName[] = "AssertLog.txt";
const char kPreviousAssertLogName[] = "AssertLog.old.txt";
// A repeat of the same assertion within this time is counted, not written.
const uint64 kRepeatIntervalUs = 5000000;
// Assertions remembered for the repeat rule; past this the one written
// longest ago is forgotten (its pending count written first).
const size_t kMaxRecentAssertions = 64;

struct RecentAssertion_t {
  std::string expression;
  std::string file;
  int line;
  uint64 written_us;  // monotonic time of its last record
  uint32 unwritten;   // times it fired since then without a record
};
// Guarded by the assertion log lock; kept to the end of the process.
std::vector<RecentAssertion_t>& RecentAssertions() {
  static std::vector<RecentAssertion_t>* recent = new std::vector<RecentAssertion_t>;
  return *recent;
}

uint64 MonotonicNowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64)now.tv_sec * 1000000u + (uint64)now.tv_nsec / 1000u;
}

// Depth of AssertFailed on this thread (re-entry check).
thread_local int t_assert_depth = 0;
// The exception being reported on this thread (the "exception context").
thread_local bool t_reporting_exception = false;
thread_local uintptr_t t_exception_address = 0;

// Created on the first assertion and kept to the very end of the process, so
// that an assertion raised while static objects are destroyed still has it.
Mutex_t& AssertLogLock() {
  static Mutex_t* lock = new Mutex_t;
  return *lock;
}

class AssertDepth_t {
 public:
  AssertDepth_t() { ++t_assert_depth; }
  ~AssertDepth_t() { --t_assert_depth; }
};

const char* ShortFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// Opens the assertion log on first use (and again after a failed attempt);
// called under the assertion log lock.
void OpenAssertLog() {
  std::string folder = PlatformWritableProgramFolder();
  std::string path = folder.empty() ? std::string() : folder + "/" + kAssertLogName;
  snprintf(g_assert_log_path, sizeof g_assert_log_path, "%s", path.c_str());
  if (path.empty() || path.size() >= sizeof g_assert_log_path) return;
  // Its owner's only, like the other logs: assertion texts can hold program state.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ((info.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
    close(fd);
    return;
  }
  FILE* file = fdopen(fd, "a");
  if (!file) {
    close(fd);
    return;
  }
  g_assert_log = file;
  g_assert_log_size = (long)info.st_size;
  WriteTextWithCRLF(g_assert_log, "\n\n---- ASSERT LOG OPENED ----\n");
  uint16_t version[4];
  PlatformFileVersion(version);
  WriteTextWithCRLF(g_assert_log,
                    Format("Version %d.%d.%d.%d\n", version[0], version[1], version[2], version[3]).c_str());
  fflush(g_assert_log);
  const long size = ftell(g_assert_log);
  if (size >= 0) g_assert_log_size = size;
}

// The bytes WriteTextWithCRLF writes for the text.
size_t CRLFLength(const std::string& text) {
  size_t length = text.size();
  for (char c : text) length += c == '\n';
  return length;
}

// Under the assertion log lock: when the open log cannot take bytes more, it
// becomes the previous copy (an older one goes) and a new log is opened.
void MakeRoomInAssertLog(size_t bytes) {
  if (!g_assert_log || g_assert_log_size + (long)bytes <= kAssertLogLimit) return;
  fclose(g_assert_log);
  g_assert_log = nullptr;
  const std::string path = g_assert_log_path;
  const std::string previous = path.substr(0, path.size() - strlen(kAssertLogName)) + kPreviousAssertLogName;
  rename(path.c_str(), previous.c_str());
  OpenAssertLog();
}

void WriteToAssertLog(const std::string& text) {
  if (!g_assert_log) return;
  WriteTextWithCRLF(g_assert_log, text.c_str());
  g_assert_log_size += (long)CRLFLength(text);
}

std::string UnwrittenRepeatsText(const RecentAssertion_t& recent) {
  return Format("Repeated %u more times since its last record: File: %s, Line: %d, Expression: ", recent.unwritten,
                recent.file.c_str(), recent.line) +
         recent.expression + "\n\n";
}

// Under the assertion log lock: whether this firing is written, by the repeat
// rule; unwritten receives how often it fired without a record before.
bool DueForRecord(const char* expression, const char* file, int line, uint32& unwritten) {
  std::vector<RecentAssertion_t>& recent = RecentAssertions();
  const uint64 now = MonotonicNowUs();
  unwritten = 0;
  for (RecentAssertion_t& entry : recent) {
    if (entry.line != line || entry.expression != expression || entry.file != ShortFileName(file)) continue;
    if (now - entry.written_us < kRepeatIntervalUs) {
      ++entry.unwritten;
      return false;
    }
    unwritten = entry.unwritten;
    entry.unwritten = 0;
    entry.written_us = now;
    return true;
  }
  if (recent.size() >= kMaxRecentAssertions) {
    size_t oldest = 0;
    for (size_t i = 1; i < recent.size(); ++i)
      if (recent[i].written_us < recent[oldest].written_us) oldest = i;
    if (recent[oldest].unwritten > 0) {
      const std::string text = UnwrittenRepeatsText(recent[oldest]);
      MakeRoomInAssertLog(CRLFLength(text));
      WriteToAssertLog(text);
    }
    recent.erase(recent.begin() + (long)oldest);
  }
  recent.push_back(RecentAssertion_t{expression, ShortFileName(file), line, now, 0});
  return true;
}

}  // namespace

void WriteUnwrittenAssertRepeats() {
  MutexLock_t hold(AssertLogLock());
  for (RecentAssertion_t& entry : RecentAssertions()) {
    if (entry.unwritten == 0) continue;
    const std::string text = UnwrittenRepeatsText(entry);
    MakeRoomInAssertLog(CRLFLength(text));
    WriteToAssertLog(text);
    entry.unwritten = 0;
  }
  if (g_assert_log) fflush(g_assert_log);
}

namespace {

// Where the crash was, so the handler can leave out its own frames.
int TrimToFault(uintptr_t* stack, int count, uintptr_t fault) {
  if (fault == 0) return count;
  for (int i = 0; i < count; ++i) {
    if (stack[i] == fault || stack[i] == fault + 1) {
      memmove(stack, stack + i + 1, (size_t)(count - i - 1) * sizeof stack[0]);
      return count - i - 1;
    }
  }
  return count;
}

// ---- TerminateApplication and its flushes ---------------------------------
const int kMaxTerminateFlushes = 32;
struct FlushSlot_t {
  std::atomic<TerminateFlush_t> flush;
  std::atomic<void*> context;
};
FlushSlot_t g_flushes[kMaxTerminateFlushes];
pthread_mutex_t g_flush_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_next_flush{0};
std::atomic<long> g_terminating_thread{0};

long CurrentThread() { return syscall(SYS_gettid); }

// ---- the box ---------------------------------------------------------------
void ShowAssertBox(const std::string& text, uint32& answer) {
  t_assert_depth = 1;  // assertions in the box code are the handler's own
  try {
    answer = ShowMessageBox(nullptr, "Assert failed", text.c_str(), eMBI_error, eMBB_abort_retry_ignore);
  } catch (...) {
    answer = 0;
  }
}

// ---- crash handlers --------------------------------------------------------
const size_t kAltStackSize = 256 * 1024;

// Plain thread-local data, read by the signal handler.
thread_local uintptr_t t_stack_low = 0;
thread_local uintptr_t t_stack_guard = 0;
thread_local bool t_alt_stack_installed = false;

// Frees the alternate stack when its thread ends.
struct AltStackOwner_t {
  void* memory = nullptr;
  size_t size = 0;
  ~AltStackOwner_t() {
    if (!memory) return;
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, size);
  }
};
thread_local AltStackOwner_t t_alt_stack_owner;

bool IsStackOverflow(uintptr_t fault) {
  if (t_stack_low == 0 || fault == 0) return false;
  // Below the lowest usable stack address lies the guard (a page or more for
  // threads, the kernel's 1 MB gap for the main thread).
  const uintptr_t kGuardGap = 1024 * 1024;
  const uintptr_t kSlack = 64 * 1024;
  uintptr_t low = t_stack_low > kGuardGap ? t_stack_low - kGuardGap : 0;
  return fault >= low && fault < t_stack_low + t_stack_guard + kSlack;
}

uint32 ExceptionCodeForSignal(int signal_number, const siginfo_t* info) {
  switch (signal_number) {
    case SIGSEGV:
      return IsStackOverflow((uintptr_t)info->si_addr) ? 0xC00000FD : 0xC0000005;
    case SIGBUS:
      return 0xC0000005;
    case SIGILL:
      return (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTINV: return 0xC0000090;
        default: return 0xC00002B4;  // multiple floating-point faults
      }
  }
  return 0;
}

uintptr_t FaultingInstruction(void* context) {
  const ucontext_t* uc = (const ucontext_t*)context;
  if (!uc) return 0;
#if defined(__x86_64__)
  return (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
  return (uintptr_t)uc->uc_mcontext.pc;
#else
  return 0;
#endif
}

void CrashSignalHandler(int signal_number, siginfo_t* info, void* context) {
  int saved_errno = errno;
  ReportUnhandledException(ExceptionCodeForSignal(signal_number, info), nullptr, FaultingInstruction(context));
  // Let the process die of the signal, as it would have without us: the signal
  // is blocked while this handler runs, so it arrives right after the return.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
  errno = saved_errno;
}

[[noreturn]] void OnTerminate() {
  try {
    std::exception_ptr pending = std::current_exception();
    if (pending) {
      try {
        std::rethrow_exception(pending);
      } catch (const std::bad_alloc&) {
        ReportUnhandledException(0xE06D7363, kAllocationFailureText, 0);
      } catch (const std::exception& error) {
        ReportUnhandledException(0xE06D7363, error.what(), 0);
      } catch (...) {
        ReportUnhandledException(0xE06D7363, nullptr, 0);
      }
    } else {
      ReportUnhandledException(0, nullptr, 0);
    }
  } catch (...) {
  }
  TerminateApplication();
}

void OnAllocationFailure() {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    try {
      ReportUnhandledException(0xE06D7363, kAllocationFailureText, 0);
    } catch (...) {
    }
  }
  throw std::bad_alloc();
}

}  // namespace

void SetAssertObserver(AssertObserver_t observer) { g_observer.store(observer); }

// Set while ReportFailedCheck records a check on outside input: no box, no quit.
static thread_local bool t_record_only = false;

__attribute__((noinline)) void AssertFailed(const char* expression, const char* file, int line,
                                            bool only_under_debugger) {
  if (only_under_debugger && !IsDebuggerRunning()) return;
  if (t_assert_depth > 0) return;
  AssertDepth_t depth;
  if (!expression) expression = "";
  if (!file) file = "";

  if (AssertObserver_t observer = g_observer.load()) observer(expression, file, line);

  uint32 unwritten = 0;
  bool due;
  {
    MutexLock_t hold(AssertLogLock());
    due = DueForRecord(expression, file, line, unwritten);
  }

  // The record. The stack starts at the caller of this function, or at the
  // frame that faulted while an exception is reported.
  std::string record;
  if (due) {
    uintptr_t stack[kMaxCallStackEntries + 16];
    int count = PlatformCaptureStack(stack, kMaxCallStackEntries + 16, 1);
    if (t_reporting_exception) count = TrimToFault(stack, count, t_exception_address);
    if (count > kMaxCallStackEntries) count = kMaxCallStackEntries;

    TimeStamp_t now;
    memset(&now, 0, sizeof now);
    uint64 now_us = GetSystemTimeUs(&now);
    record =
        Format("assertion failure %d/%d/%02d, %d:%02d:%02d.%06d\nFile: %s\nLine: %d\nExpression: ", now.month, now.day,
               now.year % 100, now.hour, now.minute, now.second, (int)now.microseconds, ShortFileName(file), line);
    record += expression;
    std::string description;
    if (t_reporting_exception && t_exception_address != 0) {
      DescribeCodeAddress(t_exception_address, description);
      record += Format("\nEIP:        0x%08" PRIXPTR " (", t_exception_address) + description + ")";
    }
    for (int i = 0; i < count; ++i) {
      DescribeCodeAddress(stack[i] - 1, description);
      record += Format(i == 0 ? "\nCall stack: 0x%08" PRIXPTR " (" : "\n            0x%08" PRIXPTR " (", stack[i]);
      record += description + ")";
    }
    record += "\n\n";
    if (IsDebuggerRunning()) LogDebugMessage("Assert fired at system time = %" PRId64 " us\n", (int64)now_us);
  }

  std::string log_path;
  {
    MutexLock_t hold(AssertLogLock());
    if (!g_assert_log) {
      OpenAssertLog();
      // The counts of repeats still unwritten when the program ends.
      static bool exit_writer_registered = false;
      if (g_assert_log && !exit_writer_registered) exit_writer_registered = atexit(WriteUnwrittenAssertRepeats) == 0;
    }
    log_path = g_assert_log_path;
    if (due) {
      std::string text = record;
      if (g_assert_reason[0]) text += std::string("\n\nPossible reason:\n") + g_assert_reason + "\n\n";
      if (unwritten > 0) text += Format("Repeated %u more times since its last record\n\n", unwritten);
      MakeRoomInAssertLog(CRLFLength(text));
      WriteToAssertLog(text);
    }
    if (g_assert_reason[0] && g_last_assert_file) {
      WriteTextWithCRLF(g_last_assert_file, g_assert_reason);
      fclose(g_last_assert_file);
      g_last_assert_file = nullptr;
    }
    g_assert_reason[0] = 0;
    if (g_assert_log) fflush(g_assert_log);
  }

  if (due) LogDebugText(record.c_str());

  if (g_ignore_assert_boxes || t_record_only) return;
  if (g_assert_quit) TerminateApplication();

  std::string text = "Assertion failed!  The information presented here\n"
                     "should be reported to the responsible engineer by\n"
                     "sending a copy of the assert log file.\n"
                     "Asserts are logged to " + log_path + "\n\nFile: " + ShortFileName(file) +
                     Format("\nLine: %d\nExpression: ", line) + expression +
                     "\n\nPress Retry to debug the application\n";
  uint32 answer = 0;
  try {
    std::thread box(ShowAssertBox, std::cref(text), std::ref(answer));
    box.join();
  } catch (...) {
    TerminateApplication();
  }
  // A closed box or an answer that is no button of the box counts as Ignore.
  answer = SanitizeBoxAnswer(eMBB_abort_retry_ignore, answer);
  if (answer == eMBA_abort) TerminateApplication();
  // Retry breaks into the debugger. Without one, a breakpoint would end the
  // process with SIGTRAP, so Retry then goes on like Ignore.
  if (answer == eMBA_retry && IsDebuggerRunning()) raise(SIGTRAP);

  if (!IsDebuggerRunning()) g_ignore_assert_boxes = true;
}

void ReportFailedCheck(const char* expression, const char* file, int line) {
  const bool outer = t_record_only;
  t_record_only = true;
  AssertFailed(expression, file, line, false);
  t_record_only = outer;
}

void AppendAssertReason(const char* text) {
  if (!text) return;
  size_t added = strlen(text);  // outside the lock: a bad pointer must not crash while holding it
  MutexLock_t hold(AssertLogLock());
  size_t length = strlen(g_assert_reason);
  if (length + added + 2 >= kAssertReasonSize) return;
  if (length) g_assert_reason[length++] = '\n';
  memcpy(g_assert_reason + length, text, added + 1);
}

int ReportUnhandledException(uint32 code, const char* description, uintptr_t fault_address) {
  bool was_reporting = t_reporting_exception;
  uintptr_t was_address = t_exception_address;
  t_reporting_exception = true;
  t_exception_address = fault_address;
  const char* expression;
  switch (code) {
    case 0xC0000005: expression = "Access violation"; break;
    case 0xC0000094: expression = "Integer divide by zero"; break;
    case 0xC0000096: expression = "Privileged instruction"; break;
    case 0xC000001D: expression = "Illegal instruction"; break;
    case 0xC0000025: expression = "Noncontinuable exception"; break;
    case 0x80000001: expression = "Guard page violation"; break;
    case 0xC00000FD: expression = "Stack overflow"; break;
    case 0xE06D7363: expression = description ? description : "Unhandled exception"; break;
    default: expression = "Unhandled exception"; break;
  }
  AssertFailed(expression, __FILE__, __LINE__, false);
  if (code == 0xC0000025 || code == 0xC00000FD) TerminateApplication();
  t_reporting_exception = was_reporting;
  t_exception_address = was_address;
  return 0;
}

void DescribeCodeAddress(uintptr_t address, std::string& out) {
  std::string symbol, file;
  uintptr_t displacement = 0;
  int line = 0;
  if (!PlatformDescribeAddress(address, symbol, displacement, file, line) || symbol.empty()) {
    out = "UNKNOWN";
    return;
  }
  if (symbol.size() > 100) symbol.resize(100);  // names are looked up with up to 100 characters
  if (!file.empty() && line > 0) {
    out = Format("%s +0x%" PRIXPTR ", %s line %d", symbol.c_str(), displacement, ShortFileName(file.c_str()), line);
  } else {
    out = Format("%s +0x%" PRIXPTR, symbol.c_str(), displacement);
  }
}

bool IsDebuggerRunning() {
  static std::atomic<int> cached{-1};
  int answer = cached.load(std::memory_order_relaxed);
  if (answer < 0) {
    answer = PlatformIsDebuggerAttached() ? 1 : 0;
    cached.store(answer, std::memory_order_relaxed);
  }
  return answer != 0;
}

void TerminateApplication() {
  long self = CurrentThread();
  long expected = 0;
  if (!g_terminating_thread.compare_exchange_strong(expected, self) && expected != self) {
    // Another thread is ending the process and flushing the logs: let it
    // finish, but do not wait for ever on a flush that hangs.
    for (int i = 0; i < 500; ++i) PlatformSleepMs(10);
    _exit(254);
  }
  // Each flush runs once, even when a flush ends up here again (an assertion in
  // a flush under ASSERTQUIT): the nested call goes on with the next one.
  for (;;) {
    int slot = g_next_flush.fetch_add(1);
    if (slot >= kMaxTerminateFlushes) break;
    TerminateFlush_t flush = g_flushes[slot].flush.load();
    if (flush) flush(g_flushes[slot].context.load());
  }
  if (g_assert_log) fflush(g_assert_log);
  fflush(stdout);
  fflush(stderr);
  _exit(254);
}

void RegisterTerminateFlush(TerminateFlush_t flush, void* context) {
  if (!flush) return;
  pthread_mutex_lock(&g_flush_lock);
  int free_slot = -1;
  bool known = false;
  for (int i = 0; i < kMaxTerminateFlushes; ++i) {
    TerminateFlush_t present = g_flushes[i].flush.load();
    if (present == flush && g_flushes[i].context.load() == context) known = true;
    if (!present && free_slot < 0) free_slot = i;
  }
  if (!known && free_slot >= 0) {
    g_flushes[free_slot].context.store(context);
    g_flushes[free_slot].flush.store(flush);
  }
  pthread_mutex_unlock(&g_flush_lock);
}

void UnregisterTerminateFlush(TerminateFlush_t flush, void* context) {
  pthread_mutex_lock(&g_flush_lock);
  for (int i = 0; i < kMaxTerminateFlushes; ++i) {
    if (g_flushes[i].flush.load() == flush && g_flushes[i].context.load() == context) {
      g_flushes[i].flush.store(nullptr);
      g_flushes[i].context.store(nullptr);
    }
  }
  pthread_mutex_unlock(&g_flush_lock);
}

void WriteTextWithCRLF(FILE* file, const char* text) {
  if (!file || !text) return;
  const char* start = text;
  while (const char* line_feed = strchr(start, '\n')) {
    if (line_feed > start) fwrite(start, 1, (size_t)(line_feed - start), file);
    fwrite("\r\n", 1, 2, file);
    start = line_feed + 1;
  }
  if (*start) fwrite(start, 1, strlen(start), file);
}

__attribute__((noinline)) uintptr_t GetReturnAddress() { return (uintptr_t)__builtin_return_address(0); }

void InstallCrashHandlers() {
  static std::atomic<bool> installed{false};
  if (!installed.exchange(true)) {
    // Load what the report needs now rather than from a signal handler: the
    // unwinder (backtrace loads it on first use) and the debugger answer.
    void* frames[4];
    backtrace(frames, 4);
    IsDebuggerRunning();

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = CrashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal_number, &action, nullptr);
    std::set_terminate(OnTerminate);
    std::set_new_handler(OnAllocationFailure);
  }
  InstallCrashHandlersForThread();
}

void InstallCrashHandlersForThread() {
  if (t_alt_stack_installed) return;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  size_t total = kAltStackSize + (size_t)page;
  void* memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  mprotect(memory, (size_t)page, PROT_NONE);  // a guard below the alternate stack
  stack_t alt;
  memset(&alt, 0, sizeof alt);
  alt.ss_sp = (char*)memory + page;
  alt.ss_size = kAltStackSize;
  if (sigaltstack(&alt, nullptr) != 0) {
    munmap(memory, total);
    return;
  }
  t_alt_stack_owner.memory = memory;
  t_alt_stack_owner.size = total;
  t_alt_stack_installed = true;

  // The thread's own stack bounds, to tell a stack overflow from other faults.
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) t_stack_low = (uintptr_t)low;
    if (pthread_attr_getguardsize(&attributes, &guard) == 0) t_stack_guard = guard;
    pthread_attr_destroy(&attributes);
  }
}
