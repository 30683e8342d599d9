// SCO audio tests between two simulated controllers (tools/simvc) on com
// transports, each in front of a controller of the emulator for the ACL link:
// the simulators carry the SCO link between them. A transmit test on A plays
// a WAV file, a receive test on B compares it with the same file and saves
// what arrived; the simulator's faults on B's side are counted by the
// comparator; a lost link and a reset end the tests. One simulator in local
// loopback serves the request checks.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../server/servertestsupport.h"
#include "aclpairrig.h"
#include "sco/scotestrequests.h"
#include "simvc.h"
#include "win32support/byteorder.h"

using namespace servertest;

namespace {

struct SCOReport {
  bool seen = false;
  status_t status = 0;
  int32 in_progress = 1;
  uint64 sent = 0, received = 0, errors = 0, dropped = 0, dropped_blocks = 0, inserted = 0, inserted_blocks = 0;
  bool counts_valid = false;
  int32 corrupted_packets = 0;  // read errors seen on the way
};

// A mono 16-bit WAV file of noise over a tone whose pitch and loudness keep
// changing: no stretch of it looks like another one a few samples away.
void WriteTestWAV(const std::string& path, uint32 rate, int32 samples) {
  std::vector<uint8> bytes(44 + 2 * (size_t)samples);
  memcpy(bytes.data(), "RIFF", 4);
  WriteUINT32LittleEndian(&bytes[4], (uint32)bytes.size() - 8);
  memcpy(&bytes[8], "WAVEfmt ", 8);
  WriteUINT32LittleEndian(&bytes[16], 16);
  WriteUINT16LittleEndian(&bytes[20], 1);
  WriteUINT16LittleEndian(&bytes[22], 1);
  WriteUINT32LittleEndian(&bytes[24], rate);
  WriteUINT32LittleEndian(&bytes[28], rate * 2);
  WriteUINT16LittleEndian(&bytes[32], 2);
  WriteUINT16LittleEndian(&bytes[34], 16);
  memcpy(&bytes[36], "data", 4);
  WriteUINT32LittleEndian(&bytes[40], 2 * (uint32)samples);
  double phase = 0.0;
  uint32 noise = 12345;
  for (int32 i = 0; i < samples; i++) {
    const double t = (double)i / rate;
    phase += 2 * M_PI * (1500.0 + 1500.0 * (0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t))) / rate;
    noise = noise * 1103515245u + 12345u;
    const double level = 6000.0 + 5000.0 * std::sin(2 * M_PI * 1.3 * t);
    const int32 v = (int32)(level * std::sin(phase)) + (int32)((noise >> 16) % 3000) - 1500;
    WriteUINT16LittleEndian(&bytes[44 + 2 * (size_t)i], (uint16)(int16)v);
  }
  std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class SCOEndToEnd : public ACLPairFixture {
 protected:
  void SetUp() override {
    InstallSCOTests();
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    const std::string a = m_rig.Folder() + "/sco-a", b = m_rig.Folder() + "/sco-b";
    m_sim_a = std::make_unique<testenv::SimVC>(m_rig);
    m_sim_b = std::make_unique<testenv::SimVC>(m_rig);
    if (!m_sim_a->Start(8, &why, {"--sco-socket", a, "--sco-peer", b})) GTEST_SKIP() << why;
    if (!m_sim_b->Start(9, &why, {"--sco-socket", b, "--sco-peer", a})) GTEST_SKIP() << why;
    ServerFixture::SetUp();
    m_a = Connect();
    m_b = Connect();
    Link(*m_a, *m_b, m_acl_a, m_acl_b);
    m_wav = m_rig.Folder() + "/tone.wav";
    WriteTestWAV(m_wav, 8000, 12000);
  }
  void TearDown() override {
    ACLPairFixture::TearDown();
    m_sim_a.reset();
    m_sim_b.reset();
  }

  static uint64 Count64(const BTEventContainer_t& event, const std::string& name) {
    return ((uint64)Int(event, (name + "_High").c_str()) << 32) | Int(event, (name + "_Low").c_str());
  }

  // An eSCO link from A to B with the voice setting on both ends; the SCO
  // handles.
  void ConnectSCO(uint32 voice_setting) {
    ASSERT_EQ(0u, Int(Complete(*m_a, cA, "Write_Voice_Setting", {{"Voice_Setting", voice_setting}}), "Status"));
    ASSERT_EQ(0u, Int(Complete(*m_b, cB, "Write_Voice_Setting", {{"Voice_Setting", voice_setting}}), "Status"));
    ASSERT_EQ(0, Command(*m_a, cA, "Setup_Synchronous_Connection",
                         {{"Connection_Handle", m_acl_a},
                          {"Transmit_Bandwidth", 8000},
                          {"Receive_Bandwidth", 8000},
                          {"Max_Latency", 0xFFFF},
                          {"Voice_Setting", voice_setting},
                          {"Retransmission_Effort", 0xFF},
                          {"Packet_Type", 0x003F}})
                     .Status());
    BTEventContainer_t request = WaitForEvent(*m_b, cB, "Connection Request");
    ASSERT_EQ(0, request.Status()) << m_rig.Log();
    ASSERT_EQ(0, Command(*m_b, cB, "Accept_Synchronous_Connection_Request",
                         {{"Transmit_Bandwidth", 8000},
                          {"Receive_Bandwidth", 8000},
                          {"Max_Latency", 0xFFFF},
                          {"Voice_Setting", voice_setting},
                          {"Retransmission_Effort", 0xFF},
                          {"Packet_Type", 0x003F}},
                         {{"BD_ADDR", Str(request, "BD_ADDR")}})
                     .Status());
    BTEventContainer_t done_a = WaitForEvent(*m_a, cA, "Synchronous Connection Complete");
    BTEventContainer_t done_b = WaitForEvent(*m_b, cB, "Synchronous Connection Complete");
    ASSERT_EQ(0u, Int(done_a, "Status")) << m_sim_a->Journal();
    ASSERT_EQ(0u, Int(done_b, "Status"));
    m_sco_a = Int(done_a, "Connection_Handle");
    m_sco_b = Int(done_b, "Connection_Handle");
  }

  BTCommandContainer_t TxRequest(const char* transport, uint32 handle) {
    BTCommandContainer_t request = Request('estt', 50);
    request.SetTransport(transport);
    request.AddIntParameter("Connection_Handle", handle, false);
    request.AddStringParameter("Audio_File", m_wav.c_str());
    // Twice: the comparison of one pass completes while data still arrives.
    request.AddIntParameter("Send_File_Count", 2, false);
    request.AddIntParameter("Report_Interval", 200, false);
    request.AddIntParameter("Write_Size_Samples", 60, false);
    request.AddIntParameter("Initiation_Write_Count", 2, false);
    return request;
  }
  BTCommandContainer_t RxRequest(const char* transport, uint32 handle, const std::string& save) {
    BTCommandContainer_t request = Request('esrt', 51);
    request.SetTransport(transport);
    request.AddIntParameter("Connection_Handle", handle, false);
    request.AddStringParameter("Compare_Audio_File", m_wav.c_str());
    request.AddStringParameter("Transmitter_Input_Coding", "Linear 16-bit");
    request.AddStringParameter("Transmitter_Input_Format", "2's complement");
    request.AddIntParameter("Report_Interval", 200, false);
    if (!save.empty()) request.AddStringParameter("Save_Audio_File", save.c_str());
    return request;
  }

  // The report that ends a test (Test_In_Progress not 1).
  SCOReport FinalReport(ScriptClient& client, const char* transport, const char* name) {
    SCOReport report;
    std::string seen_other;
    int quiet_waits = 0;
    for (int i = 0; i < 600; i++) {
      BTCommandContainer_t request = Request('wevt', 52);
      request.SetTransport(transport);
      request.SetTimeout(2000);
      BTEventContainer_t event = Call(client, request);
      if (event.Status() == eSTAT_sco_corrupted_packet) report.corrupted_packets++;
      if (event.FindStringParameterValue("event") == nullptr && event.Status() != eSTAT_sco_corrupted_packet &&
          ++quiet_waits > 5)
        break;
      if (Str(event, "event") != name) {
        if (seen_other.size() < 400) seen_other += Str(event, "event") + "/" + std::to_string(event.Status()) + " ";
        continue;
      }
      report.seen = true;
      report.status = event.Status();
      report.in_progress = (int32)Int(event, "Test_In_Progress");
      report.sent = Count64(event, "Samples_Sent");
      report.received = Count64(event, "Samples_Received");
      report.counts_valid = event.FindParameterIndex("Sample_Errors_Low") >= 0;
      report.errors = Count64(event, "Sample_Errors");
      report.dropped = Count64(event, "Dropped_Samples");
      report.dropped_blocks = Count64(event, "Dropped_Blocks");
      report.inserted = Count64(event, "Inserted_Samples");
      report.inserted_blocks = Count64(event, "Inserted_Blocks");
      if (report.in_progress != 1) return report;
    }
    const std::string journal = (strcmp(transport, cA) == 0 ? m_sim_a : m_sim_b)->Journal();
    ADD_FAILURE() << "no final " << name << " on " << transport << " (other events: " << seen_other
                  << "); simulator's journal ends with "
                  << journal.substr(journal.size() > 3000 ? journal.size() - 3000 : 0);
    return report;
  }

  // Plays the file from A to B; the two final reports.
  void Play(const std::string& save, SCOReport& tx, SCOReport& rx) {
    ASSERT_EQ(0, Call(*m_b, RxRequest(cB, m_sco_b, save)).Status());
    ASSERT_EQ(0, Call(*m_a, TxRequest(cA, m_sco_a)).Status());
    tx = FinalReport(*m_a, cA, "sco_tx_report");
    rx = FinalReport(*m_b, cB, "sco_rx_report");
  }

  std::unique_ptr<testenv::SimVC> m_sim_a, m_sim_b;
  std::unique_ptr<ScriptClient> m_a, m_b;
  uint32 m_acl_a = 0, m_acl_b = 0, m_sco_a = 0, m_sco_b = 0;
  std::string m_wav;
};

// Linear input with CVSD on the air (carried unchanged), and the two law air
// codings, whose quantisation the comparator applies to the reference too.
class SCOAirCodings : public SCOEndToEnd, public ::testing::WithParamInterface<uint32> {};

TEST_P(SCOAirCodings, ACleanLinkDeliversTheReferenceWithoutErrorsAndTheSavedFileIsAValidWAV) {
  ConnectSCO(GetParam());
  const std::string saved = m_rig.Folder() + "/saved.wav";
  SCOReport tx, rx;
  Play(saved, tx, rx);
  EXPECT_EQ(0, tx.status);
  EXPECT_EQ(24000u, tx.sent);
  EXPECT_EQ(0, rx.status);  // the comparison is complete: no failure
  ASSERT_TRUE(rx.counts_valid);
  EXPECT_EQ(0u, rx.errors);
  EXPECT_EQ(0u, rx.dropped);
  EXPECT_EQ(0u, rx.inserted);
  EXPECT_GE(rx.received, 11000u);
  // The header's sizes were patched to what the file holds.
  struct stat info;
  ASSERT_EQ(0, stat(saved.c_str(), &info));
  const uint64 frames = ((uint64)info.st_size - 44) / 2;
  EXPECT_GE(frames, 11000u);
  const std::string python = Shell("/usr/bin/python3 -c \"import wave; w = wave.open('" + saved +
                                   "'); print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\"");
  EXPECT_EQ("1 2 8000 " + std::to_string(frames), python);
  if (access("/usr/bin/sox", X_OK) == 0) {
    EXPECT_EQ("8000", Shell("sox --i -r '" + saved + "'"));
    EXPECT_EQ("1", Shell("sox --i -c '" + saved + "'"));
    EXPECT_EQ(std::to_string(frames), Shell("sox --i -s '" + saved + "'"));
    EXPECT_EQ("16", Shell("sox --i -b '" + saved + "'"));
    EXPECT_EQ("Signed Integer PCM", Shell("sox --i -e '" + saved + "'"));
  }
}

INSTANTIATE_TEST_SUITE_P(VoiceSettings, SCOAirCodings, ::testing::Values(0x0060u, 0x0061u, 0x0062u));

// One fault of the simulator on B's side at a time, well after the lock.
// kAny: the figure depends on how the comparator finds its lock again (the
// samples it accounts before it sees the lock lost), not on the fault.
constexpr uint64 kAny = ~0ull;
struct FaultCase {
  const char* fault;
  uint32 voice_setting;
  uint64 dropped, dropped_blocks, inserted, inserted_blocks, errors;
};

class SCOFaults : public SCOEndToEnd, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SCOFaults, TheComparatorCountsWhatTheLinkLostAddedOrChanged) {
  const FaultCase& c = GetParam();
  ConnectSCO(c.voice_setting);
  ASSERT_EQ("ok", m_sim_b->Control(std::string("event sco_fault ") + c.fault));
  SCOReport tx, rx;
  Play("", tx, rx);
  EXPECT_EQ(0, tx.status);
  EXPECT_EQ(0, rx.status);
  ASSERT_TRUE(rx.counts_valid);
  EXPECT_EQ(c.dropped, rx.dropped);
  if (c.dropped_blocks != kAny) {
    EXPECT_EQ(c.dropped_blocks, rx.dropped_blocks);
  } else {
    EXPECT_GE(rx.dropped_blocks, 1u);
  }
  EXPECT_EQ(c.inserted, rx.inserted);
  EXPECT_EQ(c.inserted_blocks, rx.inserted_blocks);
  if (c.errors != kAny) {
    EXPECT_EQ(c.errors, rx.errors);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SCOFaults,
                         ::testing::Values(FaultCase{"drop 40 after 3000", 0x0061, 40, 1, 0, 0, 0},
                                           FaultCase{"insert 30 after 6000", 0x0061, 0, 0, 30, 1, 0},
                                           FaultCase{"alter 5 after 9000", 0x0061, 0, 0, 0, 0, 5},
                                           // In the tone's quiet passage, on exact codings.
                                           FaultCase{"drop 40 after 4800", 0x0063, 40, 1, 0, 0, 0},
                                           FaultCase{"drop 40 after 4800", 0x0061, 40, 1, 0, 0, 0},
                                           FaultCase{"insert 30 after 4800", 0x0063, 0, 0, 30, 1, 0},
                                           // Where, after the loss, offsets that only look alike lie
                                           // close to the true one (a drop is at most one packet, 60
                                           // samples).
                                           FaultCase{"drop 40 after 2520", 0x0063, 40, 1, 0, 0, 0},
                                           FaultCase{"drop 40 after 2520", 0x0060, 40, 1, 0, 0, 0},
                                           FaultCase{"drop 60 after 2520", 0x0061, 60, 1, 0, 0, 0},
                                           FaultCase{"insert 64 after 2520", 0x0062, 0, 0, 64, 1, 0}));

TEST_F(SCOEndToEnd, ALostLinkEndsBothTestsAsCancelled) {
  ConnectSCO(0x0060);
  ASSERT_EQ(0, Call(*m_b, RxRequest(cB, m_sco_b, "")).Status());
  ASSERT_EQ(0, Call(*m_a, TxRequest(cA, m_sco_a)).Status());
  ASSERT_EQ(0, Command(*m_a, cA, "Disconnect", {{"Connection_Handle", m_sco_a}, {"Reason", 0x13}}).Status());
  EXPECT_EQ(eSTAT_cancelled, FinalReport(*m_a, cA, "sco_tx_report").status);
  EXPECT_EQ(eSTAT_cancelled, FinalReport(*m_b, cB, "sco_rx_report").status);
  // The link is gone: a new test on its handle finds no link.
  EXPECT_EQ(eSTAT_invalid_connection_handle, Call(*m_a, TxRequest(cA, m_sco_a)).Status());
}

TEST_F(SCOEndToEnd, AResetEndsTheTestsOfItsController) {
  ConnectSCO(0x0060);
  ASSERT_EQ(0, Call(*m_a, TxRequest(cA, m_sco_a)).Status());
  ASSERT_EQ(0, Command(*m_a, cA, "Reset").Status());
  EXPECT_EQ(eSTAT_cancelled, FinalReport(*m_a, cA, "sco_tx_report").status);
}

TEST_F(SCOEndToEnd, CorruptedPacketsAreReadErrorsAndNeverReachTheTest) {
  ConnectSCO(0x0060);
  ASSERT_EQ("ok", m_sim_b->Control("event sco_fault corrupt_header high_bits after 3000"));
  ASSERT_EQ("ok", m_sim_b->Control("event sco_fault flags 2 after 6000"));
  SCOReport tx, rx;
  Play("", tx, rx);
  EXPECT_EQ(0, tx.status);
  EXPECT_EQ(0, rx.status);
  // The packet with bit 14 set is refused as a read error and is missing to
  // the comparator; the one flagged "no data" passes with its zeros.
  EXPECT_EQ(1, rx.corrupted_packets);
  ASSERT_TRUE(rx.counts_valid);
  EXPECT_GE(rx.dropped, 60u);
}

}  // namespace
