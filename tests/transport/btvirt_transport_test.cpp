// The serial transport and the TCP relay against an emulated controller that
// nobody here wrote: a pseudo-terminal or a TCP listener bridged to it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>

#include "btclientserver/bttransportserial.h"
#include "btclientserver/bttransporttcp.h"
#include "btvirt.h"
#include "emulatortransporttest.h"

using namespace transporttest;

namespace {

const TranProtocol_t kHCI(eBTTP_hci);

// Every test gets its own emulator rig, and the transports opened in a test report to the one
// m_owner, so errors and completions of both ends collect in the same lists.
class BtVirtTransportTest : public EmulatorTransportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadShippedHCIDefinitions());
    std::string why;
    // Where the emulator cannot be started the test is skipped with the reason, not failed.
    // Missing HCI definitions, checked before, do fail it.
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    m_expect_written_commands = true;
  }

  // The bridge has to exist before the transport is constructed, because the constructor already
  // opens the device and OpenStatus() gives the result. Callers use the returned pointer without
  // deleting it.
  BTTransportSerial_t* OpenSerial(uint8 com) {
    const std::string pty = m_rig.BridgeToPty(com);
    EXPECT_FALSE(pty.empty()) << m_rig.Log();
    const std::string identifier = "com" + std::to_string(com) + "@115200";
    BTTransportSerial_t* transport =
        Keep(new BTTransportSerial_t(&m_owner, identifier.c_str(), com, 115200, true, false));
    EXPECT_EQ(0, transport->OpenStatus());
    EXPECT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
    return transport;
  }
};

TEST_F(BtVirtTransportTest, ResetAndTheControllersAnswersOverAPseudoTerminal) {
  BTTransportSerial_t* transport = OpenSerial(7);
  // Command Complete with 4 parameter bytes: one command may be sent, opcode 0x0C03 low byte
  // first, status 0.
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(transport, "Reset"));
  const Bytes address = Command(transport, "Read_BD_ADDR");
  // Two header bytes, the command count, two opcode bytes and the status make 6, and the address
  // adds 6 more. The status is therefore at index 5, here and in the buffer sizes below.
  ASSERT_EQ(12u, address.size());
  EXPECT_EQ(0, address[5]) << "status";
  const Bytes buffers = Command(transport, "Read_Buffer_Size");
  ASSERT_EQ(13u, buffers.size());
  EXPECT_EQ(0, buffers[5]);
  EXPECT_GT(buffers[6] | (buffers[7] << 8), 0) << "ACL data packet length";
  EXPECT_TRUE(m_owner.read_errors.empty());
  EXPECT_TRUE(m_owner.write_errors.empty());
}

TEST_F(BtVirtTransportTest, ACLDataWrittenOnOneControllerArrivesOnTheOther) {
  BTTransportSerial_t* a = OpenSerial(7);
  BTTransportSerial_t* b = OpenSerial(8);
  Command(a, "Reset");
  Command(b, "Reset");
  uint16 handle_a = 0, handle_b = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(a, b, handle_a, handle_b)) << m_rig.Log();

  // The payload is an L2CAP frame: length 4, channel 1, then the four bytes of text.
  const Bytes data = B({0x04, 0x00, 0x01, 0x00, 'p', 'i', 'n', 'g'});
  EXPECT_EQ(0, m_owner.CompletionOf(SendACL(a, handle_a, data)));
  ASSERT_NO_FATAL_FAILURE(ExpectACLArrives(0, b->Identifier(), handle_b, data));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.acl_completes.empty(); }));
  EXPECT_EQ(handle_a, m_owner.acl_completes[0].first);
  EXPECT_EQ(0, m_owner.acl_completes[0].second);
}

TEST_F(BtVirtTransportTest, TheRelayCarriesResetAndReconnectsAfterItWasClosed) {
  const uint16 port = m_rig.BridgeToTcp(0);
  ASSERT_NE(0, port) << m_rig.Log();
  BTTransportTCP_t* transport = Keep(new BTTransportTCP_t(&m_owner, "net127.0.0.1"));
  const std::string features = "RemotePort" + std::to_string(port) + ", LocalPort" + std::to_string(FreePort());
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, features.c_str()));
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(transport, "Reset"));

  ASSERT_TRUE(m_rig.StopTcpBridge(port));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  // 0xC0000000 | 10101 is 0xC0002775.
  EXPECT_EQ((status_t)(0xC0000000 | 10101), m_owner.read_errors[0]);  // WSAEDISCON
  EXPECT_FALSE(transport->Connected());

  // The bridge must come back on the same port, since the SetProtocol below passes no features and
  // so relies on the ports given the first time.
  ASSERT_EQ(port, m_rig.BridgeToTcp(port)) << m_rig.Log();
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_TRUE(transport->Connected());
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(transport, "Reset"));
}

}  // namespace
