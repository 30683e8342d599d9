// The serial line beyond framing: the negotiation keywords, the UART
// settings negotiation (on the in-process port, which has modem lines, and
// against the simulated controller on a pseudo-terminal), the baud-rate shift
// of the vendor command against the simulator, and the modem-line controls
// with DTR as BT_WAKE on the in-process port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "btclientserver/btprotocolcontainer.h"
#include "btclientserver/bttransportserial.h"
#include "platform/oserror.h"
#include "platform/serialport.h"
#include "win32support/usererrorsupport.h"
#include "simvc.h"
#include "transporttest.h"

using namespace transporttest;

namespace {

const TranProtocol_t kHCI(eBTTP_hci);

// Each test gets its own fake device, reachable as COM port 7. The tests read and write the far
// end of the line through PeerFd and look at the modem lines and applied port settings through
// m_device.
class UARTLines : public ::testing::Test {
 protected:
  // The mapping of port 7 has to stand before Open constructs the transport, because the
  // constructor is given only the port number, not the device path.
  void SetUp() override {
    ASSERT_TRUE(LoadShippedHCIDefinitions());
    ASSERT_TRUE(m_device.Valid());
    ASSERT_TRUE(SetSerialPortMapping(7, m_device.Path()));
  }
  // Runs before the members are destroyed, so the transport goes while its owner and device still
  // exist. Tests that never call Open hand over nullptr here.
  void TearDown() override { DropTransport(m_transport); }
  // The baud rate and flow control are passed beside the identifier, so a test that changes one
  // must change the other: "com7@115200nfc" goes with flow false. An open failure is recorded but
  // does not stop the test.
  BTTransportSerial_t* Open(const char* identifier = "com7@115200", uint32 baud = 115200, bool flow = true) {
    m_transport = new BTTransportSerial_t(&m_owner, identifier, 7, baud, flow, false);
    m_owner.Serve(m_transport);
    EXPECT_EQ(0, m_transport->OpenStatus());
    return m_transport;
  }
  // Returns the info lines from the first one equal to the given text through to the end of the
  // log, or nothing if that text was never logged. Comparing the result with a full list therefore
  // also shows that nothing else was logged after it.
  std::vector<std::string> InfosFrom(const std::string& first) const {
    std::vector<std::string> out;
    bool on = false;
    for (const std::string& line : m_owner.infos) {
      if (line == first) on = true;
      if (on) out.push_back(line);
    }
    return out;
  }
  // Builds the answer that accepts a request. It has its own three leading bytes, then bytes 3 to
  // 11 of the request unchanged, then two zero bytes. That makes 14 bytes, and the second byte,
  // 0x0C, counts the 12 that follow it. The request must hold at least 12 bytes.
  static Bytes Accept(const Bytes& request) {
    Bytes accept = B({0x06, 0x0C, 0x20});
    accept.insert(accept.end(), request.begin() + 3, request.begin() + 12);
    accept.push_back(0);
    accept.push_back(0);
    return accept;
  }

