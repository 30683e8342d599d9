// The HCI download window in the whole program, offscreen: what a new window
// shows, which fields the download boxes enable, the boxes of a missing file
// and of a failed preparation, the status texts with the final result kept,
// a download handed over at once on a transport that already runs HCI, and
// on a com transport only once HCI runs at the rate its identifier names.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>

#include <string>
#include <vector>

#include "../hcicontrolwindow/apprig.h"
#include "downloadwindowtest.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btapp/transportselectdialog.h"
#include "win32support/ui/modaldialog.h"
#include "download/hcidownload.h"
#include "download/ui/hcidownloadwindow.h"
#include "platform/boxpresenter.h"
#include "testenv.h"

namespace {

// Opens and protocol changes go nowhere; requests are recorded.
class QuietLink_t : public NullAppLink_t {
 public:
  // With opens and protocol changes unanswered, the window changes state only when a test calls
  // TransportProtocolChanged or HandleDownloadStatus itself.
  void OpenTransport(const char*) override {}
  void SetProtocol(const char*, const TranProtocol_t&, const char*) override {}
  // Only the command code is kept, which is enough to recognise a request such as 'abtd'; its
  // parameters are not recorded.
  void PostRequest(BTCommandContainer_t& request) override { requests.push_back(request.Command()); }
  std::vector<uint32> requests;
};

// Tests run their body through Run, which puts m_link in place of the program's link for that time
// and restores it afterwards. Message boxes go to m_boxes, where a test reads them instead of
// having to answer them.
class HCIDownloadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apprig::App();
    ASSERT_TRUE(apprig::InstallDefinitions());
    SetBoxPresenter(&m_boxes);
  }
  // Both hooks outlive a single test. The presenter is a member of this fixture and the senders
  // capture locals of a test by reference, so they are taken away before those objects are gone.
  void TearDown() override {
    SetBoxPresenter(nullptr);
    HCIDownloadWindow_t::SetDownloadSender(nullptr);
  }
  void Run(const std::function<void()>& body) { downloadwindowtest::RunWithLink(m_link, body); }
  static void Click(HCIDownloadWindow_t* window, int position) {
    qobject_cast<QAbstractButton*>(window->Control(position))->click();
    apprig::Settle();
  }
  static std::string Text(HCIDownloadWindow_t* window, int position) {
    std::string text;
    window->GetControlText(window->Control(position), text);
    return text;
  }
  // Qt reports a control as disabled also when one of its parents is, so this is the effective
  // state and not just the control's own flag.
  static bool Enabled(HCIDownloadWindow_t* window, int position) { return window->Control(position)->isEnabled(); }
  static bool Checked(HCIDownloadWindow_t* window, int position) {
    return window->GetButtonCheck(window->Control(position));
  }

  QuietLink_t m_link;
  ScriptedBoxPresenter_t m_boxes;
};

