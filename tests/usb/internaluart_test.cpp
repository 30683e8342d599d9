// The internal UART behind the serial-bus driver's store values, with its
// lines on the fake GPIO backend: detection, the lines going high at load,
// the optional shutdown line, the zeroing policy, one holder at a time, and
// a line that cannot be written.
#include <gtest/gtest.h>

#include <fstream>

#include "../transport/transporttest.h"
#include "btclientserver/bttransportinternaluart.h"
#include "btclientserver/bttransportserial.h"
#include "platform/gpioline.h"
#include "platform/registry.h"
#include "testenv.h"
#include "win32support/usererrorsupport.h"

namespace {

// Writes the driver's connection ids and the hub table into the store, loads the internal UART
// from them, and checks what was written to the fake GPIO lines. The first fixture works on
// InternalUART_t alone; the second puts a serial transport on top, with one fake device as the
// internal UART and another as the COM port. The store, the fake lines and the process-wide state
// of InternalUART_t outlive a single object, so SetUp clears them before a test fills in its own
// values. The last test checks the resource string helper by itself.
const char kService[] = "SYSTEM\\CurrentControlSet\\Services\\TevrinSerialBus";
const char kHub[] = "Software\\Corvanta\\Harpwise\\RESOURCEHUB";
const char kHarpwise[] = "Software\\Corvanta\\Harpwise";

class InternalUARTTest : public ::testing::Test {
 protected:
  // The process state goes first, because the holder and the policy are kept per process and would
  // carry over from the test before. The policy value is deleted by itself, as its key is not one
  // of the two removed whole.
  void SetUp() override {
    InternalUART_t::ResetProcessState();
    GPIOFakeLinesReset();
    for (const char* key : {kService, kHub}) RegDeleteKey(eREG_machine, key);
    RegDeleteValue(eREG_machine, kHarpwise, "SetGPIOForInternalUART");
    m_uart = testenv::Dir() + "/ttyInternal";
    std::ofstream(m_uart) << "";
  }
  // The driver's values for the UART and the lines (the shutdown line when
  // asked), each pair naming a resource that the hub table maps.
  void Driver(bool with_shutdown) {
    Pair("UART", 1, m_uart.c_str());
    Pair("GPIOReset", 2, "fake:reset");
    Pair("GPIOBtWake", 3, "fake:wake");
    if (with_shutdown) Pair("GPIOShutdown", 4, "fake:shutdown");
  }
  // The two ids are joined into the hub table's value name as 16 hexadecimal digits, high half
  // first. The UART with low id 1 becomes "0000001000000001", and the buffer of 17 has room for
  // the terminator.
  void Pair(const std::string& name, uint32 low, const char* device) {
    ASSERT_EQ(0, RegSetDWORD(eREG_machine, kService, (name + "ConnectionIdHigh").c_str(), 0x10));
    ASSERT_EQ(0, RegSetDWORD(eREG_machine, kService, (name + "ConnectionIdLow").c_str(), low));
    char hex[17];
    snprintf(hex, sizeof hex, "%08x%08x", 0x10u, (unsigned)low);
    ASSERT_EQ(0, RegSetString(eREG_machine, kHub, hex, device));
  }
  std::string m_uart;
};

TEST_F(InternalUARTTest, WithoutTheDriversValuesNothingIsDetected) {
  InternalUART_t uart;
  // Starts as true so that the check below proves Load wrote false itself.
  bool detected = true;
  EXPECT_EQ(eSTAT_invalid_transport, uart.Load(detected));
  EXPECT_FALSE(detected) << "the transport goes on with its COM port";
}

TEST_F(InternalUARTTest, LoadingRaisesEveryLineAndTheDefaultPolicyZeroesThemAtExit) {
  Driver(true);
  // Makes the key exist without the policy value, which is the case the default policy is for.
  ASSERT_EQ(0, RegCreateKey(eREG_machine, kHarpwise));
  InternalUART_t uart;
  bool detected = false;
  ASSERT_EQ(0, uart.Load(detected));
  EXPECT_TRUE(detected);
  EXPECT_EQ(m_uart, uart.UARTDevicePath());
  for (const char* line : {"reset", "wake", "shutdown"})
    EXPECT_EQ(std::vector<int>{1}, GPIOFakeLineWrites(line)) << line;
  EXPECT_TRUE(InternalUART_t::ZeroAtExitRequested());
  uart.Close();
  EXPECT_EQ(std::vector<int>{1}, GPIOFakeLineWrites("reset")) << "not zeroed at close";
  EXPECT_FALSE(GPIOFakeLineOpen("reset"));
  // Works after Close, when no InternalUART_t holds the lines any more: the lines to zero are
  // remembered for the process, and the write history of each grows from {1} to {1, 0}.
  InternalUART_t::WriteGPIOsToZero();
  for (const char* line : {"reset", "wake", "shutdown"})
    EXPECT_EQ((std::vector<int>{1, 0}), GPIOFakeLineWrites(line)) << line;
}

TEST_F(InternalUARTTest, WithoutShutdownIdsOnlyResetAndWakeAreDriven) {
  Driver(false);
  // This value selects zeroing on close, so the 0 must show up right after Close, without a call
  // to WriteGPIOsToZero.
  ASSERT_EQ(0, RegSetDWORD(eREG_machine, kHarpwise, "SetGPIOForInternalUART", 0xFFFFFFFF));
  InternalUART_t uart;
  bool detected = false;
  ASSERT_EQ(0, uart.Load(detected));
  uart.Close();
  EXPECT_EQ((std::vector<int>{1, 0}), GPIOFakeLineWrites("reset")) << "zeroed when the transport closes";
  EXPECT_EQ((std::vector<int>{1, 0}), GPIOFakeLineWrites("wake"));
  EXPECT_TRUE(GPIOFakeLineWrites("shutdown").empty());
}

// Zero means never, all bits set means on close, and another number such as 7 means at exit, the
// same as having no value.
TEST_F(InternalUARTTest, ThePolicyValues) {
  const struct {
    bool has_value;
    uint32 value;
    InternalUART_t::Policy_t policy;
  } cases[] = {{true, 0, InternalUART_t::ePolicy_never},
               {true, 0xFFFFFFFF, InternalUART_t::ePolicy_on_close},
               {true, 7, InternalUART_t::ePolicy_at_exit},
               {false, 0, InternalUART_t::ePolicy_at_exit}};
  Driver(false);
  for (const auto& c : cases) {
    InternalUART_t::ResetProcessState();
    // The last row has no value of its own, so without this delete it would still read the 7 of
    // the row before.
    RegDeleteValue(eREG_machine, kHarpwise, "SetGPIOForInternalUART");
    if (c.has_value) {
      ASSERT_EQ(0, RegSetDWORD(eREG_machine, kHarpwise, "SetGPIOForInternalUART", c.value));
    }
    ASSERT_EQ(0, RegCreateKey(eREG_machine, kHarpwise));
    InternalUART_t uart;
    bool detected = false;
    ASSERT_EQ(0, uart.Load(detected));
    EXPECT_EQ(c.policy, InternalUART_t::CurrentPolicy()) << c.value;
  }
}

TEST_F(InternalUARTTest, OneTransportAtATimeAndABrokenLineFailsTheOpen) {
  Driver(false);
  InternalUART_t first;
  bool detected = false;
  ASSERT_EQ(0, first.Load(detected));
  InternalUART_t second;
  // The variable is still true from the first load, so the false below comes from this call. The
  // status alone does not tell the caller what to do: a failure with false means use the COM port,
  // a failure with true means fail the open.
  EXPECT_EQ(eSTAT_invalid_transport, second.Load(detected));
  EXPECT_FALSE(detected) << "a second transport goes straight to its COM port";
  // Gives up the hold on the internal UART. Otherwise the next load would be turned away for that
  // reason and would not get as far as the broken line.
  first.Close();

  GPIOFakeLineBreak("wake");
  InternalUART_t broken;
  EXPECT_EQ(eSTAT_invalid_transport, broken.Load(detected));
  EXPECT_TRUE(detected) << "no fallback to the COM port";
  EXPECT_FALSE(GPIOFakeLineOpen("reset")) << "what was opened is closed again";
  EXPECT_FALSE(broken.Loaded());
}

// The serial transport on the internal UART: its port is the UART the
// driver's values name (a fake serial device here), not the COM port of the
// identifier, which another fake device plays.
class SerialOnInternalUARTTest : public InternalUARTTest {
 protected:
  // Keeps a note of the transport's request to zero the lines at exit, which a test compares with
  // the policy in the store.
  class Owner : public transporttest::RecordingOwner {
   public:
    void RequestGPIOZeroingAtExit() override { zero_at_exit = true; }
    bool zero_at_exit = false;
  };
  // The base SetUp has to run first, since it sets m_uart to a plain file. The path of the fake
  // device replaces it here, before a test calls Driver and stores the path in the hub table.
  void SetUp() override {
    InternalUARTTest::SetUp();
    ASSERT_TRUE(transporttest::LoadShippedHCIDefinitions());
    ASSERT_TRUE(m_uart_device.Valid() && m_com_device.Valid());
    ASSERT_TRUE(SetSerialPortMapping(3, m_com_device.Path()));
    m_uart = m_uart_device.Path();
  }
  // Runs before the fixture's members are destroyed, so the transports go while their owner and
  // the fake devices still exist. Slots that a test has dropped already stay in m_open and are
  // passed to DropTransport again.
  void TearDown() override {
    for (BTTransportSerial_t*& t : m_open) transporttest::DropTransport(t);
  }
  // The identifier is the same for each transport. Whether it lands on the internal UART or on COM
  // port 3 depends on the driver's values and on whether another transport holds the UART.
  BTTransportSerial_t* Open() {
    m_open.push_back(new BTTransportSerial_t(&m_owner, "com3@115200", 3, 115200, true, false));
    m_owner.Serve(m_open.back());
    return m_open.back();
  }

