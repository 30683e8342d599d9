// hwdev burn ...: a burn image from a shell, as a script's request makes it.
//
//   burn [--defs DIR] name=value ...
//       the named parameters of the request ("Burn_Image", "Architecture",
//       "Config_Image", ...); a value that reads as a decimal or 0x number is
//       sent as an integer, any other as text. Prints nothing on success.
//
// A failure prints the failure text (when there is one) and the status text,
// and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "download/burnimagegenerator.h"
#include "download/configfileparser.h"
#include "win32support/usererrorsupport.h"

int CmdBurn(const std::vector<std::string>& args);

namespace {

int BurnUsage() {
  std::fputs("usage: hwdev burn [--defs DIR] name=value ...\n", stderr);
  return 2;
}

bool ReadsAsNumber(const std::string& text, uint32& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != 0 || text[0] == '-' || v > 0xFFFFFFFFull) return false;
  value = (uint32)v;
  return true;
}

}  // namespace

int CmdBurn(const std::vector<std::string>& args) {
  BTCommandContainer_t request;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--defs" && i + 1 < args.size()) {
      // Relative to the working folder, as a shell user means it.
      SetConfigDefsFolder(std::filesystem::absolute(args[++i]).string().c_str());
      continue;
    }
    const size_t equals = args[i].find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "hwdev burn: '%s' is not name=value\n", args[i].c_str());
      return BurnUsage();
    }
    const std::string name = args[i].substr(0, equals);
    const std::string value = args[i].substr(equals + 1);
    uint32 number = 0;
    if (ReadsAsNumber(value, number))
      request.AddIntParameter(name.c_str(), number, false);
    else
      request.AddStringParameter(name.c_str(), value.c_str());
  }
  BurnImageGenerator_t generator;
  std::string error;
  const status_t status = generator.GenerateBurnImageFromCommand(request, &error);
  if (success(status)) return 0;
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  std::fprintf(stderr, "%s\n", StatusText(status).c_str());
  return 1;
}
