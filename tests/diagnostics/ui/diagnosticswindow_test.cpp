// The diagnostics window in the whole program, offscreen, against the
// simulated vendor controller on COM8: one check box per command that
// switches events on and equally wide buttons for the others, nothing happens
// before HCI is active, a box switches its events on and off, a polled box
// polls, a button without parameters sends its command, and closing the
// window switches checked events off again.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include <string>
#include <vector>

#include "../../hcicontrolwindow/apprig.h"
#include "btapp/btapp.h"
#include "btapp/transportselectdialog.h"
#include "diagnostics/ui/diagnosticswindow.h"
#include "hcidefdb/hcicommandinfo.h"
#include "simvc.h"
#include "testenv.h"
#include "win32support/ui/modaldialog.h"

namespace {

constexpr int kComPort = 8;

DiagnosticsWindow_t* OpenDiagnosticsWindow() {
  return static_cast<DiagnosticsWindow_t*>(apprig::OpenToolWindow(eTWK_diagnostics, eCMD_diagnostics, "com8"));
}

int IndexOf(DiagnosticsWindow_t* window, const char* name) {
  for (int i = 0; i < window->CountCommands(); i++)
    if (std::string(window->CommandAt(i)->Name()) == name) return i;
  return -1;
}

QAbstractButton* Control(DiagnosticsWindow_t* window, const char* name) {
  const int index = IndexOf(window, name);
  return index < 0 ? nullptr : qobject_cast<QAbstractButton*>(window->CommandControl(index));
}

class DiagnosticsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(apprig::InstallDefinitions());
    ASSERT_TRUE(m_sim.Start(kComPort, &why)) << why;
    apprig::App();
    RegisterDiagnosticsWindows();
  }
  bool Journal(const std::string& part, int limit_ms = 10000) { return m_sim.WaitForJournal(part, limit_ms); }

  testenv::BtVirt m_rig;  // not started: the simulator answers HCI itself
  testenv::SimVC m_sim{m_rig};
};

// The default layout shows every control's text whole and no control runs
// into another; its screenshot is kept.  The title may be cut: the window
// is never wider than 300.
TEST_F(DiagnosticsWindowTest, TheDefaultLayoutShowsEveryTextWhole) {
  std::vector<std::string> faults;
  int code = apprig::RunProgram([&]() {
    DiagnosticsWindow_t* window = OpenDiagnosticsWindow();
    ASSERT_NE(window, nullptr);
    faults = apprig::LayoutFaults(window->WindowHandle());
    EXPECT_TRUE(apprig::SaveWindowScreenshot(window->WindowHandle(), "diagnostics_window_default.png"));
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST_F(DiagnosticsWindowTest, ControlsEnableStreamsPollAndSendCommands) {
  int code = apprig::RunProgram([&]() {
    if (apprig::LiveLogWindow() == nullptr) g_app.OnCommand(eCMD_log_window);
    ASSERT_NE(apprig::LiveLogWindow(), nullptr);
    DiagnosticsWindow_t* window = OpenDiagnosticsWindow();
    ASSERT_NE(window, nullptr);
    // The registering commands come first as check boxes, the others as
    // buttons of one width.
    int boxes = 0;
    int button_width = -1;
    bool boxes_first = true;
    for (int i = 0; i < window->CountCommands(); i++) {
      QWidget* control = window->CommandControl(i);
      const bool box = DiagnosticsWindow_t::RegistersEvents(window->CommandAt(i));
      EXPECT_EQ(box, qobject_cast<QCheckBox*>(control) != nullptr) << window->CommandAt(i)->Name();
      if (box) {
        boxes++;
        boxes_first = boxes_first && boxes == i + 1;
      } else {
        if (button_width < 0) button_width = control->width();
        EXPECT_EQ(button_width, control->width()) << window->CommandAt(i)->Name();
      }
      auto* button = qobject_cast<QAbstractButton*>(control);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->text().toStdString(), window->CommandAt(i)->Name());
      EXPECT_FALSE(control->isEnabled());
      if (i > 0) {
        EXPECT_GT(control->y(), window->CommandControl(i - 1)->y());
      }
    }
    EXPECT_EQ(boxes, 6);
    EXPECT_TRUE(boxes_first);

    // Before HCI is active nothing happens.
    QAbstractButton* counters = Control(window, "Enable_Counter_Reports");
    ASSERT_NE(counters, nullptr);
    window->OnButtonClicked(counters, kDGW_first_command + IndexOf(window, "Enable_Counter_Reports"));
    EXPECT_FALSE(counters->isChecked());

    auto* active = qobject_cast<QAbstractButton*>(window->ActiveCheck());
    ASSERT_NE(active, nullptr);
    active->click();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return window->HCIActive(); }));
    EXPECT_TRUE(counters->isEnabled());

    counters->click();
    EXPECT_TRUE(counters->isChecked());
    EXPECT_TRUE(Journal("diag-switch 0x13 on")) << m_sim.Journal();
    EXPECT_TRUE(apprig::WaitUntil([&]() { return apprig::LogHasLine({"Diagnostics Event"}); }))
        << testing::PrintToString(apprig::LogLines());

    QAbstractButton* running = Control(window, "Read_Running_Counts");
    ASSERT_NE(running, nullptr);
    running->click();
    // Polled at the default interval of one second.
    EXPECT_TRUE(Journal("diag-command h4 f4")) << m_sim.Journal();
    EXPECT_TRUE(apprig::WaitUntil([&]() { return apprig::LogHasLine({"Diagnostics Running Counts"}); }, 8000));

    QAbstractButton* reset = Control(window, "Reset_Running_Counts");
    ASSERT_NE(reset, nullptr);
    reset->click();
    EXPECT_TRUE(Journal("diag-reset running counts")) << m_sim.Journal();

    // A button with parameters opens the command parameters dialog.
    QAbstractButton* read = Control(window, "Read_Register");
    ASSERT_NE(read, nullptr);
    read->click();
    EXPECT_NE(window->ParametersDialog(), nullptr);

    // Closing the window switches the checked events off.
    window->Close();
    EXPECT_TRUE(Journal("diag-switch 0x13 off")) << m_sim.Journal();
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