  // Declared before the owner and the transport pointer, so the device is the last of the three to
  // be destroyed.
  SerialFakeDevice_t m_device{"uartlines"};
  RecordingOwner m_owner;
  BTTransportSerial_t* m_transport = nullptr;
};

// ---- keywords -------------------------------------------------------------------------

TEST_F(UARTLines, NegotiationKeywords) {
  struct Case {
    const char* features;
    status_t status;
    uint16 khz;
    // True for the keyword that negotiates as soon as the protocol is set, false for the deferred
    // form and after a refused keyword.
    bool when_set;
  } cases[] = {
      {"NokSUNeg48", 0, 48000, true},
      {"NokSUNeg26.5", 0, 26500, true},
      {"NokSUNeg1.001", 0, 1001, true},
      {"NokDeferSUNeg48", 0, 48000, false},
      {"NokSUNeg48, NokTestMode", 0, 48000, true},
      {"NokSUNeg0.9", eSTAT_unsupported_protocol_feature, 0, false},
      {"NokSUNeg1.2.3", eSTAT_unsupported_protocol_feature, 0, false},
      {"NokSUNeg2.5000", eSTAT_unsupported_protocol_feature, 0, false},
      {"NokSUNeg65.536", eSTAT_unsupported_protocol_feature, 0, false},
      {"NokSUNeg", eSTAT_unsupported_protocol_feature, 0, false},
      {"NokSUNeg99999999999", eSTAT_unsupported_protocol_feature, 0, false},
  };
  for (const Case& c : cases) {
    RecordingOwner owner;
    BTTransportSerial_t transport(&owner, "com7@115200", 7, 115200, true, false);
    EXPECT_EQ(c.status, transport.ParseFeatures(c.features)) << c.features;
    EXPECT_EQ(c.khz, transport.NegotiationClockKHz()) << c.features;
    EXPECT_EQ(c.when_set, transport.NegotiateWhenSet()) << c.features;
    EXPECT_EQ(c.status == 0, transport.NegotiationEnabled()) << c.features;
    EXPECT_EQ(c.status == 0, transport.H4Options().byte_flow) << c.features;
    // The transport is on the stack here, so it is detached and closed by hand instead of through
    // DropTransport. It is destroyed before the owner, which was declared first.
    transport.RemoveRegisteredClient();
    transport.CloseDevice();
  }
}

// ---- negotiation on the in-process port -------------------------------------------------

TEST_F(UARTLines, NegotiationTellsTheRateAndFollowsTheAccept) {
  // The controller's answers wait on the line before the request goes out.
  const Bytes request = B({0x06, 0x0A, 0x00, 0xA1, 0x01, 0x00, 0x00, 0x4C, 0x80, 0xBB, 0x00, 0x00});
  // SetProtocol runs the whole exchange before it returns, so this thread cannot answer in
  // between. Both answers are queued up front, the accept first and the alive response after it,
  // in the order they are read.
  Bytes answers = Accept(request);
  const Bytes alive = B({0x07, 0x02, 0xCC, 0x00});
  answers.insert(answers.end(), alive.begin(), alive.end());
  ASSERT_TRUE(WriteAll(m_device.PeerFd(), answers));
  // The exchange needs CTS on after the switch to the operating rate. Without it the negotiation
  // fails, as the "CTS never comes" case of NegotiationFailures shows.
  m_device.SetInputLines(MS_CTS_ON);
  Open("com7@921600", 921600, true);
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, "NokSUNeg48"));
  // The request of 12 bytes and the alive message of 4 make 16. The divisor belongs to the
  // operating rate: 8 * 48000000 / 921600 is 416.7, rounded to 417, sent low byte first as A1 01.
  // The clock follows the same way, 80 BB being 48000.
  const Bytes written = ReadBytes(m_device.PeerFd(), 16, 2000);
  Bytes expected = request;
  expected.insert(expected.end(), {0x07, 0x02, 0x55, 0x00});
  EXPECT_EQ(Hex(expected), Hex(written)) << "divisor 417 (0x01A1), clock 48000 kHz";
  std::vector<std::string> lines = InfosFrom("Requested negotiation baud rate 150000");
  // Only the nine lines of the exchange itself are compared; whatever is logged after them is left
  // open.
  if (lines.size() > 9) lines.resize(9);
  EXPECT_EQ((std::vector<std::string>{"Requested negotiation baud rate 150000", "Negotiating at baud rate 150000",
                                      "Sending negotiation request", "Received negotiation accept", "RTS off",
                                      "Baud rate set to 921600", "RTS on", "Sending alive_ind_req",
                                      "Received alive_ind_resp"}),
            lines);
  // The rates the port went through: operating, negotiation, operating.
  std::vector<uint32> rates;
  // Each applied port state is recorded, including those that change only RTS, so the same rate
  // can appear several times in a row. That is why only the first two entries and the last are
  // pinned.
  for (const SerialDCB_t& dcb : m_device.AppliedStates()) rates.push_back(dcb.BaudRate);
  ASSERT_GE(rates.size(), 4u);
  EXPECT_EQ(921600u, rates[0]);
  EXPECT_EQ(150000u, rates[1]);
  EXPECT_EQ(921600u, rates.back());
  // RTS was switched off around the rate change and has to end up back under handshake control, or
  // flow control would stay off for the rest of the session.
  EXPECT_EQ(RTS_CONTROL_HANDSHAKE, m_device.AppliedStates().back().fRtsControl);
}

