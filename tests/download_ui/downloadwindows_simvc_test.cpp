// The HCI download window and the manual read/write window in the whole
// program against the simulated vendor controller on COM8: the HCI download
// window writes its firmware through the controller's HCI download commands,
// and the manual window, opened from the download window in manual standby,
// writes, reads and erases the boot code's memory.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../hcicontrolwindow/apprig.h"
#include "downloadwindowtest.h"
#include "btapp/btapp.h"
#include "download/hexfile.h"
#include "download/hexrecord.h"
#include "download/ui/downloadwindow.h"
#include "download/ui/hcidownloadwindow.h"
#include "download/ui/manualdownloadwindow.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "simvc.h"
#include "testenv.h"

namespace {

// The manual window test spells the same port out in "com8@115200nfc", so a change here has to be
// made there too.
constexpr int kComPort = 8;

using downloadwindowtest::MediumText;
using downloadwindowtest::ReadMedium;

// A test calls StartSim first and RunProgram after it. The simulator is a fixture member and so
// outlives the program run, which lets the checks after the run still read its journal and its
// memory dump.
class DownloadWindowsSimVC : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE leaves a function with a bare return. The dump path is
  // appended to the test's own arguments, and the checks later read that file through ReadMedium
  // and MediumText.
  void StartSim(const std::vector<std::string>& extra) {
    m_folder = testenv::MakeSubdir("dlwins");
    m_dump = m_folder + "/memory.json";
    std::vector<std::string> args = extra;
    args.push_back("--boot-dump");
    args.push_back(m_dump);
    std::string why;
    ASSERT_TRUE(m_sim.Start(kComPort, &why, args)) << why;
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
  }
  // Qt's click() does nothing on a disabled button, so the control has to be enabled by the time
  // this is called.
  static void Click(WindowHandle_t control) {
    qobject_cast<QAbstractButton*>(control)->click();
    apprig::Settle();
  }

  // Declared before m_sim, which is constructed from it: members are built in this order and
  // destroyed in reverse.
  testenv::BtVirt m_rig;  // not started: the simulator answers alone
  testenv::SimVC m_sim{m_rig};
  std::string m_folder;
  std::string m_dump;
};

TEST_F(DownloadWindowsSimVC, TheHCIDownloadWindowWritesItsFirmwareThroughTheControllersHCIDownloadCommands) {
  StartSim({});
  std::map<uint32, uint8> image;
  HexRecordList_t records;
  // Ten records of 200 bytes cover 0x00210000 to 0x002107CF without a gap; the last one starts at
  // 0x00210000 + 1800 = 0x00210708.
  for (uint32 at = 0; at < 2000; at += 200) {
    std::vector<uint8> data(200);
    for (uint32 i = 0; i < 200; ++i) {
      // The cast keeps the low eight bits: offset 0 gives 1, offset 1 gives 12, offset 24 gives
      // 265 - 256 = 9. The pattern repeats after 256 bytes, not after 200, so a record written in
      // another's place shows up in the comparison.
      data[i] = (uint8)((at + i) * 11 + 1);
      image[0x00210000 + at + i] = data[i];
    }
    records.AddItem(new HexRecord_t(0x00210000 + at, 200, data.data()));
  }
  const std::string firmware = m_folder + "/firmware.hex";
  ASSERT_EQ(0, WriteHexImageFile(firmware.c_str(), records, eHFF_intel_hex));
  DeleteAllRecords(records);
  // Kept outside the lambda because the window is closed before the run ends. An ASSERT that fails
  // inside leaves only the lambda; the text then stays empty and the comparison after the run
  // fails as well.
  std::string final_text;
  const int code = apprig::RunProgram([&]() {
    RegisterHCIControlWindows();
    RegisterDownloadWindows();
    HCIControlWindow_t* hci = apprig::OpenHCIControlWindow(kComPort, 115200, nullptr, nullptr);
    ASSERT_NE(nullptr, hci);
    ASSERT_TRUE(apprig::ActivateHCI(hci));
    // Ctrl+8 on the HCI control window: the HCI download window of its transport.
    g_app.OpenToolWindowForActiveWindow(eTWK_hci_download);
    List_t<BTToolWindow_t>& windows = g_app.ToolWindows(eTWK_hci_download);
    ASSERT_EQ(1, windows.CountItems());
    auto* window = static_cast<HCIDownloadWindow_t*>(windows.ItemAt(0));
    EXPECT_STREQ(hci->Transport(), window->Transport());
    // A click toggles a box, so each is clicked only when it is not yet as needed. Firmware alone
    // stays ticked, and no minidriver or config file has to be named.
    if (window->GetButtonCheck(window->Control(eHDLC_minidriver_check))) Click(window->Control(eHDLC_minidriver_check));
    if (!window->GetButtonCheck(window->Control(eHDLC_firmware_check))) Click(window->Control(eHDLC_firmware_check));
    if (window->GetButtonCheck(window->Control(eHDLC_config_check))) Click(window->Control(eHDLC_config_check));
    window->SetControlText(window->Control(eHDLC_firmware_edit), firmware.c_str());
    Click(window->Control(eHDLC_execute));
    // With >= a state beyond completed ends the wait too, instead of running into the limit; the
    // status text compared later decides whether the download succeeded.
    apprig::WaitUntil([&]() { return window->ShownState() >= eDLSTAT_completed; }, 20000);
    window->GetControlText(window->Control(eHDLC_status), final_text);
    apprig::SaveScreenshot("hci_download_window_completed.png");
    window->Close();
  });
  EXPECT_EQ(0, code);
  EXPECT_EQ("Download completed", final_text) << m_sim.Journal();
  // Whole maps are compared, so a byte missing from the flash or one written outside the image
  // fails as much as a wrong value.
  EXPECT_EQ(image, ReadMedium(m_dump, "flash"));
}

