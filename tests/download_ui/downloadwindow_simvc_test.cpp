// The download window in the whole program against the simulated boot code
// on COM8: a preset picked in the window, Execute, the download protocol
// taken on the line, the states followed with their texts up to "Download
// completed", and the boot code's memory equal to the image. With auto-close
// on, the window closes and the HCI control window of the transport comes to
// the front, while the user-interface thread is kept busy when the download
// completes: the server thread never waits for it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../hcicontrolwindow/apprig.h"
#include "downloadwindowtest.h"
#include "btapp/btapp.h"
#include "download/bootdownload.h"
#include "download/hexfile.h"
#include "download/hexrecord.h"
#include "download/ui/downloadwindow.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "simvc.h"
#include "testenv.h"

namespace {

constexpr int kComPort = 8;

using downloadwindowtest::ReadMedium;

// The server thread's completion, seen by the test before it is posted on.
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_completed_returned = false;
void CompletedHook(const char* transport) {
  DownloadCompletedOnServerThread(transport);
  std::lock_guard<std::mutex> hold(g_mutex);
  g_completed_returned = true;
  g_changed.notify_all();
}

// The program's download window, recording every status text it shows.
std::vector<std::string> g_texts;
class RecordingDownloadWindow_t : public DownloadWindow_t {
 public:
  using DownloadWindow_t::DownloadWindow_t;
  void HandleNotification(const AsynchMessage_t& message) override {
    DownloadWindow_t::HandleNotification(message);
    Note();
  }
  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override {
    DownloadWindow_t::TransportProtocolChanged(protocol, uart_rx_held_low);
    Note();
  }
  void Note() {
    const std::string text = Text(eDLC_status);
    if (g_texts.empty() || g_texts.back() != text) g_texts.push_back(text);
  }
};
BTToolWindow_t* CreateRecordingWindow(const char* transport, const char* features) {
  return new RecordingDownloadWindow_t(transport, features);
}

class DownloadWindowSimVC : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::MakeSubdir("dlwin");
    m_dump = m_folder + "/memory.json";
    std::string why;
    ASSERT_TRUE(m_sim.Start(kComPort, &why, {"--boot-code", "8051", "--boot-dump", m_dump})) << why;
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    g_completed_returned = false;
  }
  void TearDown() override { g_download_autoclose = false; }

  // An 8051 firmware image of count bytes at address, as banked records.
  std::string WriteImage(uint32 address, uint32 count) {
    HexRecordList_t records;
    for (uint32 done = 0; done < count;) {
      const uint32 n = std::min<uint32>(200, count - done);
      std::vector<uint8> data(n);
      for (uint32 i = 0; i < n; ++i) {
        data[i] = (uint8)((address + done + i) * 7 + 3);
        m_image[address + done + i] = data[i];
      }
      records.AddItem(new HexRecord_t(address + done, (uint8)n, data.data()));
      done += n;
    }
    const std::string path = m_folder + "/firmware.hex";
    EXPECT_EQ(0, WriteHexImageFile(path.c_str(), records, eHFF_jhx));
    DeleteAllRecords(records);
    return path;
  }

  // Inside the program: an HCI control window on COM8 in front, a download
  // window opened from it (Ctrl+9), a preset of the boot code picked in it.
  DownloadWindow_t* OpenWindowWithPreset(HCIControlWindow_t** hci) {
    RegisterHCIControlWindows();
    RegisterDownloadWindows();
    BTApp_t::SetToolWindowFactory(eTWK_download, CreateRecordingWindow);
    g_texts.clear();
    *hci = apprig::OpenHCIControlWindow(kComPort, 115200, nullptr, nullptr);
    if (*hci == nullptr) return nullptr;
    g_app.OpenToolWindowForActiveWindow(eTWK_download);
    List_t<BTToolWindow_t>& windows = g_app.ToolWindows(eTWK_download);
    if (windows.CountItems() != 1) return nullptr;
    auto* window = static_cast<DownloadWindow_t*>(windows.ItemAt(0));
    DevicePreset_t preset;
    preset.Apply8051Template();
    preset.SetName("Simulated 8051 boot code");
    preset.SetDLReadWriteMode(eDLRW_8051_ascii);
    preset.SetDLWriteVerifyMode(eDLWV_write_and_verify);
    preset.SetDLSectorEraseMode(eDLSE_chip);
    preset.SetDLDTRReset(false);  // a pseudo-terminal has no DTR
    preset.SetDLAutobaud(true);
    preset.SetDLAutobaudRepeat(false);
    preset.SetDLWaitForLaunchAnnounce(true);
    preset.SetDLMinidriver(false);
    preset.SetDLFirmware(true);
    preset.SetDLFirmwareTargeting(eDLFT_standard);
    preset.SetFirmwarePath(WriteImage(0x10000, 3000).c_str());
    preset.SetDLConfig(false);
    g_app.Prefs().AddDeviceConfigPreset(preset, 0);
    auto* list = qobject_cast<QComboBox*>(window->Control(eDLC_preset_list));
    const int row = list->findText("Simulated 8051 boot code");
    if (row < 0) return nullptr;
    list->setCurrentIndex(row);
    emit list->activated(row);
    apprig::Settle();
    return window;
  }

  testenv::BtVirt m_rig;  // not started: the boot code answers alone
  testenv::SimVC m_sim{m_rig};
  std::string m_folder;
  std::string m_dump;
  std::map<uint32, uint8> m_image;
};

