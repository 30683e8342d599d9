// The command parameters dialog, run offscreen in the test application: its
// title and kinds, controls and layout, first values from the parameter
// memory, live updates, the checks and messages of OK, what is sent, the
// owner's notifications, scrolling, and a screenshot of "Create_Connection".
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCoreApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QScrollBar>

#include <memory>
#include <string>
#include <vector>

#include "dialogtestsupport.h"
#include "hcidefdb/ui/childwindowscrollbar.h"
#include "hcidefdb/ui/commandparametersdialog.h"
#include "hcidefdb/ui/commandparametervalues.h"
#include "platform/boxpresenter.h"
#include "../win32support_ui/qtfixture.h"
#include "../win32support_ui/testapp.h"

using dialogtest::Describe;

namespace {

// The commands the tests open by name. An opcode is the section number shifted left by ten bits
// plus the command number, so "Only_Binary" is 0x3F * 1024 + 0x10 = 64528. The expected containers
// below rely on these numbers and on the order of the parameters.
const char* const cDefinitions = R"(
SECTION "Dialog" 0x3F
{
    COMMAND "Reset" 0x0003
    {
    }
    COMMAND "Only_Binary" 0x0010
    {
        PARAM "Length" uint8 binary_message_only encode_value = 4;
        PARAM "Other" uint8 binary_message_only encode_value = 5;
    }
    COMMAND "Limits" 0x0011
    {
        PARAM "Small" int8;
        PARAM "Wide" uint16;
        PARAM "Short" uint8;
    }
    COMMAND "Keys" 0x0012
    {
        PARAM "Link_Key" uint8 [16];
        PARAM "Six" uint8 [6];
    }
    COMMAND "Texts" 0x0013
    {
        PARAM "Limit" uint8 default = 5;
        PARAM "Name" utf8 [16] max = "Limit";
    }
    COMMAND "Conditional" 0x0014
    {
        PARAM "Mode" uint8 default = 0;
        PARAM "Extra" uint8 present_if ( "Mode" != 0 );
        PARAM "Enabled" uint8 enabled_if ( "Mode" = 2 );
        PARAM "Top" uint8 max = "Mode";
    }
    COMMAND "Two_Devices" 0x0015
    {
        PARAM "BD_ADDR[0]" bdaddr;
        PARAM "X[0]" uint8;
        PARAM "BD_ADDR[1]" bdaddr;
        PARAM "X[1]" uint8;
    }
    COMMAND "Create_Connection" 0x0005
    {
        PARAM "BD_ADDR" bdaddr;
        PARAM "Page_Scan_Mode" uint8;
        PARAM "Allow_Role_Switch" bool8;
    }
    COMMAND "On_Connection" 0x0016
    {
        PARAM "Connection_Handle" connhandle16;
        PARAM "Timeout" uint16 default = 0x20;
        PARAM "Reason" errorcode8 default = 0x13;
    }
    COMMAND "Set_Rate" 0x0017
    {
        PARAM "Use_Encoded_Form" uint8 default = 1;
        PARAM "Baud_Rate" baudrate32;
    }
    COMMAND "Mixed" 0x0018
    {
        PARAM "A" uint8;
        PARAM "Much_Longer_Name_Here" uint8;
        PARAM "Flags" uint8 bitmap { {0x01, "F1"}, {0x02, "F2"}, {0x04, "F3"}, {0x08, "F4"} };
        PARAM "On" bool8;
    }
}
)";

// Written as the address box shows them: twelve upper-case hexadecimal digits, back to back.
const char* const cAddress0 = "00112233AABB";
const char* const cAddress1 = "CCDDEEFF0011";

// The owner window: a tool window that also hears what the dialog tells it.
class OwnerWindow_t : public testapp::ToolWindow_t, public CommandParametersDialogOwner_t {
 public:
  explicit OwnerWindow_t(testapp::Journal_t* journal) : ToolWindow_t(journal, "Owner") {}
  // Called while the dialog goes away, so the pointer is only compared here, not used.
  void CommandParametersDialogClosed(CommandParametersDialog_t* dialog) override {
    closed++;
    if (dialog == open_dialog) open_dialog = nullptr;
  }
  // Keeps a textual description and not the reference, which need not outlive the call.
  void SendHIDCommand(const BTProtocolContainer_t& parameters) override { hid.push_back(Describe(parameters)); }
  void ReleaseParametersAccepted(const BTProtocolContainer_t& parameters) override {
    released.push_back(Describe(parameters));
  }
  // A release dialog reports its end here and not through CommandParametersDialogClosed, so
  // PressOK has to watch both counters.
  void ReleaseParametersDialogClosed() override { release_closed++; }

  CommandParametersDialog_t* open_dialog = nullptr;
  int closed = 0;
  int release_closed = 0;
  std::vector<std::vector<std::string>> hid;
  std::vector<std::vector<std::string>> released;
};

