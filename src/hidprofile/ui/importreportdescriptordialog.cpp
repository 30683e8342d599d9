// The import dialog of the HID window.
#include "hidprofile/ui/importreportdescriptordialog.h"

#include <QWidget>

#include <algorithm>
#include <cstdio>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "hidprofile/reportdescriptor.h"
#include "hidprofile/reportdescriptorslist.h"
#include "hidprofile/reportparser.h"
#include "hidprofile/ui/hidprofilewindow.h"
#include "prefs/btprefs.h"
#include "win32support/bytedataparser.h"

namespace {

constexpr int cNameLabelId = 100;
constexpr int cNameEditId = 101;
constexpr int cDescriptorEditId = 102;
// Margin in pixels between the dialog's content and its edges, used by both the constructor and
// OnResize, so the layout stays the same after a resize.
constexpr int32 cMargin = 10;
constexpr int32 cMinimumEditHeight = 100;

// Takes two arguments, the same offset first as a signed decimal and then as unsigned hex, so
// offset 26 reads "26 (0x1A)".
const char* const c_parse_error_text =
    "An error was encountered parsing the report descriptor item\nat offset %d (0x%X).  This could be due to an "
    "actual error\nin the report descriptor, or an unsupported USAGE_PAGE or\nUSAGE.  If it is the latter case, "
    "please report the matter\nto the responsible engineer for consideration as to whether\nsupport should be added.";

// The owner's window when it is one.
MDIChildWindow_t* OwnerWindow(HIDProfileWindow_t* window) { return window; }

}  // namespace

MDIChildWindow_t::CreateInfo_t ImportReportDescriptorDialog_t::MakeInfo() {
  CreateInfo_t info;
  info.title = "Import Report Descriptor";
  info.window_class_name = "Import Report Descriptor";
  info.icon_id = kMainIconId;
  // Rectangles here have inclusive edges, so this is 500 by 300 pixels. It is provisional: the
  // constructor works out the real size from the fonts and buttons.
  info.frame = {0, 0, 499, 299};
  return info;
}

ImportReportDescriptorDialog_t::ImportReportDescriptorDialog_t(HIDProfileWindow_t* owner)
    : MDISemiModalDialog_t(MakeInfo(), OwnerWindow(owner)), m_window(owner) {
  WindowHandle_t client = WindowHandle();
  const Rect_t label = TextFrame("Name:");
  const Rect_t name = EditFrame("Reasonable length name");
  int32 x = cMargin;
  int32 y = cMargin;
  m_name_label = CreateControlWindow("STATIC", "Name:", WS_VISIBLE, 0, x, y + 3, label.Width(), label.Height(), client,
                                     cNameLabelId);
  m_name_edit = CreateControlWindow("EDIT", "", WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 0,
                                    x + label.Width() + 6, y, name.Width(), name.Height(), client, cNameEditId);
  y += name.Height() + 8;
  // The descriptor edit spans the name row but is at least 360 pixels wide, however small the font
  // makes that row.
  const int32 edit_width = std::max<int32>(label.Width() + 6 + name.Width(), 360);
  m_descriptor_edit = CreateControlWindow(
      "EDIT", "", WS_VISIBLE | WS_TABSTOP | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_WANTRETURN, 0, x, y,
      edit_width, 160, client, cDescriptorEditId);
  const Rect_t content = {x, cMargin, x + edit_width - 1, y + 160 - 1};
  static const char* const labels[] = {"OK", "Cancel"};
  const Rect_t buttons = CreateDismissalButtons(labels, 2, 0, 1, content);
  const int32 width = buttons.right + cMargin + 1 + 2 * FrameWidth();
  const int32 height = std::max(content.bottom, buttons.bottom) + cMargin + 1 + CaptionHeight() + FrameWidth();
  // The minimum height counts the descriptor edit at 100 pixels instead of its initial 160, so the
  // user can shrink the dialog by up to 60 pixels where the buttons allow. OnResize holds the edit
  // to the same floor.
  SetMinimumSize(width, cMargin + name.Height() + 8 + cMinimumEditHeight + cMargin + CaptionHeight() + FrameWidth());
  Rect_t frame = {0, 0, width - 1, height - 1};
  const Rect_t stored = g_app.Prefs().GetImportReportDescriptorDialogRect();
  // The stored size can only enlarge the dialog, and width and height are judged separately, so an
  // empty or too small stored rectangle leaves the computed size. The stored position is not used,
  // as PositionOverOwner places the frame.
  if (stored.Width() > frame.Width()) frame.right = frame.left + stored.Width() - 1;
  if (stored.Height() > frame.Height()) frame.bottom = frame.top + stored.Height() - 1;
  PositionOverOwner(frame);
  FocusControl(m_descriptor_edit, false);
}

