// The SDIO transport through a simulated driver device: its device names,
// the four channels with their reader threads and the writer thread, HCI
// traffic to the emulator behind the simulator, statistics, and the writer
// thread keeping the event thread free while the driver takes its time.
#include "usbtest.h"

using namespace usbtest;

namespace {

// Runs the SDIO transport against a simulator process that plays the driver. Most tests start a
// device under a driver name, open a transport on the matching identifier and select a protocol;
// then they send through the transport or inject data with Control lines. Results come back on two
// paths: the owner records events, completions and errors while it is pumped, and the simulator
// writes what it saw to a journal. The device has to be started before the transport, because the
// transport opens its channels while it is constructed and leaves the result in OpenStatus.
class SDIOTransportTest : public DriverTransportTest {
 protected:
  BTTransportSDIO_t* Open(const char* identifier = "sdio0") {
    return Keep(new BTTransportSDIO_t(&m_owner, identifier));
  }
};

// The one or two characters after "sdio" go into the device name as they are, so a letter passes
// as well as a digit. Four characters leave no number and seven are too many.
TEST(SDIODevicePath, IdentifiersOfFiveOrSixCharacters) {
  const struct {
    const char* identifier;
    status_t status;
    const char* path;
  } cases[] = {
      {"sdio0", eSTAT_ok, "\\\\.\\TevrinSDIO-0"}, {"sdio12", eSTAT_ok, "\\\\.\\TevrinSDIO-12"},
      {"sdioA", eSTAT_ok, "\\\\.\\TevrinSDIO-A"}, {"sdio", eSTAT_invalid_transport, ""},
      {"sdio123", eSTAT_invalid_transport, ""},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(c.status, BTTransportSDIO_t::GetDevicePath(c.identifier, path)) << c.identifier;
    if (success(c.status)) {
      EXPECT_EQ(c.path, path) << c.identifier;
    }
  }
}

TEST_F(SDIOTransportTest, ADeviceThatIsNotThereFailsTheOpen) {
  // No device was started under this number, so the name leads nowhere and the system's "file not
  // found" becomes the open status.
  BTTransportSDIO_t* transport = Open("sdio7");
  EXPECT_EQ(ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND), transport->OpenStatus());
  EXPECT_FALSE(transport->EventsChannel().IsOpen());
}

TEST_F(SDIOTransportTest, AllFourChannelsOpenWithTheTransportAndExclusiveAccessIsAsked) {
  SimDevice* device = Device("TevrinSDIO-0");
  BTTransportSDIO_t* transport = Open();
  ASSERT_EQ(0, transport->OpenStatus());
  EXPECT_TRUE(m_owner.InfoSeen("Transport opened"));
  EXPECT_TRUE(transport->ACLChannel().IsOpen());
  EXPECT_TRUE(transport->DiagChannel().IsOpen());
  EXPECT_TRUE(transport->SCOChannel().IsOpen());
  EXPECT_TRUE(transport->EventsChannel().HasWriteHandle());
  EXPECT_TRUE(device->WaitForJournal("driver SET_EXCLUSIVE"));
  // Looking for something absent makes sense only once the journal has caught up. The wait for
  // SET_EXCLUSIVE above sees to that.
  EXPECT_EQ(0u, device->CountInJournal("driver START")) << "SDIO sends no start request";
}

TEST_F(SDIOTransportTest, ARefusedExclusiveAccessFailsTheOpen) {
  SimDevice* device = Device("TevrinSDIO-0");
  // Error 5 is ERROR_ACCESS_DENIED. It must be set before Open, since exclusive access is asked
  // for during the open; the channels opened by then have to be closed again.
  ASSERT_EQ("ok", device->Control("event driver exclusive_error 5"));
  BTTransportSDIO_t* transport = Open();
  EXPECT_EQ(ConvertCertainErrorToStatus(ERROR_ACCESS_DENIED), transport->OpenStatus());
  EXPECT_FALSE(transport->EventsChannel().IsOpen());
  EXPECT_FALSE(transport->ACLChannel().IsOpen());
}

