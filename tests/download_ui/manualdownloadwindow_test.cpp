// The manual read/write dialog in the whole program, offscreen: which fields
// each operation enables, the checks of address, length and data with their
// boxes and focus, the requests Execute and Reset send for the owner's
// transport, the owner blocked while the dialog is open, and the fields
// restored when the dialog is opened again on the same transport.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <string>
#include <vector>

#include "../hcicontrolwindow/apprig.h"
#include "downloadwindowtest.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "download/ui/manualdownloadwindow.h"
#include "platform/boxpresenter.h"

namespace {

// Records the requests the dialog posts, as "code name=value ...".
class RecordingLink_t : public NullAppLink_t {
 public:
  // Writes a request as one line, so that a test can compare whole requests, and their order, as
  // plain strings.
  void PostRequest(BTCommandContainer_t& request) override {
    const uint32 code = request.Command();
    std::string line;
    // The command code holds four characters with the first in the highest byte, so shifting by
    // 24, 16, 8 and 0 spells it in reading order, for example "mdrd".
    for (int shift = 24; shift >= 0; shift -= 8) line += (char)((code >> shift) & 0xFF);
    line += std::string(" @") + (request.Transport() ? request.Transport() : "");
    // The order in the line is the order of this list, whatever order the dialog added its
    // parameters in. A parameter the request lacks is left out, so an unexpected one also shows up
    // in a comparison.
    for (const char* name : {"Media", "Bank", "Address", "Length", "Data"}) {
      uint32 value = 0;
      bool is_signed = false;
      // Text is tried before a number. Media and Data therefore appear as the dialog wrote them,
      // while Bank, Address and Length appear in decimal: 0x8010 becomes 32784.
      if (const char* text = request.FindStringParameterValue(name)) {
        line += std::string(" ") + name + "=" + text;
      } else if (success(request.FindIntParameterValue(name, value, is_signed))) {
        line += std::string(" ") + name + "=" + std::to_string(value);
      }
    }
    requests.push_back(line);
  }
  std::vector<std::string> requests;
};

// Builds a bare window to own the dialog, in place of a whole download window. The test that asks
// for it also closes it, after the dialog.
MDIChildWindow_t* MakeOwner() {
  MDIChildWindow_t::CreateInfo_t info;
  info.title = "Download: com8";
  info.window_class_name = "Test Owner";
  info.frame = {20, 20, 719, 519};
  return new MDIChildWindow_t(info);
}

// Tests run their body through Run with the recording link in place, so that m_link holds what the
// dialog sent and m_boxes what it told the user. A refused entry shows in the second and leaves
// the first empty.
class ManualDownloadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apprig::App();
    ASSERT_TRUE(apprig::InstallDefinitions());
    SetBoxPresenter(&m_boxes);
  }
  // The presenter is a member of the fixture and must not stay registered once the fixture is
  // gone.
  void TearDown() override { SetBoxPresenter(nullptr); }

  // Runs the body inside the program with the recording link in place.
  void Run(const std::function<void()>& body) { downloadwindowtest::RunWithLink(m_link, body); }
  // The count of closings restarts with each dialog, so a test expects 1 after closing however
  // many it opened before. The callback uses the fixture, so the dialog has to be closed before
  // the test ends.
  ManualDownloadWindow_t* Open(MDIChildWindow_t* owner, const char* transport = "com8") {
    m_closed = 0;
    auto* window = new ManualDownloadWindow_t(owner, transport, [this]() { m_closed++; });
    apprig::Settle();
    return window;
  }
  static void Click(ManualDownloadWindow_t* window, int position) {
    qobject_cast<QAbstractButton*>(window->Control(position))->click();
    apprig::Settle();
  }
  // Sets the text and then reports the edit as changed, as typing would. The control's identifier
  // is 1000 plus its position.
  static void Type(ManualDownloadWindow_t* window, int position, const char* text) {
    window->SetControlText(window->Control(position), text);
    window->OnEditChanged(window->Control(position), 1000 + position);
  }
  static std::string Text(ManualDownloadWindow_t* window, int position) {
    std::string text;
    window->GetControlText(window->Control(position), text);
    return text;
  }
  static bool Enabled(ManualDownloadWindow_t* window, int position) { return window->Control(position)->isEnabled(); }

  RecordingLink_t m_link;
  ScriptedBoxPresenter_t m_boxes;
  int m_closed = 0;
};

