// The L2CAP profile window base in the whole program, offscreen: which
// controls HCI enables, the enable the window keeps registered, the checks of
// handle and BD_ADDR texts with their boxes, the requests Connect sends, and
// the button text that follows the channel state the server reports.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>

#include <string>
#include <vector>

#include "../../hcicontrolwindow/apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "l2cap/ui/l2capwindow.h"
#include "platform/boxpresenter.h"

namespace {

// A parameter memory with ACL handles and one device mapped to a handle.
class FakeMemory_t : public ParameterMemory_t {
 public:
  // False means absent, and the output value is left untouched, so a caller must go by the result.
  bool GetTransportIntParameter(const char*, const char*, uint32&) override { return false; }
  const char* GetTransportStringParameter(const char*, const char*) override { return nullptr; }
  bool HasConnectionParameter(const char*, uint16, const char*) override { return false; }
  bool GetConnectionIntParameter(const char*, uint16, const char*, uint32&) override { return false; }
  // Only handle 0x2A has an address; 0x05 is listed as a handle but belongs to no known device.
  // GetBDAddrIntParameter is the same mapping in reverse, so the window can translate its text
  // both ways.
  const char* GetConnectionStringParameter(const char*, uint16 handle, const char* name) override {
    return handle == 0x2A && std::string(name) == "BD_ADDR" ? "AABBCCDDEEFF" : nullptr;
  }
  bool HasBDAddrParameter(const char*, const char*, const char*) override { return false; }
  bool GetBDAddrIntParameter(const char*, const char* address, const char* name, uint32& value) override {
    // The address must match exactly, as 12 upper-case digits without separators. Any other
    // address is unknown, which the channel state test uses to force the window back to handle
    // mode.
    if (std::string(address) != "AABBCCDDEEFF" || std::string(name) != "Connection_Handle") return false;
    value = 0x2A;
    return true;
  }
  const char* GetBDAddrStringParameter(const char*, const char*, const char*) override { return nullptr; }
  bool IsDiscoveredDevice(const char*, const char*) override { return false; }
  bool GetDiscoveredDeviceIntParameter(const char*, const char*, const char*, uint32&) override { return false; }
  std::vector<uint16> ListConnectionHandles(const char*, int) override { return handles; }
  std::vector<std::string> CollectKnownBDAddrs() override { return {"AABBCCDDEEFF"}; }
  // Given in descending order, so the ascending menu in the device menu test cannot come from
  // here. Public, so that a test can make a handle disappear.
  std::vector<uint16> handles{0x2A, 0x05};
};

// Records the requests as "code enab=.. text=.. conh=.. bdad=.. accept/master".
class RecordingLink_t : public NullAppLink_t {
 public:
  // Writes the request down at once and sends nothing. No completion or channel state ever comes
  // back through this link, so the tests call the window's handlers themselves.
  void PostRequest(BTCommandContainer_t& request) override {
    const uint32 code = request.Command();
    std::string line;
    // A command code is four characters packed into 32 bits with the first in the top byte; shifts
    // of 24, 16, 8 and 0 spell 'l2en' as "l2en".
    for (int shift = 24; shift >= 0; shift -= 8) line += (char)((code >> shift) & 0xFF);
    // A request without the flag gets neither word, as in "l2ds HID h=4095", so "off" means a flag
    // that is present and false.
    if (request.HasEnableFlag()) line += request.EnableFlag() ? " on" : " off";
    if (request.HasText()) line += std::string(" ") + request.Text();
    if (request.CountUINT16(BTProtocolContainer_t::cItem_connection_handle) > 0)
      line += " h=" + std::to_string(request.GetUINT16(BTProtocolContainer_t::cItem_connection_handle, 0));
    if (request.CountSTRING(BTProtocolContainer_t::cItem_bd_addr) > 0)
      line += std::string(" a=") + request.GetSTRING(BTProtocolContainer_t::cItem_bd_addr, 0);
    // The names are looked up in a fixed order, so the line does not depend on the order in which
    // the window added them. A parameter that is not found is left out.
    for (const char* name : {"Accept_Connections", "Switch_to_Master_Incoming"}) {
      uint32 value = 0;
      bool is_signed = false;
      if (success(request.FindIntParameterValue(name, value, is_signed)))
        line += std::string(" ") + name + "=" + std::to_string(value);
    }
    requests.push_back(line);
  }
  std::vector<std::string> requests;
  ParameterMemory_t* LockParameterPrefs() override {
    locks++;
    return &memory;
  }
  void UnlockParameterPrefs() override { locks--; }
  FakeMemory_t memory;
  // Locks taken minus locks given back: 0 once the window has paired its calls. Nothing is really
  // locked.
  int locks = 0;
};

// Global because RecordQuery is a free function with no object to keep results in; SetUp clears it
// between tests.
std::vector<std::string> g_queries;
void RecordQuery(AsynchMessage_t* message) {
  std::string line = message->GetSTRING('serv', 0);
  if (message->CountUINT16('conH') > 0) line += " h=" + std::to_string(message->GetUINT16('conH', 0));
  // Notes only that an address is present, not its bytes.
  if (message->CountBYTEARRAY('bdad') > 0) line += " bdad";
  g_queries.push_back(line);
  // The poster owns the message it is given. The line holds its own copy of the texts, so the
  // message can go now.
  delete message;
}

class TestWindow_t : public L2CAPWindow_t {
 public:
  explicit TestWindow_t(const char* transport) : L2CAPWindow_t(eTWK_hid, Info(), transport, nullptr, true) {
    // Known settings, whatever an earlier run stored.
    g_app.Prefs().SetL2CAPConnectMode(transport, 0);
    g_app.Prefs().SetL2CAPAllowRoleSwitch(transport, false);
    g_app.Prefs().SetL2CAPAcceptIncoming(transport, false);
    g_app.Prefs().SetL2CAPSwitchToMaster(transport, false);
    // The preferences are written above, before LoadState, so that the window starts from them:
    // handle mode and both incoming options off, seen later as "Use Existing Connection Handle"
    // and "Accept_Connections=0".
    AddBaseControls();
    LoadState();
    Start();
  }
  const char* ServiceName() override { return "HID"; }
  // Keeps one entry for each notification, so a repeated state that wrongly notifies again shows
  // as an extra entry. With both flags false the entry is an empty string.
  void ChannelStateChanged(bool connecting, bool connected) override {
    changes.push_back(std::string(connecting ? "connecting" : "") + (connected ? "connected" : ""));
  }
  std::vector<std::string> changes;