TEST_F(SDIOTransportTest, ResetAndTheAddressAnswerThroughTheDriver) {
  SimDevice* device = Device("TevrinSDIO-0");
  BTTransportSDIO_t* transport = Open();
  ASSERT_EQ(0, transport->OpenStatus());
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(transport, "Reset"));
  // The driver request carries the bare command, without the H4 type byte 01: commands have a
  // request of their own.
  EXPECT_TRUE(device->WaitForJournal("driver SEND_CMD 03 0c 00"));
  const Bytes address = Command(transport, "Read_BD_ADDR");
  // Two header bytes, the command count, two opcode bytes and the status make six, followed by six
  // address bytes. That puts the status at index 5 and the address at index 6.
  ASSERT_EQ(12u, address.size());
  EXPECT_EQ(0, address[5]);
  if (!m_have_rig) {
    // The simulator's own answer, least significant byte first.
    EXPECT_EQ(B({0x00, 0x00, 0x00, 0x11, 0x5A, 0x00}), Bytes(address.begin() + 6, address.end()));
  }
  EXPECT_TRUE(m_owner.read_errors.empty());
  EXPECT_TRUE(m_owner.write_errors.empty());
}

TEST_F(SDIOTransportTest, ACLCrossesBetweenTwoControllers) {
  // Data has to pass from one controller to another, which the simulator does by way of the
  // emulator.
  if (!m_have_rig) GTEST_SKIP() << "needs the emulator";
  Device("TevrinSDIO-0");
  Device("TevrinSDIO-1");
  BTTransportSDIO_t* a = Open("sdio0");
  BTTransportSDIO_t* b = Open("sdio1");
  uint16 handle_a = 0, handle_b = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, b, handle_a, handle_b)) << m_rig.Log();

  // An L2CAP frame with its fields low byte first: length 4, channel 1, then the four letters.
  const Bytes data = B({0x04, 0x00, 0x01, 0x00, 's', 'd', 'i', 'o'});
  EXPECT_EQ(0, m_owner.CompletionOf(SendACL(a, handle_a, data)));
  ASSERT_NO_FATAL_FAILURE(ExpectACLArrives(0, "sdio1", handle_b, data));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.acl_completes.empty(); }));
  EXPECT_EQ(0, m_owner.acl_completes[0].second);
}

TEST_F(SDIOTransportTest, AnEventInTwoPiecesIsOneEventWithoutAFramingError) {
  SimDevice* device = Device("TevrinSDIO-0");
  BTTransportSDIO_t* transport = Open();
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  ASSERT_EQ("ok", device->Control("event driver event_pieces 0e 04 01 01 10 00 3 60"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.events.empty(); }));
  EXPECT_EQ(B({0x0E, 4, 1, 1, 0x10, 0}), m_owner.events[0]);
  // Pumping on after the first event gives a leftover piece time to turn up as a second event or a
  // read error.
  m_owner.PumpIdle();
  EXPECT_EQ(1u, m_owner.events.size());
  EXPECT_TRUE(m_owner.read_errors.empty());
}

TEST_F(SDIOTransportTest, DiagnosticsTravelOnTheirOwnChannelBothWays) {
  SimDevice* device = Device("TevrinSDIO-0");
  BTTransportSDIO_t* transport = Open();
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  const uint8 command[] = {0xF0, 0x01, 0x02};
  transport->WriteDiagPacket(command, sizeof(command), nullptr);
  // This wait pumps the owner while it watches the journal. The next one just sleeps, as the
  // packet has left the transport by then.
  EXPECT_TRUE(PumpUntilJournal(device, "driver SEND_DIAG f0 01 02"));
  EXPECT_TRUE(device->WaitForJournal("diag-command h4 f0 01 02"));
  ASSERT_EQ("ok", device->Control("event diag 07 11 22"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.diag.empty(); }));
  EXPECT_EQ(B({0x07, 0x11, 0x22}), m_owner.diag[0]);
  EXPECT_TRUE(m_owner.events.empty()) << "not an HCI event";
}

