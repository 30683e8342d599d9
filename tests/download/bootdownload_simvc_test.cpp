// The serial boot download end to end: a script client's 'dnld' on a com port
// whose far end is the simulated boot code on a pseudo-terminal; the machine
// selects the medium, erases, writes and reads back; afterwards the boot
// code's memory equals the image. Faults of the boot code end the download
// with the status and state the download names; manual operations work on a
// device in manual standby. The HCI download writes, verifies and launches on
// the simulated controller, its verify stopping where its writing stopped.
#include <gtest/gtest.h>

#include "downloadsimsupport.h"
#include "prefs/devicepreset.h"

using namespace servertest;
using namespace dltest;

namespace {

struct ModeCase {
  const char* mode;
  const char* write_verify;
  const char* arch;
  uint32 address;
  const char* medium;
};

class BootDownloadModes : public BootDownloadSimVC, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BootDownloadModes, FirmwareWrittenAndVerifiedEqualsTheImage) {
  const ModeCase& c = GetParam();
  StartSim(c.arch);
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const bool arm = std::string(c.arch) == "arm";
  const std::string path = WriteImage("firmware.hex", c.address, 3000, arm, &image);
  BTEventContainer_t reply = Download(*client,
                                      {{"Read_Write_Mode", c.mode},
                                       {"Write_Verify_Mode", c.write_verify},
                                       {"Sector_Erase_Mode", "Chip erase"},
                                       {"Firmware_Image", path.c_str()}},
                                      {{"Autobaud", 1}, {"Wait_For_Launch_Announcement", 1}});
  ASSERT_EQ(0, reply.Status()) << m_sim->Journal();
  std::vector<std::string> states;
  BTEventContainer_t last = FinalStatus(*client, &states);
  const char* state = last.FindStringParameterValue("State");
  ASSERT_STREQ("Completed", state) << m_sim->Journal();
  EXPECT_EQ(0, last.Status());
  EXPECT_EQ(image, ReadDump(m_dump)[c.medium]) << m_sim->Journal();
  EXPECT_NE(std::find(states.begin(), states.end(), "Firmware"), states.end());
  if (std::string(c.write_verify) != "Write") {
    EXPECT_NE(std::find(states.begin(), states.end(), "Firmware verify"), states.end());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWritingMode, BootDownloadModes,
                         ::testing::Values(ModeCase{"8051 ASCII", "Write and verify", "8051", 0x10000, "flash"},
                                           ModeCase{"8051 raw bytes", "Write and verify", "8051", 0x0100, "flash"},
                                           ModeCase{"ARM ASCII", "Write", "arm", 0x1FF00, "flash"},
                                           ModeCase{"ARM HCI", "Write and verify", "arm", 0x00200000, "flash"},
                                           ModeCase{"Cortex M3 HCI", "Write", "arm", 0x00200000, "flash"}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           std::string name = info.param.mode;
                           for (char& ch : name)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return name;
                         });

struct FaultCase {
  const char* fault;
  status_t status;
  const char* state;
};

class BootDownloadFaults : public BootDownloadSimVC, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BootDownloadFaults, ReadBackFaultEndsTheVerify) {
  const FaultCase& c = GetParam();
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 600, false, &image);
  // The fault waits for the first read-back; writing comes first.
  ASSERT_EQ("ok", m_sim->Control(std::string("event boot_fault ") + c.fault));
  BTEventContainer_t reply = Download(*client, {{"Read_Write_Mode", "8051 ASCII"}, {"Firmware_Image", path.c_str()}});
  ASSERT_EQ(0, reply.Status());
  BTEventContainer_t last = FinalStatus(*client);
  EXPECT_EQ(c.status, last.Status()) << m_sim->Journal();
  // A negative status sends the event without a "State"; the windows get the
  // state itself.
  EXPECT_EQ(nullptr, last.FindStringParameterValue("State"));
}

INSTANTIATE_TEST_SUITE_P(
    ReadBacks, BootDownloadFaults,
    ::testing::Values(FaultCase{"bad_checksum", eSTAT_download_checksum_failure, "Error verify firmware"},
                      FaultCase{"alter_byte", eSTAT_download_verify_mismatch, "Error verify firmware"},
                      FaultCase{"silence_read", eSTAT_download_protocol_violation, "Error verify firmware"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.fault); });

struct PauseCase {
  const char* name;
  const char* mode;
  const char* write_verify;
  const char* arch;
  const char* fault;  // the boot code's answer in two halves with a pause
};

