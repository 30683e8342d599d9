// The serial transport with H4 framing over an in-process serial device: the
// bytes the controller side sees, the packets the transport cuts, and the
// protocol changes of the line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "assertcollector.h"
#include "btclientserver/bttransportserial.h"
#include "platform/serialport.h"
#include "transporttest.h"

using namespace transporttest;

namespace {

// Tests drive a serial transport from both ends: bytes written at the controller end are served
// through a recording owner, whose lists of events, errors, completions and log entries are then
// compared. A test opens the transport, sets a protocol, which starts reading, and pumps the owner
// until a condition holds; queued writes go out during that pumping too. The first fixture uses a
// fake device on port 7, the later ones a pseudo-terminal on port 6 that can be filled or left
// with half a packet. The protocol constant below names no baud rate, so the rate comes from the
// transport: an announced one, the one in use, or the one it was opened with.
const TranProtocol_t kHCI(eBTTP_hci);

class SerialTransportTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so TearDown
  // can meet a transport pointer that is still null. The port mapping has to exist before a
  // transport opens port 7.
  void SetUp() override {
    ASSERT_TRUE(LoadShippedHCIDefinitions());
    ASSERT_TRUE(m_device.Valid());
    ASSERT_TRUE(SetSerialPortMapping(7, m_device.Path()));
  }
  void TearDown() override { Drop(); }

  // The open status is left unchecked so that a test can expect a failing open. The identifier
  // text and the numeric settings are separate arguments, so a test that changes one has to change
  // the other to match.
  BTTransportSerial_t* Open(const char* identifier = "com7@115200", uint32 baud = 115200, bool flow = true,
                            bool slip = false) {
    m_transport = new BTTransportSerial_t(&m_owner, identifier, 7, baud, flow, slip);
    m_owner.Serve(m_transport);
    return m_transport;
  }
  // Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  BTTransportSerial_t* OpenHCI(const char* features = nullptr) {
    Open();
    EXPECT_EQ(0, m_transport->OpenStatus());
    EXPECT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, features));
    return m_transport;
  }
  void Drop() { DropTransport(m_transport); }
  int Peer() const { return m_device.PeerFd(); }
  // Writes bytes from the controller side and serves the transport until
  // the condition holds.
  template <typename Condition>
  bool Feed(const Bytes& bytes, Condition condition) {
    // A failed write returns false at once, so the caller's assertion fails without waiting for a
    // condition that cannot come true.
    if (!WriteAll(Peer(), bytes)) return false;
    return m_owner.PumpUntil(condition);
  }
  // Searching backwards from position 0 can match at the start of the line and nowhere else, which
  // makes this a prefix test. With no information lines the result is false.
  bool InfoStartsWith(const std::string& prefix) const {
    for (const std::string& line : m_owner.infos)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the owner goes before the device. The raw transport
  // pointer is not freed by that, which is why TearDown drops the transport while both are still
  // alive.
  SerialFakeDevice_t m_device{"h4line"};
  RecordingOwner m_owner;
  BTTransportSerial_t* m_transport = nullptr;
};

// ---- opening ------------------------------------------------------------------------

TEST_F(SerialTransportTest, RefusesBadIdentifiersWithoutTouchingTheDevice) {
  // Each row has one bad value: a port of 250 or 255 with a good rate, or port 7 with a rate of 0
  // or one step outside the accepted range of 75 to 8000000.
  struct Case {
    uint8 port;
    uint32 baud;
  } cases[] = {{250, 115200}, {255, 115200}, {7, 0}, {7, 74}, {7, 8000001}};
  for (const Case& c : cases) {
    // A fresh owner per row makes the check for no information lines cover that row alone.
    RecordingOwner owner;
    BTTransportSerial_t transport(&owner, "com", c.port, c.baud, true, false);
    EXPECT_EQ(eSTAT_invalid_transport, transport.OpenStatus()) << (int)c.port << " " << c.baud;
    EXPECT_FALSE(m_device.IsOpen());
    EXPECT_TRUE(owner.infos.empty());
    // Closing is also exercised on a transport whose open was refused.
    transport.CloseDevice();
  }
}

TEST_F(SerialTransportTest, OpensAtTheLimitsOfTheRateRange) {
  // Both ends of the range are inclusive; 74 and 8000001 are refused in the test above.
  for (uint32 baud : {75u, 8000000u}) {
    RecordingOwner owner;
    BTTransportSerial_t transport(&owner, "com7", 7, baud, true, false);
    EXPECT_EQ(0, transport.OpenStatus()) << baud;
    EXPECT_TRUE(owner.InfoSeen("Transport opened"));
    // The port has to be released before the next round, because a port that is still held makes
    // the next open fail. The owner is declared first and so outlives the transport that points to
    // it.
    transport.RemoveRegisteredClient();
    transport.CloseDevice();
  }
}

TEST_F(SerialTransportTest, APortHeldElsewhereFailsWithTheOpensError) {
  // Stays open until the end of the test, so the transport's open of the same port 7 meets a port
  // in use.
  SerialPort_t holder;
  ASSERT_TRUE(holder.Open(7));
  Open();
  // Win32 error 5 sits in the low bits of the status. The cast gives both sides of the comparison
  // the same type.
  EXPECT_EQ((status_t)0xC0000005, m_transport->OpenStatus());  // ERROR_ACCESS_DENIED
  EXPECT_FALSE(m_owner.InfoSeen("Transport opened"));
}

TEST_F(SerialTransportTest, VerifySameSettingsNamesTheFirstDifference) {
  Open();
  // The transport is open at 115200 with flow control and without slip. The second row differs in
  // all three settings and must still report the rate, so the rate is compared first.
  struct Case {
    uint32 baud;
    bool flow;
    bool slip;
    status_t status;
  } cases[] = {{921600, true, false, eSTAT_com_open_rate_mismatch},
               {921600, false, true, eSTAT_com_open_rate_mismatch},
               {115200, false, false, eSTAT_com_open_flow_mismatch},
               {115200, true, true, eSTAT_com_open_slip_mismatch}};
  for (const Case& c : cases) EXPECT_EQ(c.status, m_transport->VerifySameSettings(c.baud, c.flow, c.slip));
}

