// HID windows of the whole program on two controllers of the emulator,
// offscreen, worked as a user works them: B connects to A and disconnects and
// its window closes; A's connect to B, which nobody on B answers, times out;
// B's window comes back and connects to A. Both windows then show the one
// HID connection up, and no box tells of a service that is not open: what
// the timed-out connect left behind is never taken for the new connection.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "../../hcicontrolwindow/apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btclientserver/btlocalclient.h"
#include "hidprofile/hidprofilehooks.h"
#include "hidprofile/ui/hidprofilewindow.h"
#include "l2cap/transportl2capstate.h"
#include "platform/boxpresenter.h"

namespace {

const char* const cA = "com7@115200nfc";
const char* const cB = "com8@115200nfc";

// What the program logs, per transport: the Read_BD_ADDR answers, and the
// L2CAP Connection Requests it sent with their PSMs.
class Recorder : public BTPacketSubscriber_t {
 public:
  void PacketReceived(uint32, uint32, const char* transport_name, uint16 data_context, const uint8* bytes, int32 count,
                      std::string&) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if ((data_context & 0x0FFF) == 0x002) {
      const int32 offset = (data_context & 0x2000) ? 1 : 0;
      const uint8* event = bytes + offset;
      // Command Complete of Read_BD_ADDR (0x1009) with status 0.
      if (count - offset < 12 || event[0] != 0x0E || event[3] != 0x09 || event[4] != 0x10 || event[5] != 0) return;
      char text[16];
      snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", event[11], event[10], event[9], event[8], event[7],
               event[6]);
      m_addresses.emplace_back(transport_name, text);
    } else if (data_context == 0x1020 && count >= 14) {
      // Handle, PSM, length and CID, then the payload: on the signalling
      // channel a Connection Request is code 2 with the PSM after its header.
      const uint16 cid = (uint16)(bytes[6] | bytes[7] << 8);
      if (cid == 0x0001 && bytes[8] == 0x02) m_requests.emplace_back(transport_name, bytes[12] | bytes[13] << 8);
    }
  }
  std::string Address(const std::string& transport) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& [name, address] : m_addresses)
      if (name == transport) return address;
    return "";
  }
  // The Connection Requests for the PSM the transport sent since the last call.
  int TakeRequests(const std::string& transport, int psm) {
    std::lock_guard<std::mutex> hold(m_lock);
    int n = 0;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
      if (it->first == transport && it->second == psm) {
        n++;
        it = m_requests.erase(it);
      } else {
        ++it;
      }
    }
    return n;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<std::string, std::string>> m_addresses;
  std::vector<std::pair<std::string, int>> m_requests;
};

class HIDTwoControllers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(m_rig.BridgeToPty(7).empty()) << m_rig.Log();
    ASSERT_FALSE(m_rig.BridgeToPty(8).empty()) << m_rig.Log();
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    RegisterL2CAPLayer();
    RegisterHIDProfile();
    RegisterHIDProfileWindows();
    SetBoxPresenter(&m_boxes);
  }
  void TearDown() override { SetBoxPresenter(nullptr); }

  // A HID window on the transport in BD_ADDR mode, accepting connections,
  // with HCI active.
  static HIDProfileWindow_t* Open(const char* transport) {
    g_app.Prefs().SetL2CAPConnectMode(transport, 1);
    g_app.Prefs().SetL2CAPAcceptIncoming(transport, true);
    auto* w = static_cast<HIDProfileWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_hid, transport, nullptr));
    if (w == nullptr) return nullptr;
    w->OnButtonClicked(w->HCICheckBox(), 999);
    if (!apprig::WaitUntil([&]() { return w->HCIActive() && w->EnableRequested(); })) return nullptr;
    apprig::Settle();
    return w;
  }
  std::string Address(const char* transport) {
    BTProtocolContainer_t parameters;
    parameters.AddStringParameter("opcode", "Read_BD_ADDR");
    AppLink().SendHCICommand(transport, parameters, false);
    std::string address;
    apprig::WaitUntil([&]() { return !(address = m_recorder->Address(transport)).empty(); });
    return address;
  }
  static void Click(HIDProfileWindow_t* w) {
    w->OnButtonClicked(w->Control(eL2WC_connect_button), 1000 + eL2WC_connect_button);
  }
  static std::string Button(HIDProfileWindow_t* w) {
    std::string text;
    w->GetControlText(w->Control(eL2WC_connect_button), text);
    return text;
  }
  static bool Up(HIDProfileWindow_t* w) { return w->Connected() && !w->ConnectPending(); }
  static bool Idle(HIDProfileWindow_t* w) { return !w->Connected() && !w->ConnectPending(); }
  // The texts of the boxes shown since the last call.
  std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    for (const MessageBoxRequest_t& box : m_boxes.Shown())
      if (box.caption != "Assert failed") texts.push_back(box.caption + ": " + box.text);
    m_boxes.Clear();
    return texts;
  }

  testenv::BtVirt m_rig;
  ScriptedBoxPresenter_t m_boxes;
  // The link deletes it when it is removed.
  Recorder* m_recorder = new Recorder;
};