class BootDownloadPauses : public BootDownloadSimVC, public ::testing::WithParamInterface<PauseCase> {};

// A pause inside an answer longer than the line's rest-of-packet time-out,
// but inside the download's own windows (1 s for a read-back, 10 s for an
// acknowledgement): the answer is taken whole, no read error reaches the
// client, and the download completes.
TEST_P(BootDownloadPauses, AnAnswerThatPausesHalfWayIsTakenWhole) {
  const PauseCase& c = GetParam();
  StartSim(c.arch);
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const bool arm = std::string(c.arch) == "arm";
  const std::string path =
      WriteImage(arm ? "firmware.hex" : "firmware.jhx", arm ? 0x00200000 : 0x0100, 600, arm, &image);
  ASSERT_EQ("ok", m_sim->Control(std::string("event boot_fault ") + c.fault));
  BTEventContainer_t reply = Download(
      *client, {{"Read_Write_Mode", c.mode}, {"Write_Verify_Mode", c.write_verify}, {"Firmware_Image", path.c_str()}});
  ASSERT_EQ(0, reply.Status());
  std::vector<status_t> read_errors;
  BTEventContainer_t last = FinalStatus(*client, nullptr, kT, &read_errors);
  EXPECT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  EXPECT_EQ(0, last.Status());
  EXPECT_EQ(std::vector<status_t>{}, read_errors);
  EXPECT_NE(std::string::npos, m_sim->Journal().find("boot split")) << "the fault was used";
  EXPECT_EQ(image, ReadDump(m_dump)["flash"]);
}

INSTANTIATE_TEST_SUITE_P(
    HalfAnswers, BootDownloadPauses,
    ::testing::Values(PauseCase{"ReadBack", "8051 ASCII", "Write and verify", "8051", "split read 5 700"},
                      PauseCase{"WriteRAMAcknowledgement", "ARM HCI", "Write", "arm", "split write_ram 3 700"}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

// A read-back whose rest never comes ends at the read-back window as a
// protocol violation, the only failure the client hears of.
TEST_F(BootDownloadSimVC, AReadBackCutShortEndsAtItsWindowWithoutAReadError) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 600, false, &image);
  ASSERT_EQ("ok", m_sim->Control("event boot_fault split read 5 600000"));
  ASSERT_EQ(0, Download(*client, {{"Read_Write_Mode", "8051 ASCII"}, {"Firmware_Image", path.c_str()}}).Status());
  std::vector<status_t> read_errors;
  BTEventContainer_t last = FinalStatus(*client, nullptr, kT, &read_errors);
  EXPECT_EQ(eSTAT_download_protocol_violation, last.Status()) << m_sim->Journal();
  EXPECT_EQ(std::vector<status_t>{}, read_errors);
}

struct AfterAnnouncementCase {
  const char* name;
  const char* control;  // how the boot code gets its extra digit out
};

class BootDownloadAfterAnnouncement : public BootDownloadSimVC,
                                      public ::testing::WithParamInterface<AfterAnnouncementCase> {};

// The digit after a four-byte announcement starts the next block; it reaches
// the machine while it moves the port to the download's own flow control,
// which is no time for the boot code to speak: a protocol violation, and no
// record goes out.
TEST_P(BootDownloadAfterAnnouncement, ADigitAfterTheAnnouncementIsAViolation) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 600, false, &image);
  ASSERT_EQ("ok", m_sim->Control(GetParam().control));
  ASSERT_EQ(0, Download(*client, {{"Read_Write_Mode", "8051 ASCII"}, {"Firmware_Image", path.c_str()}},
                        {{"Autobaud", 1}, {"Wait_For_Launch_Announcement", 1}})
                   .Status());
  BTEventContainer_t last = FinalStatus(*client);
  EXPECT_EQ(eSTAT_download_protocol_violation, last.Status()) << m_sim->Journal();
}

INSTANTIATE_TEST_SUITE_P(
    Digits, BootDownloadAfterAnnouncement,
    ::testing::Values(AfterAnnouncementCase{"InTheSameBlock", "event boot_announce B1234"},
                      AfterAnnouncementCase{"FortyMillisecondsLater", "event boot_fault stray 34 40"}),
    [](const ::testing::TestParamInfo<AfterAnnouncementCase>& info) { return std::string(info.param.name); });