// Runs a real dialog against replaced surroundings: reference metrics, scripted message boxes,
// default preferences and a sender that records. A test fills m_sender.memory, calls Open, edits
// the controls, presses OK and compares what reached m_sender or m_owner. m_dialog must be null as
// soon as the dialog is gone, because TearDown deletes whatever it still points to.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacements go in before any window exists, so layouts and message boxes do not depend
    // on the machine's fonts or on a user.
    SetTextMetrics(&m_text_metrics);
    SetWindowMetrics(&m_window_metrics);
    SetBoxPresenter(&m_boxes);
    SetCommandParametersPrefs(&m_prefs);
    // The error-code names come with the process's HCI database.
    if (g_hcidef_db.ErrorCodeEnum()->CountItems() == 0) {
      // A single small command is enough to make the load succeed. The database belongs to the
      // process, so later tests in the same run find the names and skip this.
      testenv::WriteFile(testenv::Dir() + "/program/HCIDef.txt",
                         "SECTION \"Link Control Commands\" 0x01\n{\n    COMMAND \"Inquiry_Cancel\" 0x0002\n    {\n    }\n}\n");
      ASSERT_EQ(g_hcidef_db.Load(), 0);
    }
    // The commands under test live in a database of their own, apart from the global one that
    // supplies the error codes.
    m_db = dialogtest::LoadDefinitions(cDefinitions);
    m_app = std::make_unique<testapp::TestApp_t>(&m_journal);
    m_app->SetInstanceHandle(qttest::App());
    m_app->CreateFrame(SW_SHOWNORMAL, Rect_t{0, 0, 1023, 767});
    m_owner = new OwnerWindow_t(&m_journal);
    qttest::ProcessEvents();
  }
  // Takes things down from the inside out: the dialog, the main window, the application, and last
  // the global replacements, which the windows may use until they are gone.
  void TearDown() override {
    if (m_dialog != nullptr) delete m_dialog;
    m_app->DestroyMainWindow();
    qttest::ProcessEvents();
    m_app.reset();
    // Holds for each test of the fixture: locks and unlocks of the sender balance, and no lock is
    // taken while another is held.
    EXPECT_EQ(m_sender.locks, m_sender.unlocks);
    EXPECT_FALSE(m_sender.nested_lock);
    SetCommandParametersPrefs(nullptr);
    SetBoxPresenter(nullptr);
    SetWindowMetrics(nullptr);
    SetTextMetrics(nullptr);
  }

  // Opens a dialog for a command of m_db and keeps it in m_dialog. The defaults suit most tests; a
  // null transport asks for the dialog's own choice. Commands from another database need the
  // constructor directly.
  CommandParametersDialog_t* Open(const char* command, uint32 kind = cBTCMD_send_hci_command,
                                  const char* transport = "com3@115200") {
    const HCICommandInfo_t* info = m_db->FindCommandByName(command);
    EXPECT_NE(info, nullptr) << command;
    m_dialog = new CommandParametersDialog_t(transport, info, kind, m_owner, "HCI Command Dialog", 113, &m_sender);
    m_owner->open_dialog = m_dialog;
    // Lets queued events run, so the test sees the dialog in its settled state.
    qttest::ProcessEvents();
    return m_dialog;
  }
  // The first entry of the named parameter.
  const ParameterControl_t* Entry(const char* name) {
    for (int32 i = 0; i < m_dialog->CountEntries(); ++i) {
      if (std::string(m_dialog->EntryAt(i)->ParamInfo()->Name()) == name) return m_dialog->EntryAt(i);
    }
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
  }
  // The cast gives null when the parameter has a control of another kind, so the name has to be
  // that of a line edit here and of a combo box in Combo.
  QLineEdit* Edit(const char* name) { return qobject_cast<QLineEdit*>(Entry(name)->Control()); }
  QComboBox* Combo(const char* name) { return qobject_cast<QComboBox*>(Entry(name)->Control()); }
  std::string Text(QWidget* widget) { return GetWindowText(widget); }
  // Presses OK; true when the dialog went (it deletes itself).
  bool PressOK() {
    // The destructor tells the owner one way or the other.
    const int before = m_owner->closed + m_owner->release_closed;
    // Button 0 is OK and button 1 is Cancel.
    m_dialog->OnDismiss(0);
    // The dialog may already be deleted here, so the answer comes from the owner's counters and
    // not from m_dialog. This needs a living owner.
    const bool gone = m_owner->closed + m_owner->release_closed != before;
    if (gone) m_dialog = nullptr;
    qttest::ProcessEvents();
    return gone;
  }
  std::vector<MessageBoxRequest_t> Boxes() { return m_boxes.Shown(); }

  ReferenceTextMetrics_t m_text_metrics;
  ReferenceWindowMetrics_t m_window_metrics;
  ScriptedBoxPresenter_t m_boxes;
  DefaultCommandParametersPrefs_t m_prefs;
  dialogtest::RecordingSender_t m_sender;
  testapp::Journal_t m_journal;
  testapp::AssertCounter_t m_asserts;
  // The dialogs keep pointers into its command definitions. It is declared before m_app and
  // therefore destroyed after it.
  std::unique_ptr<HCIDefDB_t> m_db;
  std::unique_ptr<testapp::TestApp_t> m_app;
  OwnerWindow_t* m_owner = nullptr;
  // Not null means that the fixture still has to delete it; a refused OK leaves it set, an
  // accepted one clears it.
  CommandParametersDialog_t* m_dialog = nullptr;
};