  SerialFakeDevice_t m_uart_device{"iuart"};
  SerialFakeDevice_t m_com_device{"iuartcom"};
  Owner m_owner;
  std::vector<BTTransportSerial_t*> m_open;
};

TEST_F(SerialOnInternalUARTTest, TheTransportTalksOverTheInternalUARTWithItsLinesHigh) {
  Driver(true);
  ASSERT_EQ(0, RegSetDWORD(eREG_machine, kHarpwise, "SetGPIOForInternalUART", 0xFFFFFFFF));
  BTTransportSerial_t* transport = Open();
  ASSERT_EQ(0, transport->OpenStatus());
  EXPECT_TRUE(transport->IsInternalUART());
  EXPECT_TRUE(m_uart_device.IsOpen());
  EXPECT_FALSE(m_com_device.IsOpen()) << "the identifier's COM port stays untouched";
  for (const char* line : {"reset", "wake", "shutdown"})
    EXPECT_EQ(std::vector<int>{1}, GPIOFakeLineWrites(line)) << line;
  EXPECT_FALSE(m_owner.zero_at_exit);

  ASSERT_EQ(0, transport->SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, nullptr));
  ASSERT_FALSE(m_uart_device.AppliedStates().empty());
  EXPECT_FALSE(m_uart_device.AppliedStates().back().fAbortOnError);
  std::unique_ptr<BTCommandContainer_t> reset(transporttest::CommandRequest("Reset", {}));
  transport->SendHCICommand(reset.get(), false);
  transporttest::Bytes seen;
  // The four bytes may arrive in several reads, so they are collected across rounds. A read that
  // brings nothing just leads to the next round.
  ASSERT_TRUE(m_owner.PumpUntil([&] {
    uint8 b[16];
    const ssize_t n = read(m_uart_device.PeerFd(), b, sizeof b);
    if (n > 0) seen.insert(seen.end(), b, b + n);
    return seen.size() >= 4;
  }));
  // An H4 command packet: type 01, opcode 0x0C03 (Reset) with its low byte first, and a parameter
  // length of zero.
  EXPECT_EQ((transporttest::Bytes{0x01, 0x03, 0x0C, 0x00}), seen);
  // The matching Command Complete event: type 04, event code 0E, four parameter bytes, then one
  // allowed command, the opcode and status 0. The owner gets it without the type byte, so its
  // first byte is 0E.
  const uint8 complete[] = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  ASSERT_EQ((ssize_t)sizeof complete, write(m_uart_device.PeerFd(), complete, sizeof complete));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.events.empty(); }));
  EXPECT_EQ(0x0E, m_owner.events[0][0]);

  // A second serial transport while the first holds the internal UART goes
  // to its own COM port.
  BTTransportSerial_t* second = Open();
  EXPECT_EQ(0, second->OpenStatus());
  EXPECT_FALSE(second->IsInternalUART());
  EXPECT_TRUE(m_com_device.IsOpen());
  // Drops the second transport, the one on the COM port. The first still holds the internal UART
  // until its own turn below.
  transporttest::DropTransport(m_open.back());

  // Zero on close: the lines go low when the transport closes, and the next
  // transport may take the internal UART again.
  transporttest::DropTransport(m_open.front());
  EXPECT_FALSE(m_uart_device.IsOpen());
  for (const char* line : {"reset", "wake", "shutdown"}) {
    EXPECT_EQ((std::vector<int>{1, 0}), GPIOFakeLineWrites(line)) << line;
    EXPECT_FALSE(GPIOFakeLineOpen(line)) << line;
  }
  EXPECT_TRUE(Open()->IsInternalUART());
}