 private:
  // Static because it is called for the base class constructor's arguments, before the object's
  // own members exist.
  static CreateInfo_t Info() {
    CreateInfo_t info;
    info.title = "L2CAP: com8";
    info.window_class_name = "Test L2CAP Window";
    info.frame = {20, 20, 520, 220};
    return info;
  }
};

class L2CAPWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apprig::App();
    ASSERT_TRUE(apprig::InstallDefinitions());
    // Boxes and state queries go to the recorders before a window is created, so nothing waits for
    // a user to close a box.
    SetBoxPresenter(&m_boxes);
    L2CAPWindow_t::SetStateQueryPoster(RecordQuery);
    g_queries.clear();
  }
  void TearDown() override {
    // m_boxes dies with the fixture, so the global pointer to it must be cleared first.
    SetBoxPresenter(nullptr);
    L2CAPWindow_t::SetStateQueryPoster(nullptr);
  }
  // Runs body inside the program with m_link in place of the application's link. An ASSERT that
  // fails in body returns from body alone, so the previous link is still put back. ran shows that
  // the callback was reached, which the exit code by itself would not.
  void Run(const std::function<void()>& body) {
    bool ran = false;
    int code = apprig::RunProgram([&]() {
      AppServerLink_t* previous = &AppLink();
      SetAppLink(&m_link);
      body();
      SetAppLink(previous);
      ran = true;
    });
    EXPECT_EQ(0, code);
    EXPECT_TRUE(ran);
  }
  static std::string Text(L2CAPWindow_t* w, int index) {
    std::string text;
    w->GetControlText(w->Control(index), text);
    return text;
  }
  static void SetText(L2CAPWindow_t* w, const char* text) { w->SetControlText(w->Control(eL2WC_device), text); }
  // Calls the button handler directly instead of pressing the control, so a check box needs its
  // new tick from SetButtonCheck before this call.
  static void Click(L2CAPWindow_t* w, int index) {
    w->OnButtonClicked(w->Control(index), 1000 + index);
    apprig::Settle();
  }
  // Returns the boxes shown since the last call and forgets them, so each check sees only its own.
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : m_boxes.Shown()) texts.push_back(box.caption + ": " + box.text);
    m_boxes.Clear();
    return texts;
  }

  // A new fixture is made for each test, so recorded requests and changed handles do not carry
  // over.
  RecordingLink_t m_link;
  ScriptedBoxPresenter_t m_boxes;
};

