// Time of the definition-driven codec on one message: the decode of a Command
// Complete with ten return parameters into named fields (target: at most
// 0.2 µs on one core), and the encode of a command with ten parameters from a
// request container (target: at most 1 µs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hcidefdb/codec/hcicommandencoder.h"
#include "hcidefdb/codec/hcidecoder.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/debuglog.h"

namespace {

// A mix of the kinds a real command has: handles, enumerations, bitfields,
// plain integers of each width, an address.
const char* const cDefinitions = R"(SECTION "3: Controller & Baseband Commands" 0x03
{
    COMMAND "Write_Ten" 0x0070
    {
        PARAM "Connection_Handle" connhandle16;
        PARAM "Mode" uint8 enum { {0, "Off"}, {1, "On"}, {2, "Test"} };
        PARAM "Flags_High" uint8 { 7 : 4 };
        PARAM "Flags_Low" uint8 { 3 : 0 } bitmap { {1, "A"}, {2, "B"}, {4, "C"} };
        PARAM "Interval_Min" uint16 min = 0x0006 max = 0x0C80;
        PARAM "Interval_Max" uint16 min = 0x0006 max = 0x0C80;
        PARAM "Latency" uint16;
        PARAM "Timeout" uint16;
        PARAM "Address" bdaddr;
        PARAM "Power" int8;
    }
    COMMAND "Read_Ten" 0x0071
    {
        PARAM "Connection_Handle" connhandle16;
        CC_PARAM "Status" errorcode8;
        CC_PARAM "Connection_Handle" connhandle16;
        CC_PARAM "Mode" uint8 enum { {0, "Off"}, {1, "On"}, {2, "Test"} };
        CC_PARAM "Flags_High" uint8 { 7 : 4 };
        CC_PARAM "Flags_Low" uint8 { 3 : 0 } bitmap { {1, "A"}, {2, "B"}, {4, "C"} };
        CC_PARAM "Interval" uint16;
        CC_PARAM "Latency" uint16;
        CC_PARAM "Timeout" uint16;
        CC_PARAM "Address" bdaddr;
        CC_PARAM "Power" int8;
    }
}
EVENT "Command Complete" 0x0E
{
    PARAM "Num_HCI_Command_Packets" uint8;
    PARAM "Command_Opcode" opcode16;
    RETURN_PARAMETERS;
}
)";

class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  // Answers at once in place of a user, so a message box raised during the load cannot hold up the
  // run.
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

// Loads the definitions into the HCI database once per process, from a
// scratch program folder that is removed again.
bool LoadDefinitions() {
  // The static keeps the first result, a failure included, so the second benchmark to ask neither
  // loads again nor retries.
  static const bool loaded = [] {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so folder then
    // holds the real name.
    std::string folder = std::string(base && *base ? base : "/tmp") + "/codec-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return false;
    const std::string path = folder + "/HCIDef.txt";
    const std::string log = folder + "/debug.txt";
    {
      // The inner block closes the stream, so the text is fully on disk before Load reads it.
      std::ofstream out(path, std::ios::binary);
      out << cDefinitions;
    }
    QuietBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    SetDebugLogFile(log.c_str(), true);
    PlatformSetProgramFolderOverride(folder.c_str());
    // Looking up a command confirms that these definitions are the ones in place. Its opcode is
    // the section number shifted left by 10 plus the command number: 0x03 gives 0x0C00, and 0x0071
    // makes it 0x0C71.
    const bool ok = g_hcidef_db.Load() == 0 && g_hcidef_db.FindCommand(0x0C71) != nullptr;
    // The three process-wide settings are undone before the lambda returns: boxes is a local
    // object that would leave a dangling pointer, and the folder and log are about to be deleted.
    PlatformSetProgramFolderOverride(nullptr);
    SetDebugLogFile(nullptr, false);
    SetBoxPresenter(nullptr);
    unlink(path.c_str());
    unlink(log.c_str());
    // rmdir removes only an empty folder, so both files go first.
    rmdir(folder.c_str());
    return ok;
  }();
  return loaded;
}