// ---- protocol -----------------------------------------------------------------------

TEST_F(SerialTransportTest, SettingHCIConfiguresThePortAndAnnouncesTheRate) {
  OpenHCI();
  EXPECT_TRUE(m_owner.InfoSeen("Protocol set to HCI @ 115200"));
  // Fatal on purpose: taking the last element of an empty list is undefined.
  ASSERT_FALSE(m_device.AppliedStates().empty());
  const SerialDCB_t dcb = m_device.AppliedStates().back();
  EXPECT_EQ(115200u, dcb.BaudRate);
  // Flow control given at the open shows up in both directions: output waits for CTS, and RTS is
  // driven by the handshake.
  EXPECT_TRUE(dcb.fOutxCtsFlow);
  EXPECT_EQ(RTS_CONTROL_HANDSHAKE, dcb.fRtsControl);
  EXPECT_EQ(DTR_CONTROL_DISABLE, dcb.fDtrControl);
  const ProtocolChange* change = m_owner.LastProtocolChange();
  // The pointer is dereferenced below, so a missing announcement has to end the test here.
  ASSERT_NE(nullptr, change);
  EXPECT_EQ(0, change->status);
  EXPECT_EQ(eBTTP_hci, change->protocol.Protocol());
  EXPECT_EQ(115200u, change->protocol.BaudRate());
  EXPECT_EQ(1, m_owner.cleared_connections);
}

TEST_F(SerialTransportTest, WithoutFlowControlTheAnnouncementSaysNfc) {
  Open("com7@115200nfc", 115200, false, false);
  // The protocol passed in has neither rate nor flow setting of its own, so the missing flow
  // control in the announcement and in the port state stems from the open.
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_TRUE(m_owner.InfoSeen("Protocol set to HCI @ 115200 nfc"));
  EXPECT_FALSE(m_device.AppliedStates().back().fOutxCtsFlow);
}

TEST_F(SerialTransportTest, TheSameProtocolTwiceLeavesThePortAndTheFeaturesAlone) {
  OpenHCI();
  // The count of port states applied so far; an unchanged count after the second call shows that
  // the port was not configured again.
  const size_t applied = m_device.AppliedStates().size();
  // The call succeeds although the feature text is not even looked at. A feature therefore takes
  // effect only together with a real change of protocol.
  EXPECT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, "NokByteFlow"));
  EXPECT_EQ(applied, m_device.AppliedStates().size());
  EXPECT_FALSE(m_transport->H4Options().byte_flow) << "the equal-protocol return comes before the features";
  // Reading goes on.
  EXPECT_TRUE(Feed(B({4, 0x0E, 4, 1, 3, 0x0C, 0}), [&] { return m_owner.events.size() == 1; }));
}

TEST_F(SerialTransportTest, IdleStopsReading) {
  OpenHCI();
  ASSERT_EQ(0, m_transport->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr));
  EXPECT_TRUE(m_owner.InfoSeen("Transport closed"));
  // The bytes are a whole H4 packet: type 4 (event), code 0x0E (Command Complete), length 4, then
  // one allowed command, opcode 0x0C03 (Reset) low byte first, and status 0. The same packet
  // serves as the harmless event in many tests below.
  ASSERT_TRUE(WriteAll(Peer(), B({4, 0x0E, 4, 1, 3, 0x0C, 0})));
  // Gives the transport the chance to read, so that an empty event list proves that it does not.
  // Going idle keeps the waiting bytes, unlike setting the protocol after a framing error, which
  // drops them.
  m_owner.PumpIdle();
  EXPECT_TRUE(m_owner.events.empty());
  // HCI again reads what waited on the line.
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_TRUE(m_owner.PumpUntil([&] { return m_owner.events.size() == 1; }));
}

TEST_F(SerialTransportTest, DownloadWithThreeWireFramingIsTheWrongProtocol) {
  Open("com7@115200slip", 115200, false, true);
  EXPECT_EQ(eSTAT_wrong_protocol,
            m_transport->SetProtocol(TranProtocol_t(eBTTP_download, 115200, false, true), nullptr, nullptr));
  EXPECT_EQ(eBTTP_idle, m_transport->Protocol().Protocol());
  // The refusal reaches the owner as a protocol change with an error status, besides being
  // returned to the caller.
  EXPECT_EQ(eSTAT_wrong_protocol, m_owner.LastProtocolChange()->status);
  EXPECT_TRUE(m_device.AppliedStates().empty()) << "the port is not touched";
  // HCI with it starts the link layer (tests/transport/threewire_test.cpp).
  EXPECT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  // The link layer exists while HCI runs on a slip line and is gone again once the protocol is
  // idle.
  EXPECT_NE(nullptr, m_transport->SlipLayer());
  EXPECT_EQ(0, m_transport->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr));
  EXPECT_EQ(nullptr, m_transport->SlipLayer());
}

// Keywords are case-sensitive and are separated by a comma, a space, or a comma and one space; a
// second space is an error. Parsing runs left to right and keeps what it has already set: the row
// with two spaces fails, yet byte flow stays on. NokSUNeg48 switches byte flow on as well.
TEST_F(SerialTransportTest, FeatureKeywords) {
  struct Case {
    const char* features;
    status_t status;
    bool byte_flow;
    bool test_mode;
  } cases[] = {
      {"NokByteFlow", 0, true, false},
      {"NokTestMode", 0, false, true},
      {"NokByteFlow, NokTestMode", 0, true, true},
      {"NokByteFlow,NokTestMode", 0, true, true},
      {"NokTestMode NokByteFlow", 0, true, true},
      {"NokByteFlow,  NokTestMode", eSTAT_unsupported_protocol_feature, true, false},
      {"nokbyteflow", eSTAT_unsupported_protocol_feature, false, false},
      {"NokSUNeg48", 0, true, false},
      {"Bogus", eSTAT_unsupported_protocol_feature, false, false},
  };
  for (const Case& c : cases) {
    RecordingOwner owner;
    // A new transport per row, since options set by one row would otherwise still be set in the
    // next.
    BTTransportSerial_t transport(&owner, "com7@115200", 7, 115200, true, false);
    EXPECT_EQ(c.status, transport.ParseFeatures(c.features)) << c.features;
    EXPECT_EQ(c.byte_flow, transport.H4Options().byte_flow) << c.features;
    EXPECT_EQ(c.test_mode, transport.H4Options().test_mode) << c.features;
    transport.RemoveRegisteredClient();
    transport.CloseDevice();
  }
}