TEST_F(SerialOnInternalUARTTest, TheDefaultPolicyAsksTheOwnerToZeroTheLinesAtExit) {
  Driver(false);
  ASSERT_EQ(0, RegCreateKey(eREG_machine, kHarpwise));
  BTTransportSerial_t* transport = Open();
  ASSERT_EQ(0, transport->OpenStatus());
  EXPECT_TRUE(m_owner.zero_at_exit);
  transporttest::DropTransport(m_open.front());
  EXPECT_EQ(std::vector<int>{1}, GPIOFakeLineWrites("reset")) << "not at close";
  // A static call, as the transport is gone by now. It stands for what the owner does at exit
  // after the request noted above.
  BTTransportSerial_t::WriteTevrinSerialBusGPIOsToZero();
  EXPECT_EQ((std::vector<int>{1, 0}), GPIOFakeLineWrites("reset"));
  EXPECT_EQ((std::vector<int>{1, 0}), GPIOFakeLineWrites("wake"));
}

TEST_F(SerialOnInternalUARTTest, ADetectedButUnusableInternalUARTFailsWithoutFallingBackToTheCOMPort) {
  Driver(false);
  // The reset line and the UART can still be opened, so the checks below also show that a failure
  // partway gives back what was already taken.
  GPIOFakeLineBreak("wake");
  BTTransportSerial_t* transport = Open();
  EXPECT_EQ(eSTAT_invalid_transport, transport->OpenStatus());
  EXPECT_FALSE(m_com_device.IsOpen());
  EXPECT_FALSE(m_uart_device.IsOpen()) << "the UART opened for the attempt is closed again";
  EXPECT_FALSE(GPIOFakeLineOpen("reset"));
}

