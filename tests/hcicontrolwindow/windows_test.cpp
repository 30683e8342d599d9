// The program's windows as a user meets them, offscreen against an emulated
// controller: the HCI control window's check boxes flip once per click and
// Reset follows the arming box; its default layout fits (no control cut off
// or over another) and shows where the focus is; a file log window cascades
// from the live one; the configuration docs dialog starts in an existing
// folder; "Transport Sleep" with nothing to send says so in a box; and every
// window that stands for the program shows the program's own picture.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "apprig.h"
#include "waitfor.h"
#include "btapp/appicon.h"
#include "btapp/btapp.h"
#include "btlogwindow/ui/btlogwindow.h"
#include "btlogwindow/ui/logfinddialog.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "platform/boxpresenter.h"
#include "testenv.h"
#include "win32support/supportdefs.h"
#include "win32support/ui/aboutbox.h"
#include "win32support/ui/controlhelper.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/ui/modaldialog.h"

namespace {

constexpr int cComPort = 7;
const char* const cTransport = "com7@115200nfc";

class WindowsTest : public ::testing::Test {
 protected:
  // Order matters: the controller has to be bridged to the port before a window can open it, and
  // the log window preference is saved before the program runs, because the log and icon tests
  // need the live log window.
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(m_rig.BridgeToPty(cComPort).empty()) << m_rig.Log();
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    RegisterHCIControlWindows();
    g_app.Prefs().SetLogWindowOpen(true);
    ASSERT_TRUE(g_app.Prefs().Save());
  }
  // Some tests install a presenter that is a local of their body; clearing the pointer here also
  // covers a test that an assertion ended early.
  void TearDown() override { SetBoxPresenter(nullptr); }

  // An HCI control window on COM7 with the features text, HCI active.
  static HCIControlWindow_t* OpenActiveWindow(const char* features) {
    auto* window = static_cast<HCIControlWindow_t*>(
        g_app.OpenToolWindowOnTransport(eTWK_hci_control, cTransport, features));
    // Null stands for both a window that did not open and HCI that did not become active, so one
    // check in the caller covers both.
    if (window == nullptr || !apprig::ActivateHCI(window)) return nullptr;
    return window;
  }

  // Null when the window has no such control or when it is not a button; the CheckBoxes test uses
  // this to see that the packet type 8 box is absent.
  static QAbstractButton* Button(HCIControlWindow_t* window, int id) {
    return qobject_cast<QAbstractButton*>(window->Control(id));
  }

  // A user's click in the middle of the control.
  static void Click(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    apprig::Settle();
  }

  // Makes the folder if needed and returns false when the grab is empty or the file cannot be
  // written. Settling first lets pending repaints reach the picture.
  static bool SaveWidget(QWidget* widget, const char* name) {
    apprig::Settle();
    QDir().mkpath(HARPWISE_SCREENSHOT_DIR);
    QImage picture = widget->grab().toImage();
    return !picture.isNull() && picture.save(QString(HARPWISE_SCREENSHOT_DIR) + "/" + name);
  }

  testenv::BtVirt m_rig;
};

// ---- Check boxes and Reset -------------------------------------------------------------

struct CheckCase {
  const char* name;
  const char* features;
  bool packet_type_8;
};

class CheckBoxes : public WindowsTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckBoxes, EachClickFlipsTheBoxOnceAndResetFollowsTheArmingBox) {
  const CheckCase& c = GetParam();
  int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* window = OpenActiveWindow(c.features);
    ASSERT_NE(window, nullptr);
    QAbstractButton* hold = Button(window, kHCW_hold_check);
    QAbstractButton* arm = Button(window, kHCW_arm_check);
    QAbstractButton* reset = Button(window, kHCW_reset_button);
    QAbstractButton* type8 = Button(window, kHCW_packet_type_8_check);
    ASSERT_NE(hold, nullptr);
    ASSERT_NE(arm, nullptr);
    ASSERT_NE(reset, nullptr);
    // Holds in both directions: with "NokTestMode" the box must exist, with no features it must
    // not.
    ASSERT_EQ(type8 != nullptr, c.packet_type_8);
    EXPECT_EQ(arm->text().toStdString(), "ARM reset device with DTR strobe");

