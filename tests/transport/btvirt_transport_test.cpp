// The serial transport and the TCP relay against an emulated controller that
// nobody here wrote: a pseudo-terminal or a TCP listener bridged to it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>

#include "btclientserver/bttransportserial.h"
#include "btclientserver/bttransporttcp.h"
#include "btvirt.h"
#include "transporttest.h"

using namespace transporttest;

namespace {

const TranProtocol_t kHCI(eBTTP_hci);

class BtVirtTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadShippedHCIDefinitions());
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (BTTransport_t* transport : m_transports) DropTransport(transport);
  }

  BTTransportSerial_t* OpenSerial(uint8 com) {
    const std::string pty = m_rig.BridgeToPty(com);
    EXPECT_FALSE(pty.empty()) << m_rig.Log();
    const std::string identifier = "com" + std::to_string(com) + "@115200";
    BTTransportSerial_t* transport = new BTTransportSerial_t(&m_owner, identifier.c_str(), com, 115200, true, false);
    m_transports.push_back(transport);
    m_owner.Serve(transport);
    EXPECT_EQ(0, transport->OpenStatus());
    EXPECT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
    return transport;
  }

  // Sends a command and waits for its Command Complete or Command Status on
  // that transport; returns the event.
  Bytes Command(BTTransport_t* transport, BTCommandContainer_t* request) {
    const size_t before = m_owner.events.size();
    transport->SendHCICommand(request, false);
    const uint16 opcode = (uint16)g_hcidef_db.FindCommandByName(request->FindStringParameterValue("opcode"))->Opcode();
    Bytes found;
    m_owner.PumpUntil([&] {
      for (size_t i = before; i < m_owner.events.size(); i++) {
        const Bytes& e = m_owner.events[i];
        if (m_owner.event_transports[i] != transport->Identifier()) continue;
        const bool complete = e[0] == 0x0E && e.size() >= 5 && (e[3] | (e[4] << 8)) == opcode;
        const bool status = e[0] == 0x0F && e.size() >= 6 && (e[4] | (e[5] << 8)) == opcode;
        if (complete || status) {
          found = e;
          return true;
        }
      }
      return false;
    });
    EXPECT_EQ(0, m_owner.CompletionOf(request)) << "the request completes once written";
    return found;
  }
  Bytes Command(BTTransport_t* transport, const char* name,
                std::initializer_list<std::pair<const char*, uint32>> params = {}) {
    m_requests.emplace_back(CommandRequest(name, params));
    return Command(transport, m_requests.back().get());
  }
  // The first event of that code on that transport after index from.
  Bytes WaitForEvent(BTTransport_t* transport, uint8 code, size_t from = 0) {
    Bytes found;
    m_owner.PumpUntil([&] {
      for (size_t i = from; i < m_owner.events.size(); i++)
        if (m_owner.events[i][0] == code && m_owner.event_transports[i] == transport->Identifier()) {
          found = m_owner.events[i];
          return true;
        }
      return false;
    });
    return found;
  }
  std::string Address(BTTransport_t* transport) {
    const Bytes e = Command(transport, "Read_BD_ADDR");
    EXPECT_EQ(12u, e.size());
    if (e.size() != 12) return "";
    char text[13];
    BD_ADDRBytesToString(e.data() + 6, text);
    return text;
  }

  testenv::BtVirt m_rig;
  RecordingOwner m_owner;
  std::vector<BTTransport_t*> m_transports;
  std::vector<std::unique_ptr<BTCommandContainer_t>> m_requests;
};