TEST_F(ManualDownloadWindowTest, EachOperationEnablesItsFieldsAndAWriteTakesItsLengthFromTheData) {
  Run([&]() {
    MDIChildWindow_t* owner = MakeOwner();
    ManualDownloadWindow_t* window = Open(owner);
    // media, type+address, length, data
    struct {
      // Media select comes last although it is the first operation, so that each row follows one
      // with different fields enabled and a field left as it was is noticed.
      int radio;
      bool media, addressed, length, data;
    } cases[] = {
        {eMDWC_read, false, true, true, false},          {eMDWC_write, false, true, false, true},
        {eMDWC_sector_erase, false, true, false, false}, {eMDWC_chip_erase, false, false, false, false},
        {eMDWC_media_select, true, false, false, false},
    };
    for (const auto& c : cases) {
      Click(window, c.radio);
      // Operation() gives the position of the chosen radio button, not a number from 0 to 4.
      EXPECT_EQ(c.radio, window->Operation());
      EXPECT_EQ(c.media, Enabled(window, eMDWC_media_label)) << c.radio;
      EXPECT_EQ(c.media, Enabled(window, eMDWC_media_list)) << c.radio;
      for (int position : {eMDWC_type_label, eMDWC_type_list, eMDWC_address_label, eMDWC_address_edit})
        EXPECT_EQ(c.addressed, Enabled(window, position)) << c.radio << " " << position;
      EXPECT_EQ(c.length, Enabled(window, eMDWC_length_edit)) << c.radio;
      EXPECT_EQ(c.length, Enabled(window, eMDWC_length_label)) << c.radio;
      EXPECT_EQ(c.data, Enabled(window, eMDWC_data_edit)) << c.radio;
      EXPECT_EQ(c.data, Enabled(window, eMDWC_data_label)) << c.radio;
    }
    // From a read to a write: the read's length gives way to the data's.
    Click(window, eMDWC_read);
    // The data is filled in while a read is chosen; the length typed after it has to stand until
    // the operation changes to a write.
    window->SetControlText(window->Control(eMDWC_data_edit), "00 01 02");
    Type(window, eMDWC_length_edit, "0x40");
    EXPECT_EQ("0x40", Text(window, eMDWC_length_edit));
    Click(window, eMDWC_write);
    // Three bytes of data replace the 0x40 of the read, shown with two hex digits.
    EXPECT_EQ("0x03", Text(window, eMDWC_length_edit));
    // Typing data keeps the length in step; text that does not parse leaves it.
    Type(window, eMDWC_data_edit, "AA BB CC DD EE");
    EXPECT_EQ("0x05", Text(window, eMDWC_length_edit));
    Type(window, eMDWC_data_edit, "AA BB C");
    // "AA BB C" ends in half a byte and is refused as a whole. The length stays at the five bytes
    // of the last valid text instead of falling to two.
    EXPECT_EQ("0x05", Text(window, eMDWC_length_edit));
    apprig::SaveScreenshot("manual_download_window.png");
    window->Close();
    // The owner's callback has to come exactly once for a closing.
    EXPECT_EQ(1, m_closed);
    owner->Close();
  });
}

// The default layout shows every text whole and no control runs into
// another; its screenshot is kept.
TEST_F(ManualDownloadWindowTest, TheDefaultLayoutShowsEveryTextWhole) {
  Run([&]() {
    MDIChildWindow_t* owner = MakeOwner();
    ManualDownloadWindow_t* window = Open(owner);
    const std::vector<std::string> faults = apprig::LayoutFaults(window);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_TRUE(apprig::SaveWindowScreenshot(window->WindowHandle(), "manual_download_window_default.png"));
    window->Close();
    owner->Close();
  });
}