TEST_F(BootDownloadSimVC, SecondDownloadWhileOneRunsIsRefused) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 20000, false, &image);
  ASSERT_EQ(0, Download(*client, {{"Read_Write_Mode", "8051 raw bytes"}, {"Firmware_Image", path.c_str()}}).Status());
  EXPECT_EQ(eSTAT_download_running,
            Download(*client, {{"Read_Write_Mode", "8051 raw bytes"}, {"Firmware_Image", path.c_str()}}).Status());
  BTCommandContainer_t abort = Request('abtd', 41);
  abort.SetTransport(kT);
  EXPECT_EQ(0, Call(*client, abort).Status());
  BTEventContainer_t last = FinalStatus(*client);
  EXPECT_EQ(eSTAT_cancelled, last.Status());
  EXPECT_EQ(0, Call(*client, abort).Status()) << "an abort with nothing running";
}

TEST_F(BootDownloadSimVC, ManualOperationsAgainstTheBootCodesMemory) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  auto manual = [&](uint32 code, std::initializer_list<std::pair<const char*, uint32>> ints,
                    std::initializer_list<std::pair<const char*, const char*>> texts = {}) {
    BTCommandContainer_t request = Request(code, 50);
    request.SetTransport(kT);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    for (const auto& [name, value] : texts) request.AddStringParameter(name, value);
    return Call(*client, request).Status();
  };
  auto next_event = [&](const char* wanted) {
    for (int i = 0; i < 50; ++i) {
      BTCommandContainer_t request = Request('wevt', 22);
      request.SetTransport(kT);
      request.SetTimeout(5000);
      BTEventContainer_t event = Call(*client, request);
      const char* name = event.FindStringParameterValue("event");
      if (name != nullptr && std::string(name) == wanted) return event;
      if (event.Status() == eSTAT_timeout_elapsed) return event;
    }
    return BTEventContainer_t();
  };
  EXPECT_EQ(0, manual('mdms', {}, {{"Media", "Flash standard"}}));
  EXPECT_NE(nullptr, next_event("download_media_select").FindStringParameterValue("event"));
  EXPECT_EQ(eSTAT_unrecognized_enum_name, manual('mdms', {}, {{"Media", "Flash"}}));
  EXPECT_EQ(eSTAT_missing_parameter, manual('mdms', {}));
  EXPECT_EQ(0, manual('mdwr', {{"Bank", 1}, {"Address", 0x8000}}, {{"Data", "01 A2 FF"}}));
  EXPECT_NE(nullptr, next_event("download_write").FindStringParameterValue("event"));
  EXPECT_EQ(eSTAT_invalid_parameter, manual('mdwr', {{"Bank", 1}, {"Address", 0x8000}}, {{"Data", "01 A2 FF "}}));
  EXPECT_EQ(eSTAT_invalid_parameter, manual('mdwr', {{"Bank", 1}, {"Address", 0x8000}}, {{"Data", "01  A2"}}));
  EXPECT_EQ(eSTAT_value_out_of_bounds, manual('mdwr', {{"Bank", 255}, {"Address", 0}}, {{"Data", "01"}}));
  EXPECT_EQ(eSTAT_value_out_of_bounds, manual('mdrd', {{"Bank", 0}, {"Address", 0}, {"Length", 256}}));
  EXPECT_EQ(0, manual('mdrd', {{"Bank", 1}, {"Address", 0x8000}, {"Length", 3}}));
  BTEventContainer_t read = next_event("download_read");
  ASSERT_NE(nullptr, read.FindStringParameterValue("Data")) << m_sim->Journal();
  EXPECT_STREQ("01 A2 FF", read.FindStringParameterValue("Data"));
  // The script's bank 1 is the device's bank 2: 0x8000 + (2 - 1) * 0x8000.
  EXPECT_EQ((std::map<uint32, uint8>{{0x10000, 0x01}, {0x10001, 0xA2}, {0x10002, 0xFF}}), ReadDump(m_dump)["flash"]);
  EXPECT_EQ(0, manual('mdse', {{"Bank", 1}, {"Address", 0x8000}}));
  EXPECT_NE(nullptr, next_event("download_sector_erase").FindStringParameterValue("event"));
  EXPECT_EQ(0, manual('mdce', {}));
  EXPECT_NE(nullptr, next_event("download_chip_erase").FindStringParameterValue("event"));
  // A reset the device does not acknowledge keeps the machine waiting for it.
  ASSERT_EQ("ok", m_sim->Control("event boot_fault silence"));
  EXPECT_EQ(0, manual('mdrs', {}));
  ASSERT_TRUE(m_sim->WaitForJournal("silent after end record")) << m_sim->Journal();
  EXPECT_EQ(eSTAT_download_running, manual('mdrd', {{"Bank", 0}, {"Address", 0}, {"Length", 1}}))
      << "after the reset, before its acknowledgement";
  EXPECT_EQ(0, manual('abtd', {}));
  // A new standby, and a reset that is acknowledged.
  EXPECT_EQ(0, manual('mdce', {}));
  EXPECT_EQ(0, manual('mdrs', {}));
  EXPECT_NE(nullptr, next_event("download_reset").FindStringParameterValue("event")) << m_sim->Journal();
}

}  // namespace

