// The README's example files downloaded as the README uses them, against the
// simulated vendor controller as `make run` starts it on COM8 (no boot code,
// its default safe RAM region): the minidriver and the firmware through the
// HCI download. A minidriver whose meta information is not that of a
// relocatable one is refused with its own status alone, whatever detail an
// earlier decode of the controller's answers left behind.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "downloadsimsupport.h"
#include "download/hcdfile.h"

namespace {

using namespace dltest;

const std::string kExamples = HARPWISE_EXAMPLES_DIR;

class ExamplesSimVC : public HCIDownloadSimVC {
 protected:
  // The controller started as `make run` does, plus the options given.
  void StartAsMakeRun(const std::vector<std::string>& extra = {}) {
    m_dump = m_folder + "/memory.json";
    m_sim = std::make_unique<testenv::SimVC>(m_rig);
    std::vector<std::string> args = extra;
    args.push_back("--boot-dump");
    args.push_back(m_dump);
    std::string why;
    ASSERT_TRUE(m_sim->Start(8, &why, args)) << why;
  }
  // The HCI download window's options for the example minidriver and
  // firmware: written, verified and launched.
  static HCIDownloadParams_t ExampleParams(const std::string& minidriver) {
    HCIDownloadParams_t params = FirmwareDownloadParams(kExamples + "/firmware.hex", 0);
    params.SetDownloadMinidriver(true);
    params.SetMinidriverPath(minidriver.c_str());
    params.SetChipEraseBeforeDownload(true);
    params.SetRebootAfterDownload(true);
    return params;
  }
  // Runs the HCI download of params on COM8 to its final status event.
  BTEventContainer_t RunDownload(ScriptClient& client, const HCIDownloadParams_t& params) {
    HCIDownloadOperation_t operation(params);
    std::string message;
    EXPECT_EQ(0, operation.Load(message)) << message;
    bool started = false;
    RunOnServer([&] { started = StartHCIDownload(m_server->FindTransport(kT), &operation); });
    EXPECT_TRUE(started);
    return FinalStatus(client);
  }
  // The info lines of the transport that reached the windows so far.
  std::vector<std::string> InfoLines() {
    std::vector<std::string> lines;
    LinkedList_t<BTTransportPacket_t>* list = m_server->ExchangePacketList(nullptr);
    if (list == nullptr) return lines;
    for (BTTransportPacket_t* p = list->Head(); p != nullptr; p = p->Next())
      if (p->DataContext() == cBDC_info_log && p->Size() > 0) lines.push_back((const char*)p->Data());
    m_server->ExchangePacketList(list);
    return lines;
  }
  // The example firmware's bytes by address.
  static std::map<uint32, uint8> FirmwareBytes() {
    FirmwareImage_t image;
    BufferedFile_t file(4096);
    EXPECT_EQ(0, file.Open((kExamples + "/firmware.hex").c_str(), eFM_read));
    EXPECT_EQ(0, image.LoadHexFile(file, true, 251, nullptr));
    file.Close();
    std::map<uint32, uint8> bytes;
    for (int32 i = 0; i < image.CountRecords(); ++i) {
      const HexRecord_t* record = image.Record(i);
      for (int32 b = 0; b < record->Length(); ++b) bytes[record->Addr() + (uint32)b] = record->Data()[b];
    }
    return bytes;
  }
};

// Linked inside the controller's safe region, the minidriver goes as it
// stands and is launched at its entry point; then the firmware is written,
// read back and launched.
TEST_F(ExamplesSimVC, TheExampleMinidriverAndFirmwareDownloadAsMakeRunStartsTheController) {
  StartAsMakeRun();
  auto client = Connect();
  ASSERT_NO_FATAL_FAILURE(OpenWithProtocol(*client, kT, "HCI"));
  BTEventContainer_t last = RunDownload(*client, ExampleParams(kExamples + "/minidriver.hcd"));
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << last.Status() << m_sim->Journal();
  ASSERT_TRUE(m_sim->WaitForJournal("boot launch 0x0")) << m_sim->Journal();
  const std::string journal = m_sim->Journal();
  for (const char* note :
       {"write ram flash 0x200000 8", "write ram flash 0x200008 8", "write ram flash 0x200010 4", "launch 0x200000"})
    EXPECT_NE(std::string::npos, journal.find(note)) << note << "\n" << journal;
  // The chip erase after the minidriver leaves the firmware alone in flash.
  const std::map<uint32, uint8> firmware = FirmwareBytes();
  ASSERT_FALSE(firmware.empty());
  EXPECT_EQ(firmware, ReadDump(m_dump)["flash"]);
}

// A controller whose safe region lies elsewhere gets the minidriver moved
// there: every command's address and the pointer its relocation entry names.
TEST_F(ExamplesSimVC, TheExampleMinidriverMovesToAnotherSafeRegionWithItsPointer) {
  StartAsMakeRun({"--hci-safe-ram", "0x00300000:0x1000"});
  auto client = Connect();
  ASSERT_NO_FATAL_FAILURE(OpenWithProtocol(*client, kT, "HCI"));
  HCIDownloadParams_t params = ExampleParams(kExamples + "/minidriver.hcd");
  params.SetDownloadFirmware(false);
  params.SetChipEraseBeforeDownload(false);
  BTEventContainer_t last = RunDownload(*client, params);
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << last.Status() << m_sim->Journal();
  ASSERT_TRUE(m_sim->WaitForJournal("launch 0x300000")) << m_sim->Journal();
  std::map<uint32, uint8> flash = ReadDump(m_dump)["flash"];
  // The pointer at the third word holds the moved address of the name.
  EXPECT_EQ((std::vector<uint8>{0x08, 0x00, 0x30, 0x00}),
            (std::vector<uint8>{flash[0x300010], flash[0x300011], flash[0x300012], flash[0x300013]}));
  EXPECT_EQ('M', flash[0x300008]);
  EXPECT_EQ(0u, flash.count(0x200000));
}

// The minidriver example as it was shipped once, whose meta information says
// "minidriver": refused before anything is sent, and the log line holds the
// refusal alone, not the detail of the status query's answer that the
// decoder could not name.
TEST_F(ExamplesSimVC, AMinidriverWithoutRelocatableMetaIsRefusedWithItsOwnTextAlone) {
  StartAsMakeRun();
  const std::string old = m_folder + "/old-minidriver.hcd";
  std::ofstream(old, std::ios::binary) << "HCD meta info version=1\r\n{\r\nobject=\"minidriver\";\r\n"
                                          "entry_point=0x00200000;\r\n}\r\n"
                                       << std::string("\x4E\xFC\x04\x00\x00\x20\x00", 7);
  auto client = Connect();
  ASSERT_NO_FATAL_FAILURE(OpenWithProtocol(*client, kT, "HCI"));
  InfoLines();
  BTEventContainer_t last = RunDownload(*client, ExampleParams(old));
  EXPECT_EQ(eSTAT_unrecognized_hcd_meta, last.Status()) << m_sim->Journal();
  std::vector<std::string> failed;
  for (const std::string& line : InfoLines())
    if (line.rfind("Download failed", 0) == 0) failed.push_back(line);
  EXPECT_EQ(std::vector<std::string>{"Download failed: Unrecognized HCD (HCI download) file meta info content"
                                     " (E00100C6)"},
            failed);
  EXPECT_EQ(std::string::npos, m_sim->Journal().find("write ram")) << m_sim->Journal();
}

}  // namespace
