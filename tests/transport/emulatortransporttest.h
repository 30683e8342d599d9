#pragma once
// What the tests share that drive transports against the emulated controller
// on the test's own thread: the rig, the recording owner that serves the
// transports, commands that wait for the controller's answer, and two
// controllers connected with ACL data carried between them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "btvirt.h"
#include "hcidefdb/hcidefdb.h"
#include "transporttest.h"

namespace transporttest {

class EmulatorTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (BTTransport_t*& transport : m_transports) DropTransport(transport);
  }

  // The test's transport, served from now on and dropped after the test.
  template <typename Transport>
  Transport* Keep(Transport* transport) {
    m_transports.push_back(transport);
    m_owner.Serve(transport);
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
    if (m_expect_written_commands) {
      EXPECT_EQ(0, m_owner.CompletionOf(request)) << "the request completes once written";
    }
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

  // Connects a to b (page scan on b, b accepts) and gives the two handles;
  // a fatal failure at the first step that goes wrong (call it under
  // ASSERT_NO_FATAL_FAILURE).
  void Connect(BTTransport_t* a, BTTransport_t* b, uint16& handle_a, uint16& handle_b) {
    const std::string address_a = Address(a);
    const std::string address_b = Address(b);
    ASSERT_FALSE(address_a.empty());
    ASSERT_NE(address_a, address_b);
    const Bytes scan = Command(b, "Write_Scan_Enable", {{"Scan_Enable", 2}});
    ASSERT_GE(scan.size(), 6u);
    ASSERT_EQ(0, scan[5]) << "Write_Scan_Enable";

    const size_t mark = m_owner.events.size();
    m_requests.emplace_back(CommandRequest("Create_Connection", {{"Packet_Type", 0xCC18},
                                                                 {"Page_Scan_Repetition_Mode", 1},
                                                                 {"Page_Scan_Mode", 0},
                                                                 {"Clock_Offset_Valid", 0},
                                                                 {"Clock_Offset", 0},
                                                                 {"Allow_Role_Switch", 1}}));
    m_requests.back()->AddStringParameter("BD_ADDR", address_b.c_str());
    const Bytes status = Command(a, m_requests.back().get());
    ASSERT_GE(status.size(), 3u);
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
    handle_a = (uint16)(complete_a[3] | (complete_a[4] << 8));
    handle_b = (uint16)(complete_b[3] | (complete_b[4] << 8));
  }

  // Sends data on handle from that transport, as the first packet of a
  // higher-layer frame; the request (kept until the test ends).
  BTCommandContainer_t* SendACL(BTTransport_t* from, uint16 handle, const Bytes& data) {
    m_requests.emplace_back(new BTCommandContainer_t(1000));
    BTCommandContainer_t* acl = m_requests.back().get();
    acl->SetData(data.data(), (int32)data.size());
    acl->SetConnectionHandle(handle);
    acl->SetPacketBoundaryFlag(0x20);
    acl->SetBroadcastFlag(0);
    from->SendACLData(acl);
    return acl;
  }
  // Serves until ACL packet number index arrives and checks that it came on
  // the transport named to, for that handle, with the data (call it under
  // ASSERT_NO_FATAL_FAILURE).
  void ExpectACLArrives(size_t index, const std::string& to, uint16 handle, const Bytes& data) {
    ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.acl.size() > index; })) << to << m_rig.Log();
    EXPECT_EQ(to, m_owner.acl_transports[index]);
    const Bytes& received = m_owner.acl[index];
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(handle, (uint16)((received[0] | (received[1] << 8)) & 0x0FFF));
    EXPECT_EQ(data, Bytes(received.begin() + 4, received.end()));
  }

  testenv::BtVirt m_rig;
  RecordingOwner m_owner;
  std::vector<BTTransport_t*> m_transports;
  std::vector<std::unique_ptr<BTCommandContainer_t>> m_requests;
  // Every command sent through Command must have completed once written.
  bool m_expect_written_commands = false;
};

}  // namespace transporttest
