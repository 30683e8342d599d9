// A screenshot of the test application: the frame with one tool window that
// holds a control of each kind and a semi-modal dialog over it, rendered on
// the offscreen platform and written as a PNG next to the test program, with
// a check that text was drawn.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMainWindow>
#include <QMdiSubWindow>

#include <string>

#include "qtfixture.h"
#include "testapp.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/listviewhelper.h"
#include "win32support/ui/mdisemimodaldialog.h"

using namespace testapp;

namespace {

// Renders a small application window with one sample control of each kind and checks that text
// really reached the pixels. The tool window creates its controls in its constructor, the dialog
// is then placed over it, and pending events run before the frame is grabbed into an image. That
// image is saved as a PNG and also measured: ink is counted where labels should be and where
// nothing should be. The list supplies its rows on demand through a callback.
class PacketList_t : public ListViewHelper_t {
 public:
  explicit PacketList_t(MDIChildWindow_t* owner) : ListViewHelper_t(owner) {}
  void GetItemText(int item, const char*& text, int& indent) override {
    static const char* const lines[] = {"HCI Command: Reset", "HCI Event: Command Complete",
                                        "HCI Command: Read_BD_ADDR"};
    text = lines[item % 3];
    indent = 0;
  }
};

// The tool window with each kind of control.
class ControlsWindow_t : public ToolWindow_t {
 public:
  explicit ControlsWindow_t(Journal_t* journal)
      : ToolWindow_t(journal, "Controls", Rect_t{10, 10, 469, 379}), list(this) {
    WindowHandle_t client = WindowHandle();
    const uint32 child = WS_VISIBLE | WS_TABSTOP;
    label = CreateControlWindow("STATIC", "Transport name:", WS_VISIBLE, 0, 10, 12, 110, 16, client, 100);
    CreateControlWindow("EDIT", "usb0", child, WS_EX_CLIENTEDGE, 130, 10, 120, 21, client, 101);
    CreateControlWindow("EDIT", "read only", child | ES_READONLY, WS_EX_CLIENTEDGE, 260, 10, 120, 21, client, 102);
    // In Win32 the height of a drop-down combo box includes its opened list, so 200 does not mean
    // the closed box covers the controls below.
    QWidget* combo = CreateControlWindow("COMBOBOX", "", child | CBS_DROPDOWNLIST, 0, 130, 40, 120, 200, client, 103);
    ComboBoxAddString(combo, "115200");
    ComboBoxAddString(combo, "921600");
    ComboBoxSetCurSel(combo, 0);
    QWidget* editable = CreateControlWindow("COMBOBOX", "", child | CBS_DROPDOWN, 0, 260, 40, 120, 200, client, 104);
    ComboBoxAddString(editable, "HCI");
    // Controls inside the group box are still children of the client and use client coordinates:
    // the box spans y 70 to 149, the check box starts at 90.
    CreateControlWindow("BUTTON", "Options", WS_VISIBLE | BS_GROUPBOX, 0, 10, 70, 240, 80, client, 105);
    QWidget* check = CreateControlWindow("BUTTON", "Hexadecimal", child | BS_AUTOCHECKBOX, 0, 20, 90, 110, 20,
                                         client, 106);
    SetButtonCheck(check, true);
    CreateControlWindow("BUTTON", "Little endian", child | BS_AUTORADIOBUTTON | WS_GROUP, 0, 20, 115, 110, 20,
                        client, 107);
    CreateControlWindow("BUTTON", "Send", child | BS_DEFPUSHBUTTON, 0, 260, 80, 75, 23, client, 108);
    QWidget* box = CreateControlWindow("LISTBOX", "", child | WS_VSCROLL, WS_EX_CLIENTEDGE, 10, 160, 180, 70,
                                       client, 109);
    ListBoxAddString(box, "Reset", -1);
    ListBoxAddString(box, "Read_BD_ADDR", -1);
    CreateControlWindow("EDIT", "line one\r\nline two", child | ES_MULTILINE | ES_WANTRETURN, WS_EX_CLIENTEDGE,
                        200, 160, 180, 70, client, 110);
    // Rect_t has inclusive edges, unlike the left, top, width, height arguments above: this list
    // is 430 by 90 pixels.
    list.Create(client, Rect_t{10, 240, 439, 329}, 420);
    list.SetItemCount(3);
  }
  QWidget* label = nullptr;
  PacketList_t list;
};

class FindDialog_t : public MDISemiModalDialog_t {
 public:
  FindDialog_t(MDIChildWindow_t* owner)
      : MDISemiModalDialog_t(ToolWindow_t::Info("Find", Rect_t{120, 120, 419, 239}), owner) {
    CreateControlWindow("STATIC", "Find what:", WS_VISIBLE, 0, 10, 12, 70, 16, WindowHandle(), 200);
    CreateControlWindow("EDIT", "Command", WS_VISIBLE | WS_TABSTOP, WS_EX_CLIENTEDGE, 85, 10, 100, 21,
                        WindowHandle(), 201);
    static const char* const labels[] = {"Find", "Cancel"};
    // Two buttons, with index 0 as the default for Enter and index 1 for Escape.
    CreateDismissalButtons(labels, 2, 0, 1, Rect_t{10, 10, 185, 40});
  }
  void OnDismiss(uint8 index) override {}
};

// Pixels in the rectangle that differ clearly from the background colour.
int CountInkPixels(const QImage& image, const QRect& area, QRgb background) {
  int ink = 0;
  // Clipping keeps pixel() inside the image. An area wholly outside gives an empty rectangle, so
  // the loops do not run and the count is 0.
  QRect clipped = area.intersected(image.rect());
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      QRgb pixel = image.pixel(x, y);
      int difference = qAbs(qRed(pixel) - qRed(background)) + qAbs(qGreen(pixel) - qGreen(background)) +
                       qAbs(qBlue(pixel) - qBlue(background));
      // The three channel differences are summed: a grey shift of 32 per channel gives 96 and is
      // ignored, 33 gives 99 and counts. Faint antialiased edges therefore drop out.
      if (difference > 96) ink++;
    }
  }
  return ink;
}