// The port refuses 150000, so the transport tries a nearby rate, 150010, and logs both. The
// prepared request carries the divisor for 115200: 8 * 48000000 / 115200 is 3333.3, rounded to
// 3333 or 0x0D05.
TEST_F(UARTLines, APCUARTThatRefusesTheRateIsOfferedTheNextOne) {
  m_device.RefuseBaudRate(150000);
  const Bytes request = B({0x06, 0x0A, 0x00, 0x05, 0x0D, 0x00, 0x00, 0x4C, 0x80, 0xBB, 0x00, 0x00});
  Bytes answers = Accept(request);
  answers.insert(answers.end(), {0x07, 0x02, 0xCC, 0x00});
  ASSERT_TRUE(WriteAll(m_device.PeerFd(), answers));
  m_device.SetInputLines(MS_CTS_ON);
  Open();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, "NokSUNeg48"));
  EXPECT_TRUE(m_owner.InfoSeen("Negotiating at baud rate 150010 instead of 150000 (constrained by PC UART)"));
}

// Each case breaks the exchange at a different step: a wrong third byte in the accept, a wrong
// third byte in the alive response, CTS that stays off, and no answer at all. After each of them
// the transport must be back at the idle protocol, not left half way in HCI.
TEST_F(UARTLines, NegotiationFailures) {
  struct Case {
    const char* what;
    Bytes answers;
    uint32 lines;
    status_t status;
    // The info line expected in the log, or nullptr when only the beginning of the line is known,
    // as for the timeout.
    const char* line;
  };
  const Bytes request = B({0x06, 0x0A, 0x00, 0x05, 0x0D, 0x00, 0x00, 0x4C, 0x80, 0xBB, 0x00, 0x00});
  Bytes bad_accept = Accept(request);
  bad_accept[2] = 0x21;
  Bytes bad_alive = Accept(request);
  bad_alive.insert(bad_alive.end(), {0x07, 0x02, 0xCD, 0x00});
  Bytes good = Accept(request);
  good.insert(good.end(), {0x07, 0x02, 0xCC, 0x00});
  const Case cases[] = {
      {"bad accept", bad_accept, MS_CTS_ON, eSTAT_negotiation_failed, "Negotiation failed - bad negotiation accept message"},
      {"bad alive", bad_alive, MS_CTS_ON, eSTAT_negotiation_failed, "Negotiation failed - bad alive_ind_resp message"},
      {"CTS never comes", good, 0, eSTAT_negotiation_failed, "Baud rate set to 115200"},
      {"no accept", Bytes(), MS_CTS_ON, ConvertCertainErrorToStatus(ERROR_TIMEOUT), nullptr},
  };
  for (const Case& c : cases) {
    // A device of its own for each case, on port 6, so that answers left unread by one case cannot
    // be taken for those of the next.
    SerialFakeDevice_t device("uartlines-fail");
    ASSERT_TRUE(SetSerialPortMapping(6, device.Path()));
    RecordingOwner owner;
    BTTransportSerial_t* transport = new BTTransportSerial_t(&owner, "com6@115200", 6, 115200, true, false);
    if (!c.answers.empty()) ASSERT_TRUE(WriteAll(device.PeerFd(), c.answers));
    device.SetInputLines(c.lines);
    EXPECT_EQ(c.status, transport->SetProtocol(kHCI, nullptr, "NokSUNeg48")) << c.what;
    EXPECT_EQ(eBTTP_idle, transport->Protocol().Protocol()) << c.what;
    if (c.line != nullptr) EXPECT_TRUE(owner.InfoSeen(c.line)) << c.what;
    if (c.line == nullptr) {
      bool found = false;
      // A result of 0 from rfind with start position 0 means that the line begins with this text;
      // what follows it is not checked.
      for (const std::string& l : owner.infos) found |= l.rfind("Negotiation failed waiting for negotiation accept", 0) == 0;
      EXPECT_TRUE(found) << c.what;
    }
    DropTransport(transport);
  }
}