TEST_F(SerialTransportTest, ABadFeatureFailsTheProtocolSet) {
  Open();
  // The transport is idle here, so the protocol really changes and the features are parsed; with
  // HCI already set the call would return before reaching them. The failure leaves the protocol
  // idle.
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, m_transport->SetProtocol(kHCI, nullptr, "Bogus"));
  EXPECT_EQ(eBTTP_idle, m_transport->Protocol().Protocol());
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, m_owner.LastProtocolChange()->status);
}

// ---- receiving ------------------------------------------------------------------------

TEST_F(SerialTransportTest, TwoEventsAndHalfAThirdDeliverTwoAndKeepTheRest) {
  OpenHCI();
  // 18 bytes: two events of 7 bytes and the first 4 bytes of a third, whose last 3 bytes come with
  // the second write.
  const Bytes stream = B({4, 0x0E, 4, 1, 3, 0x0C, 0, 4, 0x0F, 4, 0, 1, 5, 0x04, 4, 0x0E, 4, 1});
  ASSERT_TRUE(Feed(stream, [&] { return m_owner.events.size() == 2; }));
  // Lets a third event that was cut too early show up before the count is checked.
  m_owner.PumpIdle();
  ASSERT_EQ(2u, m_owner.events.size());
  // The owner gets the packet without its type byte, so 7 bytes on the line become 6.
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), m_owner.events[0]);
  EXPECT_EQ(B({0x0F, 4, 0, 1, 5, 0x04}), m_owner.events[1]);
  ASSERT_TRUE(Feed(B({9, 0x10, 0}), [&] { return m_owner.events.size() == 3; }));
  EXPECT_EQ(B({0x0E, 4, 1, 9, 0x10, 0}), m_owner.events[2]);
  EXPECT_TRUE(m_owner.read_errors.empty());
}

TEST_F(SerialTransportTest, ACLAndSCOGoToTheirParts) {
  OpenHCI();
  // The ACL packet carries a two-byte length, low byte first (3, 0 for three data bytes), the SCO
  // packet a one-byte length (2). A mix-up of the two header sizes would cut the second packet at
  // the wrong place.
  ASSERT_TRUE(Feed(B({2, 0x01, 0x20, 3, 0, 0xA, 0xB, 0xC, 3, 0x02, 0, 2, 7, 8}),
                   [&] { return m_owner.acl.size() == 1 && m_owner.sco.size() == 1; }));
  EXPECT_EQ(B({0x01, 0x20, 3, 0, 0xA, 0xB, 0xC}), m_owner.acl[0]);
  EXPECT_EQ(B({0x02, 0, 2, 7, 8}), m_owner.sco[0]);
}