namespace {

TEST_F(HCIDownloadSimVC, FirmwareByWriteRAMVerifiedAndLaunchedEqualsHex2hcd) {
  StartHCISim();
  auto client = Connect();
  ASSERT_NO_FATAL_FAILURE(OpenWithProtocol(*client, kT, "HCI"));
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.hex", 0x00210000, 2000, true, &image);

  HCIDownloadParams_t params = FirmwareDownloadParams(path, 0);
  params.SetChipEraseBeforeDownload(true);
  params.SetRebootAfterDownload(true);
  HCIDownloadOperation_t operation(params);
  std::string message;
  ASSERT_EQ(0, operation.Load(message)) << message;
  for (int32 i = 0; i < operation.m_firmware->CountRecords(); ++i)
    EXPECT_LE(operation.m_firmware->Record(i)->Length(), 251);
  bool started = false;
  RunOnServer([&] { started = StartHCIDownload(m_server->FindTransport(kT), &operation); });
  ASSERT_TRUE(started);
  BTEventContainer_t last = FinalStatus(*client);
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  ASSERT_TRUE(m_sim->WaitForJournal("boot launch 0x0")) << m_sim->Journal();
  const std::map<uint32, uint8> written = ReadDump(m_dump)["flash"];
  EXPECT_EQ(image, written);
  // An independent converter's Write_RAM commands cover the same bytes.
  if (std::system("command -v hex2hcd >/dev/null 2>&1") == 0) {
    const std::string hcd = m_folder + "/firmware.hcd";
    ASSERT_EQ(0, std::system(("hex2hcd -o " + hcd + " " + path + " >/dev/null 2>&1").c_str()));
    EXPECT_EQ(WriteRAMCoverage(hcd), written);
  }
}

TEST_F(HCIDownloadSimVC, AFailedWriteEndsTheFirmwarePhase) {
  StartHCISim();
  auto client = Connect();
  ASSERT_NO_FATAL_FAILURE(OpenWithProtocol(*client, kT, "HCI"));
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.hex", 0x00210000, 600, true, &image);
  HCIDownloadOperation_t operation(FirmwareDownloadParams(path, 1));
  std::string message;
  ASSERT_EQ(0, operation.Load(message)) << message;
  ASSERT_EQ("ok", m_sim->Control("event boot_fault hci_status 0x12"));
  RunOnServer([&] { StartHCIDownload(m_server->FindTransport(kT), &operation); });
  // The status query takes the fault: the machine waits in the query, as the
  // device answered with an error, until its answer limit ends it.
  BTEventContainer_t last = FinalStatus(*client);
  EXPECT_EQ(eSTAT_download_protocol_violation, last.Status()) << m_sim->Journal();
}

// A configuration whose Launch_RAM stands between its writes: writing stops
// at the Launch_RAM, and so does the read-back, so a device that holds what
// was written passes the verify and is launched.
TEST_F(HCIDownloadSimVC, AConfigsVerifyReadsBackOnlyWhatWasWrittenBeforeItsLaunchRAM) {
  StartHCISim();
  auto client = Connect();
  ASSERT_NO_FATAL_FAILURE(OpenWithProtocol(*client, kT, "HCI"));
  auto write_ram = [](uint32 address, std::vector<uint8> data) {
    std::string command = {'\x4C', '\xFC', (char)(4 + data.size())};
    for (int i = 0; i < 4; ++i) command += (char)(address >> (8 * i));
    return command + std::string(data.begin(), data.end());
  };
  const std::string config = m_folder + "/config.hcd";
  std::ofstream(config, std::ios::binary)
      << "HCD meta info version=1\r\n{\r\nobject=\"config data\";\r\nobject_format=\"SS+DS\";\r\n"
         "config_format_hash=0;\r\nmedia=\"flash\";\r\n}\r\n"
      << write_ram(0x00230000, {0x11, 0x22, 0x33}) << write_ram(0x00230010, {0x44, 0x55})
      << std::string("\x4E\xFC\x04\x00\x00\x23\x00", 7) << write_ram(0x00230200, {0x66});
  HCIDownloadParams_t params;
  params.SetDownloadMinidriver(false);
  params.SetDownloadFirmware(false);
  params.SetDownloadFailsafeConfig(true);
  params.SetFailsafeConfigPath(config.c_str());
  params.SetWriteVerifyMode(0);
  params.SetChipEraseBeforeDownload(false);
  params.SetRebootAfterDownload(true);
  HCIDownloadOperation_t operation(params);
  std::string message;
  ASSERT_EQ(0, operation.Load(message)) << message;
  RunOnServer([&] { StartHCIDownload(m_server->FindTransport(kT), &operation); });
  std::vector<std::string> states;
  BTEventContainer_t last = FinalStatus(*client, &states);
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  ASSERT_TRUE(m_sim->WaitForJournal("launch 0x")) << m_sim->Journal();
  const std::string journal = m_sim->Journal();
  EXPECT_NE(std::string::npos, journal.find("read ram flash 0x230000 3")) << journal;
  EXPECT_NE(std::string::npos, journal.find("read ram flash 0x230010 2")) << journal;
  EXPECT_EQ(std::string::npos, journal.find("0x230200")) << "neither written nor read back\n" << journal;
  EXPECT_EQ((std::map<uint32, uint8>{
                {0x230000, 0x11}, {0x230001, 0x22}, {0x230002, 0x33}, {0x230010, 0x44}, {0x230011, 0x55}}),
            ReadDump(m_dump)["flash"]);
}

}  // namespace