    // Each box the program sets itself: one click checks it, the next clears it.
    std::vector<QAbstractButton*> boxes = {hold, arm};
    if (type8 != nullptr) boxes.push_back(type8);
    // The type 8 box joins only where it exists. Each box must start enabled and cleared, since
    // the clicks below are judged from that state.
    for (QAbstractButton* box : boxes) {
      ASSERT_TRUE(box->isEnabled()) << box->text().toStdString();
      ASSERT_FALSE(box->isChecked()) << box->text().toStdString();
      // The server reports a changed line state back to the window; on a busy
      // machine that report can arrive after the next click, so each check
      // waits for the reports in flight to be shown.
      auto shows = [&](bool checked) {
        // The comma operator runs Settle on each poll, so queued reports are handled before the
        // state is compared.
        return testenv::WaitFor([&] { return (apprig::Settle(), box->isChecked() == checked); }, 5000);
      };
      Click(box);
      EXPECT_TRUE(shows(true)) << box->text().toStdString() << " after one click";
      Click(box);
      EXPECT_TRUE(shows(false)) << box->text().toStdString() << " after two clicks";
    }

    // Reset is enabled exactly while armed; pressing it disarms.
    EXPECT_FALSE(reset->isEnabled());
    // The walk is arm, disarm, arm again, then press Reset; the second arming is needed because
    // the disarm left Reset disabled, and a disabled button takes no click.
    Click(arm);
    EXPECT_TRUE(arm->isChecked());
    EXPECT_TRUE(reset->isEnabled());
    Click(arm);
    EXPECT_FALSE(reset->isEnabled());
    Click(arm);
    ASSERT_TRUE(reset->isEnabled());
    Click(reset);
    EXPECT_FALSE(arm->isChecked());
    EXPECT_FALSE(reset->isEnabled());
  });
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(HCIControlWindow, CheckBoxes,
                         ::testing::Values(CheckCase{"Serial", nullptr, false}, CheckCase{"SerialNok", "NokTestMode", true}),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// ---- Default layout --------------------------------------------------------------------

// Every control of the window inside its interior, at least as large as its
// style asks for, and clear of every other control.
std::vector<std::string> LayoutFaults(HCIControlWindow_t* window) {
  std::vector<std::string> faults;
  QWidget* client = window->WindowHandle();
  // geometry() is relative to a widget's parent, so comparing it with this rectangle, and the
  // controls with one another, relies on the controls being direct children of the client widget.
  QRect inside = client->rect();
  std::vector<QWidget*> controls;
  for (int id : {kHCW_active_check, kHCW_sections_combo, kHCW_hold_check, kHCW_reset_button, kHCW_arm_check,
                 kHCW_packet_type_8_check, kHCW_command_list})
    if (window->Control(id) != nullptr) controls.push_back(window->Control(id));
  for (QWidget* control : controls) {
    std::string name = control->metaObject()->className();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) name += " \"" + button->text().toStdString() + "\"";
    QRect box = control->geometry();
    if (!inside.contains(box)) faults.push_back(name + " leaves the window");
    // The command list is exempt from the size check only; it must still stay inside and clear of
    // the others.
    if (control != window->Control(kHCW_command_list)) {
      QSize hint = control->sizeHint();
      // The section box shows the longest section title whole.
      if (box.width() < hint.width() || box.height() < hint.height())
        faults.push_back(name + " is smaller than its size hint: " + std::to_string(box.width()) + "x" +
                         std::to_string(box.height()) + " < " + std::to_string(hint.width()) + "x" +
                         std::to_string(hint.height()));
    }
    // Each pair is met twice, once from either side. Comparing the pointers keeps the meeting in
    // which control has the lower address, so an overlap is reported once.
    for (QWidget* other : controls)
      if (other != control && other->geometry().intersects(box) && control < other)
        faults.push_back(name + " overlaps " + other->metaObject()->className());
  }
  return faults;
}

