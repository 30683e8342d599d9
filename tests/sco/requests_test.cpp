// The SCO test requests against the simulated vendor controller on a com
// transport in local loopback, where a request naming an unknown handle makes
// a link with the transport's voice setting: the parameter refusals of the
// transmit and receive requests, the link checks, the aborts and their owner
// rule, and the routing and setup checks that come before the parameters.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../server/servertestsupport.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "sco/scotestrequests.h"
#include "simvc.h"
#include "win32support/byteorder.h"

using namespace servertest;

namespace {

// Sends transmit ('estt'), receive ('esrt') and abort ('astt', 'asrt') requests from a script
// client through the server to a simulated controller, and compares the status each one answers
// with. The fixture brings up simulator, server, client and transport in that order and writes two
// WAV files. A test then puts the controller into the state it needs with HCI commands and sends
// requests built from lists of names and values. Order matters inside a test: once a request is
// accepted, its SCO test stays on the link until an abort and changes what later requests answer.
constexpr const char* cT = "com8@115200";
// Fits the 12 bits of an HCI connection handle, unlike the 4096 tried further down. Requests are
// given it as decimal text, 291.
constexpr uint32 cHandle = 0x123;

// Writes a mono 16-bit PCM file at 8000 Hz behind a 44-byte header. With 4000 samples the data
// chunk is 8000 bytes and the RIFF size 8036; with 0 samples the header stands alone and its data
// size is 0.
void WriteWAV(const std::string& path, int32 samples) {
  std::vector<uint8> bytes(44 + 2 * (size_t)samples);
  memcpy(bytes.data(), "RIFF", 4);
  WriteUINT32LittleEndian(&bytes[4], (uint32)bytes.size() - 8);
  memcpy(&bytes[8], "WAVEfmt ", 8);
  WriteUINT32LittleEndian(&bytes[16], 16);
  WriteUINT16LittleEndian(&bytes[20], 1);
  WriteUINT16LittleEndian(&bytes[22], 1);
  WriteUINT32LittleEndian(&bytes[24], 8000);
  WriteUINT32LittleEndian(&bytes[28], 16000);
  WriteUINT16LittleEndian(&bytes[32], 2);
  WriteUINT16LittleEndian(&bytes[34], 16);
  memcpy(&bytes[36], "data", 4);
  WriteUINT32LittleEndian(&bytes[40], 2 * (uint32)samples);
  // The fixed seed gives the same samples on every run. The upper 16 bits are used because the low
  // bits of such a generator repeat quickly, and the result lies in -10000 to 9999.
  uint32 noise = 7;
  for (int32 i = 0; i < samples; i++) {
    noise = noise * 1103515245u + 12345u;
    WriteUINT16LittleEndian(&bytes[44 + 2 * (size_t)i], (uint16)(int16)((int32)((noise >> 16) % 20000) - 10000));
  }
  // The unnamed stream is closed at the end of this statement, so the file is complete before a
  // request names it.
  std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

// One request parameter. The value is kept as text for both kinds; when text is false, Build turns
// it into a number.
struct Param {
  const char* name;
  bool text;
  std::string value;
};

class SCORequests : public ServerFixture {
 protected:
  void SetUp() override {
    InstallSCOTests();
    std::string why;
    m_sim = std::make_unique<testenv::SimVC>(m_rig);
    // Without a simulator the test is skipped, not failed. This returns before the server is set
    // up, yet googletest still calls TearDown.
    if (!m_sim->Start(8, &why)) GTEST_SKIP() << why;
    ServerFixture::SetUp();
    m_client = Connect();
    ASSERT_EQ(0, Open(*m_client, cT).Status());
    BTCommandContainer_t protocol = Request('setP', 2);
    protocol.SetTransport(cT);
    protocol.SetProtocol("HCI");
    ASSERT_EQ(0, Call(*m_client, protocol).Status());
    m_wav = m_rig.Folder() + "/ref.wav";
    WriteWAV(m_wav, 4000);
    m_empty_wav = m_rig.Folder() + "/empty.wav";
    WriteWAV(m_empty_wav, 0);
  }
  // Goes down in the reverse order of SetUp: the server stops while the controller it talks to
  // still exists.
  void TearDown() override {
    ServerFixture::TearDown();
    m_sim.reset();
  }
  // Sends one HCI command with at most one integer parameter. Only the status of the 'hcmd'
  // request is returned; the outcome of the wait is dropped, so a timeout there does not show in
  // the result.
  status_t Command(const char* opcode, const char* name = nullptr, uint32 value = 0) {
    BTCommandContainer_t request = Request('hcmd', 3);
    request.SetTransport(cT);
    request.AddStringParameter("opcode", opcode);
    if (name != nullptr) request.AddIntParameter(name, value, false);
    const status_t status = Call(*m_client, request).Status();
    // The controller's answer is in before the next request.
    BTCommandContainer_t wait = Request('wevt', 4);
    wait.SetTransport(cT);
    wait.SetTimeout(2000);
    Call(*m_client, wait);
    return status;
  }
  // Gives the transport its voice setting before any SCO request makes a link. A failing ASSERT
  // leaves only this helper, so the calling test records the failure but goes on.
  void Loopback(uint32 voice_setting) {
    ASSERT_EQ(0, Command("Write_Loopback_Mode", "Loopback_Mode", 1));
    ASSERT_EQ(0, Command("Write_Voice_Setting", "Voice_Setting", voice_setting));
  }
  // Adds the parameters in list order without checking them, so that bad sets reach the server.
  // Numbers are parsed with base 0, which accepts decimal and 0x forms; text that is no number
  // throws.
  BTCommandContainer_t Build(uint32 code, const std::vector<Param>& params) {
    BTCommandContainer_t request = Request(code, 5);
    request.SetTransport(cT);
    for (const Param& p : params) {
      if (p.text)
        request.AddStringParameter(p.name, p.value.c_str());
      else
        request.AddIntParameter(p.name, (uint32)std::stoul(p.value, nullptr, 0), false);
    }
    return request;
  }
  status_t Send(ScriptClient& client, uint32 code, const std::vector<Param>& params) {
    return Call(client, Build(code, params)).Status();
  }
  status_t Send(uint32 code, const std::vector<Param>& params) { return Send(*m_client, code, params); }
  // Starts from a set that is accepted on a ready link and lays the given parameters over it. A
  // known name is replaced in place, an unknown one is appended: a Write_Size_Samples of 127 still
  // gives five parameters, Volume gives a sixth. The fixed positions matter to the test that
  // erases one by index.
  std::vector<Param> Tx(std::vector<Param> more = {}) {
    std::vector<Param> params = {{"Connection_Handle", false, std::to_string(cHandle)},
                                 {"Audio_File", true, m_wav},
                                 {"Report_Interval", false, "100"},
                                 {"Write_Size_Samples", false, "60"},
                                 {"Initiation_Write_Count", false, "1"}};
    for (const Param& p : more) {
      bool replaced = false;
      for (Param& q : params)
        if (std::string(q.name) == p.name) q = p, replaced = true;
      if (!replaced) params.push_back(p);
    }
    return params;
  }
  // Ends an accepted test so that the link is free again. The status is dropped, so this checks
  // nothing.
  void Abort(uint32 code) { Send(code, {{"Connection_Handle", false, std::to_string(cHandle)}}); }

  // Declared before m_sim, which is built from it, so it is also destroyed after it.
  testenv::BtVirt m_rig;
  std::unique_ptr<testenv::SimVC> m_sim;
  std::unique_ptr<ScriptClient> m_client;
  std::string m_wav, m_empty_wav;
};

struct Refusal {
  const char* what;
  std::vector<Param> params;
  status_t status;
};

// Each case changes one thing in the accepted set, so the status can be traced to that change. The
// upper write size follows from the one-byte length of an HCI SCO packet: 127 samples of 2 bytes
// are 254 bytes and fit, 128 are 256 and do not.
TEST_F(SCORequests, TransmitParametersAreCheckedInTurn) {
  Loopback(0x0060);  // 16-bit samples
  const std::string missing = m_rig.Folder() + "/missing.wav";
  const std::vector<Refusal> cases = {
      {"no audio file", {{"Audio_File", true, ""}}, eSTAT_invalid_parameter},
      {"an audio file that does not open", {{"Audio_File", true, missing}}, eSTAT_invalid_parameter},
      {"a file count of 0", {{"Send_File_Count", false, "0"}}, eSTAT_value_out_of_bounds},
      {"a report interval of 9 ms", {{"Report_Interval", false, "9"}}, eSTAT_value_out_of_bounds},
      {"a write size of 5 samples", {{"Write_Size_Samples", false, "5"}}, eSTAT_value_out_of_bounds},
      {"128 16-bit samples per write", {{"Write_Size_Samples", false, "128"}}, eSTAT_value_out_of_bounds},
      {"no initiation writes", {{"Initiation_Write_Count", false, "0"}}, eSTAT_value_out_of_bounds},
      {"256 initiation writes", {{"Initiation_Write_Count", false, "256"}}, eSTAT_value_out_of_bounds},
      {"an unknown parameter", {{"Volume", false, "11"}}, eSTAT_extra_parameter},
      {"a WAV file without samples", {{"Audio_File", true, m_empty_wav}}, eSTAT_invalid_wav_file},
  };
  // All cases share one link. A case that was wrongly accepted would leave a test running and
  // upset the ones after it.
  for (const Refusal& c : cases) EXPECT_EQ(c.status, Send('estt', Tx(c.params))) << c.what;
  // Without a write size the serial transport misses one.
  std::vector<Param> no_size = Tx();
  // Index 3 is Write_Size_Samples in the order Tx lists its defaults.
  no_size.erase(no_size.begin() + 3);
  EXPECT_EQ(eSTAT_missing_parameter, Send('estt', no_size));
  // The edges that are accepted: 127 samples, a 10 ms interval.
  EXPECT_EQ(0, Send('estt', Tx({{"Write_Size_Samples", false, "127"}, {"Report_Interval", false, "10"}})));
  EXPECT_EQ(eSTAT_sco_test_running, Send('estt', Tx()));
  Abort('astt');
}

// The lists are written out in full, since several cases are about what is absent. A reference
// file and its coding are needed together, and enum names are compared by case: "linear 16-bit" is
// refused, while "Linear 16-bit" gets as far as the bit position check.
TEST_F(SCORequests, ReceiveParametersAreCheckedInTurn) {
  Loopback(0x0060);
  const std::string handle = std::to_string(cHandle);
  const std::vector<Refusal> cases = {
      {"no report interval", {{"Connection_Handle", false, handle}}, eSTAT_missing_parameter},
      {"coding without a reference",
       {{"Connection_Handle", false, handle},
        {"Report_Interval", false, "100"},
        {"Transmitter_Input_Coding", true, "Linear 16-bit"}},
       eSTAT_extra_parameter},
      {"a reference without its coding",
       {{"Connection_Handle", false, handle}, {"Report_Interval", false, "100"}, {"Compare_Audio_File", true, m_wav}},
       eSTAT_missing_parameter},
      {"a coding spelt otherwise",
       {{"Connection_Handle", false, handle},
        {"Report_Interval", false, "100"},
        {"Compare_Audio_File", true, m_wav},
        {"Transmitter_Input_Coding", true, "linear 16-bit"},
        {"Transmitter_Input_Format", true, "2's complement"}},
       eSTAT_unrecognized_enum_name},
      {"an unknown format",
       {{"Connection_Handle", false, handle},
        {"Report_Interval", false, "100"},
        {"Compare_Audio_File", true, m_wav},
        {"Transmitter_Input_Coding", true, "u-law"},
        {"Transmitter_Input_Format", true, "Ones"}},
       eSTAT_unrecognized_enum_name},
      {"bit position 8",
       {{"Connection_Handle", false, handle},
        {"Report_Interval", false, "100"},
        {"Compare_Audio_File", true, m_wav},
        {"Transmitter_Input_Coding", true, "Linear 16-bit"},
        {"Transmitter_Input_Format", true, "2's complement"},
        {"Transmitter_Input_PCM_Bit_Pos", false, "8"}},
       eSTAT_value_out_of_bounds},
      {"a save target that is a folder",
       {{"Connection_Handle", false, handle}, {"Report_Interval", false, "100"}, {"Save_Audio_File", true, "/tmp"}},
       eSTAT_not_regular_file},
  };
  for (const Refusal& c : cases) EXPECT_EQ(c.status, Send('esrt', c.params)) << c.what;
  // Handle and report interval are enough; saving and comparing are optional.
  EXPECT_EQ(0, Send('esrt', {{"Connection_Handle", false, handle}, {"Report_Interval", false, "100"}}));
  EXPECT_EQ(eSTAT_sco_test_running,
            Send('esrt', {{"Connection_Handle", false, handle}, {"Report_Interval", false, "100"}}));
  Abort('asrt');
}

TEST_F(SCORequests, AbortsAnswerForTheirOwnerAndTheWindows) {
  Loopback(0x0060);
  EXPECT_EQ(eSTAT_no_sco_test_running, Send('astt', {{"Connection_Handle", false, std::to_string(cHandle)}}));
  ASSERT_EQ(0, Send('estt', Tx()));
  // The second client opens the same transport, so its refusal is about who started the test and
  // not about access to the transport.
  std::unique_ptr<ScriptClient> other = Connect();
  ASSERT_EQ(0, Open(*other, cT).Status());
  EXPECT_EQ(eSTAT_sco_test_other_client, Send(*other, 'astt', {{"Connection_Handle", false, std::to_string(cHandle)}}));
  // The windows (client 0) may end any test.
  BTTransport_t* transport = nullptr;
  // The pointer is fetched and later used inside RunOnServer; the test's own code only compares it
  // with null.
  RunOnServer([&] { transport = m_server->FindTransport(cT); });
  ASSERT_NE(nullptr, transport);
  BTCommandContainer_t request = Build('astt', {{"Connection_Handle", false, std::to_string(cHandle)}});
  m_server->PostRequest(request);
  bool stopped = false;
  // PostRequest hands back no status here, so the end of the test is polled: up to 200 rounds with
  // 10 ms between them, about 2 seconds.
  for (int i = 0; i < 200 && !stopped; i++) {
    RunOnServer([&] { stopped = transport->SCOLinkAt(0)->TxTest() == nullptr; });
    if (!stopped) usleep(10000);
  }
  EXPECT_TRUE(stopped);
}

TEST_F(SCORequests, HandlesRoutingAndSetupComeFirst) {
  // Outside loopback an unknown handle is no link.
  EXPECT_EQ(eSTAT_invalid_connection_handle, Send('estt', Tx()));
  // 4096 is 0x1000, the first value that needs a thirteenth bit.
  EXPECT_EQ(eSTAT_invalid_connection_handle, Send('estt', Tx({{"Connection_Handle", false, "4096"}})));
  // In loopback the request makes a link from the transport's voice setting,
  // which nothing has told yet.
  ASSERT_EQ(0, Command("Write_Loopback_Mode", "Loopback_Mode", 1));
  // Loopback() is not used in this test because it would write the voice setting at once and hide
  // this state.
  EXPECT_EQ(eSTAT_sco_context_voice_setting, Send('estt', Tx()));
  // Write_Voice_Setting completes the setup of that legacy link.
  ASSERT_EQ(0, Command("Write_Voice_Setting", "Voice_Setting", 0x0060));
  EXPECT_EQ(0, Send('estt', Tx()));
  Abort('astt');
  // SCO routed over PCM refuses every test, but not an abort.
  BTCommandContainer_t routing = Request('hcmd', 6);
  routing.SetTransport(cT);
  routing.AddStringParameter("opcode", "Write_SCO_PCM_Int_Param");
  // Command takes a single integer parameter, so this command with five is built by hand and
  // followed by its own wait.
  for (const char* name : {"SCO_Routing", "PCM_Interface_Rate", "Frame_Type", "Sync_Mode", "Clock_Mode"})
    routing.AddIntParameter(name, 0, false);
  ASSERT_EQ(0, Call(*m_client, routing).Status());
  BTCommandContainer_t wait = Request('wevt', 7);
  wait.SetTransport(cT);
  wait.SetTimeout(2000);
  Call(*m_client, wait);
  // The same parameters were accepted before the routing command, so the routing alone explains
  // the refusal.
  EXPECT_EQ(eSTAT_sco_routing_is_pcm, Send('estt', Tx()));
  EXPECT_EQ(eSTAT_no_sco_test_running, Send('astt', {{"Connection_Handle", false, std::to_string(cHandle)}}));
}

}  // namespace