// The address 010203040506 with its last byte first.
const uint8 c_address[6] = {0x06, 0x05, 0x04, 0x03, 0x02, 0x01};

TEST_F(L2CAPWindowTest, HCIEnablesTheControlsAndKeepsOneEnableRegistered) {
  Run([&]() {
    auto* w = new TestWindow_t("com8");
    apprig::Settle();
    // Relies on the enumerators from the connect type to the connect button being consecutive.
    for (int i = eL2WC_connect_type; i <= eL2WC_connect_button; i++) EXPECT_FALSE(w->Control(i)->isEnabled()) << i;
    EXPECT_FALSE(w->Control(eL2WC_accept_incoming)->isEnabled());
    EXPECT_EQ("Connect now", Text(w, eL2WC_connect_button));
    EXPECT_EQ("Use Existing Connection Handle", Text(w, eL2WC_connect_type));
    // Drops whatever was sent while the window started, so the one request counted below comes
    // from the change to HCI.
    m_link.requests.clear();

    w->TransportProtocolChanged(TranProtocol_t(eBTTP_hci, 0, true, false), false);
    for (int i = eL2WC_connect_type; i <= eL2WC_connect_button; i++) EXPECT_TRUE(w->Control(i)->isEnabled()) << i;
    EXPECT_TRUE(w->HCIActive());
    EXPECT_TRUE(w->EnableRequested());
    EXPECT_TRUE(qobject_cast<QAbstractButton*>(w->HCICheckBox())->isChecked());
    ASSERT_EQ(1u, m_link.requests.size());
    EXPECT_EQ("l2en on Accept_Connections=0 Switch_to_Master_Incoming=0", m_link.requests[0]);
    // "Switch to master" only with "Accept incoming connections".
    EXPECT_TRUE(w->Control(eL2WC_accept_incoming)->isEnabled());
    EXPECT_FALSE(w->Control(eL2WC_switch_to_master)->isEnabled());

    // A new option: the new enable before the withdrawal of the old one.
    m_link.requests.clear();
    // The tick is set before the handler runs, because the new enable must carry it as
    // Accept_Connections=1.
    w->SetButtonCheck(w->Control(eL2WC_accept_incoming), true);
    Click(w, eL2WC_accept_incoming);
    // In the reverse order there would be a moment with no enable of this window registered.
    ASSERT_EQ(2u, m_link.requests.size());
    EXPECT_EQ("l2en on Accept_Connections=1 Switch_to_Master_Incoming=0", m_link.requests[0]);
    EXPECT_EQ("l2en off", m_link.requests[1]);
    // Still true after an "l2en off": that request withdrew the old enable, not the new one.
    EXPECT_TRUE(w->EnableRequested());
    EXPECT_TRUE(w->Control(eL2WC_switch_to_master)->isEnabled());

    // Leaving HCI withdraws the enable and disables the controls again.
    m_link.requests.clear();
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_idle), false);
    ASSERT_EQ(1u, m_link.requests.size());
    EXPECT_EQ("l2en off", m_link.requests[0]);
    EXPECT_FALSE(w->EnableRequested());
    EXPECT_FALSE(w->Control(eL2WC_connect_button)->isEnabled());
    EXPECT_FALSE(w->Control(eL2WC_accept_incoming)->isEnabled());
    w->Close();
    apprig::Settle();
  });
}

