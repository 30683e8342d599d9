// Crashes reported through the assertion handler: each one runs in a death-test
// child that installs the handlers, and the record is read from the log after.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "testenv.h"
#include "win32support/assertsupport.h"

namespace {

using testenv::CountOf;
using testenv::WithoutCR;

// The crashing child runs in its own process, so this file is the only way its report gets back to
// the test, which reads it before and after the child.
std::string LogPath() { return testenv::Dir() + "/program/AssertLog.txt"; }

// Called inside the EXPECT_EXIT statement, so the core limit and the handlers change the child and
// leave the test process as it was.
void PrepareChild() {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // a crash on purpose leaves no core file
  InstallCrashHandlers();
}

// SetUp notes how long the log already is, so that NewLog() returns just what the current test
// added. The log has to grow only: if it became shorter than start_, substr would throw
// std::out_of_range.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef HARPWISE_ASAN
    GTEST_SKIP() << "the sanitizer owns the crash signals";
#endif
    start_ = testenv::ReadFile(LogPath()).size();
  }
  std::string NewLog() const { return WithoutCR(testenv::ReadFile(LogPath()).substr(start_)); }
  size_t start_ = 0;
};

// The pointer itself is volatile, so the compiler has to load it at run time and cannot reason
// from a known null.
int* volatile g_null_pointer = nullptr;
volatile int g_zero = 0;
// Stays true. Being volatile, it keeps the compiler from treating Recurse as endless recursion and
// changing it.
volatile bool g_keep_going = true;
volatile int g_result = 0;
void* volatile g_kept = nullptr;

// noinline gives each crashing function a frame and a symbol of its own; the test looks for that
// name in the EIP line.
__attribute__((noinline)) void WriteThroughNull() { *g_null_pointer = 1; }

__attribute__((noinline)) int DivideByZero() { return 100 / g_zero; }

__attribute__((noinline)) void ExecuteIllegalInstruction() { __builtin_trap(); }

__attribute__((noinline)) void TouchBeyondTheFile() {
  std::string path = testenv::Dir() + "/empty-mapped";
  testenv::WriteFile(path, "");
  FILE* file = fopen(path.c_str(), "r");
  // Mapping an empty file succeeds; it is the access to a page wholly beyond the end of the file
  // that raises SIGBUS instead of SIGSEGV.
  void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
  volatile char c = *(volatile char*)mapped;  // no page behind it: SIGBUS
  (void)c;
}

// Each call takes at least the 512 bytes of frame, so a stack of 8 MB is used up in fewer than
// 16384 calls.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  if (!g_keep_going) return frame[0];
  return Recurse(depth + 1) + frame[0];  // not a tail call
}

