// Downloads on the driver transports and the answer time-out of a preset.
//
// - The HCI download (status query, chip erase, Write_RAM records, Read_RAM
//   verification, Launch_RAM) on usb0 and sdio0, whose driver is the
//   simulated device: the written memory equals the firmware.
// - A serial boot download in an HCI read/write mode on usb0: its records go
//   to the driver's command request, or to the bulk pipe (the ACL request)
//   when the download asks for it; the memory equals the firmware either way.
// - A preset's answer time-out ends a download whose device stays silent
//   after that time instead of the 10 s default; each record's wait starts
//   with that record, so a download longer than the time-out runs on until
//   a record goes unanswered.
#include <gtest/gtest.h>

#include <poll.h>

#include "../usb/simdevice.h"
#include "download/downloadoperation.h"
#include "downloadsimsupport.h"
#include "prefs/devicepreset.h"

using namespace servertest;
using namespace dltest;

namespace {

class DriverDownload : public BootDownloadSimVC {
 protected:
  void TearDown() override {
    BootDownloadSimVC::TearDown();
    m_device.reset();
  }
  // The simulated device behind the driver name, its memory dumped.
  void StartDevice(const char* driver_name) {
    m_dump = m_folder + "/memory.json";
    m_device = std::make_unique<usbtest::SimDevice>(m_rig);
    std::string why;
    ASSERT_TRUE(m_device->Start(driver_name, &why, {"--boot-dump", m_dump})) << why;
  }
  std::string RigJournal() const override { return m_device != nullptr ? m_device->Journal() : std::string(); }

  std::unique_ptr<usbtest::SimDevice> m_device;
};

struct DriverCase {
  const char* driver;
  const char* transport;
};

class HCIDownloadOnADriver : public DriverDownload, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(HCIDownloadOnADriver, FirmwareWrittenVerifiedAndLaunchedEqualsTheImage) {
  const DriverCase& c = GetParam();
  StartDevice(c.driver);
  auto client = Connect();
  OpenWithProtocol(*client, c.transport, "HCI");
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.hex", 0x00210000, 3000, true, &image);
  HCIDownloadParams_t params = FirmwareDownloadParams(path, 0);
  params.SetChipEraseBeforeDownload(true);
  params.SetRebootAfterDownload(true);
  HCIDownloadOperation_t operation(params);
  std::string message;
  ASSERT_EQ(0, operation.Load(message)) << message;
  bool started = false;
  RunOnServer([&] { started = StartHCIDownload(m_server->FindTransport(c.transport), &operation); });
  ASSERT_TRUE(started);
  BTEventContainer_t last = FinalStatus(*client, nullptr, c.transport);
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << m_device->Journal();
  ASSERT_TRUE(m_device->WaitForJournal("boot launch 0x0")) << m_device->Journal();
  EXPECT_EQ(image, ReadDump(m_dump)["flash"]);
  EXPECT_TRUE(m_device->WaitForJournal("boot read ram flash 0x210000")) << "verified by Read_RAM";
  EXPECT_TRUE(m_device->WaitForJournal("boot chip erase flash")) << m_device->Journal();
}

INSTANTIATE_TEST_SUITE_P(USBAndSDIO, HCIDownloadOnADriver,
                         ::testing::Values(DriverCase{"TevrinUSB-0", "usb0"}, DriverCase{"TevrinSDIO-0", "sdio0"}),
                         [](const ::testing::TestParamInfo<DriverCase>& info) {
                           return std::string(info.param.transport);
                         });

class BulkPipe : public DriverDownload, public ::testing::WithParamInterface<bool> {};

TEST_P(BulkPipe, RecordsTakeTheRequestTheDownloadAsksFor) {
  const bool bulk = GetParam();
  StartDevice("TevrinUSB-0");
  auto client = Connect();
  OpenWithProtocol(*client, "usb0", "Download");
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.hex", 0x00210000, 1200, true, &image);
  BTCommandContainer_t request = Request('dnld', 40);
  request.SetTransport("usb0");
  request.AddStringParameter("Read_Write_Mode", "ARM HCI");
  request.AddStringParameter("Write_Verify_Mode", "Write and verify");
  request.AddStringParameter("Firmware_Image", path.c_str());
  request.AddIntParameter("USB_Bulk_Pipe", bulk ? 1 : 0, false);
  ASSERT_EQ(0, Call(*client, request).Status());
  BTEventContainer_t last = FinalStatus(*client, nullptr, "usb0");
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << m_device->Journal();
  EXPECT_EQ(image, ReadDump(m_dump)["flash"]);
  const std::string journal = m_device->Journal();
  // Write_RAM records (4C FC ...) and the Read_RAM read-backs (4D FC ...).
  for (const char* opcode : {"4c fc", "4d fc"}) {
    const bool by_command = journal.find(std::string("driver SEND_CMD ") + opcode) != std::string::npos;
    const bool by_bulk = journal.find(std::string("driver SEND_ACL ") + opcode) != std::string::npos;
    EXPECT_EQ(!bulk, by_command) << opcode << "\n" << journal;
    EXPECT_EQ(bulk, by_bulk) << opcode << "\n" << journal;
  }
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, BulkPipe, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "bulk" : "command");
});