TEST_F(DialogTest, TitleNamesKindCommandAndTransport) {
  Open("Reset");
  std::string title;
  m_dialog->GetTitle(title);
  EXPECT_EQ(title, "HCI Command: Reset (com3@115200)");
  const HCICommandInfo_t* reset = m_db->FindCommandByName("Reset");
  // WindowTitle is static, so the other kinds are checked without opening a dialog for each. The
  // release title names neither the command nor the transport.
  struct Case {
    uint32 kind;
    const char* title;
  } cases[] = {
      {cBTCMD_send_hci_command_pti8, "HCI Command (PTI-8): Reset (usb0)"},
      {cBTCMD_send_diag_command, "Diagnostics Command: Reset (usb0)"},
      {cBTCMD_send_hid_command, "HID Command: Reset (usb0)"},
      {cBTCMD_release_parameters, "Release Config Data"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandParametersDialog_t::WindowTitle(c.kind, reset, "usb0"), c.title);
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(DialogTest, WithoutTransportTheMostRecentlyUsedOneIsTaken) {
  // The list starts with the most recently used transport, so "usb2" is expected both as the
  // dialog's name and as the target of the send.
  m_prefs.SetUsedTransports({"usb2", "com1@9600"});
  Open("Reset", cBTCMD_send_hci_command, nullptr);
  EXPECT_STREQ(m_dialog->TransportName(), "usb2");
  ASSERT_TRUE(PressOK());
  ASSERT_EQ(m_sender.sent.size(), 1u);
  EXPECT_EQ(m_sender.sent[0].transport, "usb2");
}

TEST_F(DialogTest, BinaryOnlyParametersShowOnlyTheButtonsAndOKSendsTheOpcode) {
  Open("Only_Binary");
  EXPECT_EQ(m_dialog->CountEntries(), 0);
  ASSERT_EQ(m_dialog->DismissalButtonCount(), 2);
  EXPECT_EQ(Text(m_dialog->DismissalButton(0)), "OK");
  EXPECT_EQ(Text(m_dialog->DismissalButton(1)), "Cancel");
  // Nothing else is a control of the dialog (the scroll bar is hidden).
  int controls = 0;
  // Looks at direct children only. The isWidgetType test has to come first, since children may be
  // plain objects and the static_cast does no check of its own.
  for (QObject* child : m_dialog->WindowHandle()->children()) {
    if (child->isWidgetType() && GetControlKind(static_cast<QWidget*>(child)) != eCK_none) controls++;
  }
  EXPECT_EQ(controls, 2);
  EXPECT_FALSE(m_dialog->Scrolls());
  ASSERT_TRUE(PressOK());
  ASSERT_EQ(m_sender.sent.size(), 1u);
  EXPECT_EQ(m_sender.sent[0].kind, "hcmd");
  EXPECT_EQ(m_sender.sent[0].transport, "com3@115200");
  // The encode_value parameters, 4 and 5, do not go into the container; only the opcode does.
  EXPECT_EQ(Describe(m_sender.sent[0].parameters), (std::vector<std::string>{"opcode=64528"}));
  EXPECT_EQ(m_owner->closed, 1);
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(DialogTest, EachKindHandsTheContainerToItsReceiver) {
  struct Case {
    uint32 kind;
    const char* sent_kind;  // through the local client, or "" for the owner
    // The same number travels under a key that depends on the kind: opcode, diag_command or
    // Transaction Type. Releasing parameters carries no command number at all.
    std::vector<std::string> parameters;
  } cases[] = {
      {cBTCMD_send_hci_command, "hcmd", {"opcode=64528"}},
      {cBTCMD_send_hci_command_pti8, "hcm8", {"opcode=64528"}},
      {cBTCMD_send_diag_command, "dcmd", {"diag_command=64528"}},
      {cBTCMD_send_hid_command, "", {"Transaction Type=64528"}},
      {cBTCMD_release_parameters, "", {}},
  };
  for (const Case& c : cases) {
    // The receivers collect across dialogs, so they are emptied before each kind; the size checks
    // below expect exactly one delivery.
    m_sender.sent.clear();
    m_owner->hid.clear();
    m_owner->released.clear();
    Open("Only_Binary", c.kind);
    ASSERT_TRUE(PressOK());
    if (*c.sent_kind != 0) {
      ASSERT_EQ(m_sender.sent.size(), 1u);
      EXPECT_EQ(m_sender.sent[0].kind, c.sent_kind);
      EXPECT_EQ(Describe(m_sender.sent[0].parameters), c.parameters);
    } else {
      EXPECT_TRUE(m_sender.sent.empty());
      // The two kinds that bypass the sender end in different callbacks of the owner.
      const auto& received = c.kind == cBTCMD_send_hid_command ? m_owner->hid : m_owner->released;
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0], c.parameters);
    }
  }
  // Four dialogs told the owner to forget them; the release dialog told it
  // that its run goes on.
  EXPECT_EQ(m_owner->closed, 4);
  EXPECT_EQ(m_owner->release_closed, 1);
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(DialogTest, CancelSendsNothing) {
  Open("Limits");
  m_dialog->OnDismiss(1);
  // Cancel makes the dialog delete itself, so the pointer is dropped before TearDown could delete
  // it again.
  m_dialog = nullptr;
  qttest::ProcessEvents();
  EXPECT_TRUE(m_sender.sent.empty());
  EXPECT_EQ(m_owner->closed, 1);
}

TEST_F(DialogTest, NumericBoxesAreLimitedAndTheirCompanionsFollow) {
  Open("Limits");
  // Room for the longest valid entry in either base: "-128" and "0xFF" need four characters,
  // "0xFFFF" needs six.
  EXPECT_EQ(Edit("Small")->maxLength(), 4);
  EXPECT_EQ(Edit("Wide")->maxLength(), 6);
  EXPECT_EQ(Text(Entry("Small")->Label()), "Small (-128 to 127):");
  EXPECT_EQ(Text(Entry("Wide")->Label()), "Wide (0-65535):");
  // The companion shows the value in the other base. Negative numbers turn into two's complement
  // of the type's width: -1 as int8 is 0xFF. The way back is not accepted: 0x80 is read as 128,
  // which is above 127. Letters without the 0x prefix are no number.
  struct Case {
    const char* name;
    const char* typed;
    const char* companion;
  } cases[] = {
      {"Short", "0x1F", "31"}, {"Short", "31", "0x1F"}, {"Short", "abc", "<INVALID>"},
      {"Small", "-1", "0xFF"}, {"Small", "0x80", "<INVALID>"},
  };
  for (const Case& c : cases) {
    // setText emits textChanged but not textEdited, so the companion has to listen to the former
    // for this to work.
    Edit(c.name)->setText(c.typed);
    EXPECT_EQ(Text(Entry(c.name)->Companion()), c.companion) << c.name << " " << c.typed;
  }
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(DialogTest, OKRefusesBadNumbersWithTheirMessageAndStaysOpen) {
  struct Case {
    const char* name;
    const char* typed;
    const char* message;
  } cases[] = {
      {"Short", "abc", "Invalid numeric value"},
      {"Short", "", "Invalid numeric value"},
      {"Short", "300", "Numeric value out of range (0-255 allowed)"},
      {"Small", "200", "Numeric value out of range (-128-127 allowed)"},
  };
  for (const Case& c : cases) {
    m_boxes.Clear();
    // A fresh dialog for each row, so the other two boxes hold their valid first values and the
    // one message must come from the box under test.
    Open("Limits");
    Edit(c.name)->setText(c.typed);
    EXPECT_FALSE(PressOK()) << c.typed;
    std::vector<MessageBoxRequest_t> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u) << c.typed;
    EXPECT_EQ(boxes[0].caption, "Invalid Parameter");
    EXPECT_EQ(boxes[0].text, c.message);
    EXPECT_EQ(boxes[0].icon_kind, 3);
    EXPECT_EQ(boxes[0].buttons, 1u);
    // The bad entry is selected so that typing replaces it. An empty box has nothing to select,
    // hence the second condition.
    EXPECT_TRUE(Edit(c.name)->hasSelectedText() || Edit(c.name)->text().isEmpty());
    // The refused dialog is still open and has not deleted itself, so the test does it.
    delete m_dialog;
    m_dialog = nullptr;
  }
  EXPECT_TRUE(m_sender.sent.empty());
}

TEST_F(DialogTest, SixteenByteKeyOfTenBytesOffersZeros) {
  struct Case {
    uint32 answer;
    bool sent;
  } cases[] = {{eMBA_yes, true}, {eMBA_no, false}};
  for (const Case& c : cases) {
    m_boxes.Clear();
    m_sender.sent.clear();
    Open("Keys");
    // Ten valid pairs. The blanks before the first and after the last are accepted.
    Edit("Link_Key")->setText(" 01 02 03 04 05 06 07 08 09 0A ");
    Edit("Six")->setText("A1 A2 A3 A4 A5 A6");
    // Queued before OK is pressed, because the question is asked and answered inside PressOK.
    m_boxes.QueueAnswer(c.answer);
    EXPECT_EQ(PressOK(), c.sent);
    std::vector<MessageBoxRequest_t> boxes = Boxes();
    // The number of boxes depends on the answer: the offer alone after yes, the offer and a
    // refusal after no.
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Not enough bytes");
    EXPECT_EQ(boxes[0].text, "Only 10 of required 16 bytes specified. Fill remaining 6 bytes with zeros?");
    EXPECT_EQ(boxes[0].icon_kind, 2);
    EXPECT_EQ(boxes[0].buttons, 96u);
    if (c.sent) {
      ASSERT_EQ(m_sender.sent.size(), 1u);
      // The six missing bytes are added as zeros at the end, after the bytes that were entered.
      EXPECT_EQ(Describe(m_sender.sent[0].parameters),
                (std::vector<std::string>{"opcode=64530", "Link_Key=\"01 02 03 04 05 06 07 08 09 0A 00 00 00 00 00 00\"",
                                          "Six=\"A1 A2 A3 A4 A5 A6\""}));
    } else {
      // Declining the offer leads to the ordinary length message, and the dialog stays open.
      ASSERT_EQ(boxes.size(), 2u);
      EXPECT_EQ(boxes[1].text,
                "\"Link_Key\" must be 16 bytes long, with\neach byte being separated by a space,\nand should not have "
                "a 0x prefix.");
      delete m_dialog;
      m_dialog = nullptr;
    }
  }
}

TEST_F(DialogTest, ShortOrMalformedByteArraysAreRefusedWithoutTheOffer) {
  // Positions count characters of the typed text. In the second row the pair after "A1 " starts at
  // 3 with a blank. In the third, five good pairs with their blanks take 15 characters, so "x6"
  // starts at 15. Too few bytes select nothing, which QLineEdit reports as start -1.
  struct Case {
    const char* typed;
    int first, length;  // the selection shown (length 0: none)
  } cases[] = {
      {"01 02 03", -1, 0},              // minimum 6 is not above 10: no offer
      {"A1  A2 A3 A4 A5 A6", 3, 2},     // the second blank starts a bad pair
      {"A1 A2 A3 A4 A5 x6", 15, 2},     // the bad pair itself
  };
  for (const Case& c : cases) {
    m_boxes.Clear();
    Open("Keys");
    // A complete key, so that "Six" is the only entry that can be refused.
    Edit("Link_Key")->setText("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    Edit("Six")->setText(c.typed);
    EXPECT_FALSE(PressOK()) << c.typed;
    std::vector<MessageBoxRequest_t> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u) << c.typed;
    EXPECT_EQ(boxes[0].text,
              "\"Six\" must be 6 bytes long, with\neach byte being separated by a space,\nand should not have a 0x "
              "prefix.");
    EXPECT_EQ(Edit("Six")->selectionStart(), c.first) << c.typed;
    EXPECT_EQ(Edit("Six")->selectedText().size(), c.length) << c.typed;
    delete m_dialog;
    m_dialog = nullptr;
  }
  EXPECT_TRUE(m_sender.sent.empty());
}

TEST_F(DialogTest, TextEscapesAreSentReplacedAndBadOnesRefused) {
  // The C++ literals double each backslash: the first row is typed as a\\b\x41 and sent as a\bA. A
  // zero byte is refused. The limit of 5 comes from the default of "Limit" and counts characters
  // after the escapes are resolved: ab\x41cdef has seven.
  struct Case {
    const char* typed;
    bool sent;
    const char* value;
    const char* message;
  } cases[] = {
      {"a\\\\b\\x41", true, "a\\bA", nullptr},
      {"a\\x00", false, nullptr,
       "UTF-8 string contains a bad escape sequence.  UTF-8\nstring parameters support escape sequences to allow "
       "non-ASCII strings to be entered.  The supported escape\nsequences are \\\\ and \\xNN where NN is a "
       "hexadecimal\nnumber from 1 to FF."},
      {"ab\\x41cdef", false, nullptr, "String length is limited to 0\nto 5 characters in length."},
  };
  for (const Case& c : cases) {
    m_boxes.Clear();
    m_sender.sent.clear();
    Open("Texts");
    Edit("Name")->setText(c.typed);
    EXPECT_EQ(PressOK(), c.sent) << c.typed;
    if (c.sent) {
      ASSERT_EQ(m_sender.sent.size(), 1u);
      EXPECT_EQ(Describe(m_sender.sent[0].parameters),
                (std::vector<std::string>{"opcode=64531", "Limit=5", std::string("Name=\"") + c.value + "\""}));
    } else {
      std::vector<MessageBoxRequest_t> boxes = Boxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, c.message);
      // The first character beyond the limit, as entered, to the end.
      if (std::string(c.typed).size() > 8) {
        // The first five characters, a, b, A, c and d, take eight as typed, because \x41 takes
        // four. The surplus "ef" therefore starts at position 8.
        EXPECT_EQ(Edit("Name")->selectionStart(), 8);
        EXPECT_EQ(Edit("Name")->selectedText().toStdString(), "ef");
      }
      delete m_dialog;
      m_dialog = nullptr;
    }
  }
}

TEST_F(DialogTest, ConditionsDisableParametersAndLeaveThemOut) {
  Open("Conditional");
  // Mode 0: Extra is not present, Enabled is not enabled; the range of Top follows Mode.
  EXPECT_FALSE(Edit("Extra")->isEnabled());
  EXPECT_FALSE(Entry("Extra")->Label()->isEnabled());
  EXPECT_FALSE(Edit("Enabled")->isEnabled());
  EXPECT_EQ(Text(Entry("Top")->Label()), "Top (0-0):");
  // Changing Mode re-evaluates the conditions and the range of Top at once, without OK.
  Edit("Mode")->setText("2");
  EXPECT_TRUE(Edit("Extra")->isEnabled());
  EXPECT_TRUE(Entry("Extra")->Companion()->isEnabled());
  EXPECT_TRUE(Edit("Enabled")->isEnabled());
  EXPECT_EQ(Text(Entry("Top")->Label()), "Top (0-2):");
  // Mode 1 tells the two conditions apart: Extra needs any value but 0 and stays available,
  // Enabled needs exactly 2 and is switched off.
  Edit("Mode")->setText("1");
  EXPECT_FALSE(Edit("Enabled")->isEnabled());
  ASSERT_TRUE(PressOK());
  ASSERT_EQ(m_sender.sent.size(), 1u);
  // Enabled is missing from the container altogether; it is not sent as 0.
  EXPECT_EQ(Describe(m_sender.sent[0].parameters),
            (std::vector<std::string>{"opcode=64532", "Mode=1", "Extra=0", "Top=0"}));
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(DialogTest, AddressDependantsFollowTheirOwnAddress) {
  m_sender.memory.addresses = {cAddress0, cAddress1};
  m_sender.memory.transport_strings["BD_ADDR"] = "ccddeeff0011";  // the letters of the memory may be lower case
  // Four different values, so the number in a box shows which address and which parameter name it
  // was looked up with.
  m_sender.memory.address_ints[{cAddress0, "X[0]"}] = 7;
  m_sender.memory.address_ints[{cAddress1, "X[0]"}] = 8;
  m_sender.memory.address_ints[{cAddress0, "X[1]"}] = 9;
  m_sender.memory.address_ints[{cAddress1, "X[1]"}] = 10;
  Open("Two_Devices");
  EXPECT_EQ(Combo("BD_ADDR[0]")->count(), 2);
  // One remembered "BD_ADDR", without an index, preselects both address boxes.
  EXPECT_EQ(Text(Combo("BD_ADDR[0]")), cAddress1);
  EXPECT_EQ(Text(Edit("X[0]")), "8");
  EXPECT_EQ(Text(Combo("BD_ADDR[1]")), cAddress1);
  EXPECT_EQ(Text(Edit("X[1]")), "10");
  // Choosing the first address refills X[0] only.
  m_dialog->SelectDefaultParameter("BD_ADDR[0]", "00112233aabb");
  EXPECT_EQ(Text(Combo("BD_ADDR[0]")), cAddress0);
  EXPECT_EQ(Text(Edit("X[0]")), "7");
  // X[1] belongs to BD_ADDR[1], which still shows the second address.
  EXPECT_EQ(Text(Edit("X[1]")), "10");
  ASSERT_TRUE(PressOK());
  ASSERT_EQ(m_sender.sent.size(), 1u);
  EXPECT_EQ(Describe(m_sender.sent[0].parameters),
            (std::vector<std::string>{"opcode=64533", "BD_ADDR[0]=\"00112233AABB\"", "X[0]=7",
                                      "BD_ADDR[1]=\"CCDDEEFF0011\"", "X[1]=10"}));
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(DialogTest, WithoutKnownAddressesTheBoxIsEmptyAndDependantsTakeDefaults) {
  // A stored value whose address is not among the known ones. With no address selected it must not
  // be picked up, so X[0] shows 0.
  m_sender.memory.address_ints[{cAddress0, "X[0]"}] = 7;
  Open("Two_Devices");
  EXPECT_EQ(Combo("BD_ADDR[0]")->count(), 0);
  EXPECT_EQ(Text(Combo("BD_ADDR[0]")), "");
  EXPECT_EQ(Text(Edit("X[0]")), "0");
  // Six bytes of two digits each, with no separators.
  EXPECT_EQ(Combo("BD_ADDR[0]")->lineEdit()->maxLength(), 12);
  // An address is required, back to back.
  EXPECT_FALSE(PressOK());
  // The dialog stays open after the refusal; m_dialog is left set and TearDown deletes it.
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, "\"BD_ADDR[0]\" must be 6 bytes long, with\neach byte being back-to-back without\na 0x prefix.");
}

TEST_F(DialogTest, CreateConnectionTakesTheValuesOfTheDiscoveredDevice) {
  m_sender.memory.addresses = {cAddress0};
  m_sender.memory.discovered.insert(cAddress0);
  // Both memories hold a value for the same address and name, 2 and 3, so the result shows which
  // one was asked.
  m_sender.memory.discovered_ints[{cAddress0, "Page_Scan_Mode"}] = 2;
  m_sender.memory.address_ints[{cAddress0, "Page_Scan_Mode"}] = 3;  // of a connection, not used here
  Open("Create_Connection");
  EXPECT_EQ(Text(Combo("BD_ADDR")), cAddress0);
  EXPECT_EQ(Text(Edit("Page_Scan_Mode")), "2");
}

TEST_F(DialogTest, ConnectionHandleDependantsAndRemembered) {
  // Handle 2 has a timeout of 100 and handle 1 one of 0x30, so the timeout proves which handle was
  // selected. A remembered 0x1000 is outside the range of a handle and is treated as if nothing
  // were remembered.
  struct Case {
    bool remember;
    uint32 remembered;
    const char* selected;
    const char* timeout;
  } cases[] = {
      {true, 0x002, "0x002", "100"},
      {true, 0x1000, "0x001", "0x30"},  // above 0x0FFF: the first handle
      {false, 0, "0x001", "0x30"},
  };
  for (const Case& c : cases) {
    // Starts from an empty memory, so a handle remembered by the previous row cannot leak into
    // this one.
    m_sender.memory = dialogtest::FakeMemory_t();
    m_sender.memory.handles = {0x001, 0x002};
    if (c.remember) m_sender.memory.transport_ints["Connection_Handle"] = c.remembered;
    m_sender.memory.connection_ints[{0x002, "Timeout"}] = 100;
    m_sender.memory.connection_ints[{0x001, "Timeout"}] = 0x30;
    // rfind with position 0 tests whether the text starts with "0x". The box is thereby set to the
    // base in which the expected text is written.
    m_prefs.SetParameterShownInHex("Timeout", std::string(c.timeout).rfind("0x", 0) == 0);
    Open("On_Connection");
    EXPECT_EQ(Text(Combo("Connection_Handle")), c.selected);
    EXPECT_EQ(Text(Edit("Timeout")), c.timeout);
    delete m_dialog;
    m_dialog = nullptr;
  }
  m_sender.memory = dialogtest::FakeMemory_t();
  Open("On_Connection");
  // No handle known: the box is empty; the error code takes its default.
  EXPECT_EQ(Combo("Connection_Handle")->count(), 0);
  // The entries come from the global database, so the expected index is looked up there and not
  // written down.
  EXPECT_EQ(Combo("Reason")->currentIndex(), FindEnumValueIndex(g_hcidef_db.ErrorCodeEnum(), 0x13));
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(DialogTest, HexadecimalEntryIsRememberedForTheNextDialog) {
  Open("Limits");
  Edit("Small")->setText("5");
  // The prefix typed here is what marks "Wide" as hexadecimal. The choice is kept per parameter
  // name once OK is accepted, so "Short", typed in decimal, stays decimal.
  Edit("Wide")->setText("0x10");
  Edit("Short")->setText("7");
  ASSERT_TRUE(PressOK());
  EXPECT_TRUE(m_prefs.IsParameterShownInHex("Wide"));
  EXPECT_FALSE(m_prefs.IsParameterShownInHex("Short"));
  // The recording sender does not feed sent values back into its memory. "Wide" gets its 16 here,
  // while "Short" starts at 0 again although 7 was sent.
  m_sender.memory.transport_ints["Wide"] = 16;
  Open("Limits");
  EXPECT_EQ(Text(Edit("Wide")), "0x10");
  EXPECT_EQ(Text(Entry("Wide")->Companion()), "16");
  EXPECT_EQ(Text(Edit("Short")), "0");
  EXPECT_EQ(Text(Entry("Short")->Companion()), "0x0");
}

TEST_F(DialogTest, BaudRatesAreCheckedAgainstTheEncoder) {
  // The order matters for the end of the test: 7999999 is refused in the encoded form, then
  // accepted in the raw form, and only that acceptance adds it to the offered rates.
  struct Case {
    const char* use_encoded;
    const char* rate;
    bool sent;
  } cases[] = {
      {"1", "3000000", true},   // checked as 1500000
      {"1", "7999999", false},  // no divider for it
      {"0", "7999999", true},   // the raw form is sent
  };
  for (const Case& c : cases) {
    m_boxes.Clear();
    m_sender.sent.clear();
    Open("Set_Rate", cBTCMD_send_hci_command, "com3@921600");
    // The first rate shown is the one in the transport name, after the "@".
    EXPECT_EQ(Text(Combo("Baud_Rate")), "921600");
    Edit("Use_Encoded_Form")->setText(c.use_encoded);
    Combo("Baud_Rate")->setEditText(c.rate);
    EXPECT_EQ(PressOK(), c.sent) << c.rate;
    if (!c.sent) {
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(Boxes()[0].text, "Unable to encode that baud rate.  Use a more standardized rate.");
      delete m_dialog;
      m_dialog = nullptr;
    }
  }
  // An accepted new rate is offered by the next dialog.
  Open("Set_Rate");
  EXPECT_GE(Combo("Baud_Rate")->findText("7999999"), 0);
  // Opened with the default transport, com3@115200, so the rate comes from there and not from the
  // rate sent last.
  EXPECT_EQ(Text(Combo("Baud_Rate")), "115200");
}

TEST_F(DialogTest, AWiderLabelMovesEarlierControlsButNotBitmapBoxes) {
  Open("Mixed");
  const ParameterControl_t* a = Entry("A");
  const ParameterControl_t* longer = Entry("Much_Longer_Name_Here");
  Rect_t a_frame = m_dialog->GetControlFrame(a->Control());
  Rect_t longer_frame = m_dialog->GetControlFrame(longer->Control());
  Rect_t longer_label = m_dialog->GetControlFrame(longer->Label());
  // The widest label sets the column for the controls.
  EXPECT_EQ(longer_frame.left, longer_label.right + 11);
  // "A" comes first and has a short label, yet its box has to move right to line up with the
  // later, wider one.
  EXPECT_EQ(a_frame.left, longer_frame.left);
  EXPECT_EQ(m_dialog->GetControlFrame(a->Companion()).left, a_frame.right + 11);
  // The bitmap's four short boxes lie in one row from the left margin.
  const ParameterControl_t* flags = Entry("Flags");
  Rect_t first_box = m_dialog->GetControlFrame(flags->Control());
  EXPECT_EQ(first_box.left, 10);
  int32 index = 0;
  while (m_dialog->EntryAt(index) != flags) index++;
  // The four bits are four consecutive entries. Those after the first have no label of their own.
  for (int32 i = 1; i < 4; ++i) {
    EXPECT_EQ(m_dialog->GetControlFrame(m_dialog->EntryAt(index + i)->Control()).top, first_box.top);
    EXPECT_EQ(m_dialog->EntryAt(index + i)->Label(), nullptr);
  }
  // Checked boxes are sent as one value.
  static_cast<QAbstractButton*>(m_dialog->EntryAt(index + 1)->Control())->click();
  static_cast<QAbstractButton*>(m_dialog->EntryAt(index + 3)->Control())->click();
  ASSERT_TRUE(PressOK());
  ASSERT_EQ(m_sender.sent.size(), 1u);
  // The second and the fourth box are checked: 0x02 + 0x08 = 10.
  EXPECT_EQ(Describe(m_sender.sent[0].parameters),
            (std::vector<std::string>{"opcode=64536", "A=0", "Much_Longer_Name_Here=0", "Flags=10", "On=0"}));
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(DialogTest, ANoControlTypeAssertsAndTheOthersAreLaidOut) {
  // A database of its own, because an opcode16 parameter makes the dialog assert and would not fit
  // the other tests, which expect no assertion.
  auto db = dialogtest::LoadDefinitions(R"(
SECTION "S" 0x3F
{
    COMMAND "Odd" 0x0001
    {
        PARAM "Op" opcode16;
        PARAM "Value" uint8;
    }
}
)",
                                        "Odd.txt");
  m_dialog = new CommandParametersDialog_t("usb0", db->FindCommandByName("Odd"), cBTCMD_send_hci_command, m_owner,
                                           "HCI Command Dialog", 113, &m_sender);
  EXPECT_GE(m_asserts.Count(), 1);
  ASSERT_EQ(m_dialog->CountEntries(), 1);
  EXPECT_STREQ(m_dialog->EntryAt(0)->ParamInfo()->Name(), "Value");
  // The skipped parameter takes up no row: "Value" is in the first one, at the top margin of 10.
  // Its label, 13 high, is centred in a row of 19, so it starts at 10 + 3 = 13.
  EXPECT_EQ(m_dialog->GetControlFrame(m_dialog->EntryAt(0)->Label()).top, 10 + (19 - 13) / 2);
  // The dialog goes before db, which holds the definition it shows and ends with this test.
  delete m_dialog;
  m_dialog = nullptr;
}

TEST_F(DialogTest, TheOwnerGoingFirstLeavesTheDialogWorking) {
  Open("Limits");
  // The dialog holds a pointer to the owner, so it has to learn of the deletion and leave out the
  // closing call. PressOK cannot be used from here on, as it reads the owner's counters.
  delete m_owner;
  m_owner = nullptr;
  qttest::ProcessEvents();
  m_dialog->OnDismiss(1);
  m_dialog = nullptr;
  qttest::ProcessEvents();
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

// Preferences that offer 35 baud rates: more than a list shows by default,
// fewer than fit in 9/10 of the desktop.
class ManyRatesPrefs_t : public DefaultCommandParametersPrefs_t {
 public:
  int32 CountBaudRates() override { return 35; }
  // Gives 9600, 19200 and so on up to 336000, all different. The test's transport rate, 115200, is
  // the twelfth, so it is one of the 35 rows.
  uint32 GetBaudRate(int32 index) override { return 9600u * (uint32)(index + 1); }
};

// Every kind of drop-down list opens with all of its rows, five of each
// kind and the 35 baud rates, in the reference metrics and in the real font
// and desktop: the list takes its height from the dropped-down frame, not
// from the collapsed box.
TEST_F(DialogTest, DropDownListsShowAllTheirRows) {
  auto db = dialogtest::LoadDefinitions(R"(
SECTION "S" 0x3F
{
    COMMAND "Lists" 0x0001
    {
        PARAM "BD_ADDR" bdaddr;
        PARAM "Connection_Handle" connhandle16;
        PARAM "Baud_Rate" baudrate32;
        PARAM "Mode" uint8 enum { {0, "Zero"}, {1, "One"}, {2, "Two"}, {3, "Three"}, {4, "Four"} };
    }
}
)",
                                        "Lists.txt");
  ManyRatesPrefs_t prefs;
  // Replaces the fixture's preferences for this test only. The object is local, so m_prefs has to
  // be put back before the test ends.
  SetCommandParametersPrefs(&prefs);
  m_sender.memory.addresses = {"000000000001", "000000000002", "000000000003", "000000000004", "000000000005"};
  m_sender.memory.handles = {1, 2, 3, 4, 5};
  const struct {
    const char* name;
    int rows;
  } lists[] = {{"BD_ADDR", 5}, {"Connection_Handle", 5}, {"Mode", 5}, {"Baud_Rate", 35}};
  // The reference pass has to come first: the second one removes the reference metrics and does
  // not restore them.
  for (bool real_metrics : {false, true}) {
    SCOPED_TRACE(real_metrics ? "real metrics" : "reference metrics");
    if (real_metrics) {
      SetTextMetrics(nullptr);
      SetWindowMetrics(nullptr);
    }
    // The desktop height is remembered between dialogs and has to be measured anew under the
    // metrics now in force.
    MDIChildWindow_t::ForgetDesktopHeight();
    m_dialog = new CommandParametersDialog_t("com3@115200", db->FindCommandByName("Lists"), cBTCMD_send_hci_command,
                                             m_owner, "HCI Command Dialog", 113, &m_sender);
    // The popup can only open from a visible window.
    m_dialog->SubWindow()->show();
    qttest::ProcessEvents();
    for (const auto& list : lists) {
      SCOPED_TRACE(list.name);
      QComboBox* combo = Combo(list.name);
      ASSERT_NE(combo, nullptr);
      // Checked before the rows are walked, so a list with missing entries cannot pass for one
      // that fits.
      ASSERT_EQ(combo->count(), list.rows);
      // The box itself keeps its collapsed height in the layout.
      EXPECT_EQ(m_dialog->GetControlFrame(combo).Height(), MDIChildWindow_t::ComboBoxHeight());
      combo->showPopup();
      qttest::ProcessEvents();
      QAbstractItemView* view = combo->view();
      ASSERT_TRUE(view->isVisible());
      // Every row lies whole inside the list, with nothing to scroll to.
      const QRect viewport = view->viewport()->rect();
      for (int row = 0; row < list.rows; ++row) {
        const QRect item = view->visualRect(combo->model()->index(row, 0));
        // A row that is not laid out has an empty rectangle, which the position check alone could
        // let through.
        EXPECT_FALSE(item.isEmpty()) << row;
        EXPECT_TRUE(item.top() >= viewport.top() && item.bottom() <= viewport.bottom())
            << row << ": " << item.y() << "+" << item.height() << " in " << viewport.height();
      }
      // A maximum of 0 means that the list has nowhere to scroll to.
      EXPECT_EQ(view->verticalScrollBar()->maximum(), 0);
      if (real_metrics) {
        // The open list as the user sees it, kept with the other screenshots.
        QDir().mkpath(QStringLiteral(HARPWISE_SCREENSHOT_DIR));
        view->window()->grab().toImage().save(
            QDir(QStringLiteral(HARPWISE_SCREENSHOT_DIR))
                .filePath(QStringLiteral("command_parameters_list_%1.png").arg(QString::fromLatin1(list.name))));
      }
      // Closes the list before the next one opens and before the dialog is deleted.
      combo->hidePopup();
      qttest::ProcessEvents();
    }
    delete m_dialog;
    m_dialog = nullptr;
  }
  SetCommandParametersPrefs(&m_prefs);
  // Otherwise the height of the real desktop would carry over into the tests that follow.
  MDIChildWindow_t::ForgetDesktopHeight();
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

// A command with many parameters: taller than the 9/10 of a 500-pixel desktop.
class ScrollTest : public DialogTest {
 protected:
  class ShortDesktop_t : public ReferenceWindowMetrics_t {
   public:
    int32 MeasureDesktopHeight() const override { return 500; }
  };
  void SetUp() override {
    DialogTest::SetUp();
    // Has to come after the base SetUp, which installs its own window metrics and would replace
    // these. The base TearDown removes them.
    SetWindowMetrics(&m_short);
  }
  ShortDesktop_t m_short;
};

TEST_F(ScrollTest, ALongDialogScrollsBetweenZeroAndItsRange) {
  std::string text = "SECTION \"S\" 0x3F\n{\n    COMMAND \"Many\" 0x0001\n    {\n";
  // Thirty rows of 19 pixels already make 570, well above the 450 that the desktop of 500 allows.
  for (int i = 0; i < 30; ++i) text += "        PARAM \"P" + std::to_string(i) + "\" uint8;\n";
  text += "    }\n}\n";
  auto db = dialogtest::LoadDefinitions(text, "Many.txt");
  m_dialog = new CommandParametersDialog_t("usb0", db->FindCommandByName("Many"), cBTCMD_send_hci_command, m_owner,
                                           "HCI Command Dialog", 113, &m_sender);
  qttest::ProcessEvents();
  ASSERT_TRUE(m_dialog->Scrolls());
  EXPECT_TRUE(m_dialog->ScrollBar()->IsShown());
  // Cut to 9/10 of the desktop (the frame's bottom edge is inclusive).
  EXPECT_EQ(m_dialog->GetFrame().Height(), 451);
  const int32 range = m_dialog->ScrollRange();
  EXPECT_EQ(m_dialog->ScrollBar()->RangeMax(), range);
  WindowHandle_t first = m_dialog->EntryAt(0)->Control();
  // The starting position of the first control. The checks below compare against it, since
  // scrolling moves the controls themselves.
  const int32 top = m_dialog->GetControlFrame(first).top;

  // The bar's own line step arrives as WM_VSCROLL and moves the content up.
  m_dialog->ScrollBar()->Bar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  // One line step is 20 pixels. Position, control and bar have to agree after each move.
  EXPECT_EQ(m_dialog->ScrollPosition(), 20);
  EXPECT_EQ(m_dialog->GetControlFrame(first).top, top - 20);
  EXPECT_EQ(m_dialog->ScrollBar()->Position(), 20);
  // Up past the top stops at 0.
  SendWindowMessage(m_dialog->WindowHandle(), WM_VSCROLL, MakeWParam(SB_PAGEUP, 0));
  // A page up from 20 would end below zero and is cut off there.
  EXPECT_EQ(m_dialog->ScrollPosition(), 0);
  EXPECT_EQ(m_dialog->GetControlFrame(first).top, top);
  // The thumb beyond the range stops at the range.
  SendWindowMessage(m_dialog->WindowHandle(), WM_VSCROLL, MakeWParam(SB_THUMBPOSITION, (uint16)(range + 50)));
  // WM_VSCROLL carries the thumb position in the upper 16 bits of the parameter, hence the uint16
  // cast. 50 beyond the end must land on the end.
  EXPECT_EQ(m_dialog->ScrollPosition(), range);
  EXPECT_EQ(m_dialog->GetControlFrame(first).top, top - range);
  // A further step at the end has no effect.
  SendWindowMessage(m_dialog->WindowHandle(), WM_VSCROLL, MakeWParam(SB_LINEDOWN, 0));
  EXPECT_EQ(m_dialog->ScrollPosition(), range);
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

TEST_F(ScrollTest, ADialogThatFitsCannotScroll) {
  Open("Limits");
  EXPECT_FALSE(m_dialog->Scrolls());
  EXPECT_FALSE(m_dialog->ScrollBar()->IsShown());
  WindowHandle_t first = m_dialog->EntryAt(0)->Control();
  const int32 top = m_dialog->GetControlFrame(first).top;
  // Sent straight to the window, past the hidden bar: the handler itself has to refuse to move a
  // dialog that fits.
  SendWindowMessage(m_dialog->WindowHandle(), WM_VSCROLL, MakeWParam(SB_LINEDOWN, 0));
  EXPECT_EQ(m_dialog->ScrollPosition(), 0);
  EXPECT_EQ(m_dialog->GetControlFrame(first).top, top);
}

#ifndef HARPWISE_DEFS_DIR
#error "the tests need HARPWISE_DEFS_DIR"
#endif
#ifndef HARPWISE_SCREENSHOT_DIR
#error "the tests need HARPWISE_SCREENSHOT_DIR"
#endif

// The dialog of the shipped definition's "Create_Connection", kept as a PNG
// in the build folder.
TEST_F(DialogTest, CreateConnectionScreenshotIsWritten) {
  std::string shipped = testenv::ReadFile(std::string(HARPWISE_DEFS_DIR) + "/HCIDef.txt");
  ASSERT_FALSE(shipped.empty());
  auto db = dialogtest::LoadDefinitions(shipped, "Shipped.txt");
  const HCICommandInfo_t* command = db->FindCommandByName("Create_Connection");
  ASSERT_NE(command, nullptr);
  m_sender.memory.addresses = {cAddress0, cAddress1};
  // Null puts the real measurements back in place of the reference ones. It has to happen before
  // the dialog is built, which lays itself out in its constructor.
  SetTextMetrics(nullptr);  // the real font, as the user sees it
  SetWindowMetrics(nullptr);
  m_dialog = new CommandParametersDialog_t("com3@115200", command, cBTCMD_send_hci_command, m_owner,
                                           "HCI Command Dialog", 113, &m_sender);
  m_dialog->PositionOverOwner(m_dialog->GetFrame());
  qttest::ProcessEvents();
  // Guards against a nearly empty picture. Bitmap boxes count singly, so the command yields more
  // entries than it has parameters.
  ASSERT_GT(m_dialog->CountEntries(), 7);

  QImage image = m_dialog->SubWindow()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(image.isNull());
  QDir().mkpath(QStringLiteral(HARPWISE_SCREENSHOT_DIR));
  QString path = QDir(QStringLiteral(HARPWISE_SCREENSHOT_DIR)).filePath(QStringLiteral("create_connection_dialog.png"));
  // The image is written under a name with the process id and renamed when complete, so parallel
  // runs do not share a temporary file and a half-written picture does not appear under the final
  // name.
  QString temporary = path + QStringLiteral(".tmp%1").arg(QCoreApplication::applicationPid());
  ASSERT_TRUE(image.save(temporary, "PNG"));
  // QFile::rename does not overwrite, so an earlier picture has to go first.
  QFile::remove(path);
  ASSERT_TRUE(QFile::rename(temporary, path)) << path.toStdString();
  // Reads the file back, which shows that it is a loadable image and not just present.
  EXPECT_EQ(QImage(path).size(), image.size());

  // Every control lies inside the window, and the OK button is drawn.
  QRect client = m_dialog->WindowHandle()->rect();
  for (int32 i = 0; i < m_dialog->CountEntries(); ++i)
    EXPECT_TRUE(client.contains(m_dialog->EntryAt(i)->Control()->geometry())) << i;
  EXPECT_TRUE(client.contains(m_dialog->DismissalButton(0)->geometry()));
  delete m_dialog;
  m_dialog = nullptr;
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

// The dialog is wide enough for its title ("HCI Command: " and the name),
// in the real font, also for commands with few and short parameters.
TEST_F(DialogTest, TheTitleShowsWhole) {
  std::string shipped = testenv::ReadFile(std::string(HARPWISE_DEFS_DIR) + "/HCIDef.txt");
  ASSERT_FALSE(shipped.empty());
  auto db = dialogtest::LoadDefinitions(shipped, "Shipped.txt");
  SetTextMetrics(nullptr);
  SetWindowMetrics(nullptr);
  // Commands with long names and few parameters, where the title and not the controls decides the
  // width.
  for (const char* name : {"Accept_Connection_Request", "Reject_Synchronous_Connection_Request",
                           "Write_Default_Erroneous_Data_Reporting", "Disconnect"}) {
    const HCICommandInfo_t* command = db->FindCommandByName(name);
    ASSERT_NE(command, nullptr) << name;
    m_dialog = new CommandParametersDialog_t("com3@115200", command, cBTCMD_send_hci_command, m_owner,
                                             "HCI Command Dialog", 113, &m_sender);
    qttest::ProcessEvents();
    // Compared with the width the dialog itself works out for its title, so no pixel count depends
    // on the installed font.
    EXPECT_GE(m_dialog->SubWindow()->width(), m_dialog->FrameWidthForTitle()) << name;
    if (std::string(name) == "Accept_Connection_Request") {
      QDir().mkpath(QStringLiteral(HARPWISE_SCREENSHOT_DIR));
      m_dialog->SubWindow()->grab().toImage().save(
          QDir(QStringLiteral(HARPWISE_SCREENSHOT_DIR)).filePath(QStringLiteral("accept_connection_dialog.png")));
    }
    delete m_dialog;
    m_dialog = nullptr;
  }
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

// The bitmap boxes of Create_Connection's Packet_Type, in the real font: each
// at least its size hint (no cut label) and none over another.
TEST_F(DialogTest, BitmapBoxesKeepTheirSizeHintsAndDoNotOverlap) {
  std::string shipped = testenv::ReadFile(std::string(HARPWISE_DEFS_DIR) + "/HCIDef.txt");
  ASSERT_FALSE(shipped.empty());
  auto db = dialogtest::LoadDefinitions(shipped, "Shipped.txt");
  const HCICommandInfo_t* command = db->FindCommandByName("Create_Connection");
  ASSERT_NE(command, nullptr);
  m_sender.memory.addresses = {cAddress0, cAddress1};
  SetTextMetrics(nullptr);
  SetWindowMetrics(nullptr);
  m_dialog = new CommandParametersDialog_t("com3@115200", command, cBTCMD_send_hci_command, m_owner,
                                           "HCI Command Dialog", 113, &m_sender);
  qttest::ProcessEvents();
  std::vector<QWidget*> boxes;
  for (int32 i = 0; i < m_dialog->CountEntries(); ++i) {
    QWidget* control = m_dialog->EntryAt(i)->Control();
    // The boxes of one bitmap share its parameter description, so a non-null Bitmap picks out all
    // of them.
    if (m_dialog->EntryAt(i)->ParamInfo()->Bitmap() != nullptr) boxes.push_back(control);
  }
  // Enough boxes for the comparison in pairs to mean something; it also makes boxes[0] below
  // valid.
  ASSERT_GE(boxes.size(), 4u);
  for (size_t i = 0; i < boxes.size(); ++i) {
    QSize hint = boxes[i]->sizeHint();
    EXPECT_GE(boxes[i]->width(), hint.width()) << i;
    EXPECT_GE(boxes[i]->height(), hint.height()) << i;
    // Starts at i + 1, so each pair is compared once and no box with itself.
    for (size_t j = i + 1; j < boxes.size(); ++j)
      EXPECT_FALSE(boxes[i]->geometry().intersects(boxes[j]->geometry())) << i << " and " << j;
  }
  // The rows below the boxes start below them.
  int32 lowest = 0;
  // The boxes may wrap over several rows, so the lowest edge of them all counts, not that of the
  // last one.
  for (QWidget* box : boxes) lowest = std::max(lowest, (int32)box->geometry().bottom());
  for (int32 i = 0; i < m_dialog->CountEntries(); ++i) {
    QWidget* control = m_dialog->EntryAt(i)->Control();
    // Controls at or above the first box belong to earlier rows and are left out.
    if (m_dialog->EntryAt(i)->ParamInfo()->Bitmap() == nullptr && control->y() > boxes[0]->y()) {
      // QRect::bottom is the last pixel row inside the box, so a control that starts directly
      // below has a y greater by one.
      EXPECT_GT(control->y(), lowest) << i;
    }
  }
  delete m_dialog;
  m_dialog = nullptr;
  EXPECT_EQ(m_asserts.Count(), 0) << m_asserts.Last();
}

}  // namespace
