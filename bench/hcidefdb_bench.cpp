// Parse time of a definition file, loaded as the program loads HCIDef.txt at
// start-up: from the program folder into the HCI database, with the built-in
// names. Target for the shipped HCIDef.txt: under 10 ms on one core. Until that
// file exists, the largest test file and a generated file of about 400
// commands stand in for it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidefdbparser.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/debuglog.h"

namespace {

// Answers each message box at once with NoUserDefaultAnswer for its buttons, so a box raised
// during a load does not stall the run waiting for a click.
class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

// A file that cannot be opened gives an empty string, the same as an empty file; the callers take
// either as a reason to skip.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file shaped like the HCI definitions: sections of commands with a handful
// of parameters, enumerations, bitfields, documented vendor commands with their
// rules, and the events.
std::string GeneratedDefinitions(int commands) {
  std::string text = "# generated for the parse-time benchmark\n";
  const int sections = 6;
  int made = 0;
  for (int section = 1; section <= sections && made < commands; section++) {
    const bool vendor = section == sections;
    const int ogf = vendor ? 0x3F : section;
    text += std::string("SECTION \"") + (vendor ? "0: Vendor-specific Commands" : "Section " + std::to_string(section)) +
            "\" " + std::to_string(ogf) + "\n{\n";
    // The last section takes whatever the equal shares leave over, so the total comes out exact.
    // For 400 commands, 400 / 6 gives 66 in each of the first five sections (330 in all) and the
    // vendor section gets 70. For fewer than 6 commands the share is 0 and the vendor section
    // holds them all.
    const int in_section = section == sections ? commands - made : commands / sections;
    for (int i = 1; i <= in_section && made < commands; i++, made++) {
      // Names are numbered by made, which runs on across sections and keeps them unique, while the
      // command code i restarts at 1 in each section.
      const std::string n = std::to_string(made);
      // The Policy parameter further down refers to this enumeration by name under the same i % 10
      // test, so the two conditions must change together or the reference has no definition.
      if (i % 10 == 0)
        text += "    DEFINE_ENUM \"Shared_" + n + "\" { {0, \"Disabled\"}, {1, \"Enabled\"}, {2, \"Automatic\"} }\n";
      text += "    COMMAND \"Command_" + n + "\" " + std::to_string(i) + "\n    {\n";
      if (vendor) text += "        devs \"JQN4512\" = 1 ( \"from revision B\" ), \"*\" = 0\n        doc \"Vendor command " + n + ".\" \"It does one thing.\"\n";
      const char* doc = vendor ? " doc \"A parameter.\"" : "";
      text += std::string("        PARAM \"Connection_Handle\" connhandle16") + doc + ";\n";
      text += std::string("        PARAM \"Mode\" uint8") + doc + " enum { {0, \"Off\"}, {1, \"On\"}, {2, \"Test\"} } default = 1;\n";
      text += std::string("        PARAM \"Flags_High\" uint8 { 7 : 4 }") + doc + ";\n";
      text += std::string("        PARAM \"Flags_Low\" uint8 { 3 : 0 }") + doc + " bitmap { {1, \"A\"}, {2, \"B\"}, {4, \"C\"} };\n";
      text += std::string("        PARAM \"Interval\" uint16") + doc + " min = 0x0006 max = 0x0C80 default = 0x0010;\n";
      if (i % 10 == 0)
        text += std::string("        PARAM \"Policy\" uint8") + doc + " enum \"Shared_" + n + "\";\n";
      // Only vendor commands get a Length computed from Data and a condition that names Mode and
      // Interval, so 70 of 400 commands carry expressions.
      if (vendor) {
        text += "        PARAM \"Length\" uint8 doc \"Computed.\" binary_message_only encode_value = ByteArrayValidLength ( \"Data\" );\n";
        text += "        PARAM \"Data\" uint8 [32] omit_pad_bytes doc \"Bytes.\" valid_length = ByteArrayValidLength ( \"Data\" ) present_if ( ( \"Mode\" != 0 ) and ( \"Interval\" > 6 ) );\n";
      } else {
        text += "        PARAM \"Address\" bdaddr;\n        PARAM \"Name\" utf8 [248];\n";
      }
      text += std::string("        CC_PARAM \"Status\" errorcode8;\n        CC_PARAM \"Connection_Handle\" connhandle16") + doc +
              ";\n    }\n";
    }
    text += "}\n\n";
  }
  for (int event = 1; event <= 80; event++) {
    text += "EVENT \"Event_" + std::to_string(event) + "\" " + std::to_string(event) + "\n{\n";
    text += "    PARAM \"Status\" errorcode8;\n    PARAM \"Connection_Handle\" connhandle16;\n";
    text += "    PARAM \"Reason\" uint8 enum { {0x13, \"Remote User Terminated Connection\"}, {0x16, \"Local Host\"} };\n";
    // Code 14 is 0x0E, the HCI Command Complete event, whose tail depends on the command it
    // answers; hence the opcode and the RETURN_PARAMETERS entry.
    if (event == 14) text += "    PARAM \"Num_HCI_Command_Packets\" uint8;\n    PARAM \"Command_Opcode\" opcode16;\n    RETURN_PARAMETERS;\n";
    text += "}\n";
  }
  return text;
}

// Puts the text as HCIDef.txt into a scratch program folder and measures Load.
void ParseAsHCIDef(benchmark::State& state, const std::string& text) {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so folder holds the real
  // name only after the call, and the paths below must be built later.
  std::string folder = std::string(base && *base ? base : "/tmp") + "/hcidefdb-bench-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string path = folder + "/HCIDef.txt";
  const std::string log = folder + "/debug.txt";
  {
    // The inner scope closes the stream, which flushes the text before the first Load opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  QuietBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  SetDebugLogFile(log.c_str(), true);
  PlatformSetProgramFolderOverride(folder.c_str());

  int32 commands = 0;
  for (auto _ : state) {
    // A new database in each iteration makes every pass a full load; its construction and
    // destruction are timed too.
    HCIDefDB_t database;
    if (database.Load() != 0) {
      const std::string report = "the file does not parse: " + HCIDefDBParser_t::LastError();
      state.SkipWithError(report.c_str());
      // Leaves the loop instead of returning, so that the global settings are still restored and
      // the scratch files removed below.
      break;
    }
    commands = database.CountCommands();
    benchmark::DoNotOptimize(commands);
  }
  state.counters["commands"] = commands;
  state.counters["bytes"] = (double)text.size();
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
  state.SetLabel("target: shipped HCIDef.txt under 10 ms");

  // The global settings are reset while folder, log and boxes, whose addresses they were given,
  // still exist. The files go next, since rmdir removes only an empty folder.
  PlatformSetProgramFolderOverride(nullptr);
  SetDebugLogFile(nullptr, false);
  SetBoxPresenter(nullptr);
  unlink(path.c_str());
  unlink(log.c_str());
  rmdir(folder.c_str());
}

void BM_ParseLargestTestFile(benchmark::State& state) {
  const std::string source = std::string(HARPWISE_SOURCE_DIR) + "/tests/hcidefdb/data/hcidef_sample.txt";
  const std::string text = ReadWholeFile(source);
  if (text.empty()) {
    state.SkipWithError("no test file");
    return;
  }
  ParseAsHCIDef(state, text);
}
BENCHMARK(BM_ParseLargestTestFile)->Unit(benchmark::kMillisecond);

// The HCIDef.txt the program ships and loads at every start.
void BM_ParseShippedHCIDef(benchmark::State& state) {
  const std::string text = ReadWholeFile(std::string(HARPWISE_SOURCE_DIR) + "/defs/HCIDef.txt");
  if (text.empty()) {
    state.SkipWithError("no shipped HCIDef.txt");
    return;
  }
  ParseAsHCIDef(state, text);
}
BENCHMARK(BM_ParseShippedHCIDef)->Unit(benchmark::kMillisecond);

void BM_ParseGenerated400Commands(benchmark::State& state) {
  ParseAsHCIDef(state, GeneratedDefinitions(400));
}
BENCHMARK(BM_ParseGenerated400Commands)->Unit(benchmark::kMillisecond);

}  // namespace