// A raw-bytes 8051 download started on the server with a short answer
// time-out of its own, and the status of the event that ends it.
class BootDownloadTimeouts : public BootDownloadSimVC {
 protected:
  void StartRawDownloadWithAnswerTimeout(const std::string& path, uint32 token, uint32 timeout_ms) {
    BTCommandContainer_t request = Request('dnld', token);
    request.SetTransport(kT);
    request.AddStringParameter("Read_Write_Mode", "8051 raw bytes");
    request.AddStringParameter("Firmware_Image", path.c_str());
    DevicePreset_t* preset = new DevicePreset_t;
    std::string message;
    ASSERT_EQ(0, DownloadStateMachine_t::ExtractRemoteDownloadParameters(&request, *preset, kT, message)) << message;
    preset->SetDLAnswerTimeout_ms(timeout_ms);
    DownloadOperation_t images(*preset);
    ASSERT_EQ(0, images.Load(false, false, kT, &message)) << message;
    delete preset;
    status_t started = eSTAT_unknown_error;
    RunOnServer([&] {
      auto* machine = dynamic_cast<DownloadStateMachine_t*>(m_server->FindTransport(kT)->EnsureDownloadStateMachine());
      ASSERT_NE(nullptr, machine);
      started = machine->Start(nullptr, images.TakeDevicePreset(), images.TakeMinidriver(), images.TakeFirmware(),
                               images.TakeConfig(), images.LaunchAddress());
    });
    ASSERT_EQ(0, started);
  }
  template <typename Client>
  status_t StatusThatEndsTheDownload(Client& client, uint32 token) {
    BTCommandContainer_t wait = Request('wevt', token);
    BTEventContainer_t last;
    for (int i = 0; i < 100; ++i) {
      wait.SetTransport(kT);
      wait.SetTimeout(4000);
      last = Call(client, wait);
      if (last.Status() != 0) break;
    }
    return last.Status();
  }
};

// A preset that sets its own answer time-out: a boot code that never
// acknowledges the first record ends the download after that time.
TEST_F(BootDownloadTimeouts, APresetsAnswerTimeoutEndsASilentDownload) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 600, false, &image);
  ASSERT_EQ("ok", m_sim->Control("event boot_fault silence"));
  ASSERT_NO_FATAL_FAILURE(StartRawDownloadWithAnswerTimeout(path, 40, 300));
  ASSERT_TRUE(m_sim->WaitForJournal("silent after record")) << m_sim->Journal();
  // Well inside the default of 10 s.
  EXPECT_EQ(eSTAT_download_protocol_violation, StatusThatEndsTheDownload(*client, 22)) << m_sim->Journal();
}

// The boot code answers each record at 115,200 baud (some 23 ms a record), so
// twenty records outlast the 300 ms answer time-out: the wait of each record
// is its own, and only the record the boot code leaves unanswered ends the
// download.
TEST_F(BootDownloadTimeouts, EachRecordsAnswerWaitStartsWithThatRecord) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 40 * 255, false, &image);
  ASSERT_EQ("ok", m_sim->Control("event boot_pace 115200"));
  ASSERT_NO_FATAL_FAILURE(StartRawDownloadWithAnswerTimeout(path, 41, 300));
  // The twentieth record, at 0x100 + 19 * 255.
  ASSERT_TRUE(m_sim->WaitForJournal("record flash 0x13ED 255")) << m_sim->Journal();
  ASSERT_EQ("ok", m_sim->Control("event boot_fault silence"));
  ASSERT_TRUE(m_sim->WaitForJournal("silent after record")) << m_sim->Journal();
  EXPECT_EQ(eSTAT_download_protocol_violation, StatusThatEndsTheDownload(*client, 23)) << m_sim->Journal();
}

}  // namespace