TEST_F(SerialTransportTest, AnOverlongACLHeaderFailsBeforeAnyDataArrives) {
  OpenHCI();
  // The length bytes 0x84 0x13 give 0x1384, or 4996 data bytes. None of them is sent: the five
  // bytes of type and header must be enough for the refusal.
  ASSERT_TRUE(Feed(B({2, 0x01, 0x20, 0x84, 0x13}), [&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(eSTAT_value_out_of_bounds, m_owner.read_errors[0]);
  // The dump shows the bytes as they came on the line, type byte included, unlike the delivered
  // packets.
  EXPECT_TRUE(m_owner.InfoSeen("Rejected bytes: 02 01 20 84 13"));
  // Reading has stopped: nothing more is cut.
  ASSERT_TRUE(WriteAll(Peer(), B({4, 0x0E, 4, 1, 3, 0x0C, 0})));
  m_owner.PumpIdle();
  EXPECT_TRUE(m_owner.events.empty());
}

TEST_F(SerialTransportTest, AnUnsupportedTypeByteIsAReadError) {
  OpenHCI();
  // Three bytes are sent because a line without byte flow buffers that many before it looks at the
  // type.
  ASSERT_TRUE(Feed(B({8, 0xFF, 0}), [&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(eSTAT_unsupported_packet_type, m_owner.read_errors[0]);
}

TEST_F(SerialTransportTest, ByteFlowPadsOddPacketsBothWays) {
  OpenHCI("NokByteFlow");
  ASSERT_TRUE(m_transport->H4Options().byte_flow);
  // 2 parameter bytes: 5 bytes and a pad.
  ASSERT_TRUE(Feed(B({4, 0x05, 2, 9, 9, 0, 4, 0x05, 3, 1, 2, 3}), [&] { return m_owner.events.size() == 2; }));
  // The first event has 5 bytes on the line and a zero pad, the second has 6 and none. The pad is
  // not part of what is delivered, and missing it would make the 0 look like the next type byte.
  EXPECT_EQ(B({0x05, 2, 9, 9}), m_owner.events[0]);
  EXPECT_EQ(B({0x05, 3, 1, 2, 3}), m_owner.events[1]);
  std::unique_ptr<BTCommandContainer_t> request(CommandRequest("Write_Scan_Enable", {{"Scan_Enable", 3}}));
  m_transport->SendHCICommand(request.get(), false);
  // The completion reads 1 until the request has completed, so this wait ends on success and on
  // failure alike.
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(request.get()) != 1; }));
  // The command takes 5 bytes (type, opcode 0x0C1A low byte first, length 1, parameter 3), so a
  // sixth, zero byte is written.
  EXPECT_EQ(B({1, 0x1A, 0x0C, 1, 3, 0}), ReadBytes(Peer(), 6));
}

TEST_F(SerialTransportTest, ANonZeroPadIsRefused) {
  OpenHCI("NokByteFlow");
  // The same 5-byte event as above, but with 7 in the place of the pad.
  ASSERT_TRUE(Feed(B({4, 0x05, 2, 9, 9, 7}), [&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(eSTAT_nonzero_pad_byte, m_owner.read_errors[0]);
}

TEST_F(SerialTransportTest, ACompletedBaudRateChangeStopsCuttingAndAFailedOneDoesNot) {
  OpenHCI();
  // Failure status: the next event is still cut.
  ASSERT_TRUE(Feed(B({4, 0x0E, 4, 1, 0x18, 0xFC, 0x12, 4, 0x0E, 4, 1, 3, 0x0C, 0}),
                   [&] { return m_owner.events.size() == 2; }));
  // The completion of opcode 0xFC18 carried status 0x12, so no protocol change may be requested.
  EXPECT_TRUE(m_owner.posted_protocols.empty());
  // Success: the set-protocol request is posted and what follows is dropped.
  ASSERT_TRUE(Feed(B({4, 0x0E, 4, 1, 0x18, 0xFC, 0x00, 4, 0x0E, 4, 1, 3, 0x0C, 0}),
                   [&] { return m_owner.posted_protocols.size() == 1; }));
  m_owner.PumpIdle();
  // Two events came from the first write and one from the second, the successful completion
  // itself. The Reset completion behind it must not be cut at the old rate.
  EXPECT_EQ(3u, m_owner.events.size());
  EXPECT_EQ(eBTTP_hci, m_owner.posted_protocols[0].Protocol());
  // Rate 0 means that the request names no rate; the rate remembered from the command is filled in
  // when the protocol is set.
  EXPECT_EQ(0u, m_owner.posted_protocols[0].BaudRate());
  EXPECT_TRUE(m_owner.read_errors.empty());
  // Each read asks for the rest of the packet only, so the next event was
  // never read: it waits on the line for the new rate.
  EXPECT_FALSE(InfoStartsWith("Rejected bytes:"));
}

TEST_F(SerialTransportTest, TheAnnouncedRateIsTakenByTheNextProtocolSetWithoutARate) {
  OpenHCI();
  std::unique_ptr<BTCommandContainer_t> request(CommandRequest("Update_UART_Baud_Rate", {{"Use_Encoded_Form", 1}, {"Baud_Rate", 921600}}));
  m_transport->SendHCICommand(request.get(), false);
  // The rate is remembered as soon as the command is handed over, before anything has been
  // written.
  EXPECT_EQ(921600u, m_transport->PendingBaudRate());
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(request.get()) != 1; }));
  ASSERT_EQ(0, m_owner.CompletionOf(request.get()));
  // Without a pending rate this would be the same protocol again and leave the port alone. The
  // pending 921600 makes it a real change, and the set uses the rate up: it reads 0 afterwards.
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_EQ(921600u, m_device.AppliedStates().back().BaudRate);
  EXPECT_TRUE(m_owner.InfoSeen("Protocol set to HCI @ 921600"));
  EXPECT_EQ(0u, m_transport->PendingBaudRate());
}

TEST_F(SerialTransportTest, RestoreConfirmedBaudRateReturnsToTheIdentifiersRate) {
  OpenHCI();
  // Moves away from the opening settings in both rate and flow control, so that the checks below
  // can show that both come back.
  ASSERT_EQ(0, m_transport->SetProtocol(TranProtocol_t(eBTTP_hci, 921600, false, false), nullptr, nullptr));
  m_transport->RestoreConfirmedBaudRate();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_EQ(115200u, m_device.AppliedStates().back().BaudRate);
  EXPECT_TRUE(m_device.AppliedStates().back().fOutxCtsFlow);
}

TEST_F(SerialTransportTest, WithoutAPendingRateTheProtocolKeepsThePreviousRate) {
  OpenHCI();
  ASSERT_EQ(0, m_transport->SetProtocol(TranProtocol_t(eBTTP_download, 921600, true, false), nullptr, nullptr));
  EXPECT_TRUE(m_owner.InfoSeen("Protocol set to download @ 921600"));
  // In contrast to the test above nothing is restored here, so the rate of the download protocol
  // stays in force for HCI.
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_TRUE(m_owner.InfoSeen("Protocol set to HCI @ 921600"));
}

// ---- writing --------------------------------------------------------------------------

TEST_F(SerialTransportTest, ACommandIsWrittenWithItsTypeByteAndLoggedWithoutIt) {
  OpenHCI();
  std::unique_ptr<BTCommandContainer_t> request(CommandRequest("Reset"));
  m_transport->SendHCICommand(request.get(), false);
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(request.get()) != 1; }));
  EXPECT_EQ(0, m_owner.CompletionOf(request.get()));
  // Type 1, opcode 0x0C03 low byte first, and a parameter length of 0.
  EXPECT_EQ(B({1, 3, 0x0C, 0}), ReadBytes(Peer(), 4));
  ASSERT_EQ(1u, m_owner.logged.size());
  EXPECT_EQ(B({3, 0x0C, 0}), m_owner.logged[0].bytes);
  EXPECT_EQ(cBDC_hci_command | cBDC_tx, m_owner.logged[0].context);
}

TEST_F(SerialTransportTest, AnUnknownCommandCompletesWithTheEncodersStatus) {
  OpenHCI();
  std::unique_ptr<BTCommandContainer_t> request(CommandRequest("No_Such_Command"));
  m_transport->SendHCICommand(request.get(), false);
  // Checked without pumping: the request completes inside the send call, because an encoding
  // failure leaves nothing to write. A request that had not completed would read 1 and fail this
  // check too.
  EXPECT_LT(m_owner.CompletionOf(request.get()), 0);
  EXPECT_FALSE(m_owner.infos.empty()) << "the encoder's reason is an information line";
  // Gives a wrongly queued write the chance to go out before the line is checked for silence.
  m_owner.PumpIdle();
  EXPECT_TRUE(ReadBytes(Peer(), 1, 50).empty());
}