// ParseData is static, so this needs neither the program nor a window. Empty text is valid and
// gives no bytes. The refused rows each break one rule: half a pair, a comma, two spaces, a space
// at the end or the start, a 0x prefix, three digits, and a character that is not hex.
TEST(ManualDownloadData, PairsWithSingleSpacesOnly) {
  struct {
    const char* text;
    bool valid;
    std::vector<uint8> bytes;
  } cases[] = {
      {"", true, {}},
      {"00 01 02", true, {0, 1, 2}},
      {"aB fF", true, {0xAB, 0xFF}},
      {"00 01 0", false, {}},
      {"00,01", false, {}},
      {"00  01", false, {}},
      {"00 ", false, {}},
      {" 00", false, {}},
      {"0x01", false, {}},
      {"001", false, {}},
      {"0G", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8> bytes;
    EXPECT_EQ(c.valid, ManualDownloadWindow_t::ParseData(c.text, bytes)) << c.text;
    // After a refusal the contents of the vector are not checked, so callers should go by the
    // return value.
    if (c.valid) {
      EXPECT_EQ(c.bytes, bytes) << c.text;
    }
  }
  // 255 bytes are the limit, the same as for the length field. The text has 255 pairs and 254
  // spaces, and one pair more is refused even though it is well formed.
  std::string full;
  for (int i = 0; i < 255; i++) full += i == 0 ? "5A" : " 5A";
  std::vector<uint8> bytes;
  EXPECT_TRUE(ManualDownloadWindow_t::ParseData(full, bytes));
  EXPECT_EQ(255u, bytes.size());
  EXPECT_FALSE(ManualDownloadWindow_t::ParseData(full + " 5A", bytes));
}

TEST_F(ManualDownloadWindowTest, RefusedEntriesAreNamedInTheirBoxAndFocusTheirFieldWithNothingSent) {
  Run([&]() {
    MDIChildWindow_t* owner = MakeOwner();
    ManualDownloadWindow_t* window = Open(owner);
    const char* bad_data =
        "Invalid hex data.  Hex data must be comprised of two hex\ndigits per byte, without a leading 0x, with a "
        "single space\nseparating each byte, for example 00 01 02.";
    struct {
      // The type is the row of the type list and decides the address range: row 0 takes 0x0000 to
      // 0xFFFF, while rows 1 and 6 refuse 0x7FFF because they start at 0x8000.
      int operation, type;
      // The largest length is 255 or what is left up to 0xFFFF, whichever is smaller. From 0xFFF0
      // that is 0x10000 - 0xFFF0 = 16, so 16 passes and 17 is refused with the limit named in the
      // text; from 0x0100 the limit is 255.
      const char *address, *length, *data;
      const char *title, *text;  // null title: accepted
      int focus;
    } cases[] = {
        {1, 0, "0x0000", "1", "", nullptr, nullptr, 0},
        {1, 1, "0x7FFF", "1", "", "Invalid Address", "Address must be an integer between 0x8000 and 0xFFFF.",
         eMDWC_address_edit},
        {3, 6, "0x7FFF", "1", "", "Invalid Address", "Address must be an integer between 0x8000 and 0xFFFF.",
         eMDWC_address_edit},
        {2, 0, "zz", "1", "00", "Invalid Address", "Address must be an integer between 0x0000 and 0xFFFF.",
         eMDWC_address_edit},
        {1, 0, "65536", "1", "", "Invalid Address", "Address must be an integer between 0x0000 and 0xFFFF.",
         eMDWC_address_edit},
        {1, 2, "0x8000", "1", "", nullptr, nullptr, 0},
        {1, 0, "0xFFF0", "16", "", nullptr, nullptr, 0},
        {1, 0, "0xFFF0", "17", "", "Invalid Length", "Length must be an integer between 1 and 16.", eMDWC_length_edit},
        {1, 0, "0x0100", "0", "", "Invalid Length", "Length must be an integer between 1 and 255.", eMDWC_length_edit},
        {1, 0, "0x0100", "256", "", "Invalid Length", "Length must be an integer between 1 and 255.",
         eMDWC_length_edit},
        {2, 0, "0x0100", "1", "00 01 0", "Invalid Data", bad_data, eMDWC_data_edit},
        {2, 0, "0x0100", "1", "00,01", "Invalid Data", bad_data, eMDWC_data_edit},
        // Operations that take no address ignore it.
        {0, 1, "zz", "zz", "zz", nullptr, nullptr, 0},
        {4, 1, "zz", "zz", "zz", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
      Click(window, eMDWC_media_select + c.operation);
      window->ListBoxSelectItem(window->Control(eMDWC_type_list), c.type);
      window->SetControlText(window->Control(eMDWC_address_edit), c.address);
      // The data first: a change of the data sets the length.
      window->SetControlText(window->Control(eMDWC_data_edit), c.data);
      window->SetControlText(window->Control(eMDWC_length_edit), c.length);
      // Cleared after the fields are filled, so that only what Execute itself does is counted.
      m_boxes.Clear();
      m_link.requests.clear();
      window->OnDismiss(0);
      apprig::Settle();
      const std::string what = std::to_string(c.operation) + " " + c.address + " " + c.length + " " + c.data;
      // An accepted entry sends exactly one request and shows no box. For the media select and the
      // chip erase this holds even with "zz" in the three fields they do not use.
      if (c.title == nullptr) {
        EXPECT_TRUE(m_boxes.Shown().empty()) << what;
        EXPECT_EQ(1u, m_link.requests.size()) << what;
        continue;
      }
      EXPECT_TRUE(m_link.requests.empty()) << what;
      std::vector<MessageBoxRequest_t> shown = m_boxes.Shown();
      ASSERT_EQ(1u, shown.size()) << what;
      EXPECT_EQ(c.title, shown[0].caption) << what;
      EXPECT_EQ(c.text, shown[0].text) << what;
      EXPECT_EQ(3, shown[0].icon_kind) << what;
      EXPECT_EQ(1u, shown[0].buttons) << what;
      // The focus goes to the field at fault, so that it can be corrected at once.
      EXPECT_EQ(window->Control(c.focus), QApplication::focusWidget()) << what;
    }
    window->Close();
    owner->Close();
  });
}

// The five operations run in the order of their radio buttons, followed by the reset twice, once
// by its button and once by Escape. The dialog stays open throughout, so one dialog sends all
// seven requests.
TEST_F(ManualDownloadWindowTest, ExecuteSendsTheOperationsRequestAndResetOrEscapeTheResetForTheOwnersTransport) {
  Run([&]() {
    MDIChildWindow_t* owner = MakeOwner();
    ManualDownloadWindow_t* window = Open(owner, "com5");
    // The rows chosen here come back in the requests: media row 3 as its name, EEPROM, and type
    // row 5 as the number of the bank.
    window->ListBoxSelectItem(window->Control(eMDWC_media_list), 3);
    window->ListBoxSelectItem(window->Control(eMDWC_type_list), 5);
    window->SetControlText(window->Control(eMDWC_address_edit), "0x8010");
    window->SetControlText(window->Control(eMDWC_length_edit), "0x20");
    window->SetControlText(window->Control(eMDWC_data_edit), "de AD 01");
    for (int operation = 0; operation < 5; operation++) {
      Click(window, eMDWC_media_select + operation);
      // The data was filled in after the length, and a change of the data sets the length to its
      // number of bytes. The read therefore gets its 0x20 again right before it is sent.
      if (operation == 1) window->SetControlText(window->Control(eMDWC_length_edit), "0x20");
      window->OnDismiss(0);
    }
    // OnDismiss(1) is the Reset button, as OnDismiss(0) is Execute.
    window->OnDismiss(1);
    QTest::keyClick(window->Control(eMDWC_address_edit), Qt::Key_Escape);
    apprig::Settle();
    // Each request carries only what its operation uses: the write sends no length, as its data
    // gives it, and the chip erase has no parameters. The data typed as "de AD 01" goes out in
    // capitals.
    EXPECT_EQ(m_link.requests, (std::vector<std::string>{
                                   "mdms @com5 Media=EEPROM",
                                   "mdrd @com5 Bank=5 Address=32784 Length=32",
                                   "mdwr @com5 Bank=5 Address=32784 Data=DE AD 01",
                                   "mdse @com5 Bank=5 Address=32784",
                                   "mdce @com5",
                                   "mdrs @com5",
                                   "mdrs @com5",
                               }));
    EXPECT_TRUE(m_boxes.Shown().empty());
    // The dialog stays open after Execute and Reset.
    EXPECT_EQ(1, owner->CountSemiModalDialogs());
    window->Close();
    owner->Close();
  });
}

// In an HCI read/write mode the line speaks HCI: every operation and the
// reset are refused at once with a box that names the mode, and nothing is
// sent; the serial boot modes send as before.
TEST_F(ManualDownloadWindowTest, InAnHCIReadWriteModeEveryOperationIsRefusedAtOnceWithNothingSent) {
  Run([&]() {
    struct {
      // The read/write mode is the last argument of the constructor. Open does not pass one, so
      // the dialog is built directly here.
      uint32 mode;
      const char* name;  // empty: the mode sends
    } cases[] = {{4, "ARM HCI"}, {6, "Cortex M3 HCI"}, {3, ""}, {0, ""}};
    for (const auto& c : cases) {
      MDIChildWindow_t* owner = MakeOwner();
      m_link.requests.clear();
      m_boxes.Clear();
      auto* window = new ManualDownloadWindow_t(
          owner, "com5", []() {}, c.mode);
      apprig::Settle();
      window->ListBoxSelectItem(window->Control(eMDWC_type_list), 0);
      window->SetControlText(window->Control(eMDWC_address_edit), "0x0010");
      window->SetControlText(window->Control(eMDWC_length_edit), "0x02");
      window->SetControlText(window->Control(eMDWC_data_edit), "01 02");
      // Five operations and the Escape after the loop make six attempts, which is the six requests
      // or six boxes expected below. The fields hold valid entries, so a refusal can only come
      // from the mode.
      for (int operation = 0; operation < 5; operation++) {
        Click(window, eMDWC_media_select + operation);
        if (operation == 1) window->SetControlText(window->Control(eMDWC_length_edit), "0x02");
        window->OnDismiss(0);
      }
      QTest::keyClick(window->Control(eMDWC_address_edit), Qt::Key_Escape);
      apprig::Settle();
      const std::vector<MessageBoxRequest_t> shown = m_boxes.Shown();
      if (*c.name == 0) {
        EXPECT_EQ(6u, m_link.requests.size()) << c.mode;
        EXPECT_TRUE(shown.empty()) << c.mode;
      } else {
        EXPECT_TRUE(m_link.requests.empty()) << c.mode;
        ASSERT_EQ(6u, shown.size()) << c.mode;
        for (const MessageBoxRequest_t& box : shown) {
          EXPECT_EQ("Manual Read/Write", box.caption);
          // The mode's name has to appear in quotes, so that the user can tell which setting of
          // the preset is in the way.
          EXPECT_NE(std::string::npos, box.text.find(std::string("\"") + c.name + "\" read/write mode")) << box.text;
          EXPECT_NE(std::string::npos, box.text.find("Nothing has been sent")) << box.text;
        }
      }
      window->Close();
      owner->Close();
    }
  });
}

TEST_F(ManualDownloadWindowTest, BlocksOnlyItsOwnerAndRestoresItsFieldsOnTheSameTransport) {
  Run([&]() {
    MDIChildWindow_t* owner = MakeOwner();
    MDIChildWindow_t* other = MakeOwner();
    ManualDownloadWindow_t* window = Open(owner);
    // The event is never delivered; it is only shown to the two owners to ask whether they would
    // hold it back.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    EXPECT_TRUE(owner->IsBlockedBySemiModalDialog(owner->WindowHandle(), &press));
    // The second owner has no dialog of its own and must stay usable.
    EXPECT_FALSE(other->IsBlockedBySemiModalDialog(other->WindowHandle(), &press));

    Click(window, eMDWC_sector_erase);
    window->ListBoxSelectItem(window->Control(eMDWC_media_list), 7);
    window->ListBoxSelectItem(window->Control(eMDWC_type_list), 4);
    window->SetControlText(window->Control(eMDWC_address_edit), "0x9abc");
    window->SetControlText(window->Control(eMDWC_data_edit), "01 a2 FF");
    // Set after the data, because a change of the data can set the length. The entry is decimal
    // and comes back in hex: 200 is 0xC8.
    window->SetControlText(window->Control(eMDWC_length_edit), "200");
    window->Close();
    EXPECT_EQ(1, m_closed);
    // Closing the dialog releases its owner at once.
    EXPECT_FALSE(owner->IsBlockedBySemiModalDialog(owner->WindowHandle(), &press));

    window = Open(owner);
    EXPECT_EQ(eMDWC_sector_erase, window->Operation());
    EXPECT_EQ(7, window->ListBoxGetCurSel(window->Control(eMDWC_media_list)));
    EXPECT_EQ(4, window->ListBoxGetCurSel(window->Control(eMDWC_type_list)));
    // The fields come back in the dialog's own form and not as typed: 0x9abc and "01 a2 FF" return
    // in capitals.
    EXPECT_EQ("0x9ABC", Text(window, eMDWC_address_edit));
    EXPECT_EQ("0xC8", Text(window, eMDWC_length_edit));
    EXPECT_EQ("01 A2 FF", Text(window, eMDWC_data_edit));
    // Values that do not qualify leave the stored ones as they were.
    window->SetControlText(window->Control(eMDWC_address_edit), "65536");
    window->SetControlText(window->Control(eMDWC_data_edit), "");
    window->SetControlText(window->Control(eMDWC_length_edit), "256");
    window->Close();
    window = Open(owner);
    EXPECT_EQ("0x9ABC", Text(window, eMDWC_address_edit));
    EXPECT_EQ("0xC8", Text(window, eMDWC_length_edit));
    EXPECT_EQ("01 A2 FF", Text(window, eMDWC_data_edit));
    window->Close();

    // Another transport keeps fields of its own.
    window = Open(other, "usb0");
    window->SetControlText(window->Control(eMDWC_address_edit), "0x1234");
    window->SetControlText(window->Control(eMDWC_length_edit), "7");
    // The operation is stored with the fields. It differs from the sector erase kept for com8, so
    // a mix-up of the two transports would show.
    Click(window, eMDWC_read);
    window->Close();
    // Back on com8 after the other transport has stored its fields: the earlier values have to be
    // untouched.
    window = Open(owner);
    EXPECT_EQ(eMDWC_sector_erase, window->Operation());
    EXPECT_EQ("0x9ABC", Text(window, eMDWC_address_edit));
    EXPECT_EQ("0xC8", Text(window, eMDWC_length_edit));
    window->Close();
    window = Open(other, "usb0");
    EXPECT_EQ(eMDWC_read, window->Operation());
    EXPECT_EQ("0x1234", Text(window, eMDWC_address_edit));
    EXPECT_EQ("0x07", Text(window, eMDWC_length_edit));
    window->Close();
    other->Close();
    owner->Close();
  });
}

}  // namespace
