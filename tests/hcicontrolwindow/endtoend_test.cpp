// The whole program against emulated controllers, offscreen: a user opens an
// HCI control window on a serial port, sends a command and reads the answer
// in the live log window; a second controller connects, pairs and is found
// by inquiry, and the window answers each with the dialog it belongs to.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <cstring>
#include <string>
#include <vector>

#include "apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btlogwindow/ui/btlogwindow.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "hcicontrolwindow/inquiryresultswindow.h"
#include "hcicontrolwindow/replydialogs.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/ui/commandparametersdialog.h"
#include "testenv.h"

namespace {

constexpr int cComPort = 7;
constexpr uint32 cBaudRate = 115200;
const char* const cTransport = "com7@115200nfc";

// The emulator, one controller on a pseudo-terminal mapped to COM7, and the
// program's preferences asking for the live log window at start.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(m_rig.BridgeToPty(cComPort).empty()) << m_rig.Log();
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    // What the program's main does before it hands over to the application.
    RegisterHCIControlWindows();
    // The live log window opens at start when it was open at the last exit.
    g_app.Prefs().SetLogWindowOpen(true);
    ASSERT_TRUE(g_app.Prefs().Save());
  }

  // The section of the command, by name, and its index in the database.
  static int SectionOf(HCIControlWindow_t* window, const char* command) {
    for (int i = 0; i < window->NumSections(); ++i)
      for (int32 index : window->Section(i).commands)
        if (strcmp(g_hcidef_db.CommandAt(index)->Name(), command) == 0) return i;
    return -1;
  }

  // Chooses the command's section by its digit and the command in the list.
  static bool SelectCommand(HCIControlWindow_t* window, const char* command) {
    int section = SectionOf(window, command);
    if (section < 0 || window->Section(section).shortcut == 0) return false;
    QWidget* list = window->Control(kHCW_command_list);
    QTest::keyClick(list, (Qt::Key)(Qt::Key_0 + (window->Section(section).shortcut - '0')));
    if (window->CurrentSection() != section) return false;
    auto* items = qobject_cast<QListWidget*>(list);
    for (int row = 0; items != nullptr && row < items->count(); ++row) {
      if (CommandNameFromListText(items->item(row)->text().toStdString()) == command) {
        items->setCurrentRow(row);
        return true;
      }
    }
    return false;
  }

  static void Send(const char* transport, const char* command, const std::vector<std::pair<const char*, uint32>>& ints) {
    BTProtocolContainer_t parameters;
    parameters.AddStringParameter("opcode", command);
    for (const auto& [name, value] : ints) parameters.AddIntParameter(name, value, false);
    AppLink().SendHCICommand(transport, parameters, false);
  }

  testenv::BtVirt m_rig;
};