TEST_F(SerialTransportTest, TypeEightNeedsAFeature) {
  OpenHCI();
  std::unique_ptr<BTCommandContainer_t> refused(CommandRequest("Reset"));
  // The second argument asks for packet type 8 instead of 1. Without the feature the request is
  // refused inside the call.
  m_transport->SendHCICommand(refused.get(), true);
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, m_owner.CompletionOf(refused.get()));
  // Flow control is switched off here so that the protocol differs from the current one. Setting
  // an equal protocol returns before the features are read, and test mode would stay off.
  ASSERT_EQ(0, m_transport->SetProtocol(TranProtocol_t(eBTTP_hci, 115200, false, false), nullptr, "NokTestMode"));
  // A second request while the first is still alive gives the two different addresses, and
  // completions are looked up by address.
  std::unique_ptr<BTCommandContainer_t> sent(CommandRequest("Reset"));
  m_transport->SendHCICommand(sent.get(), true);
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(sent.get()) == 0; }));
  EXPECT_EQ(B({8, 3, 0x0C, 0}), ReadBytes(Peer(), 4));
}

TEST_F(SerialTransportTest, AShortDiagnosticsWriteIsFollowedByAFiller) {
  OpenHCI();
  BTCommandContainer_t request;
  const uint8 bytes[] = {0xB0, 0xB1};
  m_transport->WriteDiagPacket(bytes, 2, &request);
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(&request) == 0; }));
  // Type 7 and two bytes make 3 on the line, which is under 4, so 7 and 0 follow as a filler and 5
  // bytes arrive.
  EXPECT_EQ(B({7, 0xB0, 0xB1, 7, 0}), ReadBytes(Peer(), 5));
}

// A message shorter than 4 bytes on the line is followed by 07 00 on the
// wire; the log holds the message alone, never the filler as a command.
TEST_F(SerialTransportTest, TheFillerIsNotLoggedAsADiagnosticsCommand) {
  OpenHCI();
  // The limit counts the type byte: messages of 1 and 2 bytes make 2 and 3 on the line and get the
  // filler, a message of 3 bytes makes 4 and gets none.
  struct Case {
    Bytes message;
    Bytes wire;
  } cases[] = {
      {B({0xF4}), B({7, 0xF4, 7, 0})},
      {B({0xB0, 0xB1}), B({7, 0xB0, 0xB1, 7, 0})},
      {B({0xC0, 0xC1, 0xC2}), B({7, 0xC0, 0xC1, 0xC2})},
  };
  std::vector<std::unique_ptr<BTCommandContainer_t>> requests;
  for (const Case& c : cases) {
    // Cleared per case so that the expected count of one entry refers to this message; a logged
    // filler would make it two.
    m_owner.logged.clear();
    // A request of its own per case, kept to the end: completions are
    // known by address.
    requests.emplace_back(new BTCommandContainer_t());
    BTCommandContainer_t* request = requests.back().get();
    m_transport->WriteDiagPacket(c.message.data(), (int32)c.message.size(), request);
    ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(request) == 0; }));
    EXPECT_EQ(c.wire, ReadBytes(Peer(), c.wire.size()));
    ASSERT_EQ(1u, m_owner.logged.size()) << c.message.size();
    EXPECT_EQ(c.message, m_owner.logged[0].bytes);
    EXPECT_EQ(cBDC_diag_command | cBDC_tx, m_owner.logged[0].context);
  }
}

TEST_F(SerialTransportTest, RawBytesNeedRawByteMode) {
  OpenHCI();
  std::unique_ptr<BTCommandContainer_t> request(new BTCommandContainer_t());
  request->AddStringParameter("RawBytes", "55 AA 01");
  m_transport->SendRawBytes(request.get());
  // The mode is off after a plain protocol set, and the refusal comes without pumping.
  EXPECT_EQ(eSTAT_wrong_protocol, m_owner.CompletionOf(request.get()));
  ASSERT_EQ(0, m_transport->EnableRawByteMode(true));
  std::unique_ptr<BTCommandContainer_t> raw(new BTCommandContainer_t());
  raw->AddStringParameter("RawBytes", "55 AA 01");
  m_transport->SendRawBytes(raw.get());
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(raw.get()) == 0; }));
  // The hex text goes out as it stands, with no packet type byte in front.
  EXPECT_EQ(B({0x55, 0xAA, 1}), ReadBytes(Peer(), 3));
  EXPECT_EQ(cBDC_raw_bytes | cBDC_tx, m_owner.logged.back().context);
}

TEST_F(SerialTransportTest, RawBytesThatYieldNoByteAreAMissingParameter) {
  OpenHCI();
  ASSERT_EQ(0, m_transport->EnableRawByteMode(true));
  // The rows include half a byte, text that is not hex, and a null pointer, for which the
  // parameter is left out altogether. The element type is spelled out because a bare list mixing
  // literals and nullptr has no single type to deduce.
  for (const char* text : std::vector<const char*>{"", "5", "ZZ", nullptr}) {
    std::unique_ptr<BTCommandContainer_t> request(new BTCommandContainer_t());
    if (text != nullptr) request->AddStringParameter("RawBytes", text);
    m_transport->SendRawBytes(request.get());
    EXPECT_EQ(eSTAT_missing_parameter, m_owner.CompletionOf(request.get())) << (text ? text : "absent");
  }
}