TEST_F(DownloadWindowsSimVC, TheManualWindowOfAStandingByBootCodeWritesReadsAndErasesItsMemory) {
  StartSim({"--boot-code", "8051"});
  std::string written, erased;
  bool opened = false;
  bool read_answered = false;
  const int code = apprig::RunProgram([&]() {
    RegisterDownloadWindows();
    auto* window =
        static_cast<DownloadWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_download, "com8@115200nfc", nullptr));
    ASSERT_NE(nullptr, window);
    DevicePreset_t preset;
    // The template comes first, so that the single settings after it have the last word.
    preset.Apply8051Template();
    preset.SetName("Manual 8051");
    preset.SetDLReadWriteMode(eDLRW_8051_ascii);
    // No reset strobe is needed: StartSim has already put the simulator in its boot code.
    preset.SetDLDTRReset(false);
    preset.SetDLAutobaud(true);
    preset.SetDLAutobaudRepeat(false);
    preset.SetDLWaitForLaunchAnnounce(true);
    preset.SetDLMinidriver(false);
    preset.SetDLFirmware(true);
    preset.SetFirmwarePath("");  // the manual standby needs no firmware
    preset.SetDLConfig(false);
    g_app.Prefs().AddDeviceConfigPreset(preset, 0);
    window->UpdatePresetList("Manual 8051");
    Click(window->Control(eDLC_manual_button));
    // ManualWindow() stays null until the download window has opened the dialog, so the pointer is
    // fetched only after this wait.
    opened = apprig::WaitUntil([&]() { return window->ManualWindow() != nullptr; }, 10000);
    ASSERT_TRUE(opened) << window->Text(eDLC_status) << m_sim.Journal();
    ManualDownloadWindow_t* manual = window->ManualWindow();
    // The operation counts from the media select radio: 0 media select, 1 read, 2 write, 3 sector
    // erase, 4 chip erase. OnDismiss(0) is what Execute does.
    auto run = [&](int operation) {
      Click(manual->Control(eMDWC_media_select + operation));
      manual->OnDismiss(0);
    };
    // Media select: the flash.
    manual->ListBoxSelectItem(manual->Control(eMDWC_media_list), 0);
    run(0);
    ASSERT_TRUE(m_sim.WaitForJournal("medium flash")) << m_sim.Journal();
    // Write four bytes into bank 0.
    manual->ListBoxSelectItem(manual->Control(eMDWC_type_list), 0);
    manual->SetControlText(manual->Control(eMDWC_address_edit), "0x1000");
    manual->SetControlText(manual->Control(eMDWC_data_edit), "A5 5A C3 3C");
    run(2);
    // The dump holds the bytes as hex without spaces, so "A5 5A C3 3C" is looked for as A55AC33C.
    // The file is polled because the write is finished by the simulator, outside this call.
    apprig::WaitUntil([&]() { return MediumText(m_dump, "flash").find("A55AC33C") != std::string::npos; }, 4000);
    written = MediumText(m_dump, "flash");
    // Read them back.
    manual->SetControlText(manual->Control(eMDWC_length_edit), "4");
    run(1);
    // The journal gives the address in hex and the length in decimal.
    read_answered = m_sim.WaitForJournal("read flash 0x1000 4");
    // Chip erase.
    run(4);
    apprig::WaitUntil([&]() { return MediumText(m_dump, "flash").find("A55AC33C") == std::string::npos; }, 8000);
    erased = MediumText(m_dump, "flash");
    apprig::SaveScreenshot("manual_download_window_standby.png");
    window->Close();
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(opened);
  EXPECT_NE(std::string::npos, written.find("A55AC33C")) << written << m_sim.Journal();
  EXPECT_TRUE(read_answered) << m_sim.Journal();
  EXPECT_EQ(std::string::npos, erased.find("A55AC33C")) << erased;
}

}  // namespace
