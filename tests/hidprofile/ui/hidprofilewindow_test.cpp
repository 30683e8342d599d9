// The HID profile window in the whole program, offscreen, against a recording
// link that owns a real descriptor list: importing a descriptor (refusals, a
// parse error that selects its line, the new one selected), picking it sends
// it as the link's active descriptor, the transactions list sends at once or
// through the command dialog, 'hrpd' for another link changes nothing,
// removal falls back to the boot descriptor; a screenshot of the window.
#include <gtest/gtest.h>

#include <QApplication>

#include <string>
#include <vector>

#include "../../hcicontrolwindow/apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "hidprofile/reportdescriptorslist.h"
#include "hidprofile/ui/hidprofilewindow.h"
#include "hidprofile/ui/importreportdescriptordialog.h"
#include "platform/boxpresenter.h"
#include "prefs/btprefs.h"
#include "win32support/messagecodes.h"

namespace {

// Stands in for the remembered parameters of one connection: handle 0x2A maps to BD_ADDR
// AABBCCDDEEFF. The connection list and the known addresses name the same pair, and the other
// lookups report nothing found.
class FakeMemory_t : public ParameterMemory_t {
 public:
  bool GetTransportIntParameter(const char*, const char*, uint32&) override { return false; }
  const char* GetTransportStringParameter(const char*, const char*) override { return nullptr; }
  bool HasConnectionParameter(const char*, uint16, const char*) override { return false; }
  bool GetConnectionIntParameter(const char*, uint16, const char*, uint32&) override { return false; }
  const char* GetConnectionStringParameter(const char*, uint16 handle, const char* name) override {
    // The name is wrapped in a std::string so that its characters are compared, not its pointer.
    // The literal has static storage, so the returned pointer outlives the call.
    return handle == 0x2A && std::string(name) == "BD_ADDR" ? "AABBCCDDEEFF" : nullptr;
  }
  bool HasBDAddrParameter(const char*, const char*, const char*) override { return false; }
  bool GetBDAddrIntParameter(const char*, const char*, const char*, uint32&) override { return false; }
  const char* GetBDAddrStringParameter(const char*, const char*, const char*) override { return nullptr; }
  bool IsDiscoveredDevice(const char*, const char*) override { return false; }
  bool GetDiscoveredDeviceIntParameter(const char*, const char*, const char*, uint32&) override { return false; }
  std::vector<uint16> ListConnectionHandles(const char*, int) override { return {0x2A}; }
  std::vector<std::string> CollectKnownBDAddrs() override { return {"AABBCCDDEEFF"}; }
};

class RecordingLink_t;
// Points at the link on the stack of Run, so it is valid only while a test body runs there.
RecordingLink_t* g_link = nullptr;

// The list's owner: its 'rdch' reaches every HID window as the registrar
// hands it on.
class Host_t : public ReportDescriptorsHost_t {
 public:
  // Borrowed pointers, filled by OpenConnected. A window built directly in a test is not told of
  // list changes.
  std::vector<HIDProfileWindow_t*> windows;
  void LockReportDescriptors() override {}
  void UnlockReportDescriptors() override {}
  // Builds the message and hands it to each window directly, so the windows have handled it by the
  // time this call returns.
  void NotifyReportDescriptorsChanged(void* requester, const char* name, bool removed) override {
    AsynchMessage_t message(eWMSG_report_descriptors_changed);
    // The requester travels as the bytes of its pointer value, not as the object it points at. The
    // local copy gives SetBYTEARRAY an address to read them from.
    const uintptr_t value = (uintptr_t)requester;
    message.SetBYTEARRAY('rqby', &value, (int32)sizeof value, 0);
    message.SetSTRING('rdnm', name, 0);
    message.SetBOOL('remv', removed, 0);
    for (HIDProfileWindow_t* window : windows) window->HandleNotification(message);
  }
};

// Turns each call the window makes on its link into one short text line, so a test can compare
// both the content and the order of the traffic. It also owns the descriptor list and the
// parameter memory that the window works on.
class RecordingLink_t : public NullAppLink_t {
 public:
  // The list is given the address of host, so host must stay declared before list: members are
  // built in declaration order and destroyed in reverse.
  RecordingLink_t() : list(&host) {
    g_app.Prefs().LoadReportDescriptors(list);  // the boot descriptor first
  }
  void PostRequest(BTCommandContainer_t& request) override {
    const uint32 code = request.Command();
    std::string line;
    // Unpacks the four-character command code from the high byte down. 0x6C32636E gives 'l', '2',
    // 'c', 'n', recorded as "l2cn".
    for (int shift = 24; shift >= 0; shift -= 8) line += (char)((code >> shift) & 0xFF);
    requests.push_back(line);
  }
  void SendHIDCommand(const char* transport, const char* bd_addr, uint16 handle,
                      const BTProtocolContainer_t& parameters) override {
    uint32 type = 0;
    bool has_int = false, is_signed = false;
    const char* text = parameters.FindParameterValue("Transaction Type", type, has_int, is_signed);
    std::string line = "shid ";
    // A numeric value is recorded in decimal, a value without a number by its text, and a missing
    // one as "?". GET_PROTOCOL therefore shows up as "shid 6".
    line += has_int ? std::to_string(type) : std::string(text != nullptr ? text : "?");
    // The address wins when there is one; otherwise the handle is written in decimal, so 0x2A
    // appears as h=42.
    line += bd_addr != nullptr ? std::string(" a=") + bd_addr : " h=" + std::to_string(handle);
    requests.push_back(line);
  }
  void SetActiveHIDReportDescriptor(const char* transport, const char* bd_addr, uint16 handle,
                                    const char* name) override {
    requests.push_back(std::string("shrd ") + name +
                       (bd_addr != nullptr ? std::string(" a=") + bd_addr : " h=" + std::to_string(handle)));
  }
  void RequestActiveHIDReportDescriptor(const char* transport, const uint8* bd_addr, uint16 handle) override {
    // The address arrives as raw bytes here, so only its presence is recorded, not its value.
    requests.push_back(bd_addr != nullptr ? "rhrd bdad" : "rhrd h=" + std::to_string(handle));
  }
  // Takes ownership: the message must come from new, and the caller must not touch it afterwards.
  void PostServerMessage(AsynchMessage_t* message) override { delete message; }
  ReportDescriptorsList_t* LockReportDescriptors() override { return &list; }
  void UnlockReportDescriptors() override {}
  ParameterMemory_t* LockParameterPrefs() override { return &memory; }
  void UnlockParameterPrefs() override {}
  // Swapping empties the record while handing it over, so each call returns just the requests made
  // since the previous one. Calling it before a step and dropping the result isolates that step's
  // traffic.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(requests);
    return out;
  }
  std::vector<std::string> requests;
  Host_t host;
  ReportDescriptorsList_t list;
  FakeMemory_t memory;
};

class HIDProfileWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apprig::App();
    ASSERT_TRUE(apprig::InstallDefinitions());
    SetBoxPresenter(&m_boxes);
  }
  // The presenter is a member of the fixture, so it must be unregistered before the fixture is
  // destroyed.
  void TearDown() override { SetBoxPresenter(nullptr); }
  // Runs the body inside the program with a fresh recording link installed. A failed ASSERT in the
  // body returns from the body alone, so the previous link is still put back before the recording
  // one goes out of scope. The ran flag catches a program that ends without reaching the body.
  void Run(const std::function<void()>& body) {
    bool ran = false;
    int code = apprig::RunProgram([&]() {
      RecordingLink_t link;
      g_link = &link;
      AppServerLink_t* previous = &AppLink();
      SetAppLink(&link);
      body();
      SetAppLink(previous);
      g_link = nullptr;
      ran = true;
    });
    EXPECT_EQ(0, code);
    EXPECT_TRUE(ran);
  }
  // Keeps the caption and at most 60 characters of the text, which is why some expected strings
  // stop in the middle of a word. The boxes are cleared, so the next call reports new ones only.
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : m_boxes.Shown()) texts.push_back(box.caption + ": " + box.text.substr(0, 60));
    m_boxes.Clear();
    return texts;
  }
  // Gives a window whose channel to handle 0x2A is up. The preferences are set before the window
  // is constructed, so that an earlier test's choices do not carry over.
  static HIDProfileWindow_t* OpenConnected() {
    g_app.Prefs().SetL2CAPConnectMode("com8", 0);
    g_app.Prefs().SetHIDReportDescriptorName("com8", cBootReportDescriptorName);
    g_app.Prefs().SetL2CAPAcceptIncoming("com8", false);
    auto* w = new HIDProfileWindow_t("com8", nullptr);
    g_link->host.windows.push_back(w);
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_hci, 0, true, false), false);
    w->SetControlText(w->Control(eL2WC_device), "0x02A");
    apprig::Settle();
    // Drops the opening traffic before the channel comes up, so whatever the connection itself
    // triggers is left for the test to check.
    g_link->Take();
    // Least significant byte first: read backwards, this is the AABBCCDDEEFF that FakeMemory_t
    // reports.
    static const uint8 address[6] = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};
    w->HandleL2CAPChannelStateUpdate(0x2A, address, "HID", 2);
    return w;
  }
  // Fills in and submits the import dialog. After a refusal the dialog stays open and the caller
  // has to close it; after a success ImportDialog() is null.
  static void Import(HIDProfileWindow_t* w, const char* name, const char* text) {
    w->OnButtonClicked(w->Control(eHIDC_import), 1000 + eHIDC_import);
    ASSERT_NE(w->ImportDialog(), nullptr);
    ImportReportDescriptorDialog_t* dialog = w->ImportDialog();
    dialog->SetControlText(dialog->NameEdit(), name);
    dialog->SetControlText(dialog->DescriptorEdit(), text);
    dialog->OnDismiss(0);
    apprig::Settle();
  }

  ScriptedBoxPresenter_t m_boxes;
};

