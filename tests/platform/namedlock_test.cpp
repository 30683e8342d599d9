/*
 * Exercises locks that are known by name and shared between handles, threads and processes. The
 * fixture directs the runtime folder to a test directory, below which the lock folder is expected.
 * The tests open several handles on one name and check existence, ownership and the results of
 * waiting. For the process tests a child is forked and pipes fix the order of events, so that the
 * parent looks at a lock after the child holds it.
 */
#include "platform/namedlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "testenv.h"

namespace {

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder named after the running test keeps the locks of one test apart from those of
    // another.
    runtime_ = testenv::MakeSubdir(std::string("runtime-") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  std::string runtime_;
};

// Runs body in a child process; returns the child's pid. The child ends with
// body's result as its exit code.
template <typename F>
pid_t Spawn(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, so it does not return into the test run or carry out the
    // exit handlers it inherited from the parent.
    int rc = body();
    ::_exit(rc);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus the signal number, so SIGKILL (9) gives 137 and
  // cannot be confused with the codes 0 and 10 used here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe the child writes one byte into once it holds what the test needs.
struct Signal {
  // Element 0 is the reading end and element 1 the writing end. The object must be created before
  // the fork, so that both processes share the same pipe.
  int fds[2];
  Signal() { EXPECT_EQ(0, ::pipe(fds)); }
  ~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Notify() { EXPECT_EQ(1, ::write(fds[1], "x", 1)); }
  void Await() {
    char c;
    EXPECT_EQ(1, ::read(fds[0], &c, 1));
  }
};

TEST_F(NamedLockTest, FolderIsPrivateAndNamesStayInside) {
  std::string folder = NamedLock_t::LockFolder();
  EXPECT_EQ(runtime_ + "/harpwise", folder);
  struct stat st;
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  // The mask 077 selects the group and other bits, none of which may be set.
  EXPECT_EQ(0u, st.st_mode & 077);

  for (const char* name : {"../../etc/passwd", "a/b", "..", "Harpwise Multi-instance on Port 0x2228 (8744)"}) {
    std::string stem = NamedLock_t::EncodeName(name);
    EXPECT_EQ(std::string::npos, stem.find('/')) << name;
    EXPECT_EQ(std::string::npos, stem.find("..")) << name;
  }
  EXPECT_EQ("Harpwise%20Server%20Single%20Running%20Instance",
            NamedLock_t::EncodeName("Harpwise Server Single Running Instance"));
}

TEST_F(NamedLockTest, RefusesAFolderSomeoneElseCouldWrite) {
  std::string folder = runtime_ + "/harpwise";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0777));
  // mkdir applies the process's umask to the mode, so chmod is needed to make the folder really
  // writable by others.
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
  // The runtime folder is unusable, so the fallback below /tmp is taken.
  EXPECT_NE(folder, NamedLock_t::LockFolder());
}

TEST_F(NamedLockTest, ExistsOnlyWhileAHandleIsOpen) {
  const char* name = "HarpwiseStartup";
  EXPECT_FALSE(NamedLock_t::Exists(name));
  NamedLock_t probe;
  EXPECT_EQ((status_t)0xC0000002, probe.Open(name)) << "open-only must not create";
  EXPECT_FALSE(NamedLock_t::Exists(name));
  {
    NamedLock_t lock;
    // Starts as the opposite of the expected result, which shows that Create wrote it.
    bool existed = true;
    ASSERT_EQ(0, lock.Create(name, false, &existed));
    EXPECT_FALSE(existed);
    EXPECT_FALSE(lock.IsOwned());
    EXPECT_TRUE(NamedLock_t::Exists(name));
    NamedLock_t second;
    EXPECT_EQ(0, second.Open(name));
  }
  EXPECT_FALSE(NamedLock_t::Exists(name));
}

TEST_F(NamedLockTest, CreateOwnedReportsAnExistingLockWithoutOwningIt) {
  NamedLock_t first;
  bool existed = true;
  ASSERT_EQ(0, first.Create("GENBURN", true, &existed));
  EXPECT_FALSE(existed);
  EXPECT_TRUE(first.IsOwned());

  NamedLock_t second;
  ASSERT_EQ(0, second.Create("GENBURN", true, &existed));
  EXPECT_TRUE(existed);
  EXPECT_FALSE(second.IsOwned());
  // Asking for ownership of an existing lock gives a usable handle but no ownership, so this wait
  // times out until the first handle releases.
  EXPECT_EQ(eNLW_timeout, second.Wait(20));
  ASSERT_EQ(0, first.Release());
  EXPECT_EQ(eNLW_acquired, second.Wait(1000));
  EXPECT_EQ((status_t)0xC0000120, first.Release()) << "releasing a lock one does not own fails";
}

