// The README's device preset examples/board.hwp as the README uses it: taken
// in by the firmware download window's "Import" button, picked, and
// downloaded by Execute into the simulated boot code on COM8 (the simulator
// of `make run` after "event boot_enter 8051" on its control socket, which
// stands in for the reset strobe a pseudo-terminal cannot carry): the
// example firmware lands in the flash and the released example
// configuration in the EEPROM.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>

#include <map>
#include <string>

#include "../hcicontrolwindow/apprig.h"
#include "downloadwindowtest.h"
#include "btapp/btapp.h"
#include "download/hexrecord.h"
#include "download/ui/downloadwindow.h"
#include "simvc.h"
#include "testenv.h"
#include "win32support/bufferedfile.h"
#include "win32support/ui/filedialogs.h"

namespace {

constexpr int kComPort = 8;
const std::string kExamples = HARPWISE_EXAMPLES_DIR;

bool ChooseBoardPreset(const FileDialogRequest_t&, std::string& out) {
  out = kExamples + "/board.hwp";
  return true;
}

std::map<uint32, uint8> ExampleFirmware() {
  FirmwareImage_t image;
  BufferedFile_t file(4096);
  EXPECT_EQ(0, file.Open((kExamples + "/firmware.hex").c_str(), eFM_read));
  EXPECT_EQ(0, image.LoadHexFile(file, true, 255, nullptr));
  file.Close();
  std::map<uint32, uint8> bytes;
  for (int32 i = 0; i < image.CountRecords(); ++i) {
    const HexRecord_t* record = image.Record(i);
    for (int32 b = 0; b < record->Length(); ++b) bytes[record->Addr() + (uint32)b] = record->Data()[b];
  }
  return bytes;
}

TEST(ExamplePresetSimVC, TheImportedBoardPresetDownloadsItsFirmwareAndConfiguration) {
  const std::string folder = testenv::MakeSubdir("examples");
  const std::string dump = folder + "/memory.json";
  testenv::BtVirt rig;  // not started: the boot code answers alone
  testenv::SimVC sim{rig};
  std::string why;
  ASSERT_TRUE(sim.Start(kComPort, &why, {"--boot-dump", dump})) << why;
  ASSERT_EQ("ok", sim.Control("event boot_enter 8051"));
  ASSERT_TRUE(apprig::InstallDefinitions());
  apprig::App();
  std::string final_text;
  const int code = apprig::RunProgram([&]() {
    RegisterDownloadWindows();
    auto* window =
        static_cast<DownloadWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_download, "com8@115200nfc", nullptr));
    ASSERT_NE(nullptr, window);
    SetFileDialogHook(ChooseBoardPreset);
    qobject_cast<QAbstractButton*>(window->Control(eDLC_import))->click();
    apprig::Settle();
    SetFileDialogHook(nullptr);
    auto* list = qobject_cast<QComboBox*>(window->Control(eDLC_preset_list));
    const int row = list->findText("Example board");
    ASSERT_GE(row, 0);
    list->setCurrentIndex(row);
    emit list->activated(row);
    apprig::Settle();
    EXPECT_TRUE(window->GetButtonCheck(window->Control(eDLC_firmware_check)));
    EXPECT_TRUE(window->GetButtonCheck(window->Control(eDLC_config_check)));
    qobject_cast<QAbstractButton*>(window->Control(eDLC_execute))->click();
    apprig::WaitUntil([&]() { return window->ShownState() >= eDLSTAT_completed; }, 30000);
    final_text = window->Text(eDLC_status);
    window->Close();
  });
  EXPECT_EQ(0, code);
  EXPECT_EQ("Download completed", final_text) << sim.Journal();
  // Written and read back, flash and EEPROM.
  const std::string journal = sim.Journal();
  for (const char* note : {"boot read flash 0x0 53", "boot medium eeprom", "boot read eeprom", "boot end record"})
    EXPECT_NE(std::string::npos, journal.find(note)) << note << "\n" << journal;
  const std::map<uint32, uint8> firmware = ExampleFirmware();
  ASSERT_FALSE(firmware.empty());
  // The boot code's flash holds the firmware at its addresses within its
  // 64 KB bank (the image's bank 1 is the flash's first bank).
  std::map<uint32, uint8> flash = downloadwindowtest::ReadMedium(dump, "flash");
  for (const auto& [address, byte] : firmware) EXPECT_EQ(byte, flash[address & 0xFFFF]) << std::hex << address;
  // The configuration's local name is in the EEPROM.
  EXPECT_NE(std::string::npos, downloadwindowtest::MediumText(dump, "eeprom").find("4578616D706C6520626F617264"))
      << downloadwindowtest::MediumText(dump, "eeprom");
}

}  // namespace
