// hwdev cfg ...: configuration-data sources from a shell.
//
//   cfg parse <source> [--arm] [--max N] [--defs DIR] [--map OUT.MAP]
//       parse as a load does; prints one line per configuration record
//       ("RECORD addr len data"), direct-load record ("DIRECT ..."), XDATA gap
//       left free ("GAP first-last"), then the relocation notes and the
//       launch vector; --map also writes the configuration map listing
//   cfg map <source> [--arm] [--defs DIR]
//       the configuration map listing on standard output
//   cfg release <source.cgs> <out.cgr> --arch ARM|8051 [--defs DIR] [name=value ...]
//       a release as a script request makes it; name=value are the release
//       parameters (unsigned integers)
//
// A failure prints the first parse error line (when there is one) and the
// status text, and exits 1.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "download/configfileparser.h"
#include "download/configmap.h"
#include "download/releaseconfigstatemachine.h"
#include "win32support/bufferedfile.h"
#include "win32support/usererrorsupport.h"

int CmdConfig(const std::vector<std::string>& args);

namespace {

// A folder given on the command line is the shell's: relative to the working
// folder, not to the program's.
std::string ShellFolder(const std::string& folder) { return std::filesystem::absolute(folder).string(); }

int ConfigUsage() {
  std::fputs(
      "usage: hwdev cfg parse <source> [--arm] [--max N] [--defs DIR] [--map OUT.MAP]\n"
      "       hwdev cfg map <source> [--arm] [--defs DIR]\n"
      "       hwdev cfg release <source.cgs> <out.cgr> --arch ARM|8051 [--defs DIR] [name=value ...]\n",
      stderr);
  return 2;
}

bool Take(std::vector<std::string>& args, const char* name, std::string* value) {
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] != name) continue;
    if (value != nullptr) {
      if (i + 1 >= args.size()) return false;
      *value = args[i + 1];
      args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
    } else {
      args.erase(args.begin() + (long)i);
    }
    return true;
  }
  return false;
}

void PrintHex(const HexRecord_t& r) {
  for (int i = 0; i < r.Length(); i++) std::printf("%s%02X", i ? " " : "", r.Data()[i]);
}

int Parse(std::vector<std::string> args, bool map_only) {
  std::string defs;
  std::string map_path;
  std::string max_text = "16";
  const bool arm = Take(args, "--arm", nullptr);
  Take(args, "--defs", &defs);
  Take(args, "--map", &map_path);
  Take(args, "--max", &max_text);
  uint32 max = 16;
  if (!ConvertStringToUINT32(max_text.c_str(), max) || max < 1 || max > 255) {
    std::fprintf(stderr, "hwdev cfg: --max '%s' is not a number from 1 to 255\n", max_text.c_str());
    return ConfigUsage();
  }
  if (args.size() != 1) return ConfigUsage();
  if (!defs.empty()) SetConfigDefsFolder(ShellFolder(defs).c_str());
  ConfigParseState_t state;
  BufferedFile_t file(4096, false, 3072);
  status_t status = file.Open(args[0].c_str(), eFM_read);
  if (success(status)) {
    state.source = TestConfigSourceFW2(file);
    file.Close();
    status = file.Open(args[0].c_str(), eFM_read);
  }
  if (!success(status)) {
    std::printf("%s\n", StatusText(status, "Opening the config data file failed.  Error: ").c_str());
    return 1;
  }
  FirmwareImage_t records;
  FirmwareImage_t direct;
  XDATAGapList_t gaps(8);
  std::string error;
  std::string notes;
  ConfigFileParser_t parser(state);
  status = parser.ParseConfigFile(&file, &records.RecordsList(), arm ? &direct.RecordsList() : nullptr, arm, &gaps,
                                  (uint8)max, 0, &error, &notes);
  file.Close();
  int result = 0;
  if (!success(status)) {
    std::printf("%s%s\n", error.c_str(), StatusText(status).c_str());
    result = 1;
  } else if (map_only) {
    std::fputs(state.map.MapText().c_str(), stdout);
  } else {
    for (int32 i = 0; i < records.CountRecords(); i++) {
      std::printf("RECORD %08X %02X ", records.Record(i)->Addr(), records.Record(i)->Length());
      PrintHex(*records.Record(i));
      std::printf("\n");
    }
    for (int32 i = 0; i < direct.CountRecords(); i++) {
      std::printf("DIRECT %08X %02X ", direct.Record(i)->Addr(), direct.Record(i)->Length());
      PrintHex(*direct.Record(i));
      std::printf("\n");
    }
    for (int32 i = 0; i < gaps.CountItems(); i++)
      std::printf("GAP %04X-%04X\n", gaps.ItemAt(i)->first, gaps.ItemAt(i)->last);
    if (!notes.empty()) std::printf("NOTES%s", notes.c_str());
    if (state.launch_vector >= 0) std::printf("LAUNCH_VECTOR %08X\n", (uint32)state.launch_vector);
    if (!map_path.empty()) state.map.WriteMapFile(map_path.c_str());
  }
  while (gaps.CountItems() > 0) delete gaps.RemoveLastItem();
  return result;
}

// The owner of a release made from the command line: like a script request.
class CommandLineReleaseOwner_t : public ReleaseConfigController_t {
 public:
  bool UserInteractive() override { return false; }
  void ReleaseFailed(status_t status, const char* message) override {
    m_status = status;
    m_message = message ? message : "";
  }
  void ReleaseCancelled() override { m_status = eSTAT_cancelled; }
  void ReleaseComplete() override { m_status = eSTAT_ok; }
  const char* ReleaseTransport() override { return "none"; }
  void* ReleaseWindow() override { return nullptr; }
  void SelectReleaseSavePath() override {}

  status_t m_status = eSTAT_ok;
  std::string m_message;
};

int Release(std::vector<std::string> args) {
  std::string defs;
  std::string arch;
  Take(args, "--defs", &defs);
  Take(args, "--arch", &arch);
  if (args.size() < 2) return ConfigUsage();
  if (!defs.empty()) SetConfigDefsFolder(ShellFolder(defs).c_str());
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("Source_Image", args[0].c_str());
  parameters.AddStringParameter("Release_Image", args[1].c_str());
  if (!arch.empty()) parameters.AddStringParameter("Architecture", arch.c_str());
  for (size_t i = 2; i < args.size(); i++) {
    const size_t eq = args[i].find('=');
    uint32 value = 0;
    if (eq == std::string::npos || !ConvertStringToUINT32(args[i].c_str() + eq + 1, value)) {
      std::fprintf(stderr, "hwdev cfg: '%s' is not name=number\n", args[i].c_str());
      return ConfigUsage();
    }
    parameters.AddIntParameter(args[i].substr(0, eq).c_str(), value, false);
  }
  CommandLineReleaseOwner_t owner;
  ReleaseConfigStateMachine_t run(&owner);
  run.Start(parameters);
  if (!success(owner.m_status)) {
    std::printf("%s\n%s\n", owner.m_message.c_str(), StatusText(owner.m_status).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int CmdConfig(const std::vector<std::string>& args_in) {
  std::vector<std::string> args = args_in;
  if (args.empty()) return ConfigUsage();
  const std::string sub = args[0];
  args.erase(args.begin());
  if (sub == "parse") return Parse(args, false);
  if (sub == "map") return Parse(args, true);
  if (sub == "release") return Release(args);
  return ConfigUsage();
}
