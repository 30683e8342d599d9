// The whole program against the simulated vendor controller on COM8 with the
// emulator behind it, offscreen: an inquiry shows the extended and the
// three-response results in the inquiry results window, an IO Capability
// Request the simulator sends opens its reply dialog, and "Transport Sleep"
// on a Three-Wire line sends the SLEEP message.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>

#include <string>
#include <vector>

#include "apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "hcicontrolwindow/inquiryresultswindow.h"
#include "platform/boxpresenter.h"
#include "simvc.h"

namespace {

constexpr int cComPort = 8;
constexpr uint32 cBaudRate = 115200;

// A null widget, or one that is not a QListWidget, gives an empty vector, since qobject_cast
// yields null for both.
std::vector<std::string> ListTexts(QWidget* widget) {
  std::vector<std::string> texts;
  if (auto* list = qobject_cast<QListWidget*>(widget))
    for (int row = 0; row < list->count(); ++row) texts.push_back(list->item(row)->text().toStdString());
  return texts;
}

// An address counts as listed when some row contains it anywhere, so the other text of the row
// does not matter. The search is case-sensitive, so addresses must be written as the rows print
// them.
bool AllListed(const std::vector<std::string>& texts, const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    bool found = false;
    for (const std::string& text : texts) found = found || text.find(address) != std::string::npos;
    if (!found) return false;
  }
  return true;
}

class SimulatedControllerWindows : public ::testing::Test {
 protected:
  // A rig that cannot start skips the test with its reason, while a simulator that cannot start on
  // the port fails it. The rig goes first because m_sim is built on it.
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(m_sim.Start(cComPort, &why)) << why;
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    RegisterHCIControlWindows();
  }
  static void Send(const char* transport, const char* command, const std::vector<std::pair<const char*, uint32>>& ints) {
    BTProtocolContainer_t parameters;
    parameters.AddStringParameter("opcode", command);
    for (const auto& [name, value] : ints) parameters.AddIntParameter(name, value, false);
    AppLink().SendHCICommand(transport, parameters, false);
  }

  testenv::BtVirt m_rig;
  testenv::SimVC m_sim{m_rig};
};

TEST_F(SimulatedControllerWindows, InquiryResultsWindowShowsExtendedAndMultipleResults) {
  // The addresses the simulator adds to every inquiry.
  const std::vector<std::string> addresses = {"005A11000010", "005A11000001", "005A11000002", "005A11000003"};
  std::vector<std::string> lines;
  bool listed = false;
  const int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* window = apprig::OpenHCIControlWindow(cComPort, cBaudRate, nullptr, nullptr);
    // An assertion that fails in here leaves only the lambda, not the test; listed then stays
    // false and the expectation after the run reports it.
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(apprig::ActivateHCI(window));
    Send(window->Transport(), "Inquiry", {{"LAP", 0x9E8B33}, {"Inquiry_Length", 2}, {"Num_Responses", 0}});
    // The results window may not exist yet on the early polls, so each one asks for it again and
    // tests for null before reading its list.
    listed = apprig::WaitUntil([&]() {
      return window->InquiryResults() != nullptr && AllListed(ListTexts(window->InquiryResults()->List()), addresses);
    });
    if (window->InquiryResults() != nullptr) lines = ListTexts(window->InquiryResults()->List());
  });
  EXPECT_EQ(code, 0);
  std::string shown;
  for (const std::string& line : lines) shown += line + "\n";
  EXPECT_TRUE(listed) << "listed:\n" << shown << "journal:\n" << m_sim.Journal();
}

TEST_F(SimulatedControllerWindows, IOCapabilityRequestOpensItsReplyDialog) {
  bool opened = false;
  const int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* window = apprig::OpenHCIControlWindow(cComPort, cBaudRate, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(apprig::ActivateHCI(window));
    // The event is injected only once HCI is active, and the simulator must acknowledge the
    // control line before the wait for the dialog begins.
    ASSERT_EQ("ok", m_sim.Control("event io_capability_request 00:11:22:33:44:55"));
    opened = apprig::WaitUntil([&]() { return window->ReplyDialog(eRS_io_capability) != nullptr; });
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(opened) << m_sim.Journal();
}

// The same controller speaking the Three-Wire link layer on "com8@115200slip".
class ThreeWireWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(m_sim.Start(cComPort, &why, {"--three-wire"})) << why;
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    RegisterHCIControlWindows();
  }
  // The test's presenter is a local of its body, so the global pointer is cleared here, also after
  // an assertion ended the test early.
  void TearDown() override { SetBoxPresenter(nullptr); }

  testenv::BtVirt m_rig;
  testenv::SimVC m_sim{m_rig};
};

TEST_F(ThreeWireWindows, TransportSleepSendsTheSleepMessageOnTheLine) {
  ScriptedBoxPresenter_t boxes;
  bool on_top = false, active = false, sent = false;
  const int code = apprig::RunProgram([&]() {
    SetBoxPresenter(&boxes);
    auto* window =
        static_cast<HCIControlWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_hci_control, "com8@115200slip", nullptr));
    ASSERT_NE(window, nullptr);
    active = apprig::ActivateHCI(window);
    ASSERT_TRUE(active) << m_sim.Journal();
    // The sleep command names no window, so the control window is brought to the front first;
    // on_top records that it is there.
    window->SubWindow()->mdiArea()->setActiveSubWindow(window->SubWindow());
    apprig::Settle();
    on_top = g_app.WindowAt(0) == window;
    // Drops boxes shown while the window opened, so that the final check sees only those that
    // follow the sleep command.
    boxes.Clear();
    g_app.OnCommand(eCMD_sleep);
    sent = m_sim.WaitForJournal("three-wire rx SLEEP");
    // Seeing the message on the line does not end the run yet: a box raised along with it still
    // gets time to appear.
    apprig::Settle();
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(on_top);
  EXPECT_TRUE(sent) << m_sim.Journal();
  // The streamed text is evaluated only on failure, when the list has an entry 0 to index.
  EXPECT_TRUE(boxes.Shown().empty()) << boxes.Shown()[0].text;
}

}  // namespace