TEST_F(NamedLockTest, OwnershipCountsAndThreadsExcludeEachOther) {
  NamedLock_t a;
  ASSERT_EQ(0, a.Create("CriticalFunctionMUTEX", false, nullptr));
  ASSERT_EQ(eNLW_acquired, a.Wait(0));
  // The owner may wait again without blocking. That makes two acquisitions, so the other thread
  // gets the lock after the second Release.
  ASSERT_EQ(eNLW_acquired, a.Wait(0));

  std::atomic<int> result{-1};
  std::thread other([&] {
    NamedLock_t b;
    if (b.Open("CriticalFunctionMUTEX") != 0) return;
    result = b.Wait(NamedLock_t::cINFINITE);
  });
  ::usleep(50 * 1000);
  // -1 means that the other thread has not stored a wait result yet.
  EXPECT_EQ(-1, result.load()) << "the other thread must wait while we own the lock";
  ASSERT_EQ(0, a.Release());
  ::usleep(50 * 1000);
  EXPECT_EQ(-1, result.load()) << "one release of two keeps the lock owned";
  ASSERT_EQ(0, a.Release());
  other.join();
  EXPECT_EQ(eNLW_acquired, result.load());
}

TEST_F(NamedLockTest, AcrossProcesses) {
  // The pipes run in opposite directions: the child reports through held that it owns the lock,
  // and the parent allows the release through go.
  Signal held, go;
  pid_t child = Spawn([&] {
    NamedLock_t lock;
    bool existed = true;
    // Exit code 10 tells a failed setup in the child from success; the parent checks it at the
    // end.
    if (lock.Create("PORTLISTFILE", true, &existed) != 0 || existed || !lock.IsOwned()) return 10;
    held.Notify();
    go.Await();
    lock.Release();
    return 0;
  });
  held.Await();
  EXPECT_TRUE(NamedLock_t::Exists("PORTLISTFILE"));
  NamedLock_t mine;
  ASSERT_EQ(0, mine.Open("PORTLISTFILE"));
  EXPECT_EQ(eNLW_timeout, mine.Wait(30));
  go.Notify();
  EXPECT_EQ(eNLW_acquired, mine.Wait(5000));
  EXPECT_EQ(0, WaitExit(child));
}

TEST_F(NamedLockTest, AKilledHolderLeavesNoLockBehind) {
  Signal held;
  pid_t child = Spawn([&] {
    NamedLock_t lock;
    if (lock.Create("Harpwise Server Single Running Instance", true, nullptr) != 0) return 10;
    held.Notify();
    for (;;) ::pause();
  });
  held.Await();
  EXPECT_TRUE(NamedLock_t::Exists("Harpwise Server Single Running Instance"));
  ::kill(child, SIGKILL);
  // Waiting for the child first makes sure that the process has ended before the lock's existence
  // is checked.
  EXPECT_EQ(128 + SIGKILL, WaitExit(child));
  EXPECT_FALSE(NamedLock_t::Exists("Harpwise Server Single Running Instance"));

  // A lock whose owner died while another process still had it open is
  // handed on as abandoned.
  NamedLock_t keeper;
  Signal held2;
  pid_t owner = Spawn([&] {
    NamedLock_t lock;
    if (lock.Create("MutexLaunchingHarpwise", true, nullptr) != 0 || !lock.IsOwned()) return 10;
    held2.Notify();
    for (;;) ::pause();
  });
  held2.Await();
  // This handle must be open before the owner is killed; without it the lock would vanish, as in
  // the first half, and there would be nothing to hand on.
  ASSERT_EQ(0, keeper.Open("MutexLaunchingHarpwise"));
  ::kill(owner, SIGKILL);
  WaitExit(owner);
  EXPECT_EQ(eNLW_abandoned, keeper.Wait(1000));
  // An abandoned result still gives ownership, so the lock has to be released like any other.
  ASSERT_EQ(0, keeper.Release());
  EXPECT_EQ(eNLW_acquired, keeper.Wait(0)) << "a proper release is not reported as abandoned";
}

}  // namespace