ImportReportDescriptorDialog_t::~ImportReportDescriptorDialog_t() {
  g_app.Prefs().SetImportReportDescriptorDialogRect(GetFrame());
  // The owner keeps a plain pointer to this dialog, so it must hear of the dialog's end however
  // the dialog is closed.
  if (m_window != nullptr) m_window->ImportReportDescriptorDialogClosed();
}

void ImportReportDescriptorDialog_t::OnResize(const Rect_t& frame, const Rect_t& interior) {
  MDISemiModalDialog_t::OnResize(frame, interior);
  // A resize that comes before the constructor has made the edit and both buttons has nothing to
  // lay out.
  if (m_descriptor_edit == nullptr || DismissalButtonCount() < 2) return;
  // The buttons keep 10 pixels from the right edge; the edits take the rest.
  const int32 button_width = StandardButtonWidth();
  // The edge is inclusive, hence the +1. With interior.right 499 and a button width of 80, the
  // buttons run from 410 to 489, and the edits end at 389, 20 pixels short of them.
  const int32 button_left = interior.right + 1 - cMargin - button_width;
  for (uint8 i = 0; i < DismissalButtonCount(); i++) {
    Rect_t button = GetControlFrame(DismissalButton(i));
    MoveControl(DismissalButton(i), {button_left, button.top, button_left + button_width - 1, button.bottom});
  }
  const int32 right = button_left - 20 - 1;
  Rect_t name = GetControlFrame(m_name_edit);
  // When the window is too narrow to leave more than about 20 pixels, the edit keeps its old frame
  // instead of getting a tiny or negative width.
  if (right > name.left + 20) MoveControl(m_name_edit, {name.left, name.top, right, name.bottom});
  Rect_t edit = GetControlFrame(m_descriptor_edit);
  const int32 bottom = std::max<int32>(interior.bottom - cMargin, edit.top + cMinimumEditHeight - 1);
  if (right > edit.left + 20) MoveControl(m_descriptor_edit, {edit.left, edit.top, right, bottom});
}

void ImportReportDescriptorDialog_t::ShowError(const char* caption, const char* text, WindowHandle_t focus) {
  ShowMessageBox(caption, text, eMBI_error, eMBB_ok);
  FocusControl(focus, false);
}

// Finds the line holding the byte at offset by parsing ever longer prefixes of the text, each
// ending at a line end, until one yields more than offset bytes. If two lines give 2 bytes each,
// offset 2 fails on the first prefix (2 > 2) and matches the second line (4 > 2). The length
// includes the newline. False means the whole text has too few bytes.
bool ImportReportDescriptorDialog_t::LineOfByte(const std::string& text, int32 offset, int* start, int* length) {
  size_t line_start = 0;
  while (line_start <= text.size()) {
    size_t line_end = text.find('\n', line_start);
    const size_t next = line_end == std::string::npos ? text.size() : line_end + 1;
    int count = 0;
    uint8* bytes = ParseByteData(text.substr(0, next).c_str(), count);
    delete[] bytes;
    if (count > offset) {
      *start = (int)line_start;
      *length = (int)(next - line_start);
      return true;
    }
    if (next >= text.size()) break;
    line_start = next;
  }
  return false;
}

