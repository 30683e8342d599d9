/*
 * Checks where the program believes it is installed and which folder it may write its state to.
 * The fixture points HOME into the test folder and clears XDG_STATE_HOME, so state folders are
 * created below temporary paths. The tests then move the program folder by override or environment
 * variable and compare the resulting paths, folder modes and write checks. The override and
 * environment belong to the whole process, so what one test changes must be put back before the
 * next.
 */
#include "platform/appfolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "testenv.h"

namespace {

// Every test leaves the override, HOME and XDG_STATE_HOME as it found them.
class AppFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testenv::Dir() + "/program";
    Save("HOME", home_);
    Save("XDG_STATE_HOME", state_);
    Save("HARPWISE_PROGRAM_DIR", program_env_);
    ::setenv("HOME", testenv::MakeSubdir("home").c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
  }
  void TearDown() override {
    // No earlier override is saved. It is set to program_, the value the first test expects to
    // find before it sets one itself.
    PlatformSetProgramFolderOverride(program_.c_str());
    Restore("HOME", home_);
    Restore("XDG_STATE_HOME", state_);
    Restore("HARPWISE_PROGRAM_DIR", program_env_);
  }
  static void Save(const char* name, std::pair<bool, std::string>& slot) {
    const char* value = std::getenv(name);
    // The flag keeps an unset variable apart from one set to an empty string, since both leave an
    // empty value here.
    slot = {value != nullptr, value ? value : ""};
  }
  static void Restore(const char* name, const std::pair<bool, std::string>& slot) {
    if (slot.first) {
      ::setenv(name, slot.second.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::string program_;
  std::pair<bool, std::string> home_, state_, program_env_;
};

std::string ProgramPath() {
  std::string path;
  EXPECT_TRUE(PlatformGetProgramPath(path));
  return path;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // A missing path gives mode 0, which fails the comparison with 0700.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(AppFolderTest, ProgramPathFollowsOverrideThenEnvironmentThenExecutable) {
  EXPECT_EQ(ProgramPath(), program_ + "/harpwise");
  PlatformSetProgramFolderOverride("/opt/elsewhere/");
  EXPECT_EQ(ProgramPath(), "/opt/elsewhere/harpwise");

  ::setenv("HARPWISE_PROGRAM_DIR", "/from/environment", 1);
  EXPECT_EQ(ProgramPath(), "/opt/elsewhere/harpwise");  // the override wins
  PlatformSetProgramFolderOverride(nullptr);
  EXPECT_EQ(ProgramPath(), "/from/environment/harpwise");

  ::unsetenv("HARPWISE_PROGRAM_DIR");
  char exe[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  ASSERT_GT(length, 0);
  EXPECT_EQ(ProgramPath(), std::string(exe, (size_t)length));
}

TEST_F(AppFolderTest, StateFolderIsCreatedPrivate) {
  std::string xdg = testenv::Dir() + "/xdg-state/nested";
  ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
  EXPECT_EQ(PlatformUserStateFolder(), xdg + "/harpwise");
  EXPECT_EQ(ModeOf(xdg + "/harpwise"), 0700u);

  // Without it (or with a relative one, which does not count) the home folder's.
  std::string home = std::getenv("HOME");
  // The null entry leaves the variable unset; the second entry sets a relative path. Both must end
  // in the same folder.
  for (const char* value : {(const char*)nullptr, "relative/state"}) {
    if (value) {
      ::setenv("XDG_STATE_HOME", value, 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    EXPECT_EQ(PlatformUserStateFolder(), home + "/.local/state/harpwise");
    EXPECT_EQ(ModeOf(home + "/.local/state/harpwise"), 0700u);
  }
}

TEST_F(AppFolderTest, FolderWritable) {
  std::string file = testenv::Dir() + "/plain-file";
  testenv::WriteFile(file, "x");
  EXPECT_TRUE(PlatformFolderWritable(program_));
  EXPECT_FALSE(PlatformFolderWritable(testenv::Dir() + "/missing"));
  EXPECT_FALSE(PlatformFolderWritable(file));
  EXPECT_FALSE(PlatformFolderWritable(file + "/below"));  // even root cannot make it
  EXPECT_FALSE(PlatformFolderWritable(""));
}

TEST_F(AppFolderTest, WritableProgramFolderFallsBackToTheStateFolder) {
  EXPECT_EQ(PlatformWritableProgramFolder(), program_);

  std::string file = testenv::Dir() + "/plain-file";
  testenv::WriteFile(file, "x");
  // A folder below a plain file cannot be created, which forces the fallback.
  PlatformSetProgramFolderOverride((file + "/install").c_str());
  std::string xdg = testenv::Dir() + "/xdg";
  ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
  EXPECT_EQ(PlatformWritableProgramFolder(), xdg + "/harpwise");
  EXPECT_TRUE(PlatformFolderWritable(xdg + "/harpwise"));
}

}  // namespace