TEST_F(DownloadWindowSimVC, APickedPresetDownloadsThroughTheBootCodeAndTheWindowFollowsEveryState) {
  std::vector<std::string> texts;
  std::string final_text;
  bool protocol_active = false;
  const int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* hci = nullptr;
    DownloadWindow_t* window = OpenWindowWithPreset(&hci);
    ASSERT_NE(nullptr, window);
    EXPECT_STREQ("com8@115200nfc", window->Transport());
    EXPECT_TRUE(window->GetButtonCheck(window->Control(eDLC_firmware_check)));
    qobject_cast<QAbstractButton*>(window->Control(eDLC_execute))->click();
    // Until the line runs the download protocol the download waits.
    EXPECT_EQ("Cancel", window->Text(eDLC_execute));
    apprig::WaitUntil([&]() { return window->ShownState() >= eDLSTAT_completed; }, 20000);
    final_text = window->Text(eDLC_status);
    texts.insert(texts.end(), g_texts.begin(), g_texts.end());
    protocol_active = window->GetButtonCheck(window->Control(eDLC_protocol_active));
    apprig::SaveScreenshot("download_window_completed.png");
    window->Close();
  });
  EXPECT_EQ(0, code);
  EXPECT_EQ("Download completed", final_text) << testing::PrintToString(texts) << m_sim.Journal();
  EXPECT_TRUE(protocol_active);
  // The states in their order, each with its text.
  size_t at = 0;
  for (const char* prefix :
       {"Requesting", "Waiting for launch announcement", "Selecting firmware media", "Erasing firmware media",
        "Downloading firmware, ", "Verifying firmware, ", "Download completed"}) {
    while (at < texts.size() && texts[at].rfind(prefix, 0) != 0) at++;
    EXPECT_LT(at, texts.size()) << prefix << " in " << testing::PrintToString(texts);
  }
  EXPECT_EQ(m_image, ReadMedium(m_dump, "flash"));
}

TEST_F(DownloadWindowSimVC, WithAutoCloseTheWindowClosesAndTheHCIControlWindowComesForwardWhileTheUIThreadIsBusy) {
  bool returned_while_blocked = false;
  bool closed = false;
  bool hci_in_front = false;
  const int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* hci = nullptr;
    DownloadWindow_t* window = OpenWindowWithPreset(&hci);
    ASSERT_NE(nullptr, window);
    SetDownloadCompletedHook(CompletedHook);
    g_app.OnCommand(eCMD_download_autoclose);
    ASSERT_TRUE(g_download_autoclose.load());
    qobject_cast<QAbstractButton*>(window->Control(eDLC_execute))->click();
    ASSERT_EQ(window->WindowHandle(), g_hDLWindowToClose);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return window->ShownState() >= eDLSTAT_firmware_download; }, 20000))
        << window->Text(eDLC_status);
    {
      // The user-interface thread takes nothing from its queue until the
      // server thread has passed the completion.
      std::unique_lock<std::mutex> hold(g_mutex);
      returned_while_blocked =
          g_changed.wait_for(hold, std::chrono::seconds(30), []() { return g_completed_returned; });
    }
    closed = apprig::WaitUntil([&]() { return g_app.ToolWindows(eTWK_download).CountItems() == 0; }, 5000);
    hci_in_front = apprig::WaitUntil([&]() { return g_app.WindowAt(0) == hci; }, 2000);
    SetDownloadCompletedHook(DownloadCompletedOnServerThread);
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(returned_while_blocked) << m_sim.Journal();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(hci_in_front);
  EXPECT_EQ(nullptr, g_hDLWindowToClose);
  EXPECT_EQ(m_image, ReadMedium(m_dump, "flash"));
}

}  // namespace