namespace {

TEST_F(BootDownloadSimVC, RefusalsBeforeAnythingIsSent) {
  StartSim("8051");
  auto client = Connect();
  ASSERT_NO_FATAL_FAILURE(OpenWithProtocol(*client, kT, "HCI"));
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 16, false, &image);
  EXPECT_EQ(eSTAT_wrong_protocol,
            Download(*client, {{"Read_Write_Mode", "8051 raw bytes"}, {"Firmware_Image", path.c_str()}}).Status());
  BTCommandContainer_t download = Request('setP', 21);
  download.SetTransport(kT);
  download.SetProtocol("Download");
  ASSERT_EQ(0, Call(*client, download).Status());
  // An image without records has no first address to start from.
  const std::string empty = m_folder + "/empty.jhx";
  std::ofstream(empty) << ":00000001FF\n";
  EXPECT_EQ(eSTAT_invalid_config_data_file,
            Download(*client, {{"Read_Write_Mode", "8051 raw bytes"}, {"Firmware_Image", empty.c_str()}}).Status());
  EXPECT_EQ(eSTAT_extra_parameter,
            Download(*client, {{"Read_Write_Mode", "8051 raw bytes"}, {"Minidriver_Image", path.c_str()}}).Status());
  // The 8051 boot code has no media select for a firmware bound for the
  // EEPROM: refused, where it would wait for an answer to nothing.
  EXPECT_EQ(eSTAT_invalid_parameter, Download(*client, {{"Read_Write_Mode", "8051 ASCII"},
                                                        {"Firmware_Image", path.c_str()},
                                                        {"Firmware_Location", "EEPROM"}})
                                         .Status());
  // The window's download hands the machine a preset: the same refusal.
  status_t started = 0;
  RunOnServer([&] {
    auto* machine = dynamic_cast<DownloadStateMachine_t*>(m_server->FindTransport(kT)->EnsureDownloadStateMachine());
    ASSERT_NE(nullptr, machine);
    DevicePreset_t* preset = new DevicePreset_t();
    preset->ApplyBlankTemplate();
    preset->SetDLReadWriteMode(eDLRW_8051_ascii);
    preset->SetDLMinidriver(false);
    preset->SetDLConfig(false);
    preset->SetDLFirmware(true);
    preset->SetDLFirmwareTargeting(eDLFT_eeprom);
    FirmwareImage_t* firmware = new FirmwareImage_t();
    const uint8 data[] = {1, 2, 3};
    firmware->AddRecord(new HexRecord_t(0x0100u, 3, data));
    started = machine->Start(nullptr, preset, nullptr, firmware, nullptr, -1);
  });
  EXPECT_EQ(eSTAT_invalid_parameter, started);
  EXPECT_EQ(std::string::npos, m_sim->Journal().find("boot record")) << m_sim->Journal();
  EXPECT_EQ(std::string::npos, m_sim->Journal().find(" rx ")) << "nothing reached the device";
}

