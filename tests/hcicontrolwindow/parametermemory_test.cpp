// The whole program against two emulated controllers, offscreen: what the
// traffic showed comes back in the windows. After an inquiry and a
// connection, the command parameters dialog of Disconnect proposes the live
// connection handle, the inquiry results window makes the chosen device the
// transport's default address, and a link key request opens its dialog with
// the peer's address and "Link_Key_Request_Reply" chosen once a link key for
// the peer was seen.  An open Disconnect dialog's handle list follows the
// links as they end and come up.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QListWidget>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "hcicontrolwindow/inquiryresultswindow.h"
#include "hcicontrolwindow/replydialogs.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/ui/commandparametersdialog.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "testenv.h"

namespace {

// The pseudo-terminal is mapped to this port number, and the window is opened on the same one, so
// both uses must agree.
constexpr int cComPort = 7;
constexpr uint32 cBaudRate = 115200;

// HCI carries an address least significant byte first, so the bytes are printed from the last to
// the first, as the windows show them. Twelve digits and the terminator fit in the buffer.
std::string AddressText(const uint8* a) {
  char text[16];
  snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
  return text;
}

// Commands sent this way pass through the program's own link, so its parameter memory and windows
// see the traffic. Commands of the far host bypass the program.
void Send(const char* transport, const char* command, const std::vector<std::pair<const char*, uint32>>& ints,
          const std::vector<std::pair<const char*, std::string>>& texts = {}) {
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("opcode", command);
  for (const auto& [name, value] : ints) parameters.AddIntParameter(name, value, false);
  for (const auto& [name, text] : texts) parameters.AddStringParameter(name, text.c_str());
  AppLink().SendHCICommand(transport, parameters, false);
}

// A query of the program's parameter memory, under its lock.
template <class F>
auto WithMemory(F query) {
  // The answer is stored by value before the lock is released, so a query must return a copy and
  // not a pointer into the memory. Waits call this function anew for each poll, which keeps the
  // lock free between polls and lets incoming traffic update the memory.
  ParameterMemory_t* memory = AppLink().LockParameterPrefs();
  auto answer = query(memory);
  AppLink().UnlockParameterPrefs();
  return answer;
}

// The text a parameter's control of the dialog shows.
std::string ControlText(CommandParametersDialog_t* dialog, const char* parameter) {
  for (int32 i = 0; i < dialog->CountEntries(); ++i) {
    if (strcmp(dialog->EntryAt(i)->ParamInfo()->Name(), parameter) != 0) continue;
    QWidget* control = dialog->EntryAt(i)->Control();
    if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentText().toStdString();
  }
  return "<none>";
}

// The items of a parameter's combo box.
std::vector<std::string> ControlItems(CommandParametersDialog_t* dialog, const char* parameter) {
  std::vector<std::string> items;
  // An empty result means a box without items or no such box at all.
  for (int32 i = 0; i < dialog->CountEntries(); ++i) {
    if (strcmp(dialog->EntryAt(i)->ParamInfo()->Name(), parameter) != 0) continue;
    if (auto* combo = qobject_cast<QComboBox*>(dialog->EntryAt(i)->Control()))
      for (int n = 0; n < combo->count(); n++) items.push_back(combo->itemText(n).toStdString());
  }
  return items;
}

class ParameterMemoryProgramTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here also keeps the test body from running. The port must be
  // mapped and the definitions installed before the program runs, since the window is opened on
  // that port and commands are looked up by name.
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(m_rig.BridgeToPty(cComPort).empty()) << m_rig.Log();
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    RegisterHCIControlWindows();
  }
  testenv::BtVirt m_rig;
};

