// Firmware over HID feature reports from the HID window of the whole program,
// offscreen, against the peer host's HID device on the emulator: the 200 ms
// sequence erases, writes an image the device keeps byte for byte and
// launches it, after which the window closes itself; a device that goes away
// in the middle stops the update at the first failed report, without the
// launch, with a box.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "../../hcicontrolwindow/apprig.h"
#include "btapp/btapp.h"
#include "hidprofile/hidprofilehooks.h"
#include "hidprofile/ui/hidprofilewindow.h"
#include "l2cap/transportl2capstate.h"
#include "platform/boxpresenter.h"
#include "testenv.h"

namespace {

constexpr int cComPort = 7;
const char* const cTransport = "com7@115200nfc";

// One request to the peer's control socket; the answer line.
std::string Ask(const std::string& socket_path, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return "";
  }
  const std::string line = request + "\n";
  if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
    close(fd);
    return "";
  }
  std::string answer;
  char buffer[4096];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, (size_t)n);
  }
  close(fd);
  return answer;
}

// The value of "key": "..." in a JSON answer.
std::string Field(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 5;
  return json.substr(start, json.find('"', start) - start);
}

// An Intel HEX file of the records (address, bytes), with the extended
// linear address record the high half of the addresses needs.
std::string HexFile(const std::vector<std::pair<uint32, std::vector<uint8>>>& records) {
  std::string text;
  auto line = [&](uint8 type, uint16 address, const std::vector<uint8>& data) {
    uint32 sum = (uint32)data.size() + (address >> 8) + (address & 0xFF) + type;
    char head[16];
    snprintf(head, sizeof head, ":%02X%04X%02X", (unsigned)data.size(), address, type);
    text += head;
    for (uint8 b : data) {
      char pair[4];
      snprintf(pair, sizeof pair, "%02X", b);
      text += pair;
      sum += b;
    }
    char tail[8];
    snprintf(tail, sizeof tail, "%02X\n", (unsigned)((0x100 - (sum & 0xFF)) & 0xFF));
    text += tail;
  };
  for (const auto& [address, data] : records) {
    line(4, 0, {(uint8)(address >> 24), (uint8)(address >> 16)});
    line(0, (uint16)address, data);
  }
  line(1, 0, {});
  return text;
}

std::vector<uint8> Bytes(int count, uint8 seed) {
  std::vector<uint8> out((size_t)count);
  for (int i = 0; i < count; i++) out[(size_t)i] = (uint8)(seed + 7 * i);
  return out;
}

std::string HexOf(const std::vector<uint8>& bytes) {
  std::string out;
  for (uint8 b : bytes) {
    char pair[4];
    snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

class HIDFirmwareTest : public ::testing::Test {
 protected:
  void StartPeer(const std::vector<std::string>& extra) {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(m_rig.BridgeToPty(cComPort).empty()) << m_rig.Log();
    m_control = testenv::Dir() + "/peer.sock";
    m_journal = testenv::Dir() + "/peer.journal";
    std::vector<std::string> argv = {"/usr/bin/python3", HARPWISE_PEERS_DIR "/hiddevice.py",
                                     "--btvirt",         m_rig.ServerSocketPath(),
                                     "--control",        m_control,
                                     "--journal",        m_journal};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_GT(m_rig.StartHelper(argv), 0);
    for (int i = 0; i < 300 && m_peer_addr.empty(); i++) {
      usleep(20000);
      m_peer_addr = Field(Ask(m_control, "{\"op\": \"info\"}"), "bd_addr");
    }
    ASSERT_FALSE(m_peer_addr.empty()) << m_rig.Log();
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    RegisterL2CAPLayer();
    RegisterHIDProfile();
    RegisterHIDProfileWindows();
    SetBoxPresenter(&m_boxes);
  }
  void TearDown() override { SetBoxPresenter(nullptr); }

  // The HID window on the transport, HCI active, set for an update of the
  // image at path to the peer by BD_ADDR, with erase; then Connect.
  HIDProfileWindow_t* StartUpdate(const std::string& path) {
    g_app.Prefs().SetL2CAPConnectMode(cTransport, 1);
    g_app.Prefs().SetL2CAPAcceptIncoming(cTransport, false);
    auto* w = static_cast<HIDProfileWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_hid, cTransport, nullptr));
    if (w == nullptr) return nullptr;
    w->OnButtonClicked(w->HCICheckBox(), 999);
    if (!apprig::WaitUntil([&]() { return w->HCIActive(); })) return nullptr;
    apprig::Settle();
    w->SetControlText(w->Control(eL2WC_device), m_peer_addr.c_str());
    w->SetButtonCheck(w->Control(eHIDC_update_firmware), true);
    w->SetButtonCheck(w->Control(eHIDC_erase), true);
    w->SetControlText(w->Control(eHIDC_firmware_path), path.c_str());
    w->SetControlText(w->Control(eHIDC_offset_menu), "0x00000000   -- no offset");
    w->OnButtonClicked(w->Control(eL2WC_connect_button), 1000 + eL2WC_connect_button);
    return w;
  }
  std::string Journal() { return testenv::ReadFile(m_journal); }

  testenv::BtVirt m_rig;
  ScriptedBoxPresenter_t m_boxes;
  std::string m_control, m_journal, m_peer_addr;
};