TEST_F(HCIDownloadWindowTest, ANewWindowShowsTheDefaultsAndTheFailsafeBoxEnablesItsFieldsAndTheBDADDR) {
  Run([&]() {
    auto* window = new HCIDownloadWindow_t("usb0", nullptr);
    apprig::Settle();
    EXPECT_EQ(0, window->ListBoxGetCurSel(window->Control(eHDLC_write_verify_list)));
    std::string row;
    window->ListBoxGetItemText(window->Control(eHDLC_write_verify_list), 0, row);
    EXPECT_EQ("Write and verify", row);
    EXPECT_TRUE(Checked(window, eHDLC_chip_erase));
    EXPECT_TRUE(Checked(window, eHDLC_reboot));
    EXPECT_TRUE(Checked(window, eHDLC_minidriver_check));
    EXPECT_TRUE(Checked(window, eHDLC_firmware_check));
    EXPECT_FALSE(Checked(window, eHDLC_config_check));
    EXPECT_FALSE(Checked(window, eHDLC_hci_active));
    for (int edit : {eHDLC_minidriver_edit, eHDLC_firmware_edit, eHDLC_config_edit}) EXPECT_EQ("", Text(window, edit));
    EXPECT_EQ("Idle", Text(window, eHDLC_status));
    EXPECT_EQ("Execute", Text(window, eHDLC_execute));
    // find() returning 0 means that the address starts with AAAAAA. Together with the length of 12
    // this leaves the last six digits open, so the test does not depend on them.
    EXPECT_EQ(0u, Text(window, eHDLC_bd_addr_edit).find("AAAAAA"));
    EXPECT_EQ(12u, Text(window, eHDLC_bd_addr_edit).size());

    // The config box starts out clear, so the first click ticks it and the list names the state
    // after each click. Going round twice shows that the fields follow the box in both directions;
    // the loop ends with the box clear again.
    for (bool on : {true, false, true, false}) {
      Click(window, eHDLC_config_check);
      for (int position : {eHDLC_config_edit, eHDLC_config_locate, eHDLC_bd_addr_label, eHDLC_bd_addr_edit})
        EXPECT_EQ(on, Enabled(window, position)) << position;
      EXPECT_TRUE(Enabled(window, eHDLC_firmware_edit));
    }
    // This box starts out ticked, so a single click is enough to disable its fields.
    Click(window, eHDLC_minidriver_check);
    EXPECT_FALSE(Enabled(window, eHDLC_minidriver_edit));
    EXPECT_FALSE(Enabled(window, eHDLC_minidriver_locate));
    // "HCI protocol active" follows the transport, not the click.
    Click(window, eHDLC_hci_active);
    EXPECT_FALSE(Checked(window, eHDLC_hci_active));
    // Ticked once more, so that the screenshot shows the config fields enabled.
    Click(window, eHDLC_config_check);
    apprig::SaveScreenshot("hci_download_window.png");
    window->Close();
  });
}

TEST_F(HCIDownloadWindowTest, AMissingFileIsNamedInItsBoxAndFocusesItsFieldAndAFailedPreparationIsTold) {
  Run([&]() {
    auto* window = new HCIDownloadWindow_t("usb0", nullptr);
    apprig::Settle();
    struct {
      const char *minidriver, *firmware, *config;
      // An empty config path matters only while its box is ticked: the second case leaves it empty
      // with the box clear and is stopped by the firmware alone.
      bool config_on;
      const char *title, *text;
      int focus;
    } cases[] = {
        {"", "", "", false, "Minidriver", "No minidriver has been selected.", eHDLC_minidriver_edit},
        {"/x/m.hcd", "", "", false, "Firmware", "No firmware has been selected.", eHDLC_firmware_edit},
        {"/x/m.hcd", "/x/f.hex", "", true, "Failsafe Config", "No failsafe config has been selected.",
         eHDLC_config_edit},
    };
    // Execute checks minidriver, firmware and config in that order and stops at the first one
    // missing. Each case therefore fills the fields before the one it is about, and exactly one
    // box is expected.
    for (const auto& c : cases) {
      window->SetControlText(window->Control(eHDLC_minidriver_edit), c.minidriver);
      window->SetControlText(window->Control(eHDLC_firmware_edit), c.firmware);
      window->SetControlText(window->Control(eHDLC_config_edit), c.config);
      if (Checked(window, eHDLC_config_check) != c.config_on) Click(window, eHDLC_config_check);
      // Cleared for each case, so that the count below covers this Execute only.
      m_boxes.Clear();
      Click(window, eHDLC_execute);
      std::vector<MessageBoxRequest_t> shown = m_boxes.Shown();
      ASSERT_EQ(1u, shown.size()) << c.title;
      EXPECT_EQ(c.title, shown[0].caption);
      EXPECT_EQ(c.text, shown[0].text);
      EXPECT_EQ(3, shown[0].icon_kind);
      // The keyboard focus has to land in the edit field the box complained about, ready for the
      // path to be typed.
      EXPECT_EQ(window->Control(c.focus), QApplication::focusWidget()) << c.title;
      EXPECT_FALSE(window->DownloadPending());
      EXPECT_EQ("Execute", Text(window, eHDLC_execute));
    }
    // Files that cannot be read: the preparation's box, nothing pending.
    Click(window, eHDLC_config_check);
    m_boxes.Clear();
    Click(window, eHDLC_execute);
    std::vector<MessageBoxRequest_t> shown = m_boxes.Shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("Download Preparation Failed", shown[0].caption);
    EXPECT_FALSE(shown[0].text.empty());
    EXPECT_FALSE(window->DownloadPending());
    window->Close();
  });
}