// A manual reset holds every other request of the transport until the device
// answers it; a device that never does ends the standby at the answer
// time-out, and the transport takes manual requests again.
TEST_F(BootDownloadSimVC, AnUnansweredManualResetEndsAtTheAnswerTimeOut) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  auto manual = [&](uint32 code, std::initializer_list<std::pair<const char*, uint32>> ints) {
    BTCommandContainer_t request = Request(code, 50);
    request.SetTransport(kT);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    return Call(*client, request).Status();
  };
  ASSERT_EQ(0, manual('mdce', {}));
  ASSERT_EQ("ok", m_sim->Control("event boot_fault silence"));
  ASSERT_EQ(0, manual('mdrs', {}));
  ASSERT_TRUE(m_sim->WaitForJournal("silent after end record")) << m_sim->Journal();
  EXPECT_EQ(eSTAT_download_running, manual('mdrd', {{"Bank", 0}, {"Address", 0}, {"Length", 1}}));
  // The ended standby has no status record of its own (it is idle again):
  // the transport taking a manual request is the sign.
  EXPECT_TRUE(testenv::WaitFor([&] {
    return manual('mdrd', {{"Bank", 0}, {"Address", 0}, {"Length", 1}}) == 0;
  })) << m_sim->Journal();
}

}  // namespace

namespace {

// The journal time (seconds) of the first line at or after from that holds
// text, and where that line ends; -1 when none does.
double JournalTime(const std::string& journal, const std::string& text, size_t& from) {
  const size_t at = journal.find(text, from);
  if (at == std::string::npos) return -1;
  const size_t start = journal.rfind('\n', at);
  from = journal.find('\n', at);
  return std::strtod(journal.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
}

struct StaleBytesCase {
  const char* name;
  const char* hex;  // what the boot code sends while the line is idle
  int32 left;       // of it, what waits for more bytes when the download starts
};

class BootDownloadStaleBytes : public BootDownloadSimVC, public ::testing::WithParamInterface<StaleBytesCase> {};

// Bytes the boot code sent before a download started (an idle announcement's
// tail, a lone digit, a letter) are no part of the download's announcement:
// it starts from an empty buffer and completes.
TEST_P(BootDownloadStaleBytes, BytesFromBeforeTheStartAreNotTakenIntoTheAnnouncement) {
  const StaleBytesCase& c = GetParam();
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 600, false, &image);
  ASSERT_EQ("ok", m_sim->Control(std::string("send ") + c.hex));
  ASSERT_TRUE(testenv::WaitFor([&] { return BufferedBytes() == c.left; })) << BufferedBytes();
  ASSERT_EQ(0, Download(*client, {{"Read_Write_Mode", "8051 ASCII"}, {"Firmware_Image", path.c_str()}},
                        {{"Autobaud", 1}, {"Wait_For_Launch_Announcement", 1}})
                   .Status());
  BTEventContainer_t last = FinalStatus(*client);
  EXPECT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  EXPECT_EQ(0, last.Status());
  EXPECT_EQ(image, ReadDump(m_dump)["flash"]);
}

INSTANTIATE_TEST_SUITE_P(
    IdleLine, BootDownloadStaleBytes,
    ::testing::Values(StaleBytesCase{"AnnouncementAndADigit", "784231323339", 1}, StaleBytesCase{"ALoneDigit", "39", 1},
                      StaleBytesCase{"HalfAnAnnouncement", "423132", 3}, StaleBytesCase{"AMediaLetter", "46", 1}),
    [](const ::testing::TestParamInfo<StaleBytesCase>& info) { return std::string(info.param.name); });

// The everyday case: the user aborts while a media select is unanswered, its
// answer comes afterwards, and the download is started again.
TEST_F(BootDownloadSimVC, AMediaSelectAnswerAfterAnAbortIsNotTakenIntoTheRestart) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 600, false, &image);
  auto download = [&] {
    return Download(*client, {{"Read_Write_Mode", "8051 ASCII"}, {"Firmware_Image", path.c_str()}},
                    {{"Autobaud", 1}, {"Wait_For_Launch_Announcement", 1}})
        .Status();
  };
  ASSERT_EQ("ok", m_sim->Control("event boot_fault delay media 200"));
  ASSERT_EQ(0, download());
  ASSERT_TRUE(m_sim->WaitForJournal("boot delay media")) << m_sim->Journal();
  BTCommandContainer_t abort = Request('abtd', 41);
  abort.SetTransport(kT);
  ASSERT_EQ(0, Call(*client, abort).Status());
  EXPECT_EQ(eSTAT_cancelled, FinalStatus(*client).Status());
  // The late "F" has reached the transport.
  ASSERT_TRUE(testenv::WaitFor([&] { return BufferedBytes() == 1; })) << m_sim->Journal();
  ASSERT_EQ("ok", m_sim->Control("event boot_enter 8051"));  // the device is reset for the new try
  ASSERT_EQ(0, download());
  BTEventContainer_t last = FinalStatus(*client);
  EXPECT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  EXPECT_EQ(image, ReadDump(m_dump)["flash"]);
}

