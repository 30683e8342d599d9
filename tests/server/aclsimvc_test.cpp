// ACL data against the simulated controller with buffers the emulator cannot
// show (--acl-buffers): 339-byte buffers and ten credits, data sent before
// the size is known, and queued fragments that a Disconnect or a Reset fails.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "btvirt.h"
#include "servertestsupport.h"
#include "simvc.h"

using namespace servertest;

namespace {

constexpr const char* kT = "com8@115200";

// The information lines of the transport, in order.
class InfoRecorder : public BTPacketSubscriber_t {
 public:
  void PacketReceived(uint32, uint32, const char* transport_name, uint16 data_context, const uint8* bytes,
                      int32 count, std::string&) override {
    if ((data_context & 0x0FFF) != 0x200 || count < 1) return;
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.emplace_back((const char*)bytes, strnlen((const char*)bytes, (size_t)count));
  }
  std::vector<std::string> CreditLines() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> lines;
    for (const auto& line : m_lines)
      if (line.find("write credits") != std::string::npos || line.find("Write credits") != std::string::npos)
        lines.push_back(line);
    return lines;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

class ACLSimVCTest : public ServerFixture {
 protected:
  void SetUp() override {
    // No emulator behind the simulator: its built-in answers and buffers.
    ServerFixture::SetUp();
    m_info = new InfoRecorder;
    m_server->AddPacketSubscriber(m_info);
  }
  void TearDown() override {
    ServerFixture::TearDown();
    m_sim.reset();
  }
  void StartSim(const char* buffers) {
    m_sim = std::make_unique<testenv::SimVC>(m_rig);
    std::string why;
    ASSERT_TRUE(m_sim->Start(8, &why, {"--acl-buffers", buffers})) << why;
  }
  void OpenHCI(ScriptClient& client) {
    ASSERT_EQ(0, Open(client, kT).Status());
    BTCommandContainer_t request = Request('setP', 20);
    request.SetTransport(kT);
    request.SetProtocol("HCI");
    ASSERT_EQ(0, Call(client, request).Status());
  }
  BTEventContainer_t SendACL(ScriptClient& client, uint16 handle, size_t count) {
    std::vector<uint8> data(count);
    for (size_t i = 0; i < count; i++) data[i] = (uint8)i;
    BTCommandContainer_t acl = Request('sacl', 30);
    acl.SetTransport(kT);
    acl.SetConnectionHandle(handle);
    acl.SetData(data.data(), (int32)data.size());
    acl.SetPacketBoundaryFlag(0x20);
    acl.SetBroadcastFlag(0);
    return Call(client, acl);
  }
  BTEventContainer_t Command(ScriptClient& client, const char* opcode,
                             std::initializer_list<std::pair<const char*, uint32>> ints = {}) {
    BTCommandContainer_t request = Request('hcmd', 21);
    request.SetTransport(kT);
    request.AddStringParameter("opcode", opcode);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    return Call(client, request);
  }
  // The next "send_acl_complete" (its status), passing over other events.
  status_t NextSendComplete(ScriptClient& client) {
    for (int i = 0; i < 20; ++i) {
      BTCommandContainer_t request = Request('wevt', 22);
      request.SetTransport(kT);
      request.SetTimeout(3000);
      BTEventContainer_t event = Call(client, request);
      const char* text = event.FindStringParameterValue("event");
      if (text != nullptr && std::string(text) == "send_acl_complete") return event.Status();
      if (event.Status() == eSTAT_timeout_elapsed) return event.Status();
    }
    return eSTAT_timeout_elapsed;
  }
  // ACL packets the simulator took from the host: their header words and
  // lengths, in order.
  std::vector<std::string> ReceivedACL() {
    std::vector<std::string> packets;
    const std::string journal = m_sim->Journal();
    size_t at = 0;
    while ((at = journal.find(" rx 115200 acl ", at)) != std::string::npos) {
      at += 15;
      packets.push_back(journal.substr(at, 14));  // "02 hh hh ll ll"
    }
    return packets;
  }
  int CountInJournal(const std::string& part) {
    const std::string journal = m_sim->Journal();
    int count = 0;
    for (size_t at = 0; (at = journal.find(part, at)) != std::string::npos; at += part.size()) count++;
    return count;
  }

