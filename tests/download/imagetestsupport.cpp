#include "imagetestsupport.h"

#include <sys/wait.h>

#include <cstdlib>

namespace imagetest {

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool HaveTool(const char* name) { return Run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

}  // namespace imagetest