// The read-back window is for the rest of an answer; its start is waited for
// as long as any answer: a whole read-back 1.2 s after its request is taken.
TEST_F(BootDownloadSimVC, AReadBackThatStartsLateIsWaitedFor) {
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 600, false, &image);
  ASSERT_EQ("ok", m_sim->Control("event boot_fault delay read 1200"));
  ASSERT_EQ(0, Download(*client, {{"Read_Write_Mode", "8051 ASCII"}, {"Firmware_Image", path.c_str()}}).Status());
  BTEventContainer_t last = FinalStatus(*client);
  EXPECT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  EXPECT_EQ(0, last.Status());
  EXPECT_NE(std::string::npos, m_sim->Journal().find("boot delay read")) << "the fault was used";
}

struct DoubleAckCase {
  const char* name;
  const char* mode;
  const char* arch;
  const char* fault;
};

class BootDownloadDoubleAcknowledgement : public BootDownloadSimVC,
                                          public ::testing::WithParamInterface<DoubleAckCase> {};

// A record acknowledged twice in one write: the second acknowledgement finds
// no frame outstanding (the next record has not gone out yet), a protocol
// violation that fails the download, whether it answers a record in the
// middle or the last one (before the end record or Launch_RAM has left).
TEST_P(BootDownloadDoubleAcknowledgement, ASecondAcknowledgementFailsTheDownload) {
  const DoubleAckCase& c = GetParam();
  StartSim(c.arch);
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  const bool arm = std::string(c.arch) == "arm";
  // Three records of 200 bytes.
  const std::string path =
      WriteImage(arm ? "firmware.hex" : "firmware.jhx", arm ? 0x00200000 : 0x0100, 600, arm, &image);
  ASSERT_EQ("ok", m_sim->Control(std::string("event boot_fault ") + c.fault));
  ASSERT_EQ(0, Download(*client, {{"Read_Write_Mode", c.mode},
                                  {"Write_Verify_Mode", "Write"},
                                  {"Sector_Erase_Mode", "Chip erase"},
                                  {"Firmware_Image", path.c_str()}})
                   .Status());
  std::vector<std::string> states;
  BTEventContainer_t last = FinalStatus(*client, &states);
  EXPECT_EQ(eSTAT_download_protocol_violation, last.Status()) << m_sim->Journal();
  EXPECT_EQ(std::find(states.begin(), states.end(), "Completed"), states.end());
  EXPECT_NE(std::string::npos, m_sim->Journal().find("boot twice")) << "the fault was used";
}

INSTANTIATE_TEST_SUITE_P(OneWrite, BootDownloadDoubleAcknowledgement,
                         ::testing::Values(DoubleAckCase{"ASCIIMiddleRecord", "8051 ASCII", "8051", "twice record 2"},
                                           DoubleAckCase{"ASCIILastRecord", "8051 ASCII", "8051", "twice record 3"},
                                           DoubleAckCase{"WriteRAMMiddleRecord", "ARM HCI", "arm", "twice write_ram 2"},
                                           DoubleAckCase{"WriteRAMLastRecord", "ARM HCI", "arm", "twice write_ram 3"}),
                         [](const ::testing::TestParamInfo<DoubleAckCase>& info) {
                           return std::string(info.param.name);
                         });

class HCIDownloadDoubleAcknowledgement : public HCIDownloadSimVC, public ::testing::WithParamInterface<const char*> {};