TEST(ScreenshotQtTest, FrameToolWindowAndSemiModalDialogRenderWithText) {
  AssertCounter_t asserts;
  // Declared before the application because the frame and tool windows write to it while being
  // destroyed.
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame(SW_SHOWNORMAL, Rect_t{0, 0, 799, 559});
  ControlsWindow_t* window = new ControlsWindow_t(&journal);
  FindDialog_t* dialog = new FindDialog_t(window);
  dialog->PositionOverOwner(dialog->GetFrame());
  qttest::ProcessEvents();

  QWidget* frame = app.MainFrameWindowHandle();
  // The fixed 32-bit format gives the saved file and the pixel checks the same plain RGB data.
  QImage image = frame->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(image.isNull());

  // Written next to the test program (the build folder), replaced whole.
  QString folder = QCoreApplication::applicationDirPath();
  QString path = QDir(folder).filePath(QStringLiteral("win32support_ui_screenshot.png"));
  // The process id keeps parallel runs from writing the same temporary file.
  QString temporary = path + QStringLiteral(".tmp%1").arg(QCoreApplication::applicationPid());
  ASSERT_TRUE(image.save(temporary, "PNG"));
  // QFile::rename does not overwrite an existing file, so the old picture must go first. On a
  // first run there is none, and the result is ignored.
  QFile::remove(path);
  ASSERT_TRUE(QFile::rename(temporary, path)) << path.toStdString();
  EXPECT_TRUE(QImage(path).size() == image.size());

  // Text was drawn in the label's area: it holds ink, and the same area of
  // the window's empty background holds none.
  QRect label_area(window->label->mapTo(frame, QPoint(0, 0)), window->label->size());
  QRgb background = window->WindowHandle()->palette().color(QPalette::Window).rgb();
  int label_ink = CountInkPixels(image, label_area, background);
  EXPECT_GT(label_ink, 30);
  // Client x 400 to 439 and y 120 to 135 lie right of the read-only edit and above the list, so no
  // control draws here.
  QRect empty_area(window->WindowHandle()->mapTo(frame, QPoint(400, 120)), QSize(40, 16));
  EXPECT_EQ(CountInkPixels(image, empty_area, background), 0);
  // The dialog's own label is drawn too, on top of the tool window.
  EXPECT_TRUE(dialog->SubWindow()->isVisible());
  QWidget* find_label = FindControlById(dialog->WindowHandle(), 200);
  ASSERT_NE(find_label, nullptr);
  QRect find_area(find_label->mapTo(frame, QPoint(0, 0)), find_label->size());
  EXPECT_GT(CountInkPixels(image, find_area, dialog->WindowHandle()->palette().color(QPalette::Window).rgb()), 20);

  // The dialog goes before its owner window and the frame are torn down.
  delete dialog;
  app.DestroyMainWindow();
  qttest::ProcessEvents();
  // Checked last so that assertions raised during teardown count too.
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}

}  // namespace