TEST_F(HCIDownloadWindowTest, StatusTextsKeepTheFinalResultAndExecuteShowsCancelWhileADownloadRuns) {
  Run([&]() {
    auto* window = new HCIDownloadWindow_t("usb0", nullptr);
    apprig::Settle();
    struct {
      // The rows build on each other and must stay in this order. After error 30 the first state 0
      // leaves the error text standing and only the second one shows "Idle"; after state 26 a
      // single 0 likewise keeps "Download completed".
      uint32 state;
      // The percentage appears only in texts that have a place for it: 42 becomes "42% completed",
      // while the 255 passed with state 6 is not shown.
      uint8 percent;
      const char *text, *button;
    } steps[] = {
        {6, 255, "Querying device status", "Cancel"},
        {15, 42, "Downloading firmware, 42% completed", "Cancel"},
        {23, 99, "Verifying config, 99% completed", "Cancel"},
        {30, 0, "Error in media select/erase", "Execute"},
        {0, 0, "Error in media select/erase", "Execute"},
        {0, 0, "Idle", "Execute"},
        {31, 17, "Error downloading firmware at 17%", "Execute"},
        {26, 100, "Download completed", "Execute"},
        {0, 0, "Download completed", "Execute"},
        {9, 0, "Idle standby", "Cancel"},  // standing by can be cancelled
    };
    for (const auto& s : steps) {
      window->HandleDownloadStatus(s.state, eSTAT_ok, 0, s.percent);
      EXPECT_EQ(s.text, Text(window, eHDLC_status)) << s.state;
      EXPECT_EQ(s.button, Text(window, eHDLC_execute)) << s.state;
    }
    // A running download is put back, so that the button stands for Cancel when it is clicked.
    window->HandleDownloadStatus(15, eSTAT_ok, 0, 5);
    m_link.requests.clear();
    Click(window, eHDLC_execute);
    // Exactly one request, the abort, may leave the window; a second entry would mean that the
    // click had also started something.
    EXPECT_EQ(m_link.requests, (std::vector<uint32>{'abtd'}));
    window->Close();
  });
}

// The window is told that HCI runs before Execute is clicked, so nothing has to be waited for: the
// sender gets the loaded operation during the click.
TEST_F(HCIDownloadWindowTest, OnATransportThatRunsHCIExecuteHandsTheLoadedDownloadOverAtOnce) {
  const std::string folder = testenv::MakeSubdir("hcd");
  const std::string minidriver = folder + "/mini.hcd";
  const std::string firmware = folder + "/fw.hex";
  // The length is given explicitly because the third byte is zero, where a plain C string would
  // end.
  testenv::WriteFile(minidriver, std::string("\x2E\xFC\x00", 3));
  // An Intel hex data record with the four bytes 01 02 03 04 at address 0, followed by the end
  // record. The checksum brings the sum of the record to zero: 04 + 01 + 02 + 03 + 04 = 0x0E, and
  // 0x100 - 0x0E = 0xF2.
  testenv::WriteFile(firmware, ":0400000001020304F2\n:00000001FF\n");
  Run([&]() {
    std::vector<std::string> sent;
    // The sender stands in for the real hand-over and takes ownership of the operation, which is
    // why it deletes it. It notes the transport and which images were loaded, here "usb0 mini
    // firmware".
    HCIDownloadWindow_t::SetDownloadSender([&](const char* transport, HCIDownloadOperation_t* operation) {
      sent.push_back(std::string(transport) + " " + (operation->m_minidriver ? "mini " : "") +
                     (operation->m_firmware ? "firmware" : ""));
      delete operation;
    });
    auto* window = new HCIDownloadWindow_t("usb0", nullptr);
    window->TransportProtocolChanged(TranProtocol_t(eBTTP_hci, 0, true, false), false);
    EXPECT_TRUE(Checked(window, eHDLC_hci_active));
    window->SetControlText(window->Control(eHDLC_minidriver_edit), minidriver.c_str());
    window->SetControlText(window->Control(eHDLC_firmware_edit), firmware.c_str());
    m_boxes.Clear();
    Click(window, eHDLC_execute);
    // Each unexpected box is reported with its own text, which tells more than a wrong count
    // would.
    for (const MessageBoxRequest_t& box : m_boxes.Shown()) ADD_FAILURE() << box.caption << ": " << box.text;
    EXPECT_EQ(sent, (std::vector<std::string>{"usb0 mini firmware"}));
    // Nothing is pending because the operation has already been handed over; the button shows
    // Cancel since the download now counts as running.
    EXPECT_FALSE(window->DownloadPending());
    EXPECT_EQ("Cancel", Text(window, eHDLC_execute));
    // Leaving HCI drops what was shown.
    window->TransportProtocolChanged(TranProtocol_t(eBTTP_idle), false);
    EXPECT_FALSE(Checked(window, eHDLC_hci_active));
    EXPECT_EQ("Idle", Text(window, eHDLC_status));
    window->Close();
  });
}