TEST_F(HIDFirmwareTest, TheSequenceWritesTheImageAndLaunchesIt) {
  StartPeer({"--report-ids"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<uint8> first = Bytes(40, 0x11);
  const std::vector<uint8> second = Bytes(16, 0x80);
  const std::string path = testenv::Dir() + "/image.hex";
  testenv::WriteFile(path, HexFile({{0x00000100, first}, {0x00001F00, second}}));
  bool started = false, finished = false;
  int code = apprig::RunProgram([&]() {
    HIDProfileWindow_t* w = StartUpdate(path);
    ASSERT_NE(w, nullptr) << m_rig.Log();
    started = apprig::WaitUntil([&]() { return w->FirmwareUpdateRunning(); }, 20000);
    ASSERT_TRUE(started) << Journal();
    // Enable, 2 erases, 3 writes (40 bytes in records of at most 32), launch,
    // then a second to the window's own close.
    finished = apprig::WaitUntil([&]() { return HIDProfileWindow_t::CurrentUpdateWindow() == nullptr; }, 40000);
    apprig::WaitUntil([&]() { return g_app.ToolWindows(eTWK_hid).CountItems() == 0; }, 4000);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(finished) << Journal();
  const std::string flash = Ask(m_control, "{\"op\": \"hid_flash\"}");
  EXPECT_NE(flash.find("[256, \"" + HexOf(first) + "\"]"), std::string::npos) << flash;
  EXPECT_NE(flash.find("[7936, \"" + HexOf(second) + "\"]"), std::string::npos) << flash;
  EXPECT_NE(flash.find("\"launched\": 0"), std::string::npos) << flash;
  EXPECT_NE(flash.find("\"bad_checksums\": 0"), std::string::npos) << flash;
  const std::string journal = Journal();
  EXPECT_NE(journal.find("\"erased\": true"), std::string::npos);
  EXPECT_TRUE(m_boxes.Shown().empty());
}

TEST_F(HIDFirmwareTest, AFailedReportStopsTheUpdateWithoutTheLaunch) {
  // The device leaves at its third feature report.
  StartPeer({"--report-ids", "--fail-feature", "3"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string path = testenv::Dir() + "/image.hex";
  testenv::WriteFile(path, HexFile({{0x00000100, Bytes(200, 3)}}));
  bool stopped = false;
  int code = apprig::RunProgram([&]() {
    HIDProfileWindow_t* w = StartUpdate(path);
    ASSERT_NE(w, nullptr) << m_rig.Log();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return w->FirmwareUpdateRunning(); }, 20000)) << Journal();
    stopped = apprig::WaitUntil([&]() { return !w->FirmwareUpdateRunning(); }, 40000);
    // The stopped window stays for the user.
    EXPECT_EQ(g_app.ToolWindows(eTWK_hid).CountItems(), 1);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(stopped) << Journal();
  const std::string flash = Ask(m_control, "{\"op\": \"hid_flash\"}");
  EXPECT_NE(flash.find("\"launched\": null"), std::string::npos) << flash;
  bool box = false;
  for (const auto& shown : m_boxes.Shown())
    if (shown.caption == "Firmware Update Error") box = true;
  EXPECT_TRUE(box);
}

}  // namespace