TEST_F(ProgramTest, ResetFromTheHCIControlWindowShowsItsCommandCompleteInTheLiveLog) {
  bool listed = false;
  std::string tooltip;
  bool log_at_start = false, active = false, selected = false, completed = false;
  std::string title;
  int code = apprig::RunProgram([&]() {
    log_at_start = apprig::LiveLogWindow() != nullptr;
    HCIControlWindow_t* window = apprig::OpenHCIControlWindow(cComPort, cBaudRate, &listed, &tooltip);
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(window->Transport(), cTransport);
    active = apprig::ActivateHCI(window);
    ASSERT_TRUE(active);
    window->GetTitle(title);
    selected = SelectCommand(window, "Reset");
    ASSERT_TRUE(selected);
    QTest::keyClick(window->Control(kHCW_command_list), Qt::Key_Return);
    completed = apprig::WaitUntil([]() { 
      return apprig::LogHasLine({"<c", "Reset"}) && apprig::LogHasLine({"HCI Command Complete Event"}) &&
             apprig::LogHasLine({"Command_Opcode", "\"Reset\""});
    });
    EXPECT_TRUE(completed) << [] {
      std::string all;
      for (const std::string& line : apprig::LogLines()) all += line + "\n";
      return all;
    }();
    EXPECT_TRUE(apprig::SaveScreenshot("hci_control_reset.png"));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(log_at_start);
  EXPECT_TRUE(listed) << "the mapped port is missing from the port list";
  EXPECT_FALSE(tooltip.empty());
  EXPECT_NE(title.find("com7"), std::string::npos) << title;
  EXPECT_NE(title.find("115200"), std::string::npos) << title;
}

std::string AddressText(const uint8* a) {
  char text[16];
  snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
  return text;
}

std::vector<std::string> ListTexts(QWidget* widget) {
  std::vector<std::string> texts;
  if (auto* list = qobject_cast<QListWidget*>(widget))
    for (int row = 0; row < list->count(); ++row) texts.push_back(list->item(row)->text().toStdString());
  return texts;
}

bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& text : texts)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

// The second controller is driven by a minimal host of the test's own; the
// first is the program's, behind COM7.
TEST_F(ProgramTest, SecondControllerFindsConnectsAndPairsThroughTheReplyDialogs) {
  apprig::RawHost far(m_rig.ConnectH4());
  ASSERT_TRUE(far.Valid()) << m_rig.Log();
  ASSERT_TRUE(far.SendCommand(0x0C03, {}));  // Reset
  ASSERT_TRUE(far.WaitForCommandComplete(0x0C03, nullptr));
  ASSERT_TRUE(far.SendCommand(0x1009, {}));  // Read_BD_ADDR
  std::vector<uint8> answer;
  ASSERT_TRUE(far.WaitForCommandComplete(0x1009, &answer));
  ASSERT_EQ(answer.size(), 7u);
  const std::string far_address = AddressText(answer.data() + 1);
  // Inquiry finds only controllers with page scan on.
  ASSERT_TRUE(far.SendCommand(0x0C1A, {0x03}));  // Write_Scan_Enable: inquiry and page scan
  ASSERT_TRUE(far.WaitForCommandComplete(0x0C1A, nullptr));

  std::vector<std::string> inquiry_lines;
  std::string accept_command, accept_address, pin_address;
  bool connection_dialog = false, connected = false, pin_dialog = false;
  std::vector<std::string> reply_faults;
  int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* window = apprig::OpenHCIControlWindow(cComPort, cBaudRate, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(apprig::ActivateHCI(window));
    const char* transport = window->Transport();

    // An inquiry of the program's controller lists the far one.
    Send(transport, "Write_Scan_Enable", {{"Scan_Enable", 3}});
    Send(transport, "Inquiry", {{"LAP", 0x9E8B33}, {"Inquiry_Length", 2}, {"Num_Responses", 0}});
    ASSERT_TRUE(apprig::WaitUntil([&]() {
      return window->InquiryResults() != nullptr && AnyContains(ListTexts(window->InquiryResults()->List()), far_address);
    })) << m_rig.Log();
    inquiry_lines = ListTexts(window->InquiryResults()->List());

    // The far side finds the program's controller and asks for a connection.
    ASSERT_TRUE(far.SendCommand(0x0401, {0x33, 0x8B, 0x9E, 0x02, 0x00}));  // Inquiry
    std::vector<uint8> result;
    ASSERT_TRUE(far.WaitForEvent(0x02, &result));  // Inquiry Result
    ASSERT_GE(result.size(), 7u);
    std::vector<uint8> create = {result[1], result[2], result[3], result[4], result[5], result[6],
                                 0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01};
    ASSERT_TRUE(far.SendCommand(0x0405, create));  // Create_Connection
    connection_dialog = apprig::WaitUntil([&]() { return window->ReplyDialog(eRS_connection) != nullptr; });
    ASSERT_TRUE(connection_dialog);
    auto* dialog = static_cast<ConnectionRequestDialog_t*>(window->ReplyDialog(eRS_connection));
    reply_faults = apprig::LayoutFaults(dialog);
    // Accept is the dialog's choice at first; choosing it again keeps it, OK sends.
    qobject_cast<QAbstractButton*>(dialog->AcceptButton())->click();
    qobject_cast<QAbstractButton*>(dialog->DismissalButton(0))->click();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return window->ParametersDialog() != nullptr; }));
    CommandParametersDialog_t* parameters = window->ParametersDialog();
    accept_command = parameters->Command()->Name();
    for (int32 i = 0; i < parameters->CountEntries(); ++i)
      if (strcmp(parameters->EntryAt(i)->ParamInfo()->Name(), "BD_ADDR") == 0)
        if (auto* combo = qobject_cast<QComboBox*>(parameters->EntryAt(i)->Control()))
          accept_address = combo->currentText().toStdString();
    EXPECT_TRUE(apprig::SaveScreenshot("hci_control_accept_connection.png"));
    qobject_cast<QAbstractButton*>(parameters->DismissalButton(0))->click();
    std::vector<uint8> complete;
    connected = far.WaitForEvent(0x03, &complete) && complete.size() >= 3 && complete[0] == 0x00;
    ASSERT_TRUE(connected) << m_rig.Log();
    EXPECT_TRUE(apprig::WaitUntil([]() { return apprig::LogHasLine({"c>", "Accept_Connection_Request"}); }));

    // Pairing with a PIN: the far side authenticates with a PIN of its own.
    uint8 handle_low = complete[1], handle_high = complete[2];
    ASSERT_TRUE(far.SendCommand(0x0411, {handle_low, handle_high}));  // Authentication_Requested
    std::vector<uint8> request;
    ASSERT_TRUE(far.WaitForEvent(0x17, &request));  // Link Key Request
    std::vector<uint8> address(request.begin(), request.begin() + 6);
    ASSERT_TRUE(far.SendCommand(0x040C, address));  // Link_Key_Request_Negative_Reply
    ASSERT_TRUE(far.WaitForEvent(0x16, &request));  // PIN Code Request
    std::vector<uint8> pin = address;
    pin.push_back(4);
    for (int i = 0; i < 16; ++i) pin.push_back(i < 4 ? '0' : 0);
    ASSERT_TRUE(far.SendCommand(0x040D, pin));  // PIN_Code_Request_Reply
    pin_dialog = apprig::WaitUntil([&]() { return window->ReplyDialog(eRS_pin_code) != nullptr; }, 3000);
    if (pin_dialog) {
      auto* pin_request = static_cast<AuthRequestReplyTypeDialog_t*>(window->ReplyDialog(eRS_pin_code));
      pin_address = pin_request->RequestText();
      for (const std::string& fault : apprig::LayoutFaults(pin_request)) reply_faults.push_back(fault);
    }
    EXPECT_TRUE(apprig::SaveScreenshot("hci_control_pin_code_request.png"));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(AnyContains(inquiry_lines, far_address));
  EXPECT_TRUE(connection_dialog);
  EXPECT_EQ(accept_command, "Accept_Connection_Request");
  EXPECT_EQ(accept_address, far_address);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(pin_dialog);
  EXPECT_NE(pin_address.find(far_address), std::string::npos) << pin_address;
  EXPECT_TRUE(reply_faults.empty()) << "the reply dialogs show their texts and titles whole: "
                                    << ::testing::PrintToString(reply_faults);
}

}  // namespace
