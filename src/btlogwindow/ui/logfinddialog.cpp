/*
 * Measures its texts first, places the controls from those sizes and sets the frame last, so the
 * dialog fits whatever initial text it gets. OnDismiss only stores the text and closes; the
 * destructor makes the one call to FindDialogClosed, so the owner hears of the end however the
 * dialog goes away, unless ForgetOwner was called before.
 */
#include "btlogwindow/ui/logfinddialog.h"

#include <algorithm>

#include "btlogwindow/ui/btlogwindow.h"
#include "win32support/ui/controlkind.h"

namespace {
const char cSampleText[] = "Some text to find for example Disconnection complete";
}

MDIChildWindow_t::CreateInfo_t LogFindDialog_t::Info(BTLogWindow_t* owner) {
  CreateInfo_t info;
  info.title = "Find in log window";
  info.window_class_name = "Log Find Dialog";
  // Only a starting size: the constructor sets the final frame through PositionOverOwner once the
  // controls are measured.
  info.frame = Rect_t{0, 0, 499, 99};
  info.icon_id = owner->IsLive() ? 111 : 112;
  return info;
}

LogFindDialog_t::LogFindDialog_t(BTLogWindow_t* owner, const char* initial_text)
    : MDISemiModalDialog_t(Info(owner), owner), m_owner(owner) {
  const char* initial = initial_text ? initial_text : "";
  const Rect_t label_frame = TextFrame("Find:");
  Rect_t edit_frame = EditFrame(cSampleText);
  const Rect_t initial_frame = EditFrame(initial);
  if (initial_frame.right > edit_frame.right) edit_frame.right = initial_frame.right;
  // Rect_t edges are inclusive, hence the + 1: edges 0 and 499 span 500 pixels.
  const int32 label_width = label_frame.right - label_frame.left + 1;
  const int32 label_height = label_frame.bottom - label_frame.top + 1;
  const int32 edit_width = edit_frame.right - edit_frame.left + 1;
  const int32 edit_height = edit_frame.bottom - edit_frame.top + 1;
  WindowHandle_t client = WindowHandle();
  QWidget* label = CreateControlWindow("STATIC", "Find:", WS_VISIBLE, 0, 10, 10 + (edit_height - label_height) / 2,
                                       label_width, label_height, client, 100);
  m_edit = CreateControlWindow("EDIT", initial, WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                               10 + label_width + 11, 10, edit_width, edit_height, client, 101);
  SetDefaultFont(label);
  SetDefaultFont(m_edit);
  static const char* const labels[] = {"OK", "Cancel"};
  const Rect_t content{10, 10, 10 + label_width + 11 + edit_width - 1, 10 + edit_height - 1};
  const Rect_t buttons = CreateDismissalButtons(labels, 2, 0, 1, content);
  // The frame holds every control with a 10-pixel margin.
  const int32 interior_width = std::max(content.right, buttons.right) + 1 + 10;
  const int32 interior_height = std::max(content.bottom, buttons.bottom) + 1 + 10;
  const Rect_t interior = GetInteriorRect();
  const Rect_t frame = GetFrame();
  // The + 1 of both spans cancels out here, leaving what the border and title add around the
  // interior.
  const int32 extra_width = (frame.right - frame.left) - (interior.right - interior.left);
  const int32 extra_height = (frame.bottom - frame.top) - (interior.bottom - interior.top);
  PositionOverOwner(Rect_t{0, 0, interior_width + extra_width - 1, interior_height + extra_height - 1});
  FocusControl(m_edit, true);
}

LogFindDialog_t::~LogFindDialog_t() {
  // The owner may already be gone (its destructor closes this dialog first).
  if (m_owner != nullptr) m_owner->FindDialogClosed(m_has_result ? m_result.c_str() : nullptr);
}

void LogFindDialog_t::OnDismiss(uint8 button_index) {
  if (button_index == 0) {
    std::string text;
    GetControlText(m_edit, text);
    // An empty text leaves m_has_result false, so OK on an empty box reports null just as Cancel
    // does.
    if (!text.empty()) {
      m_result = text;
      m_has_result = true;
    }
  }
  Close();
}