// The event handed to the transport below has no type byte. It is the completion of opcode 0x1005
// (Read Buffer Size) with status 0, ACL length 0xFD 0x03 = 0x03FD = 1021, SCO length 64, and 8
// buffers of each kind. ACL writes stay queued until this is known.
TEST_F(SerialTransportTest, ACLDataGoesOutAsOnePacketAndItsSenderHearsOfIt) {
  OpenHCI();
  // ACL data waits for the controller's buffers: 1021 bytes, 8 of them.
  m_transport->HandleEvent(B({0x0E, 11, 1, 0x05, 0x10, 0, 0xFD, 0x03, 64, 8, 0, 8, 0}).data(), TimeStamp_t());
  std::unique_ptr<BTCommandContainer_t> request(new BTCommandContainer_t(1000));
  const uint8 data[] = {0xDE, 0xAD, 0xBE};
  request->SetData(data, 3);
  request->SetConnectionHandle(0x0012);  // BR/EDR (0x40..0x5F are LE)
  // The flag is already in its place within the high byte of the handle field: handle 0x0012 with
  // flag 0x20 goes out as the bytes 12 20.
  request->SetPacketBoundaryFlag(0x20);
  request->SetBroadcastFlag(0);
  m_transport->SendACLData(request.get());
  // The request completes once the data is accepted, before any pumping. The actual write is
  // reported separately, by handle, through the list waited for below.
  EXPECT_EQ(0, m_owner.CompletionOf(request.get()));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.acl_completes.size() == 1; }));
  EXPECT_EQ(0x0012, m_owner.acl_completes[0].first);
  EXPECT_EQ(0, m_owner.acl_completes[0].second);
  EXPECT_EQ(B({2, 0x12, 0x20, 3, 0, 0xDE, 0xAD, 0xBE}), ReadBytes(Peer(), 8));
}

TEST_F(SerialTransportTest, ACLDataForAHandleAbove0FFFIsRefused) {
  OpenHCI();
  std::unique_ptr<BTCommandContainer_t> request(new BTCommandContainer_t(1000));
  const uint8 data[] = {1};
  request->SetData(data, 1);
  // The handle field has 12 bits, so 0x0FFF is the largest handle. 0x1000 would spill into the
  // flag bits of the packet header.
  request->SetConnectionHandle(0x1000);
  m_transport->SendACLData(request.get());
  EXPECT_EQ(eSTAT_invalid_connection_handle, m_owner.CompletionOf(request.get()));
}

TEST_F(SerialTransportTest, ADisconnectionFailsTheQueuedACLWritesOfItsHandle) {
  OpenHCI();
  // ACL data waits for the controller's buffers: 1021 bytes, 8 of them.
  m_transport->HandleEvent(B({0x0E, 11, 1, 0x05, 0x10, 0, 0xFD, 0x03, 64, 8, 0, 8, 0}).data(), TimeStamp_t());
  const uint8 data[] = {1, 2};
  // Queue without serving the write trigger: the writes wait.
  ASSERT_EQ(0, m_transport->SendInternalACLData(data, 2, 0x0005, 0x20, 0, 1000, "t", false));
  // A write for another handle sits between the two for handle 5, so the test also covers removing
  // entries that are not neighbours in the queue.
  ASSERT_EQ(0, m_transport->SendInternalACLData(data, 2, 0x0006, 0x20, 0, 1000, "t", false));
  ASSERT_EQ(0, m_transport->SendInternalACLData(data, 2, 0x0005, 0x20, 0, 1000, "t", false));
  ASSERT_EQ(3, m_transport->CountPendingWrites());
  // A failure status still ends the handle's writes.
  EXPECT_TRUE(m_transport->HandleEvent(B({0x05, 4, 0x0C, 0x05, 0x00, 0x13}).data(), TimeStamp_t()));
  // Both writes for handle 5 fail inside the event handler, before any pumping. The event names
  // the handle as 05 00 and has status 0x0C.
  ASSERT_EQ(2u, m_owner.acl_completes.size());
  for (const auto& c : m_owner.acl_completes) {
    EXPECT_EQ(0x0005, c.first);
    EXPECT_EQ(eSTAT_connection_lost, c.second);
  }
  EXPECT_EQ(1, m_transport->CountPendingWrites());
  // The surviving write for handle 6 must still go out and complete with status 0.
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.acl_completes.size() == 3; }));
  EXPECT_EQ(0x0006, m_owner.acl_completes[2].first);
  EXPECT_EQ(0, m_owner.acl_completes[2].second);
}

TEST_F(SerialTransportTest, AResetCommandFailsTheQueuedWritesButAResetWithParametersDoesNot) {
  OpenHCI();
  const uint8 data[] = {1, 2};
  // No buffer sizes have been reported and nothing is pumped, so both writes stay in the queue
  // until the commands are inspected.
  ASSERT_EQ(0, m_transport->SendInternalACLData(data, 2, 0x0005, 0x20, 0, 1000, "t", false));
  ASSERT_EQ(0, m_transport->SendInternalACLData(data, 2, 0x0006, 0x20, 0, 1000, "t", false));
  // The Reset opcode 0x0C03 with parameter length 1. The length counts as well as the opcode: this
  // one leaves the queue alone, and the form with length 0 below empties it.
  const Bytes reset_with_parameter = B({0x03, 0x0C, 1, 0});
  m_transport->InspectHCICommand(reset_with_parameter.data(), nullptr);
  EXPECT_EQ(2, m_transport->CountPendingWrites());
  EXPECT_TRUE(m_owner.acl_completes.empty());
  const Bytes reset = B({0x03, 0x0C, 0});
  m_transport->InspectHCICommand(reset.data(), nullptr);
  EXPECT_EQ(0, m_transport->CountPendingWrites());
  ASSERT_EQ(2u, m_owner.acl_completes.size());
  EXPECT_EQ(eSTAT_device_was_reset, m_owner.acl_completes[0].second);
  EXPECT_EQ(eSTAT_device_was_reset, m_owner.acl_completes[1].second);
}