// Opens and protocols asked for are recorded; the test answers them through
// the transport sharing, as the server does.
class AnsweringLink_t : public NullAppLink_t {
 public:
  // Counted so that the test can check that a new window asks for its transport once.
  void OpenTransport(const char* transport) override { opened++; }
  void SetProtocol(const char*, const TranProtocol_t& protocol, const char*) override {
    asked.push_back(Describe(protocol));
  }
  // Turns a protocol into a short text, so that a mismatch can be read in the test's output. A
  // rate of 115200 gives "HCI@115200" with flow control and "HCI@115200nfc" without; slip is
  // looked at first, since a slip line without flow control would otherwise be called "nfc". A
  // rate of 0 leaves only the name.
  static std::string Describe(const TranProtocol_t& p) {
    if (p.BaudRate() == 0) return p.Protocol() == eBTTP_hci ? "HCI" : "other";
    return std::string(p.Protocol() == eBTTP_hci ? "HCI@" : "other@") + std::to_string(p.BaudRate()) +
           (p.Slip()          ? "slip"
            : p.FlowControl() ? ""
                              : "nfc");
  }
  std::vector<std::string> asked;
  int opened = 0;
};

// The rate, the flow control and slip each count: the first three cases differ from the identifier
// in one of these and have to wait, while the last matches and downloads at once.
TEST_F(HCIDownloadWindowTest, ACOMTransportsDownloadWaitsForHCIAtTheRateItsIdentifierNames) {
  const std::string folder = testenv::MakeSubdir("hcdrate");
  const std::string firmware = folder + "/fw.hex";
  testenv::WriteFile(firmware, ":0400000001020304F2\n:00000001FF\n");
  struct {
    const char* transport;
    TranProtocol_t running;
    TranProtocol_t needed;
    bool waits;  // else the download goes at once
  } cases[] = {
      {"com8@115200", TranProtocol_t(eBTTP_hci, 921600, true, false), TranProtocol_t(eBTTP_hci, 115200, true, false),
       true},
      {"com8@115200nfc", TranProtocol_t(eBTTP_hci, 115200, true, false),
       TranProtocol_t(eBTTP_hci, 115200, false, false), true},
      {"com8@3000000slip", TranProtocol_t(eBTTP_hci, 3000000, true, false),
       TranProtocol_t(eBTTP_hci, 3000000, false, true), true},
      {"com8@115200", TranProtocol_t(eBTTP_hci, 115200, true, false), TranProtocol_t(eBTTP_hci, 115200, true, false),
       false},
  };
  // Used in place of the fixture's m_link, so the body goes to RunWithLink directly and not
  // through Run.
  AnsweringLink_t link;
  downloadwindowtest::RunWithLink(link, [&]() {
    RegisterHCIDownloadWindows();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.transport) + " running " + AnsweringLink_t::Describe(c.running));
      int sent = 0;
      // Set anew for each case because it captures this round's counter by reference; TearDown
      // removes the last one.
      HCIDownloadWindow_t::SetDownloadSender([&](const char*, HCIDownloadOperation_t* operation) {
        sent++;
        delete operation;
      });
      // Opened by the application, so that the transport sharing tells it.
      auto* window =
          static_cast<HCIDownloadWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_hci_download, c.transport, nullptr));
      ASSERT_NE(nullptr, window);
      window->TransportProtocolChanged(c.running, false);
      ASSERT_EQ(1, link.opened);
      // Reset for the next case, which again expects exactly one open.
      link.opened = 0;
      // The answer to the open: the transport is reported idle first and then with the protocol of
      // the case. It goes through the registrar because the change that releases the download
      // further down takes the same way.
      g_app.TransportSharingRegistrar_t::ProtocolChanged(c.transport, TranProtocol_t(eBTTP_idle), 0, false, true);
      g_app.TransportSharingRegistrar_t::ProtocolChanged(c.transport, c.running, 0, false, false);
      // The minidriver box is ticked in a new window and would stop Execute with a box about the
      // missing file.
      if (Checked(window, eHDLC_minidriver_check)) Click(window, eHDLC_minidriver_check);
      window->SetControlText(window->Control(eHDLC_firmware_edit), firmware.c_str());
      // Forgets what was asked while the window opened, so that only the requests made by Execute
      // are compared.
      link.asked.clear();
      m_boxes.Clear();
      Click(window, eHDLC_execute);
      for (const MessageBoxRequest_t& box : m_boxes.Shown()) ADD_FAILURE() << box.caption << ": " << box.text;
      if (!c.waits) {
        EXPECT_EQ(1, sent);
        EXPECT_EQ(link.asked, std::vector<std::string>{});
      } else {
        EXPECT_EQ(0, sent) << "not before the rate is there";
        EXPECT_TRUE(window->DownloadPending());
        // Execute asks for the protocol the identifier names, once, and keeps the loaded download
        // until it is reported.
        EXPECT_EQ(link.asked, std::vector<std::string>{AnsweringLink_t::Describe(c.needed)});
        // Reports the protocol that was asked for. The download has to go out within this call, as
        // nothing is settled before the next check.
        g_app.TransportSharingRegistrar_t::ProtocolChanged(c.transport, c.needed, 0, false, false);
        EXPECT_EQ(1, sent) << "sent once the protocol is there";
      }
      // Both ways end alike: the operation has left the window and the button offers to cancel it.
      EXPECT_FALSE(window->DownloadPending());
      EXPECT_EQ("Cancel", Text(window, eHDLC_execute));
      // Closed and settled before the next round, since the cases share com8 and the first and
      // last use the same identifier.
      window->Close();
      apprig::Settle();
    }
  });
}

}  // namespace

