// Whole image sets end to end over the pseudo-terminal: a minidriver, then
// firmware and a configuration (or, in the RAM runtime modes, a minidriver
// and a configuration that runs from RAM) through 'dnld' against the
// simulated boot code. Afterwards each of the boot code's media equals what
// the image set of the same parameters holds, and the packet log holds every
// frame and answer as a decoded record of its kind, none of them in error.
// Bytes that arrive while the machine restores the port's settings (after
// the announcement) end the download as a protocol violation.
#include <gtest/gtest.h>

#include <set>

#include "download/downloadoperation.h"
#include "downloadsimsupport.h"
#include "imagetestsupport.h"
#include "prefs/devicepreset.h"
#include "win32support/messagecodes.h"

using namespace servertest;
using namespace dltest;

namespace {

typedef std::map<uint32, uint8> Bytes_t;

Bytes_t BytesOf(const FirmwareImage_t* image, uint32 (*where)(const HexRecord_t&) = nullptr) {
  Bytes_t bytes;
  if (image == nullptr) return bytes;
  for (int32 i = 0; i < image->CountRecords(); ++i) {
    const HexRecord_t& record = *image->Record(i);
    const uint32 at = where != nullptr ? where(record) : record.Addr();
    for (int32 k = 0; k < record.Length(); ++k) bytes[at + (uint32)k] = record.Data()[k];
  }
  return bytes;
}

Bytes_t Union(const Bytes_t& a, const Bytes_t& b) {
  Bytes_t out = a;
  out.insert(b.begin(), b.end());
  return out;
}

// Where the RAM runtime boot codes put a record: the "@" frame's 16-bit
// address (8051: the banked address less the code window's 0x8000).
uint32 RAMAddress8051(const HexRecord_t& record) { return (uint32)record.JHXAddr() - 0x8000; }
uint32 RAMAddressARM(const HexRecord_t& record) { return record.Addr() & 0xFFFF; }

// One decoded field of a log record ("Address" gives "0x100 (256)"), or "".
std::string Field(const std::string& record, const std::string& name) {
  const std::string key = "\r\n# " + name + " = ";
  size_t at = record.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  return record.substr(at, record.find("\r\n", at) - at);
}

std::vector<uint8> DataOf(const std::string& field) {
  std::vector<uint8> bytes;
  for (size_t at = 1; at + 1 < field.size(); at += 3)
    bytes.push_back((uint8)std::stoul(field.substr(at, 2), nullptr, 16));
  return bytes;
}

std::string TitleOf(const std::string& record) {
  const size_t at = record.find("# ");
  return at == std::string::npos ? std::string() : record.substr(at + 2, record.find("\r\n", at) - at - 2);
}

// The image that the decoded write records of one title give: their
// "Address" (with the bank of "Type" in the 8051 modes, or the upper half of
// the last "Extended Linear Address Record" in the ARM ones) and "Data".
Bytes_t FromLog(const std::vector<std::string>& records, const std::string& title, bool arm) {
  Bytes_t bytes;
  uint32 upper = 0;
  for (const std::string& record : records) {
    const std::string kind = TitleOf(record);
    if (kind == "Extended Linear Address Record") upper = (uint32)std::stoul(Field(record, "Address31:16"), nullptr, 0);
    if (kind != title) continue;
    uint32 address = (uint32)std::stoul(Field(record, "Address"), nullptr, 0);
    const std::string type = Field(record, "Type");
    if (!type.empty() && !arm) {
      const uint32 bank = (uint32)std::stoul(type, nullptr, 0);
      if (bank != 0) address += (bank - 1) * 0x8000;
    } else if (!type.empty()) {
      address |= upper;
    }
    const std::vector<uint8> data = DataOf(Field(record, "Data"));
    for (size_t i = 0; i < data.size(); ++i) bytes[address + (uint32)i] = data[i];
  }
  return bytes;
}

// The data of the decoded read-back answers of one title, in order.
std::vector<uint8> ReadBacksFromLog(const std::vector<std::string>& records, const std::string& title) {
  std::vector<uint8> bytes;
  for (const std::string& record : records) {
    if (TitleOf(record) != title) continue;
    const std::vector<uint8> data = DataOf(Field(record, "Data"));
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  return bytes;
}

std::vector<uint8> InOrder(const Bytes_t& bytes) {
  std::vector<uint8> out;
  for (const auto& [address, byte] : bytes) out.push_back(byte);
  return out;
}

struct SetCase {
  const char* name;
  const char* arch;
  const char* mode;
  const char* write_verify;  // null: the mode's default
  const char* erase;         // null: the default
  uint32 minidriver_address;
  uint32 firmware_address;  // 0: no firmware
  const char* config_location;
  std::vector<std::pair<const char*, uint32>> config_ints;
  const char* firmware_medium;
  const char* config_medium;
  // Titles the log must hold (besides those every download has).
  std::vector<const char*> titles;
};

class ImageSets : public BootDownloadSimVC, public ::testing::WithParamInterface<SetCase> {
 protected:
  // An 8051 release file: its 30 header bytes are left out, the rest is
  // bank 2 from 0x801E on.
  std::string Write8051Config() {
    std::string text;
    std::vector<uint8> data;
    for (uint32 i = 0; i < 70; ++i) data.push_back((uint8)(0xC0 + i * 3));
    for (size_t at = 0; at < data.size(); at += 16) {
      const size_t n = std::min<size_t>(16, data.size() - at);
      text += imagetest::HexLine(2, (uint16)(0x801E + at),
                                 std::vector<uint8>(data.begin() + (long)at, data.begin() + (long)(at + n)));
    }
    const std::string path = m_folder + "/config.cgr";
    std::ofstream(path) << text << ":00000001FF\r\n";
    return path;
  }
  // An ARM configuration source beside its definition file.
  std::string WriteARMConfig() {
    std::ifstream definition(std::string(HARPWISE_CONFIGDEFS_DIR) + "/demoarm_aa.hdf");
    std::ofstream(m_folder + "/demoarm_aa.hdf") << definition.rdbuf();
    const std::string path = m_folder + "/config.cgs";
    std::ofstream(path) << "DEFINITION \"demoarm_aa.hdf\"\n# the end-to-end configuration\n"
                           "ENTRY \"Local Name\" { \"Name\" = \"image set end to end\" }\n";
    return path;
  }
};

TEST_P(ImageSets, EveryMediumEqualsTheImageSetAndTheLogDecodesEveryFrame) {
  const SetCase& c = GetParam();
  const bool arm = std::string(c.arch) == "arm";
  StartSim(c.arch);
  ASSERT_EQ("ok", m_sim->Control("event boot_minidriver"));
  auto client = Connect();
  OpenDownload(*client);
  const std::string log = m_folder + "/download.log";
  OpenLog(*client, log);

  Bytes_t ignored;
  const std::string minidriver =
      WriteImage(arm ? "minidriver.hex" : "minidriver.jhx", c.minidriver_address, 300, arm, &ignored);
  const std::string firmware = c.firmware_address != 0 ? WriteImage(arm ? "firmware.hex" : "firmware.jhx",
                                                                    c.firmware_address, 2500, arm, &ignored)
                                                       : std::string();
  const std::string config = arm ? WriteARMConfig() : Write8051Config();

  BTCommandContainer_t request = Request('dnld', 40);
  request.SetTransport(kT);
  request.AddStringParameter("Read_Write_Mode", c.mode);
  if (c.write_verify != nullptr) request.AddStringParameter("Write_Verify_Mode", c.write_verify);
  if (c.erase != nullptr) request.AddStringParameter("Sector_Erase_Mode", c.erase);
  request.AddStringParameter("Minidriver", minidriver.c_str());
  if (!firmware.empty()) request.AddStringParameter("Firmware_Image", firmware.c_str());
  request.AddStringParameter("Config_Image", config.c_str());
  request.AddStringParameter("Config_Location", c.config_location);
  for (const auto& [name, value] : c.config_ints) request.AddIntParameter(name, value, false);
  request.AddIntParameter("Autobaud", 1, false);
  request.AddIntParameter("Wait_For_Launch_Announcement", 1, false);

  ASSERT_EQ(0, Call(*client, request).Status()) << m_sim->Journal();
  BTEventContainer_t last = FinalStatus(*client);
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  CloseLog(*client);

  // What the image set of the same parameters holds (loaded now that the
  // server has done with the process-wide configuration state).
  DevicePreset_t preset;
  std::string message;
  ASSERT_EQ(0, DownloadStateMachine_t::ExtractRemoteDownloadParameters(&request, preset, kT, message)) << message;
  DownloadOperation_t images(preset);
  ASSERT_EQ(0, images.Load(preset.DLARMMode(), false, kT, &message)) << message;
  ASSERT_NE(nullptr, images.Config());
  const std::string mode = c.mode;
  const bool ram = mode.find("RAM runtime") != std::string::npos;
  Bytes_t config_bytes =
      ram ? BytesOf(images.Config(), arm ? RAMAddressARM : RAMAddress8051) : BytesOf(images.Config());

  Memory_t memory = ReadDump(m_dump);
  EXPECT_EQ(BytesOf(images.Minidriver()), memory["minidriver"]) << m_sim->Journal();
  if (std::string(c.firmware_medium) == c.config_medium) {
    EXPECT_EQ(Union(BytesOf(images.Firmware()), config_bytes), memory[c.firmware_medium]);
  } else {
    EXPECT_EQ(config_bytes, memory[c.config_medium]) << m_sim->Journal();
    if (c.firmware_address != 0) {
      EXPECT_EQ(BytesOf(images.Firmware()), memory[c.firmware_medium]);
    }
  }
  EXPECT_FALSE(config_bytes.empty());

  // The log: every frame and answer decoded under its own title, no record
  // in error and no protocol violation; the decoded write records give the
  // images back, and the decoded read-backs their bytes.
  const std::vector<std::string> records = LogRecords(testenv::ReadFile(log));
  EXPECT_EQ(config_bytes, FromLog(records, "Config Record", arm));
  EXPECT_EQ(BytesOf(images.Minidriver()), FromLog(records, "Minidriver Record", arm));
  if (c.firmware_address != 0) {
    EXPECT_EQ(BytesOf(images.Firmware()), FromLog(records, "Firmware Record", arm));
  }
  if (c.write_verify != nullptr && std::string(c.write_verify) == "Write and verify") {
    EXPECT_EQ(InOrder(BytesOf(images.Firmware())), ReadBacksFromLog(records, "Firmware Read Response"));
    EXPECT_EQ(InOrder(config_bytes), ReadBacksFromLog(records, "Config Read Response"));
  }
  std::set<std::string> titles;
  for (const std::string& record : records) {
    const std::string title = TitleOf(record);
    if (title.empty()) continue;
    titles.insert(title);
    EXPECT_EQ(std::string::npos, record.find("# ERROR")) << record;
    EXPECT_EQ(std::string::npos, title.find("Violation")) << record;
  }
  std::vector<const char*> wanted = {"Autobaud",
                                     "Launch Announcement",
                                     "Minidriver Record",
                                     "Minidriver Record Ack",
                                     "Minidriver Launch Request",
                                     "Minidriver Launch Ack",
                                     "Config Record",
                                     "Config Record Ack",
                                     "Reset Request"};
  wanted.insert(wanted.end(), c.titles.begin(), c.titles.end());
  for (const char* title : wanted) EXPECT_EQ(1u, titles.count(title)) << title << "\n" << testenv::ReadFile(log);
}

INSTANTIATE_TEST_SUITE_P(
    MinidriverFirmwareAndConfig, ImageSets,
    ::testing::Values(SetCase{"raw_bytes_eeprom_config",
                              "8051",
                              "8051 raw bytes",
                              "Write and verify",
                              "Chip erase",
                              0x2000,
                              0x0100,
                              "EEPROM",
                              {{"FS_Offset", 0x100}},
                              "flash",
                              "eeprom",
                              {"Flash Select Request", "Flash Select Ack", "100 KHz EEPROM Select Request",
                               "100 KHz EEPROM Select Ack", "Chip Erase Request", "Chip Erase Progress Report",
                               "Chip Erase Success Ack", "Firmware Record", "Firmware Record Ack",
                               "Firmware Read Request", "Firmware Read Response", "Config Read Request",
                               "Config Read Response", "Reset Ack"}},
                      SetCase{"ascii_eeprom_config_at_256",
                              "8051",
                              "8051 ASCII",
                              "Write and verify",
                              "Written sectors only",
                              0x2000,
                              0x10000,
                              "EEPROM @256",
                              {{"FS_Offset", 0x40}, {"EEPROM_Access_Speed", 400}},
                              "flash",
                              "eeprom",
                              {"Flash Select Request", "400 KHz EEPROM Select Request", "400 KHz EEPROM Select Ack",
                               "Firmware Read Response", "Config Read Response"}},
                      SetCase{"arm_ascii_flash_config",
                              "arm",
                              "ARM ASCII",
                              nullptr,
                              "Chip erase",
                              0x00200000,
                              0x0001FF00,
                              "Flash absolute",
                              {{"DS_Location", 0x00102000}},
                              "flash",
                              "flash",
                              {"Extended Linear Address Record", "Chip Erase Request", "Chip Erase Progress Report",
                               "Chip Erase Success Ack", "Firmware Record"}},
                      SetCase{"arm_hci_flash_config",
                              "arm",
                              "ARM HCI",
                              "Write and verify",
                              "Written sectors only",
                              0x00200000,
                              0x00210000,
                              "Flash absolute",
                              {{"DS_Location", 0x00102000}},
                              "flash",
                              "flash",
                              {"Firmware Record", "Firmware Record Ack", "Firmware Read Request",
                               "Firmware Read Response", "Config Read Request", "Config Read Response", "Reset Ack"}},
                      SetCase{"ram_runtime_8051",
                              "8051",
                              "8051 RAM runtime",
                              nullptr,
                              nullptr,
                              0x2000,
                              0,
                              "RAM runtime",
                              {{"FS_Offset", 0x100}},
                              "ram",
                              "ram",
                              {}},
                      SetCase{"ram_runtime_arm",
                              "arm",
                              "ARM RAM runtime",
                              nullptr,
                              nullptr,
                              0x00200000,
                              0,
                              "RAM runtime",
                              {},
                              "ram",
                              "ram",
                              {"Extended Linear Address Record"}}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// Bytes while the machine waits in state 5 for its own queued step (the
// port's settings restored after the announcement) fit no answer: they are
// logged as a protocol violation and end the download in device setup.
TEST_F(BootDownloadSimVC, BytesWhileRestoringThePortEndTheDownloadAsAViolation) {
  StartSim("8051");
  // The boot code stays quiet: the test gives the announcement itself.
  ASSERT_EQ("ok", m_sim->Control("event boot_fault late 30000"));
  auto client = Connect();
  OpenDownload(*client);
  const std::string log = m_folder + "/download.log";
  OpenLog(*client, log);
  Bytes_t image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 64, false, &image);
  BTCommandContainer_t request = Request('dnld', 40);
  request.SetTransport(kT);
  request.AddStringParameter("Read_Write_Mode", "8051 raw bytes");
  request.AddStringParameter("Firmware_Image", path.c_str());
  request.AddIntParameter("Autobaud", 1, false);
  request.AddIntParameter("Wait_For_Launch_Announcement", 1, false);
  ASSERT_EQ(0, Call(*client, request).Status());
  ASSERT_TRUE(m_sim->WaitForJournal("boot autobaud U")) << m_sim->Journal();

  uint32 state_after_announcement = 0, state_after_pause = 0;
  bool ended = false;
  RunOnServer([&] {
    BTTransport_t* transport = m_server->FindTransport(kT);
    auto* machine = dynamic_cast<DownloadStateMachine_t*>(transport->DownloadStateMachine());
    ASSERT_NE(nullptr, machine);
    const uint8 announcement[] = {'B', '1', '2', '3'};
    int32 used = 0;
    transport->ReceiveDownloadData(announcement, 4, used);
    state_after_announcement = machine->State();
    // The boot code's pause is over: the machine moves to state 5 and queues
    // its next step; bytes come before that step runs.
    machine->TimeoutExpired(GetSystemTimeUs());
    state_after_pause = machine->State();
    const uint8 stray[] = {'z', 'z'};
    transport->ReceiveDownloadData(stray, 2, used);
    ended = transport->DownloadStateMachine() == nullptr;
  });
  EXPECT_EQ((uint32)eDLSTAT_wait_launch_announcement, state_after_announcement);
  EXPECT_EQ((uint32)eDLSTAT_set_download_protocol, state_after_pause);
  EXPECT_TRUE(ended);
  BTEventContainer_t last = FinalStatus(*client);
  EXPECT_EQ(eSTAT_download_protocol_violation, last.Status());
  std::unique_ptr<AsynchMessage_t> status;
  for (;;) {
    status = m_windows.WaitFor(eWMSG_download_status, 5000);
    ASSERT_TRUE(status);
    if (status->GetINT32('stat', 0) != 0) break;
  }
  EXPECT_EQ(eDLSTAT_error_device_setup, status->GetUINT8('dlst', 0));
  CloseLog(*client);
  bool violation = false;
  for (const std::string& record : LogRecords(testenv::ReadFile(log)))
    if (record.find("# Download Protocol Violation") != std::string::npos && record.find("7A 7A") != std::string::npos)
      violation = true;
  EXPECT_TRUE(violation) << testenv::ReadFile(log);
  EXPECT_EQ(std::string::npos, m_sim->Journal().find("boot record")) << "nothing was written";
}

}  // namespace

namespace {

class ManualThenDownload : public BootDownloadSimVC {
 public:
  BTEventContainer_t Send(ScriptClient& client, uint32 code, std::initializer_list<std::pair<const char*, uint32>> ints,
                          std::initializer_list<std::pair<const char*, const char*>> texts = {}) {
    BTCommandContainer_t request = Request(code, 50);
    request.SetTransport(kT);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    for (const auto& [name, value] : texts) request.AddStringParameter(name, value);
    return Call(client, request);
  }
  bool WaitForEvent(ScriptClient& client, const char* wanted) {
    for (int i = 0; i < 20; ++i) {
      BTCommandContainer_t wait = Request('wevt', 22);
      wait.SetTransport(kT);
      wait.SetTimeout(5000);
      const BTEventContainer_t event = Call(client, wait);
      const char* name = event.FindStringParameterValue("event");
      if (name != nullptr && std::string(name) == wanted) return true;
    }
    return false;
  }
  // The next status message to the windows whose status is not 0 or whose
  // state is final.
  std::unique_ptr<AsynchMessage_t> FinalWindowStatus() {
    for (;;) {
      std::unique_ptr<AsynchMessage_t> status = m_windows.WaitFor(eWMSG_download_status, 5000);
      if (!status || status->GetINT32('stat', 0) != 0 || status->GetUINT8('dlst', 0) >= eDLSTAT_completed)
        return status;
    }
  }
};

// Manual frames are never acknowledged by count: a download started from
// manual standby still sends its first record, and completes.
TEST_F(ManualThenDownload, ADownloadAfterManualWritesStartsWithNothingOutstanding) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  ASSERT_EQ(0, Send(*client, 'mdms', {}, {{"Media", "Flash standard"}}).Status());
  ASSERT_EQ(0, Send(*client, 'mdwr', {{"Bank", 0}, {"Address", 0x7000}}, {{"Data", "5A A5"}}).Status());
  // The boot code's answers reach the clients as events; a download starts
  // once they are in (an answer still on its way would meet the download).
  for (const char* wanted : {"download_media_select", "download_write"})
    ASSERT_TRUE(WaitForEvent(*client, wanted)) << wanted << "\n" << m_sim->Journal();
  int32 outstanding = -1;
  RunOnServer([&] {
    auto* machine = dynamic_cast<DownloadStateMachine_t*>(m_server->FindTransport(kT)->DownloadStateMachine());
    if (machine != nullptr) outstanding = machine->UnacknowledgedWrites();
  });
  EXPECT_EQ(2, outstanding) << "media select and write, as the manual operations count them";
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 1000, false, &image);
  ASSERT_EQ(0, Download(*client, {{"Read_Write_Mode", "8051 raw bytes"}, {"Firmware_Image", path.c_str()}}).Status());
  // The standby's own reports come first.
  BTEventContainer_t last = FinalStatus(*client);
  for (int i = 0; i < 10 && last.FindStringParameterValue("State") != nullptr &&
                  std::string(last.FindStringParameterValue("State")) == "Manual standby";
       ++i)
    last = FinalStatus(*client);
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  image[0x7000] = 0x5A;
  image[0x7001] = 0xA5;
  EXPECT_EQ(image, ReadDump(m_dump)["flash"]);
}

// A cancel ends a manual standby like any download that is cancelled: state
// 27, and no failure text (the standby holds no preset).
TEST_F(ManualThenDownload, ACancelInManualStandbyEndsInTheCancelledState) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  const std::string log = m_folder + "/download.log";
  OpenLog(*client, log);
  ASSERT_EQ(0, Send(*client, 'mdce', {}).Status());
  ASSERT_TRUE(WaitForEvent(*client, "download_chip_erase")) << m_sim->Journal();
  ASSERT_EQ(0, Send(*client, 'abtd', {}).Status());
  std::unique_ptr<AsynchMessage_t> status = FinalWindowStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(eDLSTAT_cancelled, status->GetUINT8('dlst', 0));
  EXPECT_EQ(eSTAT_cancelled, status->GetINT32('stat', 0));
  bool gone = false;
  RunOnServer([&] { gone = m_server->FindTransport(kT)->DownloadStateMachine() == nullptr; });
  EXPECT_TRUE(gone);
  CloseLog(*client);
  const std::string text = testenv::ReadFile(log);
  EXPECT_EQ(std::string::npos, text.find("Download failed")) << text;
  EXPECT_EQ(std::string::npos, text.find("Cancelled by client or user")) << text;
  // A manual operation afterwards starts a new standby.
  EXPECT_EQ(0, Send(*client, 'mdce', {}).Status());
}

}  // namespace