// The HCI download's Write_RAM answered by two Command Completes in one
// write: the second finds no command outstanding, and the download fails
// instead of sending the next command (or Launch_RAM) on its strength.
TEST_P(HCIDownloadDoubleAcknowledgement, ASecondCommandCompleteFailsTheDownload) {
  StartHCISim();
  auto client = Connect();
  ASSERT_NO_FATAL_FAILURE(OpenWithProtocol(*client, kT, "HCI"));
  std::map<uint32, uint8> image;
  const std::string path = WriteImage("firmware.hex", 0x00210000, 600, true, &image);  // three records
  HCIDownloadParams_t params = FirmwareDownloadParams(path, 1);
  params.SetChipEraseBeforeDownload(false);
  params.SetRebootAfterDownload(true);
  HCIDownloadOperation_t operation(params);
  std::string message;
  ASSERT_EQ(0, operation.Load(message)) << message;
  ASSERT_EQ("ok", m_sim->Control(std::string("event boot_fault ") + GetParam()));
  bool started = false;
  RunOnServer([&] { started = StartHCIDownload(m_server->FindTransport(kT), &operation); });
  ASSERT_TRUE(started);
  std::vector<std::string> states;
  BTEventContainer_t last = FinalStatus(*client, &states);
  EXPECT_EQ(eSTAT_download_protocol_violation, last.Status()) << m_sim->Journal();
  EXPECT_EQ(std::find(states.begin(), states.end(), "Completed"), states.end());
  EXPECT_NE(std::string::npos, m_sim->Journal().find("boot twice write_ram")) << "the fault was used";
  EXPECT_EQ(std::string::npos, m_sim->Journal().find("boot launch")) << m_sim->Journal();
}

INSTANTIATE_TEST_SUITE_P(OneWrite, HCIDownloadDoubleAcknowledgement,
                         ::testing::Values("twice write_ram 2", "twice write_ram 3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "MiddleRecord" : "LastRecord");
                         });

struct FirstFrameCase {
  const char* name;
  bool minidriver;
  const char* after;  // the boot code's note of what the first frame follows
};

class BootDownloadFirstFrame : public BootDownloadSimVC, public ::testing::WithParamInterface<FirstFrameCase> {};

// A slow boot ROM gets 200 ms between its announcement (or the minidriver's
// launch) and the first frame of the download. Measured by the boot code's
// own clock, which can only see the gap longer.
TEST_P(BootDownloadFirstFrame, TheFirstFrameWaitsTwoHundredMilliseconds) {
  const FirstFrameCase& c = GetParam();
  StartSim("8051");
  auto client = Connect();
  OpenDownload(*client);
  std::map<uint32, uint8> image;
  std::map<uint32, uint8> minidriver_image;
  const std::string path = WriteImage("firmware.jhx", 0x0100, 200, false, &image);
  const std::string minidriver = WriteImage("minidriver.jhx", 0x2000, 100, false, &minidriver_image);
  if (c.minidriver) {
    ASSERT_EQ("ok", m_sim->Control("event boot_minidriver"));
  }
  BTCommandContainer_t request = Request('dnld', 40);
  request.SetTransport(kT);
  request.AddStringParameter("Read_Write_Mode", "8051 ASCII");
  request.AddStringParameter("Write_Verify_Mode", "Write");
  request.AddStringParameter("Firmware_Image", path.c_str());
  if (c.minidriver) request.AddStringParameter("Minidriver", minidriver.c_str());
  request.AddIntParameter("Autobaud", 1, false);
  request.AddIntParameter("Wait_For_Launch_Announcement", 1, false);
  ASSERT_EQ(0, Call(*client, request).Status());
  BTEventContainer_t last = FinalStatus(*client);
  ASSERT_STREQ("Completed", last.FindStringParameterValue("State")) << m_sim->Journal();
  const std::string journal = m_sim->Journal();
  size_t at = 0;
  const double after = JournalTime(journal, c.after, at);
  const double first = JournalTime(journal, "boot medium flash", at);
  ASSERT_GE(after, 0) << journal;
  ASSERT_GE(first, 0) << journal;
  // A millisecond for the two processes' clocks and the journal's rounding.
  EXPECT_GE(first - after, 0.199) << journal;
}

INSTANTIATE_TEST_SUITE_P(Pauses, BootDownloadFirstFrame,
                         ::testing::Values(FirstFrameCase{"AfterTheAnnouncement", false, "boot announce B123"},
                                           FirstFrameCase{"AfterTheMinidriversLaunch", true, "boot minidriver launch"}),
                         [](const ::testing::TestParamInfo<FirstFrameCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