namespace {

using downloadwindowtest::ChooseCom8;

// The command opens the transport select dialog, which the hook answers with com8 at 115200;
// without the hook the dialog would wait for a user.
TEST_F(HCIDownloadWindowTest, TheMenuCommandOpensTheWindowForTheChosenTransport) {
  Run([&]() {
    RegisterHCIDownloadWindows();
    TransportSelectDialog_t::SetRunHook(ChooseCom8);
    List_t<BTToolWindow_t>& windows = g_app.ToolWindows(eTWK_hci_download);
    // The new window is recognised by the count growing by one and by its place at the end of the
    // list, so windows already open do no harm.
    const int32 before = windows.CountItems();
    g_app.OnCommand(eCMD_hci_download);
    TransportSelectDialog_t::SetRunHook(nullptr);
    ASSERT_EQ(before + 1, windows.CountItems());
    BTToolWindow_t* window = windows.ItemAt(windows.CountItems() - 1);
    // Flow control is the default and adds nothing to the identifier; without it there would be an
    // "nfc" after the rate.
    EXPECT_STREQ("com8@115200", window->Transport());
    std::string title;
    window->GetTitle(title);
    EXPECT_EQ(0u, title.find("HCI Download: com8")) << title;
    // The default layout shows every text and the title whole, no control
    // running into another.
    const std::vector<std::string> faults = apprig::LayoutFaults(window);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_TRUE(apprig::SaveWindowScreenshot(window->WindowHandle(), "hci_download_window_default.png"));
    window->Close();
  });
}

}  // namespace