// ---- line controls ------------------------------------------------------------------------

TEST_F(UARTLines, UPRXLowHoldsRXAndCTSAndTheNextWriteReleasesThem) {
  Open();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  BTCommandContainer_t on(cBCID_local);
  on.SetEnableFlag(true);
  EXPECT_EQ(0, m_transport->SetUPRXLow(&on));
  EXPECT_TRUE(m_transport->UPRXHeldLow());
  EXPECT_TRUE(m_owner.InfoSeen("Device RX and CTS pulled low"));
  EXPECT_EQ(0u, m_device.OutputLines() & eSERIAL_FAKE_rts);
  EXPECT_NE(0u, m_device.OutputLines() & eSERIAL_FAKE_break);
  ASSERT_NE(nullptr, m_owner.LastProtocolChange());
  EXPECT_TRUE(m_owner.LastProtocolChange()->uprx_low);
  BTCommandContainer_t off(cBCID_local);
  off.SetEnableFlag(false);
  EXPECT_EQ(0, m_transport->SetUPRXLow(&off));
  EXPECT_FALSE(m_transport->UPRXHeldLow());
  EXPECT_TRUE(m_owner.InfoSeen("Device RX and CTS released"));
  EXPECT_EQ(0u, m_device.OutputLines() & eSERIAL_FAKE_break);
  EXPECT_FALSE(m_owner.LastProtocolChange()->uprx_low);

  // Held again; a command's write lets go first.
  EXPECT_EQ(0, m_transport->SetUPRXLow(&on));
  // The release earlier in the test logged the same line, so the log is emptied; otherwise the
  // check below would pass on the old entry.
  m_owner.infos.clear();
  BTCommandContainer_t* reset = CommandRequest("Reset");
  m_transport->SendHCICommand(reset, false);
  m_owner.PumpIdle();
  // The four bytes arriving whole show that the break ended before the command was written, not
  // merely at some time around it.
  EXPECT_EQ(Hex(B({0x01, 0x03, 0x0C, 0x00})), Hex(ReadBytes(m_device.PeerFd(), 4)));
  EXPECT_TRUE(m_owner.InfoSeen("Device RX and CTS released"));
  EXPECT_FALSE(m_transport->UPRXHeldLow());
  // Whatever is still queued for the request is handled while it exists; only then is it deleted.
  m_owner.PumpIdle();
  delete reset;
}

// DTR is driven before any protocol is set, so it needs only an open port. RTS is checked through
// the last applied port state: deasserting it disables RTS control, and reasserting it brings back
// the handshake instead of a fixed high level.
TEST_F(UARTLines, DTRAndRTSAndCTS) {
  Open();
  EXPECT_EQ(0, m_transport->SetDTRHigh(true));
  EXPECT_NE(0u, m_device.OutputLines() & eSERIAL_FAKE_dtr);
  EXPECT_EQ(0, m_transport->SetDTRHigh(false));
  EXPECT_EQ(0u, m_device.OutputLines() & eSERIAL_FAKE_dtr);
  EXPECT_TRUE(m_owner.InfoSeen("DTR driven high"));
  EXPECT_TRUE(m_owner.InfoSeen("DTR released low"));

  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_EQ(1, m_transport->ReadCTS()) << "flow control on";
  EXPECT_EQ(0, m_transport->DeassertRTS(true));
  EXPECT_TRUE(m_owner.InfoSeen("Device RTS deasserted"));
  EXPECT_EQ(RTS_CONTROL_DISABLE, m_device.AppliedStates().back().fRtsControl);
  EXPECT_EQ(0, m_transport->DeassertRTS(false));
  EXPECT_TRUE(m_owner.InfoSeen("Device RTS reasserted"));
  EXPECT_EQ(RTS_CONTROL_HANDSHAKE, m_device.AppliedStates().back().fRtsControl);
}