TEST_F(L2CAPWindowTest, ConnectChecksTheTextAndTheButtonFollowsTheChannelState) {
  Run([&]() {
    auto* w = new TestWindow_t("com8");
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_hci, 0, true, false), false);
    apprig::Settle();
    m_link.requests.clear();

    // A connection handle has 12 bits, so 0x1000 is the first value too large and 0xFFF, 4095, the
    // largest that fits.
    SetText(w, "0x1000");
    EXPECT_FALSE(w->Connect("HID"));
    EXPECT_EQ(std::vector<std::string>{"L2CAP Error: Invalid connection handle."}, BoxTexts());
    EXPECT_FALSE(w->QueryConnectedState());
    SetText(w, "0xFFF");
    EXPECT_TRUE(w->Connect("HID"));
    ASSERT_EQ(1u, m_link.requests.size());
    EXPECT_EQ("l2cn off HID h=4095", m_link.requests[0]);
    // Covers the refused query above as well: it returned false without a box of its own, since
    // the boxes were last collected before it.
    EXPECT_TRUE(BoxTexts().empty());
    g_queries.clear();
    EXPECT_TRUE(w->QueryConnectedState());
    EXPECT_EQ(std::vector<std::string>{"HID h=4095"}, g_queries);

    // Only the channel state moves the window; a repeat changes nothing.
    EXPECT_FALSE(w->ConnectPending());
    // The last argument is the channel state: 1 is connecting, 2 is open and 0 is closed, and the
    // button text follows it.
    w->HandleL2CAPChannelStateUpdate(0x0FFF, c_address, "HID", 1);
    EXPECT_EQ("Cancel connect", Text(w, eL2WC_connect_button));
    w->HandleL2CAPChannelStateUpdate(0x0FFF, c_address, "HID", 2);
    EXPECT_EQ("Disconnect now", Text(w, eL2WC_connect_button));
    w->HandleL2CAPChannelStateUpdate(0x0FFF, c_address, "HID", 2);
    EXPECT_EQ((std::vector<std::string>{"connecting", "connected"}), w->changes);
    // Another handle's teardown is not this window's.
    w->HandleL2CAPChannelStateUpdate(0x0042, c_address, "HID", 0);
    EXPECT_TRUE(w->Connected());
    apprig::SaveScreenshot("l2cap_window_connected.png");

    // The button now disconnects.
    m_link.requests.clear();
    Click(w, eL2WC_connect_button);
    ASSERT_EQ(1u, m_link.requests.size());
    EXPECT_EQ("l2ds HID h=4095", m_link.requests[0]);
    w->HandleL2CAPChannelStateUpdate(0x0FFF, c_address, "HID", 0);
    EXPECT_EQ("Connect now", Text(w, eL2WC_connect_button));

    // BD_ADDR mode: 12 hexadecimal digits exactly.
    w->ComboBoxSetCurSel(w->Control(eL2WC_connect_type), 1);
    w->OnSelectionChanged(w->Control(eL2WC_connect_type), 1000 + eL2WC_connect_type, 1);
    // Eleven digits, thirteen digits, and twelve characters of which the last is not hexadecimal.
    for (const char* bad : {"01020304050", "0102030405060", "01020304050G"}) {
      SetText(w, bad);
      EXPECT_FALSE(w->Connect("HID")) << bad;
      EXPECT_EQ(std::vector<std::string>{"L2CAP Error: Invalid BD_ADDR."}, BoxTexts()) << bad;
    }
    m_link.requests.clear();
    SetText(w, "010203040506");
    EXPECT_TRUE(w->Connect("HID"));
    ASSERT_EQ(1u, m_link.requests.size());
    EXPECT_EQ("l2cn off HID a=010203040506", m_link.requests[0]);
    // The update's address matches the text (bytes least significant first).
    w->HandleL2CAPChannelStateUpdate(0x0001, c_address, "HID", 1);
    EXPECT_EQ("Cancel connect", Text(w, eL2WC_connect_button));

    // An address the parameter memory does not know: back to handle mode.
    const uint8 other[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // Ends the pending connect, so the next update finds the window without a channel. While it
    // was connected, the update for handle 0x0042 was ignored.
    w->HandleL2CAPChannelStateUpdate(0x0001, c_address, "HID", 0);
    w->HandleL2CAPChannelStateUpdate(0x0023, other, "HID", 1);
    EXPECT_EQ("Use Existing Connection Handle", Text(w, eL2WC_connect_type));
    // The window writes handles as 0x and three digits, which is enough for 12 bits.
    EXPECT_EQ("0x023", Text(w, eL2WC_device));
    EXPECT_TRUE(w->ConnectPending());
    w->Close();
    apprig::Settle();
  });
}

