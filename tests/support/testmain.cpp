// GoogleTest entry for every test program: a private temporary folder per
// process, the registry root and the program folder inside it, and message boxes
// answered without a user.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/appfolder.h"
#include "testenv.h"

namespace testenv {
void SetDir(const std::string& dir);
}

static std::string g_tmp_root;

static void RemoveTree() {
  if (!g_tmp_root.empty() && std::getenv("HARPWISE_KEEP_TEST_DIR") == nullptr) {
    std::string cmd = "rm -rf '" + g_tmp_root + "'";
    if (std::system(cmd.c_str()) != 0) {
      // Best effort: a left-over temporary folder is harmless.
    }
  }
}

int main(int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/harpwise-test-XXXXXX";
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  g_tmp_root = made;
  testenv::SetDir(g_tmp_root);
  std::string registry = g_tmp_root + "/registry";
  std::string program = g_tmp_root + "/program";
  ::setenv("HARPWISE_REGISTRY_DIR", registry.c_str(), 1);
  testenv::MakeSubdir("program");
  PlatformSetProgramFolderOverride(program.c_str());
  std::atexit(RemoveTree);

  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