// Like DTRAndRTSAndCTS, this leaves the input lines of the fake alone. What differs is the flow
// control, and ReadCTS gives 0 without it and 1 with it.
TEST_F(UARTLines, ReadCTSFollowsTheFlowControlOfTheIdentifier) {
  Open("com7@115200nfc", 115200, false);
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_EQ(0, m_transport->ReadCTS());
}

// ToggleRTS flips RTS at once and returns; the owner's event loop restores it after the pause and
// completes the request. The status 1 from CompletionOf means that the request is still pending.
TEST_F(UARTLines, ToggleRTSIsATimerOnTheEventThread) {
  Open();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  const uint8 before = m_device.AppliedStates().back().fRtsControl;
  BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, m_transport->ToggleRTS(100, request));
  EXPECT_EQ(RTS_CONTROL_DISABLE, m_device.AppliedStates().back().fRtsControl) << "handshake flips to disabled";
  EXPECT_EQ(1, m_owner.CompletionOf(request)) << "the request waits for the pause, the thread does not";
  // The timer fires only while the owner is pumped, so waiting without pumping would never see the
  // completion.
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(request) != 1; }, 2000));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The pause is 100 ms; the 5 ms below that allow for timer granularity.
  EXPECT_GE(ms, 95.0);
  EXPECT_EQ(0, m_owner.CompletionOf(request));
  EXPECT_EQ(before, m_device.AppliedStates().back().fRtsControl) << "restored";

  BTCommandContainer_t* stays = new BTCommandContainer_t(cBCID_local);
  // A pause of 0 means no restore: the request completes at once and the flipped state stays. The
  // next toggle therefore starts from disabled and goes to enabled, not back to handshake.
  EXPECT_EQ(0, m_transport->ToggleRTS(0, stays));
  EXPECT_EQ(0, m_owner.CompletionOf(stays));
  EXPECT_EQ(RTS_CONTROL_DISABLE, m_device.AppliedStates().back().fRtsControl);
  EXPECT_EQ(0, m_transport->ToggleRTS(0, nullptr));
  EXPECT_EQ(RTS_CONTROL_ENABLE, m_device.AppliedStates().back().fRtsControl) << "disabled flips to enabled";

  // The count of applied states is taken first to show that a pause of 10001 is refused before the
  // port is touched.
  const size_t applied = m_device.AppliedStates().size();
  EXPECT_EQ(eSTAT_value_out_of_bounds, m_transport->ToggleRTS(10001, nullptr));
  EXPECT_EQ(applied, m_device.AppliedStates().size());
  delete request;
  delete stays;
}

// The request is deleted while the pause of 50 ms is running. After 80 ms the timer is due, and
// PumpIdle lets it run; it must not report a completion for a request that no longer exists.
TEST_F(UARTLines, ARequestGoneDuringAToggleIsNotTouched) {
  Open();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  BTCommandContainer_t* request = new BTCommandContainer_t(cBCID_local);
  EXPECT_EQ(0, m_transport->ToggleRTS(50, request));
  delete request;
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  m_owner.PumpIdle();
  EXPECT_TRUE(m_owner.completions.empty());
}

