// Audio stream capture: audio-stream packets (ACL on handle 0xEFF) become one
// WAV or raw file per stream with an "INFO.TXT" summary in a dated folder;
// a capture without audio leaves no folder. The WAV files are read back by
// Python's wave module (and sox when it is installed), and the whole road
// runs from the simulated controller through the server's packet pipeline.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../server/servertestsupport.h"
#include "btclientserver/btlogaudiocapture.h"
#include "btvirt.h"
#include "platform/registry.h"
#include "simvc.h"
#include "testenv.h"
#include "win32support/byteorder.h"

namespace {

constexpr const char* kKey = BTAudioStreamFileRecorder::cKey;

void SetValue(const char* name, const char* value) {
  ASSERT_EQ(0, RegSetString(eREG_machine, kKey, name, value)) << name;
}

// Sample i of stream s (1-based) in frame f, as the simulator makes them.
uint16 SampleValue(int stream, uint32 frame, int index, int samples) {
  return (uint16)((stream << 12) + frame * (uint32)samples + (uint32)index);
}

// An audio-stream packet: handle 0x0EFF, length, frame, 6 unused bytes, SA1,
// then `blocks` blocks of `samples` 2-byte samples (`length` overrides L).
std::vector<uint8> AudioPacket(uint32 frame, int blocks, int samples = 40, int length = -1) {
  std::vector<uint8> packet(16 + (size_t)blocks * samples * 2);
  WriteUINT16LittleEndian(packet.data(), 0x0EFF);
  WriteUINT16LittleEndian(packet.data() + 2, (uint16)(length >= 0 ? length : (int)packet.size() - 4));
  WriteUINT32LittleEndian(packet.data() + 4, frame);
  WriteUINT16LittleEndian(packet.data() + 14, (uint16)(0x5A00 + (frame & 0xFF)));
  for (int s = 0; s < blocks; s++)
    for (int i = 0; i < samples; i++)
      WriteUINT16LittleEndian(packet.data() + 16 + (size_t)(s * samples + i) * 2,
                              SampleValue(s + 1, frame, i, samples));
  return packet;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// What Python's wave module reads: "channels width rate frames" and the
// first samples of the file.
std::string PythonWave(const std::string& path) {
  return RunCommand(
      "/usr/bin/python3 -c \"import wave,struct,sys; w=wave.open(sys.argv[1]); n=w.getnframes(); "
      "d=w.readframes(n); print(w.getnchannels(), w.getsampwidth(), w.getframerate(), n, "
      "' '.join('%04x' % v for v in struct.unpack('<%dH' % min(n, 3), d[:2 * min(n, 3)])))\" '" +
      path + "' 2>&1");
}

class AudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_out =
        testenv::MakeSubdir(std::string("audio_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    RegDeleteKey(eREG_machine, kKey);
  }
  void TearDown() override { RegDeleteKey(eREG_machine, kKey); }
  // The key for two named streams (the third missing, a fourth present).
  void TwoStreams(const char* rate) {
    SetValue("OUTPUTDIR", m_out.c_str());
    SetValue("AUDIOFILE1", "left");
    SetValue("AUDIOFILE2", "right");
    SetValue("AUDIOFILE4", "never");
    if (rate != nullptr) SetValue("OUTPUTRATEHZ", rate);
  }
  std::string m_out;
};

TEST_F(AudioCaptureTest, TwoStreamsBecomeTwoWAVFilesAndASummary) {
  TwoStreams("8000");
  std::string folder;
  {
    std::vector<std::string> reports;
    BTAudioStreamFileRecorder capture([&](const std::string& line) { reports.push_back(line); });
    ASSERT_TRUE(capture.Enabled());
    EXPECT_EQ(2, capture.StreamCount()) << "the list ends before the missing AUDIOFILE3";
    folder = capture.CaptureFolder();
    ASSERT_EQ(0u, folder.find(m_out + "/AUDIO_")) << folder;
    EXPECT_EQ(m_out.size() + 1 + 20, folder.size()) << "AUDIO_ and 14 digits of date and time";

    const std::vector<uint8> whole = AudioPacket(9, 1);
    struct Case {
      std::vector<uint8> packet;
      bool captured;
      const char* why;
    } cases[] = {
        {AudioPacket(5, 2), true, "L = 172 carries two blocks of 80 bytes"},
        {AudioPacket(6, 2), true, "the next frame"},
        {AudioPacket(7, 2, 40, 170), false, "L = 170 is no whole number of blocks"},
        {std::vector<uint8>(whole.begin(), whole.begin() + 89), false, "89 bytes"},
        {AudioPacket(8, 3), true, "a third block goes nowhere; frame 8 after 6 is out of sequence"},
    };
    for (const Case& c : cases) {
      bool keep = false;
      EXPECT_EQ(c.captured, capture.Record(c.packet.data(), (int32)c.packet.size(), keep)) << c.why;
      EXPECT_TRUE(keep) << "captured packets are logged unless TOLOG says otherwise";
    }
    // Not an audio packet: any other first word.
    std::vector<uint8> other = AudioPacket(10, 2);
    other[1] = 0x0F;
    bool keep = false;
    EXPECT_FALSE(capture.Record(other.data(), (int32)other.size(), keep));
    EXPECT_TRUE(reports.empty());
  }
  EXPECT_EQ((std::vector<std::string>{"INFO.TXT", "left.WAV", "right.WAV"}), Entries(folder));
  EXPECT_EQ(
      "Outputting 2 streams of audio data into mono WAV files with 8000Hz sampling rate (40 2-byte samples per "
      "frame)\n"
      "Frm#:      5  SA1=5A05\n"
      "Frm#:      6  SA1=5A06\n"
      "Frm#:      8  SA1=5A08  OUTOFSEQ\n"
      "Total number of samples recorded for each stream is 120\n",
      testenv::ReadFile(folder + "/INFO.TXT"));
  // Each stream's file holds its own blocks in order, under a header that
  // counts them.
  const std::string left = testenv::ReadFile(folder + "/left.WAV");
  ASSERT_EQ(44u + 240u, left.size());
  EXPECT_EQ(std::string("RIFF"), left.substr(0, 4));
  EXPECT_EQ(240u + 36u, ReadUINT32LittleEndian((const uint8*)left.data() + 4));
  EXPECT_EQ(SampleValue(1, 5, 0, 40), ReadUINT16LittleEndian((const uint8*)left.data() + 44));
  EXPECT_EQ(SampleValue(1, 8, 39, 40), ReadUINT16LittleEndian((const uint8*)left.data() + 44 + 238));
  const std::string right = testenv::ReadFile(folder + "/right.WAV");
  ASSERT_EQ(44u + 240u, right.size());
  EXPECT_EQ(SampleValue(2, 6, 0, 40), ReadUINT16LittleEndian((const uint8*)right.data() + 44 + 80));

  // An independent reader agrees on format and sample count.
  char expected[64];
  snprintf(expected, sizeof expected, "1 2 8000 120 %04x %04x %04x\n", SampleValue(2, 5, 0, 40),
           SampleValue(2, 5, 1, 40), SampleValue(2, 5, 2, 40));
  EXPECT_EQ(expected, PythonWave(folder + "/right.WAV"));
  if (RunCommand("command -v sox").empty()) return;
  const std::string sox = RunCommand("sox --i '" + folder + "/left.WAV' 2>&1");
  EXPECT_NE(std::string::npos, sox.find("Channels       : 1")) << sox;
  EXPECT_NE(std::string::npos, sox.find("Sample Rate    : 8000")) << sox;
  EXPECT_NE(std::string::npos, sox.find("16-bit")) << sox;
  EXPECT_NE(std::string::npos, sox.find("120 samples")) << sox;
}

TEST_F(AudioCaptureTest, RawOutputAndTheLogSetting) {
  struct Case {
    const char* rate;
    const char* format;
    const char* tolog;
    bool logged;
    const char* first_line;
  } cases[] = {
      {nullptr, nullptr, "false", false,
       "Outputting 2 streams of audio data into RAW files (40 2-byte samples per frame)\n"},
      {"16000", "raw", "0", false, "Outputting 2 streams of audio data into RAW files (40 2-byte samples per frame)\n"},
      {"abc", nullptr, "no", true, "Outputting 2 streams of audio data into RAW files (40 2-byte samples per frame)\n"},
  };
  for (const Case& c : cases) {
    RegDeleteKey(eREG_machine, kKey);
    const std::string out = testenv::MakeSubdir("raw" + std::string(c.tolog));
    SetValue("OUTPUTDIR", out.c_str());
    SetValue("AUDIOFILE1", "a");
    SetValue("AUDIOFILE2", "b");
    if (c.rate) SetValue("OUTPUTRATEHZ", c.rate);
    if (c.format) SetValue("OUTPUTFORMAT", c.format);
    SetValue("TOLOG", c.tolog);
    std::string folder;
    {
      BTAudioStreamFileRecorder capture;
      ASSERT_TRUE(capture.Enabled()) << c.tolog;
      folder = capture.CaptureFolder();
      // A packet with fewer blocks than streams still counts its samples
      // for every stream.
      const std::vector<uint8> packet = AudioPacket(1, 1);
      bool keep = true;
      EXPECT_TRUE(capture.Record(packet.data(), (int32)packet.size(), keep));
      EXPECT_EQ(c.logged, keep) << c.tolog;
    }
    EXPECT_EQ((std::vector<std::string>{"INFO.TXT", "a.RAW", "b.RAW"}), Entries(folder)) << c.tolog;
    EXPECT_EQ(80u, testenv::ReadFile(folder + "/a.RAW").size()) << "samples only";
    EXPECT_EQ(0u, testenv::ReadFile(folder + "/b.RAW").size());
    const std::string info = testenv::ReadFile(folder + "/INFO.TXT");
    EXPECT_EQ(0u, info.find(c.first_line)) << info;
    EXPECT_NE(std::string::npos, info.find("Total number of samples recorded for each stream is 40\n"));
  }
}

TEST_F(AudioCaptureTest, WithoutAudioTheFolderGoesAndWithoutTheKeyNothingIsMade) {
  {
    BTAudioStreamFileRecorder capture;
    EXPECT_FALSE(capture.Enabled());
    const std::vector<uint8> packet = AudioPacket(1, 2);
    bool keep = false;
    EXPECT_FALSE(capture.Record(packet.data(), (int32)packet.size(), keep));
    EXPECT_TRUE(keep);
  }
  EXPECT_TRUE(Entries(m_out).empty());
  TwoStreams("8000");
  std::string folder;
  {
    BTAudioStreamFileRecorder capture;
    ASSERT_TRUE(capture.Enabled());
    folder = capture.CaptureFolder();
    EXPECT_EQ(1u, Entries(m_out).size());
    EXPECT_EQ(3u, Entries(folder).size());
  }
  EXPECT_TRUE(Entries(m_out).empty()) << "the dated folder of a capture without audio is removed";
  // A stream name that would lead out of the folder ends the list there.
  SetValue("AUDIOFILE1", "../escape");
  {
    BTAudioStreamFileRecorder capture;
    EXPECT_FALSE(capture.Enabled());
  }
  EXPECT_TRUE(Entries(m_out).empty());
}

// Every stream file that cannot be written is told once, as one line; the
// packets go on. The file size limit makes the writes fail (in a child, so
// the limit stays there).
TEST_F(AudioCaptureTest, WriteErrorsAreReportedOncePerFile) {
  TwoStreams(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> reports;
    {
      BTAudioStreamFileRecorder capture([&](const std::string& line) { reports.push_back(line); });
      if (!capture.Enabled()) _exit(10);
      rlimit limit{200, 200};
      setrlimit(RLIMIT_FSIZE, &limit);
      for (uint32 frame = 1; frame <= 200; frame++) {
        const std::vector<uint8> packet = AudioPacket(frame, 2);
        bool keep = false;
        if (!capture.Record(packet.data(), (int32)packet.size(), keep)) _exit(11);
      }
    }
    int per_file[3] = {};
    for (const std::string& line : reports) {
      if (line.find("Audio capture: writing ") != 0 || line.find(" failed: ") == std::string::npos) _exit(12);
      per_file[line.find("left.RAW") != std::string::npos ? 0 : line.find("right.RAW") != std::string::npos ? 1 : 2]++;
    }
    _exit(per_file[0] == 1 && per_file[1] == 1 && per_file[2] == 1 && reports.size() == 3 ? 0 : 20 + reports.size());
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10+: capture off or a packet refused; 20 + n: n report lines";
}

// The whole road: the simulated controller sends audio-stream packets, the
// server logs them through its pipeline, the capture writes them.
class CountAudioPackets : public BTPacketSubscriber_t {
 public:
  void PacketReceived(uint32, uint32, const char*, uint16, const uint8* bytes, int32 count, std::string&) override {
    if (count >= 2 && ReadUINT16LittleEndian(bytes) == 0x0EFF) {
      std::lock_guard<std::mutex> hold(m_lock);
      m_count++;
    }
  }
  int Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_count;
  }

 private:
  std::mutex m_lock;
  int m_count = 0;
};

class AudioCaptureServerTest : public servertest::ServerFixture {
 protected:
  void TearDown() override {
    ServerFixture::TearDown();
    m_sim.reset();
    RegDeleteKey(eREG_machine, kKey);
  }
  testenv::BtVirt m_rig;  // not started: the simulator's own answers
  std::unique_ptr<testenv::SimVC> m_sim;
};

TEST_F(AudioCaptureServerTest, PacketsFromTheControllerAreCapturedPerLogFile) {
  const std::string out = testenv::MakeSubdir("server_audio");
  SetValue("OUTPUTDIR", out.c_str());
  SetValue("AUDIOFILE1", "one");
  SetValue("AUDIOFILE2", "two");
  SetValue("OUTPUTRATEHZ", "16000");
  m_sim = std::make_unique<testenv::SimVC>(m_rig);
  std::string why;
  ASSERT_TRUE(m_sim->Start(8, &why)) << why;
  CountAudioPackets* counter = new CountAudioPackets;  // the pipeline owns it
  m_server->AddPacketSubscriber(counter);
  const std::string log = testenv::Dir() + "/audio_log.txt";
  status_t opened = -1;
  RunOnServer([&] { opened = m_server->OpenLogFileInServerThread(log.c_str()); });
  ASSERT_EQ(0, opened);
  ASSERT_EQ(1u, Entries(out).size()) << "the log file's capture has its dated folder";
  const std::string folder = out + "/" + Entries(out)[0];

  auto client = Connect();
  ASSERT_EQ(0, Open(*client, "com8@115200").Status());
  BTCommandContainer_t protocol = servertest::Request('setP', 2);
  protocol.SetTransport("com8@115200");
  protocol.SetProtocol("HCI");
  ASSERT_EQ(0, Call(*client, protocol).Status());
  ASSERT_EQ("ok", m_sim->Control("event audio_stream 5,6,8 2"));
  ASSERT_TRUE(testenv::WaitFor([&] { return counter->Count() == 3; }, 10000)) << m_sim->Journal();

  // The next log file replaces the capture: this one's files are complete.
  RunOnServer([&] { opened = m_server->OpenLogFileInServerThread((log + "2").c_str()); });
  ASSERT_EQ(0, opened);
  EXPECT_EQ((std::vector<std::string>{"INFO.TXT", "one.WAV", "two.WAV"}), Entries(folder));
  const std::string info = testenv::ReadFile(folder + "/INFO.TXT");
  EXPECT_NE(std::string::npos, info.find("Frm#:      8  SA1=5A08  OUTOFSEQ\n")) << info;
  EXPECT_EQ(1u, testenv::CountOf(info, "OUTOFSEQ"));
  char expected[64];
  snprintf(expected, sizeof expected, "1 2 16000 120 %04x %04x %04x\n", SampleValue(2, 5, 0, 40),
           SampleValue(2, 5, 1, 40), SampleValue(2, 5, 2, 40));
  EXPECT_EQ(expected, PythonWave(folder + "/two.WAV"));
}

}  // namespace