TEST_F(WindowsTest, DefaultLayoutOfTheHCIControlWindowFitsAndIsScreenshot) {
  std::vector<std::string> faults_serial, faults_nok;
  bool saved = false, saved_nok = false;
  int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* window = OpenActiveWindow(nullptr);
    ASSERT_NE(window, nullptr);
    // The default frame, 355,10 to 763,515 inclusive, widened so that the
    // longest section title shows whole.
    EXPECT_GE(window->GetFrame().Width(), 409);
    // Edges are inclusive: 763 - 355 + 1 = 409 is the least width and 515 - 10 + 1 = 506 the exact
    // height. The left edge is fixed, so widening moves only the right one.
    EXPECT_EQ(window->GetFrame().left, 355);
    EXPECT_EQ(window->GetFrame().Height(), 506);
    faults_serial = LayoutFaults(window);
    saved = SaveWidget(window->SubWindow(), "hci_control_default.png");
    // Both windows use the same transport, so the first is closed and its events are handled
    // before the second opens.
    window->Close();
    apprig::Settle();
    HCIControlWindow_t* nok = OpenActiveWindow("NokTestMode");
    ASSERT_NE(nok, nullptr);
    faults_nok = LayoutFaults(nok);
    saved_nok = SaveWidget(nok->SubWindow(), "hci_control_default_nok.png");
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(faults_serial.empty()) << ::testing::PrintToString(faults_serial);
  EXPECT_TRUE(faults_nok.empty()) << ::testing::PrintToString(faults_nok);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(saved_nok);
}