// Follows the state machine through a write: the wake level before the data, a hold while the data
// drains and the line stays idle, then the sleep level. With active_high set, wake is DTR low and
// sleep is DTR high.
TEST_F(UARTLines, DTRAsBTWakeAroundAWrite) {
  Open();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  BTCommandContainer_t enable(cBCID_local);
  enable.SetEnableFlag(true);
  enable.AddIntParameter("idle_threshold", 50, false);
  enable.AddIntParameter("active_high", 1, false);
  m_owner.infos.clear();
  EXPECT_EQ(0, m_transport->EnableDTRasBT_WAKE(&enable));
  // Active high: wake is DTR low, driven once even though it is low already.
  EXPECT_EQ((std::vector<std::string>{"DTR released low", "DTR control as BT_WAKE enabled"}), m_owner.infos);
  DTRasBT_WAKEStateMachine_t& wake = m_transport->DTRasBTWake();
  EXPECT_EQ(DTRasBT_WAKEStateMachine_t::eDTRS_idle, wake.State());

  // Enabling again changes nothing.
  BTCommandContainer_t again(cBCID_local);
  again.SetEnableFlag(true);
  again.AddIntParameter("idle_threshold", 5, false);
  again.AddIntParameter("active_high", 0, false);
  EXPECT_EQ(0, m_transport->EnableDTRasBT_WAKE(&again));
  // The threshold is given in milliseconds and kept in microseconds, so the 50 of the first enable
  // is 50000. Neither the 5 nor the active_high of 0 from the second enable is taken over.
  EXPECT_EQ(50000u, wake.IdleThresholdUs());
  EXPECT_TRUE(wake.ActiveHigh());

  Bytes data(100, 0x55);
  data[0] = 0x01;
  m_owner.infos.clear();
  ASSERT_EQ(0, m_transport->EnableRawByteMode(true));
  ASSERT_EQ(0, m_transport->WriteRawBytes(data.data(), 100, nullptr));
  m_owner.PumpUntil([&] { return wake.State() == DTRasBT_WAKEStateMachine_t::eDTRS_holding; }, 2000);
  EXPECT_EQ(DTRasBT_WAKEStateMachine_t::eDTRS_holding, wake.State());
  // The hold covers the time on the wire plus the idle threshold. At 10 bits per byte, 100 bytes
  // are 1000 bits, which take 8680 us at 115200 baud, rounded down; with 50000 added the hold is
  // 58680 us.
  EXPECT_EQ(8680u + 50000u, wake.HoldTimeUs());
  EXPECT_TRUE(m_owner.infos.empty()) << "wake was asserted already";
  ASSERT_TRUE(m_owner.PumpUntil([&] { return wake.State() == DTRasBT_WAKEStateMachine_t::eDTRS_idle; }, 2000));
  EXPECT_EQ((std::vector<std::string>{"DTR driven high"}), m_owner.infos) << "sleep level after the hold";
  EXPECT_NE(0u, m_device.OutputLines() & eSERIAL_FAKE_dtr);

  // The next write wakes the device again.
  ASSERT_EQ(0, m_transport->WriteRawBytes(data.data(), 10, nullptr));
  m_owner.PumpUntil([&] { return wake.State() == DTRasBT_WAKEStateMachine_t::eDTRS_holding; }, 2000);
  EXPECT_EQ(0u, m_device.OutputLines() & eSERIAL_FAKE_dtr);

  BTCommandContainer_t missing(cBCID_local);
  BTCommandContainer_t off(cBCID_local);
  off.SetEnableFlag(false);
  // Control is switched off before the faulty requests, because enabling it while it is on returns
  // 0 and keeps the earlier settings.
  EXPECT_EQ(0, m_transport->EnableDTRasBT_WAKE(&off));
  EXPECT_TRUE(m_owner.InfoSeen("DTR control as BT_WAKE disabled"));
  missing.SetEnableFlag(true);
  missing.AddIntParameter("idle_threshold", 5, false);
  EXPECT_EQ(eSTAT_missing_parameter, m_transport->EnableDTRasBT_WAKE(&missing));
  BTCommandContainer_t bad(cBCID_local);
  bad.SetEnableFlag(true);
  // A parameter that is present but not an integer gives a different status from one that is
  // absent.
  bad.AddStringParameter("idle_threshold", "soon");
  bad.AddIntParameter("active_high", 1, false);
  EXPECT_EQ(eSTAT_invalid_parameter, m_transport->EnableDTRasBT_WAKE(&bad));
  // Takes the 100 and 10 raw bytes of the two writes off the line.
  ReadBytes(m_device.PeerFd(), 110, 500);
}