TEST_F(SerialTransportTest, ClosingFailsWhatIsStillQueued) {
  OpenHCI();
  std::unique_ptr<BTCommandContainer_t> request(CommandRequest("Reset"));
  m_transport->SendHCICommand(request.get(), false);
  // The owner has not been pumped since the send, so the command is still queued. Closing has to
  // complete it with an error, or its sender would wait for good.
  m_transport->CloseDevice();
  EXPECT_EQ(eSTAT_aborted_transport_shutdown, m_owner.CompletionOf(request.get()));
  EXPECT_FALSE(m_device.IsOpen());
}

}  // namespace

namespace {

// With the recovery switched on, a 3-byte packet of an unsupported type is
// skipped on a serial line; on a byte-flow line 4 bytes are buffered before
// the type is looked at, and the same packet ends reading.
TEST_F(SerialTransportTest, RecoveryFromUnsupportedPacketsSkipsOnlyThreeBytes) {
  m_owner.recover = true;
  OpenHCI();
  // The first three bytes are skipped as a unit, and the rest is an event with code 0x10 and no
  // parameters. If a different number were skipped, the type byte 4 would be missed.
  ASSERT_TRUE(Feed(B({9, 1, 2, 4, 0x10, 0}), [&] { return m_owner.events.size() == 1; }));
  EXPECT_TRUE(m_owner.InfoSeen("Ignoring Unsupported Packet"));
  EXPECT_TRUE(m_owner.InfoSeen("Ignored bytes: 09 01 02"));
  EXPECT_TRUE(m_owner.read_errors.empty());
}

TEST_F(SerialTransportTest, RecoveryDoesNotSkipWhenFourBytesAreBuffered) {
  m_owner.recover = true;
  OpenHCI("NokByteFlow");
  // The unsupported packet is padded to four bytes (9, 1, 2, 0), and so is the event behind it.
  // With four bytes buffered the skip does not apply, and the type error is reported although
  // recovery is on.
  ASSERT_TRUE(Feed(B({9, 1, 2, 0, 4, 0x10, 0, 0}), [&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(eSTAT_unsupported_packet_type, m_owner.read_errors[0]);
  EXPECT_FALSE(m_owner.InfoSeen("Ignoring Unsupported Packet"));
}

}  // namespace

namespace {

// After a framing error reading stops; setting the same protocol again does
// not touch the port but does read again.
TEST_F(SerialTransportTest, SettingTheSameProtocolAfterAReadErrorReadsAgain) {
  OpenHCI();
  ASSERT_TRUE(Feed(B({9, 1, 2}), [&] { return !m_owner.read_errors.empty(); }));
  // This event lands on a line that nobody reads any more. The protocol set below discards it,
  // which is why the same event is written again at the end.
  ASSERT_TRUE(WriteAll(Peer(), B({4, 0x0E, 4, 1, 3, 0x0C, 0})));
  m_owner.PumpIdle();
  EXPECT_TRUE(m_owner.events.empty());
  const size_t applied = m_device.AppliedStates().size();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_EQ(applied, m_device.AppliedStates().size());
  // What waited in the line after the framing fault was dropped; what comes
  // now is read.
  m_owner.PumpIdle();
  EXPECT_TRUE(m_owner.events.empty());
  ASSERT_TRUE(WriteAll(Peer(), B({4, 0x0E, 4, 1, 3, 0x0C, 0})));
  EXPECT_TRUE(m_owner.PumpUntil([&] { return m_owner.events.size() == 1; }));
}

// ---- a line full of garbage ---------------------------------------------------------

// The controller end of a pseudo-terminal whose other end is com port 6.
class GarbageLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadShippedHCIDefinitions());
    // Non-blocking mode is what ends the garbage writer: a full line makes the write fail instead
    // of hanging the test. O_NOCTTY keeps the terminal from becoming the process's controlling
    // one.
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(m_master, 0);
    ASSERT_EQ(0, grantpt(m_master));
    ASSERT_EQ(0, unlockpt(m_master));
    // The other end can be opened only after the grant and unlock above, so the mapping comes
    // last.
    ASSERT_TRUE(SetSerialPortMapping(6, ptsname(m_master)));
  }
  // The transport is dropped before the controller end is closed. The descriptor is still -1 if
  // SetUp failed before opening it.
  void TearDown() override {
    Drop();
    if (m_master >= 0) close(m_master);
  }
  // A test can drop and reopen with the same owner. Triggers left over from the old transport
  // would then be served when the owner is next pumped, after that transport is gone.
  void Drop() {
    DropTransport(m_transport);
    m_owner.triggers.clear();  // the dropped transport's
  }
  void Open() {
    m_transport = new BTTransportSerial_t(&m_owner, "com6@115200", 6, 115200, false, false);
    m_owner.Serve(m_transport);
    // A failure here returns from this helper alone; the calling test goes on to its next
    // statement.
    ASSERT_EQ(0, m_transport->OpenStatus());
  }
  // Bytes that are no H4 packet, written until the line takes no more or
  // 256 KiB are in.
  void FillWithGarbage() {
    uint8 chunk[4096];
    // The values run from 0x09 to 0x78 and then start over: index 111 gives 0x78, index 112 gives
    // 0x09 again. No byte equals a packet type used here (1 to 8), so reading fails wherever in
    // the garbage it begins.
    for (size_t i = 0; i < sizeof chunk; i++) chunk[i] = (uint8)(0x09 + i % 0x70);
    for (size_t total = 0; total < 256 * 1024;) {
      const ssize_t n = write(m_master, chunk, sizeof chunk);
      // A full line gives -1 and ends the filling. A short write is counted as far as it got, and
      // the next chunk starts again at 0x09, which is garbage just the same.
      if (n <= 0) break;
      total += (size_t)n;
    }
  }

  int m_master = -1;
  RecordingOwner m_owner;
  BTTransportSerial_t* m_transport = nullptr;
};

// A burst of garbage ends reading with a framing error; the next protocol
// set, or closing and opening the port again, starts on an empty line, so
// that it succeeds and the controller's next event arrives.
TEST_F(GarbageLine, TheNextProtocolSetOrAnOpenStartsOnAnEmptyLine) {
  struct Case {
    const char* name;
    bool reopen;
  } cases[] = {{"the same protocol again", false}, {"closed and opened again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
    // The owner lives through both cases, so the records of the first must not satisfy the waits
    // of the second.
    m_owner.read_errors.clear();
    m_owner.events.clear();
    FillWithGarbage();
    ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
    EXPECT_EQ(eSTAT_unsupported_packet_type, m_owner.read_errors[0]);
    // Reading has stopped after the error, so nothing drains these bytes; the protocol set or the
    // reopening has to get rid of them.
    FillWithGarbage();  // and the line is full again
    if (c.reopen) {
      // The old transport must release port 6 before the new one can open it.
      Drop();
      Open();
    }
    EXPECT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
    const Bytes event = B({4, 0x0E, 4, 1, 3, 0x0C, 0});
    ASSERT_TRUE(WriteAll(m_master, event));
    EXPECT_TRUE(m_owner.PumpUntil([&] { return !m_owner.events.empty(); }));
    // Comparing the whole list shows that no piece of the garbage was delivered as an event before
    // or after the real one.
    EXPECT_EQ((std::vector<Bytes>{Bytes(event.begin() + 1, event.end())}), m_owner.events);
    // Frees the port for the next case, which opens it anew.
    Drop();
  }
}

// ---- a packet cut short -------------------------------------------------------------

class CutPacketLine : public GarbageLine {};

// A packet whose rest never comes is reported once as the end of input with
// what had arrived of it; the line is purged and read on, so that the
// controller's next packet (a Reset's Command Complete) arrives, after each
// kind of packet and again after the next cut one.
TEST_F(CutPacketLine, TheReadErrorIsReportedAndTheNextPacketArrives) {
  // Each cut holds fewer bytes than its header promises, or less than a header. The event
  // announces 0x0A = 10 parameter bytes, 13 with type, code and length, and just 4 arrive. The
  // dump is what the information line must show, type byte included.
  struct Case {
    const char* name;
    Bytes cut;
    const char* dump;
  } cases[] = {
      {"a diagnostics packet, 4 of its 64 bytes", B({7, 0x11, 0x22, 0x33}), "Rx before timeout: 07 11 22 33"},
      {"an event, 4 of its 13 bytes", B({4, 0x0E, 0x0A, 1}), "Rx before timeout: 04 0E 0A 01"},
      {"an ACL packet, 7 of its 20 bytes", B({2, 0x01, 0x20, 0x10, 0, 0xAA, 0xBB}),
       "Rx before timeout: 02 01 20 10 00 AA BB"},
      {"an ACL header, 3 of its 5 bytes", B({2, 0x01, 0x20}), "Rx before timeout: 02 01 20"},
  };
  Open();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  const Bytes reset_complete = B({4, 0x0E, 4, 1, 3, 0x0C, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner.read_errors.clear();
    m_owner.events.clear();
    // Cleared too, so that the dump looked for below comes from this case.
    m_owner.infos.clear();
    ASSERT_TRUE(WriteAll(m_master, c.cut));
    ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
    // The whole list is compared, so a second report of the same cut packet would fail.
    EXPECT_EQ((std::vector<status_t>{eSTAT_handle_eof}), m_owner.read_errors);
    EXPECT_TRUE(m_owner.InfoSeen(c.dump));
    // Written after the error has been reported, not before: the cut event still lacks 9 bytes and
    // would swallow this 7-byte packet as its parameters. No protocol set comes in between, so
    // reading must have gone on by itself.
    ASSERT_TRUE(WriteAll(m_master, reset_complete));
    ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.events.empty(); }));
    EXPECT_EQ((std::vector<Bytes>{Bytes(reset_complete.begin() + 1, reset_complete.end())}), m_owner.events);
    // These lists are not cleared between the cases, so they show that no cut packet so far was
    // delivered in part.
    EXPECT_TRUE(m_owner.acl.empty());
    EXPECT_TRUE(m_owner.diag.empty());
  }
  // A whole packet after all that is cut as it came, and nothing more was
  // reported.
  ASSERT_TRUE(WriteAll(m_master, B({2, 0x01, 0x20, 2, 0, 0xAA, 0xBB})));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.acl.empty(); }));
  EXPECT_EQ(B({0x01, 0x20, 2, 0, 0xAA, 0xBB}), m_owner.acl[0]);
  // The one error left is that of the last case, since the list is cleared at the start of each.
  EXPECT_EQ(1u, m_owner.read_errors.size());
}