// A vendor descriptor with report IDs 3 and 4, one line per item group.
const char* const c_vendor =
    "0x06 0x00 0xFF 0x09 0x01 0xA1 0x01\r\n"
    "0x85 0x03 0x75 0x08 0x95 0x02 0x09 0x01 0x81 0x02\r\n"
    "0x85 0x04 0x75 0x08 0x95 0x01 0x09 0x01 0xB1 0x02\r\n"
    "0xC0\r\n";

// The default layout shows every text whole and no control runs into
// another; its screenshot is kept.
TEST_F(HIDProfileWindowTest, TheDefaultLayoutShowsEveryTextWhole) {
  Run([&]() {
    HIDProfileWindow_t* w = OpenConnected();
    const std::vector<std::string> faults = apprig::LayoutFaults(w);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_TRUE(apprig::SaveWindowScreenshot(w->WindowHandle(), "hid_profile_window_default.png"));
    w->Close();
    apprig::Settle();
  });
}

TEST_F(HIDProfileWindowTest, ImportPickSendAndRemove) {
  Run([&]() {
    HIDProfileWindow_t* w = OpenConnected();
    EXPECT_EQ(w->DescriptorMenuText(), cBootReportDescriptorName);
    EXPECT_FALSE(w->Control(eHIDC_remove)->isEnabled());
    // One row for each command in the definitions database, so the expected count follows the
    // database rather than a fixed number.
    EXPECT_EQ(w->ListBoxGetCount(w->TransactionsList()), g_hiddef_db.CountCommands());
    // Coming up makes the window ask which descriptor is active on the link; it does not send its
    // own choice here.
    EXPECT_EQ(g_link->Take(), std::vector<std::string>{"rhrd h=42"});

    // Refusals: no bytes, no name, the boot descriptor's name.
    Import(w, "Pad", "");
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{"Invalid Report Descriptor: No report descriptor has been entered."});
    w->ImportDialog()->Close();
    Import(w, "", "0x05 0x01");
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{"Invalid Name: No name has been entered for the report descriptor."});
    w->ImportDialog()->Close();
    Import(w, cBootReportDescriptorName, "0x05 0x01");
    EXPECT_EQ(BoxTexts(),
              std::vector<std::string>{"Invalid Name: The boot descriptor is read-only and cannot be replaced or m"});
    w->ImportDialog()->Close();

    // A parse error at byte 10 (an unknown item 0xF4) selects its line, the
    // second one, and keeps the dialog open.
    Import(w, "Broken", "0x05 0x01 0x09 0x06 0xA1\r\n0x01 0x75 0x08 0x95 0x01 0xF4 0x00\r\n0xC0\r\n");
    const std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].substr(0, 58), "Report Descriptor Parse Error: An error was encountered pa");
    ASSERT_NE(w->ImportDialog(), nullptr);
    // The first line has five items of four characters and four spaces, 24 in all. The line break
    // counts as one character in the edit control, so the second line starts at 25.
    EXPECT_EQ(w->ImportDialog()->SelectionStart(), 25);
    // Seven items and six spaces make 34 characters, and the selection includes the line break,
    // giving 35.
    EXPECT_EQ(w->ImportDialog()->SelectionLength(), 35);
    w->ImportDialog()->Close();
    apprig::Settle();

    // A good one: added, selected and sent as the link's descriptor.
    g_link->Take();
    Import(w, "Vendor pad", c_vendor);
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_EQ(w->ImportDialog(), nullptr);
    ASSERT_EQ(g_link->list.CountDescriptors(), 2);
    EXPECT_STREQ(g_link->list.DescriptorAt(1)->Name(), "Vendor pad");
    EXPECT_TRUE(g_link->list.DescriptorAt(1)->HasReportIDs());
    EXPECT_EQ(w->DescriptorMenuText(), "Vendor pad");
    EXPECT_TRUE(w->Control(eHIDC_remove)->isEnabled());
    // The whole record is compared, so the import must send the new descriptor exactly once and
    // nothing else.
    EXPECT_EQ(g_link->Take(), std::vector<std::string>{"shrd Vendor pad h=42"});
    EXPECT_TRUE(w->SelectedDescriptorHasReportIDs());

    // Transactions: one without parameters goes at once, one with opens the
    // command dialog.
    const auto select = [&](const char* name) {
      for (int i = 0; i < w->ListBoxGetCount(w->TransactionsList()); i++) {
        std::string item;
        w->ListBoxGetItemText(w->TransactionsList(), i, item);
        if (item == name) w->ListBoxSelectItem(w->TransactionsList(), i);
      }
    };
    apprig::Settle();
    apprig::SaveScreenshot("hid_profile_window.png");
    select("GET_PROTOCOL");
    w->OnDoubleClicked(w->TransactionsList(), 1100, 0);
    EXPECT_EQ(g_link->Take(), std::vector<std::string>{"shid 6 h=42"});
    EXPECT_EQ(w->ParametersDialog(), nullptr);
    select("GET_REPORT");
    w->OnDoubleClicked(w->TransactionsList(), 1100, 0);
    EXPECT_NE(w->ParametersDialog(), nullptr);
    // Nothing may go out while the dialog is still waiting for its parameters.
    EXPECT_TRUE(g_link->Take().empty());
    apprig::Settle();
    apprig::SaveScreenshot("hid_command_dialog.png");
    w->ParametersDialog()->Close();
    apprig::Settle();

    // 'hrpd' of another link leaves the menu; of this one it selects.
    static const uint8 other[6] = {1, 2, 3, 4, 5, 6};
    w->ActiveReportDescriptorChanged(0x2B, other, cBootReportDescriptorName);
    EXPECT_EQ(w->DescriptorMenuText(), "Vendor pad");
    // The address is still the foreign one; the matching handle 0x2A is enough, because the device
    // box holds a handle.
    w->ActiveReportDescriptorChanged(0x2A, other, cBootReportDescriptorName);
    EXPECT_EQ(w->DescriptorMenuText(), cBootReportDescriptorName);
    EXPECT_FALSE(w->Control(eHIDC_remove)->isEnabled());

    // Removing the selected descriptor: the boot descriptor is chosen and sent.
    w->ComboBoxSetCurSel(w->Control(eHIDC_report_descriptors_menu), 1);
    // Setting the combo box does not notify the window by itself, so the handler is called as a
    // user's pick would. Index 1 is the imported descriptor, behind the boot descriptor at 0.
    w->OnSelectionChanged(w->Control(eHIDC_report_descriptors_menu), 1000 + eHIDC_report_descriptors_menu, 1);
    // A single request also shows that the two ActiveReportDescriptorChanged calls above sent
    // nothing back to the link.
    EXPECT_EQ(g_link->Take(), std::vector<std::string>{"shrd Vendor pad h=42"});
    w->OnButtonClicked(w->Control(eHIDC_remove), 1000 + eHIDC_remove);
    EXPECT_EQ(g_link->list.CountDescriptors(), 1);
    EXPECT_EQ(w->DescriptorMenuText(), cBootReportDescriptorName);
    const std::vector<std::string> after = g_link->Take();
    // Only the presence of this request is required; others may accompany the removal.
    EXPECT_NE(std::find(after.begin(), after.end(), std::string("shrd ") + cBootReportDescriptorName + " h=42"),
              after.end())
        << after.size();
    w->Close();
    apprig::Settle();
  });
}