TEST_F(CrashTest, SignalsAreReportedAndStillEndTheProcess) {
  struct Case {
    const char* name;
    void (*crash)();
    int signal_number;
    const char* expression;
    const char* faulting_function;
  };
  const Case cases[] = {
      {"null write", WriteThroughNull, SIGSEGV, "Access violation", "WriteThroughNull"},
      {"divide", [] { g_result = DivideByZero(); }, SIGFPE, "Integer divide by zero", "DivideByZero"},
      {"illegal", ExecuteIllegalInstruction, SIGILL, "Illegal instruction", "ExecuteIllegalInstruction"},
      {"bus", TouchBeyondTheFile, SIGBUS, "Access violation", "TouchBeyondTheFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured anew for each case, so that the record of an earlier case cannot satisfy a later
    // one.
    size_t before = testenv::ReadFile(LogPath()).size();
    // The child has to die from the signal itself, not from an exit code, so the handler must let
    // the signal take effect after reporting it.
    EXPECT_EXIT(
        {
          PrepareChild();
          c.crash();
        },
        ::testing::KilledBySignal(c.signal_number), "");
    std::string record = WithoutCR(testenv::ReadFile(LogPath()).substr(before));
    EXPECT_NE(record.find(std::string("\nExpression: ") + c.expression + "\nEIP:        0x"), std::string::npos)
        << record;
    // The faulting instruction is described, and the stack starts at its caller,
    // without the handler's own frames.
    size_t eip = record.find("\nEIP:");
    ASSERT_NE(eip, std::string::npos);
    // Cuts out one line without its newlines: with eip at 40 and the next newline at 90 it takes
    // 49 characters from 41.
    std::string eip_line = record.substr(eip + 1, record.find('\n', eip + 1) - eip - 1);
    EXPECT_NE(eip_line.find(c.faulting_function), std::string::npos) << eip_line;
    EXPECT_NE(record.find("\nCall stack: 0x"), std::string::npos);
    EXPECT_EQ(record.find("CrashSignalHandler"), std::string::npos) << record;
    EXPECT_EQ(record.find("ReportUnhandledException"), std::string::npos) << record;
  }
}

// Unlike the other faults, this one has to end with exit code 254 and not with a signal.
TEST_F(CrashTest, StackOverflowIsReportedThenTheProgramEnds) {
  EXPECT_EXIT(
      {
        PrepareChild();
        Recurse(0);
      },
      ::testing::ExitedWithCode(254), "");
  EXPECT_NE(NewLog().find("\nExpression: Stack overflow\nEIP:        0x"), std::string::npos) << NewLog();
}

TEST_F(CrashTest, StackOverflowOnAnotherThread) {
  EXPECT_EXIT(
      {
        PrepareChild();
        std::thread worker([] {
          // An alternate signal stack belongs to one thread, and a handler cannot run on a stack
          // that is used up, so the worker makes this call itself before it recurses.
          InstallCrashHandlersForThread();
          Recurse(0);
        });
        worker.join();
      },
      ::testing::ExitedWithCode(254), "");
  EXPECT_NE(NewLog().find("\nExpression: Stack overflow\nEIP:        0x"), std::string::npos) << NewLog();
}

TEST_F(CrashTest, UncaughtExceptionsAreReportedWithTheirText) {
  struct Case {
    const char* name;
    void (*thrower)();
    const char* expression;
  };
  // The percent sign has to come out unchanged, which it would not if the text were used as a
  // format. The int has no what(), so a general text stands in.
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("transport table is 100% full"); },
       "transport table is 100% full"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "Insufficient free memory to satisfy allocation request"},
      {"not a std::exception", [] { throw 42; }, "Unhandled exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = testenv::ReadFile(LogPath()).size();
    // The exception leaves a thread's body: nothing catches it.
    EXPECT_EXIT(
        {
          PrepareChild();
          std::thread worker(c.thrower);
          worker.join();
        },
        ::testing::ExitedWithCode(254), "");
    std::string record = WithoutCR(testenv::ReadFile(LogPath()).substr(before));
    // Here the call stack follows the expression directly; there is no EIP line as there is for a
    // signal.
    EXPECT_NE(record.find(std::string("\nExpression: ") + c.expression + "\nCall stack: 0x"), std::string::npos)
        << record;
  }
}

TEST_F(CrashTest, FailedAllocationIsReportedOnceAndThrows) {
#ifndef HARPWISE_ASAN
  EXPECT_EXIT(
      {
        PrepareChild();
        g_ignore_assert_boxes = true;
        int caught = 0;
        for (int i = 0; i < 2; ++i) {
          try {
            // No address space holds this many bytes, so the allocation fails. Storing the result
            // in a volatile keeps the compiler from dropping the call.
            g_kept = ::operator new(SIZE_MAX / 4);
          } catch (const std::bad_alloc&) {
            ++caught;
          }
        }
        _exit(caught == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = NewLog();
  EXPECT_EQ(CountOf(log, "\nExpression: Insufficient free memory to satisfy allocation request\n"), 1u) << log;
#endif
}

}  // namespace