  testenv::BtVirt m_rig;  // not started
  std::unique_ptr<testenv::SimVC> m_sim;
  InfoRecorder* m_info = nullptr;
};

TEST_F(ACLSimVCTest, ThousandBytesWaitForTheSizeThenGoOutAs339_339_322OnThreeCredits) {
  StartSim("339:10");
  auto client = Connect();
  OpenHCI(*client);
  // Nothing has asked the buffer size yet: the data waits for it.
  ASSERT_EQ(0, SendACL(*client, 0x001, 1000).Status());
  EXPECT_EQ(0, NextSendComplete(*client));
  ASSERT_TRUE(m_sim->WaitForJournal("rx 115200 acl 02 01 10 42 01")) << m_sim->Journal();
  EXPECT_EQ((std::vector<std::string>{"02 01 20 53 01", "02 01 10 53 01", "02 01 10 42 01"}), ReceivedACL())
      << m_sim->Journal();
  // Read_Buffer_Size was written once, before the first fragment.
  EXPECT_EQ(1, CountInJournal("rx 115200 cmd 01 05 10 00")) << m_sim->Journal();
  const std::string journal = m_sim->Journal();
  EXPECT_LT(journal.find("rx 115200 cmd 01 05 10 00"), journal.find("rx 115200 acl")) << journal;
  EXPECT_EQ(std::string::npos, journal.find("overrun")) << journal;
  // Three credits of ten went, and the completion brought them back.
  ASSERT_TRUE(testenv::WaitFor([&] {
    for (const auto& line : m_info->CreditLines())
      if (line == "Write credits = 0xA (Number of Completed Packets event)") return true;
    return false;
  })) << testing::PrintToString(m_info->CreditLines());
  const std::vector<std::string> lines = m_info->CreditLines();
  const std::vector<std::string> expected = {
      "Write credits = 0xA (Read_Buffer_Size completed)",
      "Write credits = 0x9 (ACL data enqueued for transmission)",
      "Write credits = 0x8 (ACL data enqueued for transmission)",
      "Write credits = 0x7 (ACL data enqueued for transmission)",
      "Write credits = 0xA (Number of Completed Packets event)"};
  EXPECT_EQ(expected, lines);
}

TEST_F(ACLSimVCTest, QueuedFragmentsFailWithTheLinkOrTheReset) {
  // One 20-byte buffer: of 100 bytes one fragment is out, four wait.
  StartSim("20:1");
  auto client = Connect();
  OpenHCI(*client);
  ASSERT_EQ(0u, Command(*client, "Read_Buffer_Size").Status());
  ASSERT_TRUE(testenv::WaitFor([&] { return !m_info->CreditLines().empty(); }));

  ASSERT_EQ(0, SendACL(*client, 0x002, 100).Status());
  ASSERT_EQ(0, Command(*client, "Disconnect", {{"Connection_Handle", 0x002}, {"Reason", 0x13}}).Status());
  EXPECT_EQ(eSTAT_connection_lost, NextSendComplete(*client));

  ASSERT_EQ(0, SendACL(*client, 0x003, 100).Status());
  ASSERT_EQ(0, Command(*client, "Reset").Status());
  EXPECT_EQ(eSTAT_device_was_reset, NextSendComplete(*client));
  // The Reset's Command Complete resets again: data sent before it would fail
  // the same way.
  ASSERT_TRUE(m_sim->WaitForJournal("tx 115200 event 04 0e 04 01 03 0c 00")) << m_sim->Journal();
  usleep(200000);

  // After the reset the size is asked again before data goes out, and the
  // credits start from the controller's count, not from what was in flight.
  const int asked = CountInJournal("rx 115200 cmd 01 05 10 00");
  ASSERT_EQ(0, SendACL(*client, 0x004, 30).Status());
  EXPECT_EQ(0, NextSendComplete(*client));
  EXPECT_EQ(asked + 1, CountInJournal("rx 115200 cmd 01 05 10 00")) << m_sim->Journal();
  ASSERT_TRUE(m_sim->WaitForJournal("rx 115200 acl 02 04 10 0a 00")) << m_sim->Journal();
  EXPECT_EQ(std::string::npos, m_sim->Journal().find("overrun")) << m_sim->Journal();
}

}  // namespace