// Unlike ToggleRTS, the strobe blocks its caller: nothing is pumped here, yet both DTR changes are
// done and at least 245 ms have passed on return.
TEST_F(UARTLines, DTRStrobe) {
  Open();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, m_transport->ResetDeviceWithDTRStrobe(nullptr));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 245.0);
  EXPECT_EQ((std::vector<std::string>{"DTR driven high", "DTR released low"}), InfosFrom("DTR driven high"));
  EXPECT_EQ(0u, m_device.OutputLines() & eSERIAL_FAKE_dtr);
}

// ---- against the simulated controller ------------------------------------------------------

class UARTSimVC : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadShippedHCIDefinitions()); }
  // The transport is dropped first so that it closes its port while the simulator is still there.
  void TearDown() override {
    DropTransport(transport);
    sim.reset();
  }
  // Returns false with the reason in why if the simulator cannot be started; the tests then skip
  // instead of failing.
  bool Start(std::vector<std::string> args, std::string* why) {
    sim = std::make_unique<testenv::SimVC>(rig);
    return sim->Start(8, why, args);
  }
  void Open(const char* identifier, uint32 rate) {
    transport = new BTTransportSerial_t(&owner, identifier, 8, rate, true, false);
    owner.Serve(transport);
    ASSERT_EQ(0, transport->OpenStatus());
  }
  // What the local client does with a posted protocol request.
  void ApplyPostedProtocols() {
    while (!owner.posted_protocols.empty()) {
      const TranProtocol_t protocol = owner.posted_protocols.front();
      owner.posted_protocols.erase(owner.posted_protocols.begin());
      transport->SetProtocol(protocol, nullptr, nullptr);
    }
  }
  // The fixture keeps ownership of the request until its members are destroyed. That is after
  // TearDown has dropped the transport, so a request outlives the transport's use of it.
  BTCommandContainer_t* Command(const char* name, std::initializer_list<std::pair<const char*, uint32>> params) {
    BTCommandContainer_t* request = CommandRequest(name, params);
    requests.emplace_back(request);
    transport->SendHCICommand(request, false);
    return request;
  }

  testenv::BtVirt rig;
  std::unique_ptr<testenv::SimVC> sim;
  RecordingOwner owner;
  BTTransportSerial_t* transport = nullptr;
  std::vector<std::unique_ptr<BTCommandContainer_t>> requests;
};

// The simulator's clock of 48 matches the keyword's. The journal shows the request arriving at
// 150000 and the later Reset at 921600, so both ends really changed rate and not only the host's
// log.
TEST_F(UARTSimVC, NegotiationMovesTheControllerToTheOperatingRate) {
  std::string why;
  if (!Start({"--negotiation-clock", "48"}, &why)) GTEST_SKIP() << why;
  Open("com8@921600", 921600);
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, "NokSUNeg48"));
  EXPECT_TRUE(owner.InfoSeen("Negotiating at baud rate 150000"));
  EXPECT_TRUE(owner.InfoSeen("Baud rate set to 921600"));
  EXPECT_TRUE(owner.InfoSeen("Received alive_ind_resp"));
  EXPECT_TRUE(sim->WaitForJournal("rx 150000 raw 06 0a 00 a1 01 00 00 4c 80 bb 00 00"));
  EXPECT_TRUE(sim->WaitForJournal("rate 921600 negotiated divisor 417"));
  // Byte flow on both ends: the event of 7 bytes comes padded and is cut.
  Command("Reset", {});
  ASSERT_TRUE(owner.PumpUntil([&] { return owner.HasEvent(B({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00})); }, 10000));
  EXPECT_TRUE(sim->WaitForJournal("rx 921600 cmd 01 03 0c 00"));
}