TEST_F(HIDTwoControllers, AConnectAfterATimedOutOneComesUpCleanOnBothSides) {
  std::vector<std::string> boxes_after_timeout, boxes_after_reconnect, boxes_at_end;
  std::string buttons_after_reconnect, buttons_after_own_connect;
  int interrupt_requests_of_a_on_b_connect = -1, interrupt_requests_of_a_on_own_connect = -1;
  bool timed_out = false, reconnected = false, down = false, own_connect = false;
  int code = apprig::RunProgram([&]() {
    const int32 id = AppLink().AddPacketSubscriber(m_recorder);
    ASSERT_GE(id, 0);
    HIDProfileWindow_t* a = Open(cA);
    ASSERT_NE(a, nullptr) << m_rig.Log();
    HIDProfileWindow_t* b = Open(cB);
    ASSERT_NE(b, nullptr) << m_rig.Log();
    const std::string address_a = Address(cA);
    const std::string address_b = Address(cB);
    ASSERT_FALSE(address_a.empty());
    ASSERT_FALSE(address_b.empty());
    a->SetControlText(a->Control(eL2WC_device), address_b.c_str());
    b->SetControlText(b->Control(eL2WC_device), address_a.c_str());

    // B connects to A, then disconnects, and its window goes (with it B's
    // L2CAP layer: nothing on B answers L2CAP any more).
    Click(b);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return Up(a) && Up(b); }, 20000)) << Button(a) << " / " << Button(b);
    Click(b);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return Idle(a) && Idle(b); }, 20000)) << Button(a) << " / " << Button(b);
    b->Close();
    apprig::Settle();
    Boxes();

    // A's connect to B goes unanswered and ends by itself.
    Click(a);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return a->ConnectPending(); }, 4000));
    timed_out = apprig::WaitUntil([&]() { return Idle(a); }, 40000);
    apprig::WaitUntil([&]() { return !m_boxes.Shown().empty(); });
    boxes_after_timeout = Boxes();
    m_recorder->TakeRequests(cA, 0x0013);

    // B's window again, and B connects to A: B opens both channels.
    b = Open(cB);
    ASSERT_NE(b, nullptr);
    b->SetControlText(b->Control(eL2WC_device), address_a.c_str());
    Click(b);
    reconnected = apprig::WaitUntil([&]() { return Up(a) && Up(b); }, 20000);
    // Each side sends its window's descriptor once it sees the connection;
    // their answers come in before the look.
    for (int i = 0; i < 50; i++) apprig::Settle();
    buttons_after_reconnect = Button(a) + " / " + Button(b);
    boxes_after_reconnect = Boxes();
    interrupt_requests_of_a_on_b_connect = m_recorder->TakeRequests(cA, 0x0013);

    // A ends it; then A's own connect opens both channels from A.
    Click(a);
    down = apprig::WaitUntil([&]() { return Idle(a) && Idle(b); }, 20000);
    Click(a);
    own_connect = apprig::WaitUntil([&]() { return Up(a) && Up(b); }, 20000);
    for (int i = 0; i < 50; i++) apprig::Settle();
    buttons_after_own_connect = Button(a) + " / " + Button(b);
    interrupt_requests_of_a_on_own_connect = m_recorder->TakeRequests(cA, 0x0013);
    boxes_at_end = Boxes();
    AppLink().RemovePacketSubscriber(id);
  });
  EXPECT_EQ(code, 0);
  auto lines = [](const std::vector<std::string>& texts) {
    std::string shown;
    for (const std::string& text : texts) shown += text + "\n";
    return shown;
  };
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(std::vector<std::string>{"L2CAP Error: L2CAP connect failed.  Error: Timeout period elapsed (E0010041)"},
            boxes_after_timeout);
  // The interrupt channel the timed-out connect would have opened is not
  // opened for B's connection: B opens its own.
  EXPECT_TRUE(reconnected);
  EXPECT_EQ("Disconnect now / Disconnect now", buttons_after_reconnect);
  EXPECT_EQ(0, interrupt_requests_of_a_on_b_connect);
  EXPECT_TRUE(boxes_after_reconnect.empty()) << lines(boxes_after_reconnect);
  EXPECT_TRUE(down);
  EXPECT_TRUE(own_connect);
  EXPECT_EQ("Disconnect now / Disconnect now", buttons_after_own_connect);
  EXPECT_EQ(1, interrupt_requests_of_a_on_own_connect);
  EXPECT_TRUE(boxes_at_end.empty()) << lines(boxes_at_end);
}

}  // namespace
