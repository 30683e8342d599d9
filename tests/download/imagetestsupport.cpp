#include "imagetestsupport.h"

#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>

namespace imagetest {

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string Python3() {
  // The system interpreter itself: a version manager's wrapper on PATH costs a
  // second per start.
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

bool HaveTool(const char* name) { return Run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

}  // namespace imagetest