TEST_F(BtVirtTransportTest, ResetAndTheControllersAnswersOverAPseudoTerminal) {
  BTTransportSerial_t* transport = OpenSerial(7);
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(transport, "Reset"));
  const Bytes address = Command(transport, "Read_BD_ADDR");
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
  const std::string address_a = Address(a);
  const std::string address_b = Address(b);
  ASSERT_NE(address_a, address_b);
  ASSERT_EQ(0, Command(b, "Write_Scan_Enable", {{"Scan_Enable", 2}})[5]);

  const size_t mark = m_owner.events.size();
  m_requests.emplace_back(CommandRequest("Create_Connection", {{"Packet_Type", 0xCC18},
                                                               {"Page_Scan_Repetition_Mode", 1},
                                                               {"Page_Scan_Mode", 0},
                                                               {"Clock_Offset_Valid", 0},
                                                               {"Clock_Offset", 0},
                                                               {"Allow_Role_Switch", 1}}));
  m_requests.back()->AddStringParameter("BD_ADDR", address_b.c_str());
  const Bytes status = Command(a, m_requests.back().get());
  ASSERT_EQ(0x0F, status[0]);
  ASSERT_EQ(0, status[2]) << "Command Status";

  const Bytes request = WaitForEvent(b, 0x04, mark);
  ASSERT_EQ(12u, request.size()) << "Connection Request";
  m_requests.emplace_back(CommandRequest("Accept_Connection_Request", {{"Role", 1}}));
  m_requests.back()->AddStringParameter("BD_ADDR", address_a.c_str());
  Command(b, m_requests.back().get());

  const Bytes complete_a = WaitForEvent(a, 0x03, mark);
  const Bytes complete_b = WaitForEvent(b, 0x03, mark);
  ASSERT_EQ(13u, complete_a.size());
  ASSERT_EQ(13u, complete_b.size());
  ASSERT_EQ(0, complete_a[2]);
  ASSERT_EQ(0, complete_b[2]);
  const uint16 handle_a = (uint16)(complete_a[3] | (complete_a[4] << 8));
  const uint16 handle_b = (uint16)(complete_b[3] | (complete_b[4] << 8));

  std::unique_ptr<BTCommandContainer_t> acl(new BTCommandContainer_t(1000));
  const uint8 data[] = {0x04, 0x00, 0x01, 0x00, 'p', 'i', 'n', 'g'};
  acl->SetData(data, sizeof(data));
  acl->SetConnectionHandle(handle_a);
  acl->SetPacketBoundaryFlag(0x20);
  acl->SetBroadcastFlag(0);
  a->SendACLData(acl.get());
  EXPECT_EQ(0, m_owner.CompletionOf(acl.get()));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.acl.empty(); })) << m_rig.Log();
  EXPECT_EQ(b->Identifier(), m_owner.acl_transports[0]);
  const Bytes& received = m_owner.acl[0];
  ASSERT_EQ(4u + sizeof(data), received.size());
  EXPECT_EQ(handle_b, (uint16)((received[0] | (received[1] << 8)) & 0x0FFF));
  EXPECT_EQ(Bytes(data, data + sizeof(data)), Bytes(received.begin() + 4, received.end()));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.acl_completes.empty(); }));
  EXPECT_EQ(handle_a, m_owner.acl_completes[0].first);
  EXPECT_EQ(0, m_owner.acl_completes[0].second);
}

TEST_F(BtVirtTransportTest, TheRelayCarriesResetAndReconnectsAfterItWasClosed) {
  const uint16 port = m_rig.BridgeToTcp(0);
  ASSERT_NE(0, port) << m_rig.Log();
  BTTransportTCP_t* transport = new BTTransportTCP_t(&m_owner, "net127.0.0.1");
  m_transports.push_back(transport);
  m_owner.Serve(transport);
  const std::string features = "RemotePort" + std::to_string(port) + ", LocalPort" + std::to_string(FreePort());
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, features.c_str()));
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(transport, "Reset"));

  ASSERT_TRUE(m_rig.StopTcpBridge(port));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ((status_t)(0xC0000000 | 10101), m_owner.read_errors[0]);  // WSAEDISCON
  EXPECT_FALSE(transport->Connected());

  ASSERT_EQ(port, m_rig.BridgeToTcp(port)) << m_rig.Log();
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_TRUE(transport->Connected());
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(transport, "Reset"));
}

}  // namespace