void ImportReportDescriptorDialog_t::OnDismiss(uint8 button_index) {
  // Button 0 is OK; any other button closes without importing. Every failed check below returns
  // with the dialog still open, so the user's text is kept.
  if (button_index != 0) {
    Close();
    return;
  }
  std::string text;
  GetControlText(m_descriptor_edit, text);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    ShowError("Invalid Report Descriptor", "No report descriptor has been entered.", m_descriptor_edit);
    return;
  }
  int length = 0;
  uint8* bytes = ParseByteData(text.c_str(), length, m_descriptor_edit);
  if (length < 0) return;  // the parser has shown its box and selected the error
  std::unique_ptr<uint8[]> owned(bytes);
  // Text that is not blank can still parse to no bytes at all.
  if (length == 0 || bytes == nullptr) {
    ShowError("Invalid Report Descriptor", "No data bytes were present.", m_descriptor_edit);
    return;
  }
  std::string name;
  GetControlText(m_name_edit, name);
  if (name.empty()) {
    ShowError("Invalid Name", "No name has been entered for the report descriptor.", m_name_edit);
    return;
  }
  std::string first_name;
  // The first descriptor of the list is the protected boot descriptor. Its name is copied while
  // the list is locked, so the comparison can run after the unlock.
  if (ReportDescriptorsList_t* list = AppLink().LockReportDescriptors()) {
    if (list->CountDescriptors() > 0 && list->DescriptorAt(0)->Name() != nullptr)
      first_name = list->DescriptorAt(0)->Name();
  }
  AppLink().UnlockReportDescriptors();
  if (first_name.empty()) first_name = cBootReportDescriptorName;
  // The comparison is exact, so a name that differs only in case passes.
  if (name == first_name) {
    ShowError("Invalid Name", "The boot descriptor is read-only and cannot be replaced or modified.", m_name_edit);
    return;
  }
  // A trial parse, so that a malformed descriptor is turned away before the list is touched.
  SeparatingReportParser_t check(nullptr);
  int32 error_offset = -1;
  const status_t status = check.Separate(bytes, length, &error_offset);
  if (status != eSTAT_ok) {
    // A failure without a position is reported at offset 0, which also keeps LineOfByte's argument
    // from being negative.
    if (error_offset < 0) error_offset = 0;
    char message[600];
    snprintf(message, sizeof message, c_parse_error_text, (int)error_offset, (unsigned)error_offset);
    ShowMessageBox("Report Descriptor Parse Error", message, eMBI_error, eMBB_ok);
    int start = 0, count = 0;
    // Lines end with "\r\n" in the edit's text and with "\n" in the widget.
    std::string plain;
    // Without this, each earlier line would push the selection one character too far.
    for (char c : text)
      if (c != '\r') plain += c;
    if (LineOfByte(plain, error_offset, &start, &count)) {
      m_selection_start = start;
      m_selection_length = count;
      FocusAndSelect(m_descriptor_edit, start, start + count);
    } else {
      FocusControl(m_descriptor_edit, false);
    }
    return;
  }
  status_t built = eSTAT_ok;
  ReportDescriptor_t* descriptor = new ReportDescriptor_t(name.c_str(), bytes, length, &built);
  // Here the dialog stays open without a message, and the release gives up the reference held
  // since construction.
  if (!success(built)) {
    descriptor->ReleaseReference();
    return;
  }
  // The list takes the descriptor when it can be locked; otherwise the reference is released here.
  if (ReportDescriptorsList_t* list = AppLink().LockReportDescriptors())
    list->AddDescriptor(descriptor, true, true, m_window);
  else
    descriptor->ReleaseReference();
  AppLink().UnlockReportDescriptors();
  g_app.SavePreferences();
  Close();
}