// Reading on after a cut packet is not reading on after a framing fault:
// bytes that are no packet still stop reading until the protocol is set
// again.
TEST_F(CutPacketLine, AFramingFaultStillStopsReadingUntilTheProtocolIsSetAgain) {
  Open();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  ASSERT_TRUE(WriteAll(m_master, B({4, 0x0E, 0x0A})));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  // Sent after the first error, so these bytes start a new packet instead of filling up the cut
  // event.
  ASSERT_TRUE(WriteAll(m_master, B({9, 1, 2})));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.read_errors.size() == 2; }));
  // The first error lets reading go on, the second stops it. The outer parentheses are needed
  // because the preprocessor would split the macro argument at the comma inside the braces.
  EXPECT_EQ((std::vector<status_t>{eSTAT_handle_eof, eSTAT_unsupported_packet_type}), m_owner.read_errors);
  ASSERT_TRUE(WriteAll(m_master, B({4, 0x0E, 4, 1, 3, 0x0C, 0})));
  m_owner.PumpIdle();
  EXPECT_TRUE(m_owner.events.empty());
  // The same protocol again drops the event that was waiting on the line and restarts reading, so
  // the event is sent once more below.
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  ASSERT_TRUE(WriteAll(m_master, B({4, 0x0E, 4, 1, 3, 0x0C, 0})));
  EXPECT_TRUE(m_owner.PumpUntil([&] { return m_owner.events.size() == 1; }));
}

}  // namespace