// Builds the window without OpenConnected, because the channel must still be down when the
// transaction is sent.
TEST_F(HIDProfileWindowTest, ATransactionWaitsForTheConnection) {
  Run([&]() {
    g_app.Prefs().SetL2CAPConnectMode("com8", 0);
    g_app.Prefs().SetL2CAPAcceptIncoming("com8", false);
    auto* w = new HIDProfileWindow_t("com8", nullptr);
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_hci, 0, true, false), false);
    w->SetControlText(w->Control(eL2WC_device), "0x02A");
    apprig::Settle();
    g_link->Take();
    for (int i = 0; i < w->ListBoxGetCount(w->TransactionsList()); i++) {
      std::string item;
      w->ListBoxGetItemText(w->TransactionsList(), i, item);
      if (item == "GET_IDLE") w->ListBoxSelectItem(w->TransactionsList(), i);
    }
    w->SendSelectedTransaction();
    EXPECT_NE(w->WaitingTransaction(), nullptr);
    // With no channel, sending asks for the connection and keeps the transaction; no "shid" line
    // may appear yet.
    EXPECT_EQ(g_link->Take(), std::vector<std::string>{"l2cn"});
    static const uint8 address[6] = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};
    // State 1 is not yet a usable channel, so the transaction has to stay; state 2 releases it.
    w->HandleL2CAPChannelStateUpdate(0x2A, address, "HID", 1);
    EXPECT_NE(w->WaitingTransaction(), nullptr);
    w->HandleL2CAPChannelStateUpdate(0x2A, address, "HID", 2);
    EXPECT_EQ(w->WaitingTransaction(), nullptr);
    // The window's choice becomes the link's, then the transaction goes.
    EXPECT_EQ(g_link->Take(),
              (std::vector<std::string>{std::string("shrd ") + cBootReportDescriptorName + " h=42", "shid 8 h=42"}));
    // Closed and settled inside the body, while the recording link is still installed.
    w->Close();
    apprig::Settle();
  });
}

}  // namespace