// Keeps the fields as a caller would: name, value and text of each.
class FieldDecoder_t : public HCIDecoder_t {
 public:
  struct Field_t {
    const char* name;
    uint32 value;
    const char* text;
  };
  // Keeps the pointers without copying the text, so copying adds nothing to the measured time.
  // Fields beyond cMaxFields are dropped, which means count must be reset before each decode.
  void HCIFieldDecoded(const char* name, uint32 value, int32, bool, const char* text, const char*) override {
    if (count < cMaxFields) fields[count++] = {name, value, text};
  }
  static constexpr int cMaxFields = 16;
  Field_t fields[cMaxFields];
  int count = 0;
};

class SilentEncoder_t : public HCICommandEncoder_t {
 public:
  // Drops the report without even formatting it.
  status_t VReportError(const char*, va_list) override { return 0; }
};

void BM_CodecDecodeCommandComplete10(benchmark::State& state) {
  if (!LoadDefinitions()) {
    state.SkipWithError("the definitions do not load");
    return;
  }
  // Packets 1, opcode 0x0C71, then the ten return parameters.
  const uint8 packet[] = {0x0E, 21,   0x01, 0x71, 0x0C, 0x00, 0x2A, 0x00, 0x01, 0x53, 0x40, 0x00, 0x00, 0x00,
                          0x80, 0x0C, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xF6};
  // 21 is 3 bytes for the packet count and opcode plus 18 for the return parameters. Those are ten
  // fields in 18 bytes because the two flag fields share one: 0x53 is high 5 and low 3.
  static_assert(sizeof packet == 2 + 21);
  FieldDecoder_t decoder;
  // A global that stays set after this benchmark; it is set before the trial decode so that the
  // trial and the loop run alike.
  g_allow_decode_errors = false;
  decoder.count = 0;
  // A trial decode outside the timing, so that a packet that stops early is not measured as a fast
  // one. The 13 fields required fit within cMaxFields.
  if (decoder.DecodeEvent(packet, 2 + packet[1]) != 0 || decoder.count < 3 + 10) {
    state.SkipWithError("the packet does not decode to all its fields");
    return;
  }
  for (auto _ : state) {
    // Without this the second pass would store 3 more fields, reach 16 and skip the rest, making
    // the work per iteration uneven.
    decoder.count = 0;
    status_t status = decoder.DecodeEvent(packet, 2 + packet[1]);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(decoder.fields);
  }
  state.counters["fields"] = decoder.count;
  state.SetLabel("target: at most 0.2 us");
}
BENCHMARK(BM_CodecDecodeCommandComplete10);

void BM_CodecEncodeCommand10(benchmark::State& state) {
  if (!LoadDefinitions()) {
    state.SkipWithError("the definitions do not load");
    return;
  }
  BTProtocolContainer_t request;
  // 0x0C70 is section 0x03 with command 0x0070. The names that follow match the PARAM names of
  // that command.
  request.AddIntParameter("opcode", 0x0C70, false);
  request.AddIntParameter("Connection_Handle", 0x002A, false);
  // Given as text, so the encoder's name lookup is part of the measured time; On stands for 1.
  request.AddStringParameter("Mode", "On");
  request.AddIntParameter("Flags_High", 0x5, false);
  // A is 1 and C is 4, so the low half is 5; with Flags_High 5 the shared byte is 0x55.
  request.AddStringParameter("Flags_Low", "A | C");
  request.AddIntParameter("Interval_Min", 0x0010, false);
  request.AddIntParameter("Interval_Max", 0x0020, false);
  request.AddIntParameter("Latency", 0, false);
  request.AddIntParameter("Timeout", 0x0C80, false);
  request.AddStringParameter("Address", "112233445566");
  // The cast gives 0xFFFFFFF6, whose low byte 0xF6 is -10 as an int8.
  request.AddIntParameter("Power", (uint32)-10, true);
  SilentEncoder_t encoder;
  uint8 packet[HCICommandEncoder_t::cMaxPacketSize];
  // Encoded once untimed to check the request, which is built only once and so stays out of the
  // figure.
  if (encoder.EncodeCommand(request, packet) != 0) {
    state.SkipWithError("the command does not encode");
    return;
  }
  for (auto _ : state) {
    status_t status = encoder.EncodeCommand(request, packet);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(packet);
  }
  // The 3 header bytes are the opcode and the length, and packet[2] is that length. The ten
  // parameters take 19 bytes, so 22 is expected.
  state.counters["bytes"] = 3 + packet[2];
  state.SetLabel("target: at most 1 us");
}
BENCHMARK(BM_CodecEncodeCommand10);

}  // namespace