TEST_F(SDIOTransportTest, ADelayedWriteLeavesTheEventThreadFree) {
  SimDevice* device = Device("TevrinSDIO-0");
  BTTransportSDIO_t* transport = Open();
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  // The delay has to be in place before the command is sent, and it must last longer than the trip
  // of the event injected below.
  ASSERT_EQ("ok", device->Control("event driver write_delay 400"));
  std::unique_ptr<BTCommandContainer_t> reset(CommandRequest("Reset"));
  transport->SendHCICommand(reset.get(), false);
  // While the driver holds the write, the event thread still takes what
  // another channel reads.
  ASSERT_EQ("ok", device->Control("send 04 ff 02 01 02"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.HasEvent(B({0xFF, 2, 1, 2})); }));
  // A completion of 1 means that none has been reported yet; 0 is success. The command object is
  // the key for the lookup, so it has to live until the end of the test.
  EXPECT_EQ(1, m_owner.CompletionOf(reset.get())) << "the write is still with the driver";
  EXPECT_EQ(std::string::npos, device->Journal().find("rx - cmd 01 03 0c 00"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(reset.get()) != 1; }));
  EXPECT_EQ(0, m_owner.CompletionOf(reset.get()));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.HasEvent(B({0x0E, 4, 1, 3, 0x0C, 0})); }));
}

TEST_F(SDIOTransportTest, StatisticsAreReadAndClearedAndAShortRecordIsALengthMismatch) {
  SimDevice* device = Device("TevrinSDIO-0");
  BTTransportSDIO_t* transport = Open();
  uint8 record[cSDIODriverStatsSize] = {};
  EXPECT_EQ(eSTAT_wrong_protocol, transport->ReadDeviceState(record)) << "idle";
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  Command(transport, "Reset");
  ASSERT_EQ(0, transport->ReadDeviceState(record));
  // Reads a little-endian counter at a byte offset, so offset 32 is counter 8 and offset 24 is
  // counter 6. The top byte is cast before the shift to keep it out of the sign bit of an int.
  auto word = [&](int offset) {
    return (uint32)(record[offset] | (record[offset + 1] << 8) | (record[offset + 2] << 16) |
                    ((uint32)record[offset + 3] << 24));
  };
  EXPECT_GE(word(32), 1u) << "Number of Writes submitted";
  EXPECT_GE(word(24), 1u) << "Event buffers filled";
  // The clear request has to reach the driver before the next read, or the old count could still
  // come back. Hence the wait for the journal.
  transport->ResetDevice();
  EXPECT_TRUE(device->WaitForJournal("driver CLEAR_STATS"));
  ASSERT_EQ(0, transport->ReadDeviceState(record));
  EXPECT_EQ(0u, word(32));
  // Makes the driver return fewer bytes than the record needs. The transport reports that as an
  // error and does not hand over a partly filled record as a success.
  ASSERT_EQ("ok", device->Control("event driver stats_size 40"));
  EXPECT_EQ(eSTAT_data_length_mismatch, transport->ReadDeviceState(record));
}

TEST_F(SDIOTransportTest, DownloadLeavesOnlyTheEventsChannelOpenAndIdleClosesAll) {
  Device("TevrinSDIO-0");
  BTTransportSDIO_t* transport = Open();
  ASSERT_EQ(0, transport->SetProtocol(kDownload, nullptr, nullptr));
  EXPECT_TRUE(transport->EventsChannel().IsOpen());
  EXPECT_FALSE(transport->ACLChannel().IsOpen());
  EXPECT_FALSE(transport->DiagChannel().IsOpen());
  EXPECT_FALSE(transport->SCOChannel().IsOpen());
  ASSERT_EQ(0, transport->SetProtocol(kIdle, nullptr, nullptr));
  EXPECT_FALSE(transport->EventsChannel().IsOpen());
  // A log name as the third argument is refused with a status of its own, even for a protocol that
  // works without it.
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, transport->SetProtocol(kHCI, nullptr, "Log"));
}

TEST_F(SDIOTransportTest, TheDeviceGoingAwayIsAReadErrorOfTheTransport) {
  SimDevice* device = Device("TevrinSDIO-0");
  BTTransportSDIO_t* transport = Open();
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  // The protocol is already running, so the loss shows up in a pending read and reaches the owner
  // as a read error. No call of the test returns it.
  ASSERT_EQ("ok", device->Control("fault close"));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(ConvertCertainErrorToStatus(ERROR_DEVICE_NOT_CONNECTED), m_owner.read_errors[0]);
}

}  // namespace