// The steps build on each other: inquiry, default address, connection, handle, link key, then loss
// and return of the link. Results are gathered in locals while the program runs and checked after
// it has ended.
TEST_F(ParameterMemoryProgramTest, WindowsProposeWhatTheTrafficShowed) {
  apprig::RawHost far(m_rig.ConnectH4());
  ASSERT_TRUE(far.Valid()) << m_rig.Log();
  // An opcode is the group shifted left by ten bits plus the command number: 0x03 << 10 | 0x03 =
  // 0x0C03.
  ASSERT_TRUE(far.SendCommand(0x0C03, {}));  // Reset
  ASSERT_TRUE(far.WaitForCommandComplete(0x0C03, nullptr));
  ASSERT_TRUE(far.SendCommand(0x1009, {}));  // Read_BD_ADDR
  std::vector<uint8> answer;
  ASSERT_TRUE(far.WaitForCommandComplete(0x1009, &answer));
  // One status byte precedes the six address bytes, hence the offset of 1 below.
  ASSERT_EQ(answer.size(), 7u);
  const std::string far_address = AddressText(answer.data() + 1);
  // Bit 0 enables inquiry scan, bit 1 page scan. Without them the far controller would neither
  // show up in the inquiry nor answer the program's page near the end.
  ASSERT_TRUE(far.SendCommand(0x0C1A, {0x03}));  // Write_Scan_Enable: inquiry and page scan
  ASSERT_TRUE(far.WaitForCommandComplete(0x0C1A, nullptr));

  // The flags start at the value that fails the final check, which is why two of them start true.
  // A failed assertion inside the lambda only leaves the lambda, so steps never reached must still
  // show up as failures.
  bool discovered = false, connected = false, link_key_dialog = false, reply_chosen = false, negative_chosen = true;
  bool key_before = true, key_after = false;
  std::vector<std::string> disconnect_items;
  std::string disconnect_handle, live_handle, default_address, link_key_text, new_handle, new_link_text;
  bool items_after_loss = false, items_after_new_link = false;
  int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* window = apprig::OpenHCIControlWindow(cComPort, cBaudRate, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(apprig::ActivateHCI(window));
    const std::string transport = window->Transport();

    // The program's inquiry finds the far controller: a discovered device.
    Send(transport.c_str(), "Write_Scan_Enable", {{"Scan_Enable", 3}});
    // The LAP is the general inquiry code. The length counts units of 1.28 s, so 2 means 2.56 s,
    // and 0 responses means no limit.
    Send(transport.c_str(), "Inquiry", {{"LAP", 0x9E8B33}, {"Inquiry_Length", 2}, {"Num_Responses", 0}});
    discovered = apprig::WaitUntil([&]() {
      return WithMemory(
          [&](ParameterMemory_t* m) { return m && m->IsDiscoveredDevice(transport.c_str(), far_address.c_str()); });
    });
    ASSERT_TRUE(discovered) << m_rig.Log();
    // The memory and the results window are waited for separately, as a remembered device doesn't
    // prove that the window is open yet.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return window->InquiryResults() != nullptr; }));

    // Choosing the device in the inquiry results makes it the default address.
    auto* results = qobject_cast<QListWidget*>(window->InquiryResults()->List());
    ASSERT_NE(results, nullptr);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return results->count() > 0; }));
    results->setCurrentRow(0);
    window->InquiryResults()->UseSelectedAddress();
    // The string is built inside the query, while the lock still protects the text behind the
    // pointer. A null pointer is replaced first, because std::string can't be built from it.
    default_address = WithMemory([&](ParameterMemory_t* m) {
      const char* text = m ? m->GetTransportStringParameter(transport.c_str(), "BD_ADDR") : nullptr;
      return std::string(text ? text : "<none>");
    });

    // The far side connects; the program accepts through its dialogs.
    ASSERT_TRUE(far.SendCommand(0x0401, {0x33, 0x8B, 0x9E, 0x02, 0x00}));  // Inquiry
    std::vector<uint8> result;
    ASSERT_TRUE(far.WaitForEvent(0x02, &result));
    // Byte 0 of the result is the response count, so bytes 1 to 6 are the address of the program's
    // controller. The packet types follow low byte first (0xCC18), then repetition mode, a
    // reserved byte, the clock offset and permission to switch roles: 13 bytes in all.
    std::vector<uint8> create = {result[1], result[2], result[3], result[4], result[5], result[6], 0x18,
                                 0xCC,      0x01,      0x00,      0x00,      0x00,      0x01};
    ASSERT_TRUE(far.SendCommand(0x0405, create));  // Create_Connection
    // Accepting takes two dialogs: the first picks the reply command, the second shows its
    // parameters and sends it. The far side gets its completion event only after both.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return window->ReplyDialog(eRS_connection) != nullptr; }));
    auto* request = static_cast<ConnectionRequestDialog_t*>(window->ReplyDialog(eRS_connection));
    qobject_cast<QAbstractButton*>(request->DismissalButton(0))->click();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return window->ParametersDialog() != nullptr; }));
    qobject_cast<QAbstractButton*>(window->ParametersDialog()->DismissalButton(0))->click();
    std::vector<uint8> complete;
    // Status 0 means success. Bytes 1 and 2 are the far controller's handle, kept for the
    // disconnection later on.
    connected = far.WaitForEvent(0x03, &complete) && complete.size() >= 3 && complete[0] == 0x00;
    ASSERT_TRUE(connected) << m_rig.Log();
    uint32 handle = 0;
    // The far side's completion says nothing about the program's progress, so the test waits until
    // the program has recorded its own handle. The list is tested first, so the handle is read
    // only once a link is live.
    ASSERT_TRUE(apprig::WaitUntil([&]() {
      return WithMemory([&](ParameterMemory_t* m) {
        return m && !m->ListConnectionHandles(transport.c_str(), 1).empty() &&
               m->GetTransportIntParameter(transport.c_str(), "Connection_Handle", handle);
      });
    }));
    char text[16];
    // The handle list writes at least three hexadecimal digits, so handle 1 would be 0x001.
    // Handles have 12 bits and never need more.
    snprintf(text, sizeof text, "0x%03X", handle);
    live_handle = text;

    // Disconnect proposes the live handle.
    window->OpenCommand("Disconnect");
    ASSERT_NE(window->ParametersDialog(), nullptr);
    disconnect_handle = ControlText(window->ParametersDialog(), "Connection_Handle");
    disconnect_items = ControlItems(window->ParametersDialog(), "Connection_Handle");
    EXPECT_TRUE(apprig::SaveScreenshot("parameter_memory_disconnect.png"));
    // Button 1 closes the dialog, where button 0 sent the command before. The link has to stay up,
    // because the authentication below uses its handle.
    qobject_cast<QAbstractButton*>(window->ParametersDialog()->DismissalButton(1))->click();
    apprig::Settle();

    // A link key for the peer, written to the program's controller, is seen.
    key_before = AppLink().HasLinkKey(transport.c_str(), far_address.c_str());
    std::string key;
    // Sixteen bytes in alternation, "A5 5A A5 ...", with a space before each byte but the first.
    for (int i = 0; i < 16; i++) key += (i ? " " : "") + std::string(i % 2 ? "5A" : "A5");
    Send(transport.c_str(), "Write_Stored_Link_Key", {{"Num_Keys_To_Write", 1}},
         {{"BD_ADDR[0]", far_address}, {"Link_Key[0]", key}});
    key_after = apprig::WaitUntil([&]() { return AppLink().HasLinkKey(transport.c_str(), far_address.c_str()); });

    // Authentication on the program's side: its controller asks for the key.
    Send(transport.c_str(), "Authentication_Requested", {{"Connection_Handle", handle}});
    // The controller needs a key to authenticate and so raises a Link Key Request, which opens
    // this dialog. It must come after the key was seen, since the dialog's initial choice depends
    // on that.
    link_key_dialog = apprig::WaitUntil([&]() { return window->ReplyDialog(eRS_link_key) != nullptr; }, 3000);
    ASSERT_TRUE(link_key_dialog) << m_rig.Log();
    auto* dialog = static_cast<AuthRequestReplyTypeDialog_t*>(window->ReplyDialog(eRS_link_key));
    link_key_text = dialog->RequestText();
    reply_chosen = qobject_cast<QAbstractButton*>(dialog->ReplyButton())->isChecked();
    negative_chosen = qobject_cast<QAbstractButton*>(dialog->NegativeReplyButton())->isChecked();
    EXPECT_TRUE(apprig::SaveScreenshot("parameter_memory_link_key_request.png"));

    // An open Disconnect dialog follows the links: the far side ends the
    // link, then the program pages the far side again.
    window->OpenCommand("Disconnect");
    ASSERT_NE(window->ParametersDialog(), nullptr);
    // The pointer is kept to show later that this very dialog was updated and not replaced by a
    // new one.
    CommandParametersDialog_t* open = window->ParametersDialog();
    // Each controller numbers its links itself, so the far side's own handle bytes are used here,
    // not the program's handle. Reason 0x13 says that the remote user ended the connection.
    ASSERT_TRUE(far.SendCommand(0x0406, {complete[1], complete[2], 0x13}));  // Disconnect
    // Waiting for the empty list before reconnecting matters: the new link may get the same handle
    // number, and an old entry would then look like the new one.
    items_after_loss = apprig::WaitUntil([&]() { return ControlItems(open, "Connection_Handle").empty(); });
    Send(transport.c_str(), "Create_Connection",
         {{"Packet_Type", 0xCC18},
          {"Page_Scan_Repetition_Mode", 1},
          {"Page_Scan_Mode", 0},
          {"Clock_Offset_Valid", 0},
          {"Clock_Offset", 0},
          {"Allow_Role_Switch", 0}},
         {{"BD_ADDR", far_address}});
    std::vector<uint8> request_event;
    ASSERT_TRUE(far.WaitForEvent(0x04, &request_event)) << m_rig.Log();  // Connection Request
    ASSERT_GE(request_event.size(), 6u);
    // A Connection Request starts with the caller's address. The accept command takes those six
    // bytes and a role, where 0x01 keeps the far side in its present role.
    std::vector<uint8> accept(request_event.begin(), request_event.begin() + 6);
    accept.push_back(0x01);
    ASSERT_TRUE(far.SendCommand(0x0409, accept));  // Accept_Connection_Request
    ASSERT_TRUE(apprig::WaitUntil([&]() {
      return WithMemory(
          [&](ParameterMemory_t* m) { return m && !m->ListConnectionHandles(transport.c_str(), 1).empty(); });
    }));
    const std::vector<uint16> handles =
        WithMemory([&](ParameterMemory_t* m) { return m->ListConnectionHandles(transport.c_str(), 1); });
    snprintf(text, sizeof text, "0x%03X", handles.front());
    new_handle = text;
    items_after_new_link = apprig::WaitUntil([&]() {
      // The pointer comparison comes first, so the controls are read only while the dialog is
      // still the window's current one. The list must hold exactly the new handle, with no
      // leftover beside it.
      return window->ParametersDialog() == open && ControlItems(open, "Connection_Handle") == std::vector{new_handle};
    });
    EXPECT_EQ(window->ParametersDialog(), open) << "the dialog stayed open";
    new_link_text = ControlText(open, "Connection_Handle");
    EXPECT_TRUE(apprig::SaveScreenshot("parameter_memory_disconnect_new_link.png"));
  });
  // These checks run even if the lambda stopped early, and then show how far it got.
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(discovered);
  EXPECT_EQ(default_address, far_address);
  EXPECT_TRUE(connected);
  EXPECT_FALSE(live_handle.empty());
  EXPECT_EQ(disconnect_handle, live_handle);
  EXPECT_EQ(disconnect_items, std::vector<std::string>{live_handle}) << "the list offers the live link";
  EXPECT_FALSE(key_before);
  EXPECT_TRUE(key_after);
  EXPECT_TRUE(link_key_dialog);
  // The request text holds more than the address, so it is searched and not compared whole.
  EXPECT_NE(link_key_text.find(far_address), std::string::npos) << link_key_text;
  EXPECT_TRUE(reply_chosen);
  EXPECT_FALSE(negative_chosen);
  EXPECT_TRUE(items_after_loss) << "the ended link leaves the list";
  EXPECT_TRUE(items_after_new_link) << "the new link joins the list";
  EXPECT_EQ(new_link_text, new_handle) << "the emptied box shows the new link";
}

}  // namespace