// The transport does not change its own protocol here; it posts the new one, and the port moves
// when ApplyPostedProtocols sets it. The Reset afterwards proves the new rate in both directions,
// by the journal entry and by the event received.
TEST_F(UARTSimVC, TheBaudRateCommandMovesThePortAfterItsCommandComplete) {
  std::string why;
  if (!Start({}, &why)) GTEST_SKIP() << why;
  Open("com8@115200", 115200);
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  BTCommandContainer_t* shift = Command("Update_UART_Baud_Rate", {{"Baud_Rate", 921600}, {"Use_Encoded_Form", 1}});
  ASSERT_TRUE(owner.PumpUntil([&] { return !owner.posted_protocols.empty(); }, 5000));
  ApplyPostedProtocols();
  EXPECT_EQ(921600u, transport->Protocol().BaudRate());
  EXPECT_TRUE(sim->WaitForJournal("host-rate 921600"));
  Command("Reset", {});
  EXPECT_TRUE(owner.PumpUntil([&] { return owner.HasEvent(B({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00})); }, 5000));
  EXPECT_TRUE(sim->WaitForJournal("rx 921600 cmd 01 03 0c 00"));
  (void)shift;
}

TEST_F(UARTSimVC, ACommandCompleteLaterThanTheShiftTimeLeavesTheOldRate) {
  std::string why;
  const std::string scenario = testenv::Dir() + "/late.json";
  // The rule delays the answer to command 0xFC18, the baud rate command, by 800 ms, which is
  // longer than the transport allows for the shift.
  testenv::WriteFile(scenario, R"({"rules": [{"after_command": "0xfc18", "fault": "late", "delay_ms": 800}]})");
  if (!Start({"--scenario", scenario}, &why)) GTEST_SKIP() << why;
  Open("com8@115200", 115200);
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  Command("Update_UART_Baud_Rate", {{"Baud_Rate", 921600}, {"Use_Encoded_Form", 1}});
  // A protocol is posted in the failing case too, so its arrival says nothing about success; the
  // rate it carries does, and that is still 115200.
  ASSERT_TRUE(owner.PumpUntil([&] { return !owner.posted_protocols.empty(); }, 5000));
  ApplyPostedProtocols();
  EXPECT_EQ(115200u, transport->Protocol().BaudRate());
  EXPECT_TRUE(sim->WaitForJournal("host-rate-unchanged 115200", 30000));
}

// The definition's default of Use_Encoded_Form is what the command dialog
// offers; a request by name must still say which form it wants.
TEST_F(UARTLines, TheBaudRateCommandByNameNamesTheFormItLacks) {
  Open();
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  BTCommandContainer_t* request = CommandRequest("Update_UART_Baud_Rate", {{"Baud_Rate", 921600}});
  m_transport->SendHCICommand(request, false);
  // The completion is there without pumping: the request fails inside SendHCICommand, before any
  // write.
  EXPECT_EQ(eSTAT_missing_parameter, m_owner.CompletionOf(request));
  EXPECT_TRUE(m_owner.InfoSeen("Missing parameter \"Use_Encoded_Form\"")) << (m_owner.infos.empty() ? "" : m_owner.infos.back());
  BTCommandContainer_t* both = CommandRequest("Update_UART_Baud_Rate", {{"Baud_Rate", 921600}, {"Use_Encoded_Form", 1}});
  m_transport->SendHCICommand(both, false);
  m_owner.PumpIdle();
  // These are the first bytes to reach the peer, so the incomplete request wrote nothing. The
  // encoded form takes two parameter bytes, here 55 FF for 921600, behind the opcode 0xFC18 and
  // the length 2.
  EXPECT_EQ(Hex(B({0x01, 0x18, 0xFC, 0x02, 0x55, 0xFF})), Hex(ReadBytes(m_device.PeerFd(), 6)));
  m_owner.PumpIdle();
  delete request;
  delete both;
}

}  // namespace