// Tab walks the window's cycle (list, "HCI protocol active", sections); the
// control it reaches shows the focus: its picture with the focus differs from
// its picture without.
TEST_F(WindowsTest, TabShowsAFocusIndicatorOnCheckBoxesAndTheSectionList) {
  std::vector<std::string> unmarked;
  int reached = 0;
  int code = apprig::RunProgram([&]() {
    HCIControlWindow_t* window = OpenActiveWindow(nullptr);
    ASSERT_NE(window, nullptr);
    window->SubWindow()->mdiArea()->setActiveSubWindow(window->SubWindow());
    apprig::Settle();
    // Index 1 is the section list, which the loop below relies on for its screenshot.
    std::vector<QWidget*> wanted = {window->Control(kHCW_active_check), window->Control(kHCW_sections_combo)};
    std::vector<QImage> before;
    // Taken before the first Tab; the comparison below needs these to be pictures without the
    // focus.
    for (QWidget* control : wanted) before.push_back(control->grab().toImage());
    // The cycle has three stops, so six Tabs go round twice and meet both controls wherever in it
    // the focus starts.
    for (int step = 0; step < 6; ++step) {
      QWidget* focused = QApplication::focusWidget();
      ASSERT_NE(focused, nullptr);
      QTest::keyClick(focused, Qt::Key_Tab);
      apprig::Settle();
      for (size_t i = 0; i < wanted.size(); ++i) {
        // A null picture marks a control already checked. Without that the second round would
        // count both again and reached would be 4 instead of 2.
        if (QApplication::focusWidget() != wanted[i] || before[i].isNull()) continue;
        ++reached;
        if (wanted[i]->grab().toImage() == before[i]) unmarked.push_back(wanted[i]->metaObject()->className());
        if (i == 1) SaveWidget(window->SubWindow(), "hci_control_focus_sections.png");
        before[i] = QImage();
      }
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(reached, 2) << "Tab did not reach both controls";
  EXPECT_TRUE(unmarked.empty()) << ::testing::PrintToString(unmarked);
}

// ---- Log windows -----------------------------------------------------------------------

TEST_F(WindowsTest, AFileLogWindowCascadesFromTheLiveOne) {
  std::string path = testenv::Dir() + "/saved.txt";
  testenv::WriteFile(path, "usb0: 3/14/16 9:05:27.123 Info-Log \"first\"\r\n");
  Rect_t live{}, file{};
  bool opened = false;
  int code = apprig::RunProgram([&]() {
    ASSERT_NE(apprig::LiveLogWindow(), nullptr);
    live = apprig::LiveLogWindow()->GetFrame();
    g_app.OnOpenLogFile(path.c_str());
    apprig::Settle();
    auto* window = dynamic_cast<BTLogWindow_t*>(g_app.WindowAt(0));
    opened = window != nullptr && !window->IsLive();
    if (opened) file = window->GetFrame();
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(opened);
  // The new window is offset by 25 pixels right and down and keeps the width: a live frame at
  // 100,50 puts the file window at 125,75.
  EXPECT_EQ(file.left, live.left + 25);
  EXPECT_EQ(file.top, live.top + 25);
  EXPECT_EQ(file.Width(), live.Width());
}

// ---- Documentation dialog --------------------------------------------------------------

FileDialogRequest_t g_docs_request;
int g_docs_dialogs = 0;
// Stands in for the real dialog: it keeps the latest request, counts the call, and returns false
// with the path argument untouched, as when the user cancels.
bool CancelDocsDialog(const FileDialogRequest_t& request, std::string&) {
  g_docs_request = request;
  ++g_docs_dialogs;
  return false;
}

TEST_F(WindowsTest, ConfigDocsDialogStartsInConfigDefsOrElseInTheProgramFolder) {
  std::string program, without, with;
  int code = apprig::RunProgram([&]() {
    ASSERT_EQ(GetApplicationFolder(program), 0);
    SetFileDialogHook(CancelDocsDialog);
    // The first request has to come before the folder is made, as it shows the fallback; the
    // second shows that an existing ConfigDefs is preferred.
    g_app.OnCommand(eCMD_config_docs);
    without = g_docs_request.initial_folder;
    ::mkdir((program + "/ConfigDefs").c_str(), 0700);
    g_app.OnCommand(eCMD_config_docs);
    with = g_docs_request.initial_folder;
    SetFileDialogHook(nullptr);
  });
  EXPECT_EQ(code, 0);
  // The count shows that both commands reached the hook; otherwise the second folder compared
  // could be left over from the earlier request.
  EXPECT_EQ(g_docs_dialogs, 2);
  EXPECT_EQ(without, program);
  EXPECT_EQ(with, program + "/ConfigDefs");
}

// ---- Transport Sleep -------------------------------------------------------------------

TEST_F(WindowsTest, TransportSleepWithNoSleepRequestShowsABoxTitledAfterIt) {
  ScriptedBoxPresenter_t boxes;
  bool on_top = false;
  int code = apprig::RunProgram([&]() {
    SetBoxPresenter(&boxes);
    HCIControlWindow_t* window = OpenActiveWindow(nullptr);
    ASSERT_NE(window, nullptr);
    window->SubWindow()->mdiArea()->setActiveSubWindow(window->SubWindow());
    apprig::Settle();
    on_top = g_app.WindowAt(0) == window;
    // Boxes from opening the window are dropped, so the count of exactly one below belongs to the
    // sleep command.
    boxes.Clear();
    g_app.OnCommand(eCMD_sleep);
    // The server thread answers for the transport.
    apprig::WaitUntil([&]() { return !boxes.Shown().empty(); });
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(on_top);
  std::vector<MessageBoxRequest_t> shown = boxes.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Transport Sleep");
  EXPECT_NE(shown[0].text.find(cTransport), std::string::npos) << shown[0].text;
  EXPECT_EQ(shown[0].icon_kind, 3);
}

// ---- The program's picture -------------------------------------------------------------

bool SameImage(const QImage& a, const QImage& b) {
  // Both are brought to one pixel format first, because QImage counts images of different formats
  // as unequal. Two null images compare equal, so a caller must rule those out itself.
  return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

// A drawing, not a plain square: transparent corners and many colours.
bool LooksLikeTheDrawing(const QImage& image) {
  // A null image is refused before pixel 0,0 is read. The colours, alpha included, go into a set,
  // so only distinct values count, and at least 17 are required.
  if (image.isNull()) return false;
  QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  QSet<QRgb> colours;
  for (int y = 0; y < argb.height(); ++y)
    for (int x = 0; x < argb.width(); ++x) colours.insert(argb.pixel(x, y));
  return qAlpha(argb.pixel(0, 0)) == 0 && colours.size() > 16;
}

// Needs no controller, so it uses no fixture, but a QPixmap needs the application object that
// apprig::App() provides.
TEST(ProgramIcon, IsTheDrawingAtEverySize) {
  apprig::App();
  for (int size : {16, 32, 64}) {
    QImage image = RenderProgramIcon(size);
    EXPECT_EQ(image.size(), QSize(size, size));
    EXPECT_TRUE(LooksLikeTheDrawing(image)) << size;
    // Compares the icon's pixmap with the direct rendering pixel for pixel, so a picture scaled
    // from another size would be noticed.
    EXPECT_TRUE(SameImage(ProgramIcon().pixmap(size, size).toImage(), image)) << size;
  }
}

TEST_F(WindowsTest, EveryWindowOfTheProgramShowsItsPicture) {
  // Faults are collected by window name instead of asserted at once, so one wrong picture does not
  // hide another.
  std::vector<std::string> wrong;
  QSize about_label, about_picture;
  bool about_same = false, about_seen = false;
  int code = apprig::RunProgram([&]() {
    QImage expected = RenderProgramIcon(32);
    auto check = [&](const char* what, const QIcon& icon) {
      if (icon.isNull() || !SameImage(icon.pixmap(32, 32).toImage(), expected)) wrong.push_back(what);
    };
    check("main window", g_app.MainFrameWindowHandle()->window()->windowIcon());
    HCIControlWindow_t* window = OpenActiveWindow(nullptr);
    ASSERT_NE(window, nullptr);
    check("HCI control window", window->SubWindow()->windowIcon());
    auto* live = static_cast<BTLogWindow_t*>(apprig::LiveLogWindow());
    ASSERT_NE(live, nullptr);
    check("live log window", live->SubWindow()->windowIcon());
    live->ShowFindDialog();
    apprig::Settle();
    if (live->FindDialog() != nullptr) {
      check("find dialog", live->FindDialog()->SubWindow()->windowIcon());
      live->FindDialog()->Close();
    } else {
      // A window that did not open counts as a fault too, so a skipped check cannot pass
      // unnoticed.
      wrong.push_back("find dialog (not opened)");
    }
    std::string path = testenv::Dir() + "/saved.txt";
    testenv::WriteFile(path, "usb0: 3/14/16 9:05:27.123 Info-Log \"first\"\r\n");
    g_app.OnOpenLogFile(path.c_str());
    apprig::Settle();
    auto* file = dynamic_cast<BTLogWindow_t*>(g_app.WindowAt(0));
    if (file != nullptr && !file->IsLive())
      check("file log window", file->SubWindow()->windowIcon());
    else
      wrong.push_back("file log window (not opened)");
    apprig::SaveScreenshot("program_windows.png");

    // The About box, modal: looked at and closed from a timer.
    QTimer poll;
    // ShowAbout does not return while the box is open, so the checks run in this handler, which
    // the box's own event loop calls. The timer therefore has to start before ShowAbout.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Other top-level windows, and an About box not shown yet, are passed over; the next tick
        // looks again.
        if (!widget->isVisible() || widget->windowTitle() != QStringLiteral("About Corvanta Harpwise")) continue;
        about_seen = true;
        if (!SameImage(widget->windowIcon().pixmap(32, 32).toImage(), RenderProgramIcon(32)))
          wrong.push_back("About box title bar");
        if (auto* picture = qobject_cast<QLabel*>(GetDlgItem(widget, cAboutPictureId))) {
          about_label = picture->size();
          QPixmap shown = picture->pixmap();
          about_picture = shown.size();
          about_same = SameImage(shown.toImage(), RenderProgramIcon(64));
        }
        SaveWidget(widget, "about_box.png");
        // Ends the modal loop; without this click ShowAbout would not return and the run would
        // hang.
        if (auto* ok = qobject_cast<QAbstractButton*>(GetDlgItem(widget, 1))) ok->click();
      }
    });
    poll.start(5);
    g_app.ShowAbout();
    poll.stop();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  ASSERT_TRUE(about_seen);
  // Label and picture are both 64 by 64, so the drawing is shown whole and unscaled.
  EXPECT_EQ(about_label, QSize(64, 64));
  EXPECT_EQ(about_picture, QSize(64, 64));
  EXPECT_TRUE(about_same);
}

}  // namespace