// A connect that ends without the channel coming up shows its failure in
// one box; a cancelled connect and the end of an open channel show none.
TEST_F(L2CAPWindowTest, AFailedConnectIsToldWithItsStatus) {
  Run([&]() {
    auto* w = new TestWindow_t("com8");
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_hci, 0, true, false), false);
    apprig::Settle();
    // Makes the updates for handle 0x2A below this window's own.
    SetText(w, "0x02A");
    struct {
      uint8 before;  // the state reported first (1 connecting, 2 up)
      status_t failure;
      const char* box;  // empty: none
    } cases[] = {
        {1, eSTAT_timeout_elapsed, "L2CAP Error: L2CAP connect failed.  Error: Timeout period elapsed (E0010041)"},
        {1, eSTAT_connection_failed, "L2CAP Error: L2CAP connect failed.  Error: Connection failed (E001000A)"},
        {1, eSTAT_ok, ""},
        {2, eSTAT_connection_lost, ""},
    };
    for (const auto& c : cases) {
      // Called only to empty the recorder, so a box left from the case before is not counted in
      // this one.
      BoxTexts();
      w->HandleL2CAPChannelStateUpdate(0x2A, c_address, "HID", c.before);
      // The box depends on the state before as well as on the status. From 1 to 0 with
      // eSTAT_timeout_elapsed is a failed connect and shows one; from 1 to 0 with eSTAT_ok is a
      // cancelled connect; from 2 to 0 is the end of an open channel, silent even with
      // eSTAT_connection_lost.
      w->HandleL2CAPChannelStateUpdate(0x2A, c_address, "HID", 0, c.failure);
      EXPECT_EQ("Connect now", Text(w, eL2WC_connect_button)) << c.failure;
      const std::vector<std::string> boxes = BoxTexts();
      if (*c.box == 0)
        EXPECT_TRUE(boxes.empty()) << c.failure << " " << (boxes.empty() ? "" : boxes[0]);
      else
        EXPECT_EQ(std::vector<std::string>{c.box}, boxes) << c.failure;
    }
    w->Close();
    apprig::Settle();
  });
}

TEST_F(L2CAPWindowTest, TheDeviceMenusFollowTheParameterMemoryAndAFailedEnableIsReported) {
  Run([&]() {
    auto* w = new TestWindow_t("com8");
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_hci, 0, true, false), false);
    apprig::Settle();
    // Handles sorted ascending.
    std::string item;
    ASSERT_EQ(2, w->ComboBoxGetCount(w->Control(eL2WC_device)));
    w->ComboBoxGetItemText(w->Control(eL2WC_device), 0, item);
    EXPECT_EQ("0x005", item);
    // Handle 0x02A is device AABBCCDDEEFF, and back.
    SetText(w, "0x02A");
    w->ComboBoxSetCurSel(w->Control(eL2WC_connect_type), 1);
    // The change of mode translates the text through the parameter memory: handle 0x2A has the
    // BD_ADDR AABBCCDDEEFF, and the switch back finds Connection_Handle 0x2A for that address.
    w->OnSelectionChanged(w->Control(eL2WC_connect_type), 1000 + eL2WC_connect_type, 1);
    EXPECT_EQ("AABBCCDDEEFF", Text(w, eL2WC_device));
    w->ComboBoxSetCurSel(w->Control(eL2WC_connect_type), 0);
    w->OnSelectionChanged(w->Control(eL2WC_connect_type), 1000 + eL2WC_connect_type, 0);
    EXPECT_EQ("0x02A", Text(w, eL2WC_device));
    // The handle the text named is gone: the text is cleared.
    m_link.memory.handles = {0x05};
    // Changing the fake's list tells the window nothing; this call makes it read the handles
    // again.
    w->ConnectionHandlesChanged();
    EXPECT_EQ("", Text(w, eL2WC_device));
    EXPECT_EQ(1, w->ComboBoxGetCount(w->Control(eL2WC_device)));
    EXPECT_EQ(0, m_link.locks);

    // A failed enable: one box, and the window's enable is withdrawn.
    m_link.requests.clear();
    BTCommandContainer_t enable;
    enable.SetCommand('l2en');
    enable.SetEnableFlag(true);
    // The completion is delivered by hand, with the request and a negative status as the failure.
    w->HandleCommandComplete(enable, -5);
    const std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(1u, boxes.size());
    // Position 0 means that the box starts with this text; the status text after it is left open.
    EXPECT_EQ(0u, boxes[0].find("L2CAP Error: L2CAP enable failed.  Error: ")) << boxes[0];
    EXPECT_EQ(std::vector<std::string>{"l2en off"}, m_link.requests);
    EXPECT_FALSE(w->EnableRequested());
    // A failed disable is not the window's concern.
    enable.SetEnableFlag(false);
    // The same request and status with only the flag changed, so the flag alone decides that no
    // box is shown.
    w->HandleCommandComplete(enable, -5);
    EXPECT_TRUE(BoxTexts().empty());
    w->Close();
    apprig::Settle();
  });
}

}  // namespace