TEST(TevrinSerialBusHelper, ResourceStringsNeedRoomAndBothValues) {
  char buffer[64];
  EXPECT_FALSE(TevrinSerialBusHelper_t::BuildResourceString("x", "H", "L", buffer, 33));
  EXPECT_FALSE(TevrinSerialBusHelper_t::BuildResourceString(nullptr, "H", "L", buffer, 64));
  EXPECT_FALSE(TevrinSerialBusHelper_t::BuildResourceString("x", "H", "L", nullptr, 64));
  ASSERT_EQ(0, RegSetDWORD(eREG_machine, kService, "H", 0xABCD));
  EXPECT_FALSE(TevrinSerialBusHelper_t::BuildResourceString("x", "H", "L", buffer, 64)) << "the low value is missing";
  ASSERT_EQ(0, RegSetDWORD(eREG_machine, kService, "L", 0x12));
  // The result has 33 characters: 17 for the prefix up to its last backslash and 16 hexadecimal
  // digits. With the terminator that makes 34, so 34 is just enough and the 33 tried above is one
  // short.
  ASSERT_TRUE(TevrinSerialBusHelper_t::BuildResourceString("x", "H", "L", buffer, 34));
  EXPECT_STREQ("\\\\.\\RESOURCE_HUB\\0000abcd00000012", buffer);
}

}  // namespace
