// Semi-modal dialogs: their place in the lists that drive the blocking filter,
// their dismissal buttons and keys, and their placement.
#include "win32support/ui/mdisemimodaldialog.h"

#include <QKeyEvent>
#include <QMdiArea>
#include <QTimer>

#include <strings.h>

#include "win32support/assertsupport.h"
#include "win32support/ui/mdiapplication.h"

namespace {

// Ties a dialog to the window or application it blocks, and turns clicks, Enter and Escape into
// OnDismiss with a button index. CreateDismissalButtons supplies the handles and indexes that the
// key filter and the click handler compare against, so before it has run neither can dismiss.
// m_owner has three states that decide which list the destructor leaves: a window, null for the
// application's list, or the detached mark for neither. HandleMessage records whether a combo list
// is open, and PreTranslateMessage consults that before it takes a key.
constexpr int32 cInteriorMargin = 10;

}  // namespace

// Static because it runs while the base class is being initialised, before this class's members
// exist; the window is thus created at its clamped place.
MDIChildWindow_t::CreateInfo_t MDISemiModalDialog_t::ClampedInfo(const CreateInfo_t& info) {
  CreateInfo_t clamped = info;
  clamped.frame = ClampToInterior(info.frame);
  return clamped;
}

// 255 stands for no button: a uint8 count is at most 255, so the index can never be below it.
MDISemiModalDialog_t::MDISemiModalDialog_t(const CreateInfo_t& info, MDIChildWindow_t* owner)
    : MDIChildWindow_t(ClampedInfo(info)),
      m_owner(owner),
      m_num_dismissal_buttons(0),
      m_default_index(255),
      m_cancel_index(255),
      m_dismissal_button_handles(nullptr),
      m_combo_list_dropped(false) {
  if (owner != nullptr) {
    owner->AddSemiModalDialog(this);
  } else if (MDIApplication_t* app = MDIApplication_t::Singleton()) {
    app->AddSemiModalDialog(this);
  }
}

MDISemiModalDialog_t::~MDISemiModalDialog_t() {
  // A detached dialog must leave both lists alone. Had OwnerDetached stored null instead of the
  // mark, the removal would go to the application's list, which this dialog never joined.
  if (!IsDetached()) {
    if (m_owner != nullptr) {
      m_owner->RemoveSemiModalDialog(this);
    } else if (MDIApplication_t* app = MDIApplication_t::Singleton()) {
      app->RemoveSemiModalDialog(this);
    }
  }
  // The buttons themselves go with the window.
  delete[] m_dismissal_button_handles;
}

void MDISemiModalDialog_t::OwnerDetached() { m_owner = DetachedMark(); }

Rect_t MDISemiModalDialog_t::CreateDismissalButtons(const char* const* labels, uint8 count, uint8 default_index,
                                                    uint8 cancel_index, const Rect_t& content) {
  ASSERT(!m_dismissal_button_handles);
  // A second set would leak the first array and leave its buttons on screen with no index.
  if (m_dismissal_button_handles != nullptr) return Rect_t{0, 0, 0, 0};
  m_num_dismissal_buttons = count;
  m_default_index = default_index;
  m_cancel_index = cancel_index;
  // At least one element is allocated, so even a count of zero leaves a non-null pointer and a
  // second call is refused. The trailing parentheses null the entries, so a lookup during the loop
  // reads null for buttons not yet made.
  m_dismissal_button_handles = new WindowHandle_t[count > 0 ? count : 1]();

  // For content with right 199 and top 10, the first button goes to (220, 10); if its bottom is
  // 33, the next one starts at y 39.
  Point_t corner = {content.right + 21, content.top};
  Rect_t enclosing = {0, 0, 0, 0};
  for (uint8 i = 0; i < count; ++i) {
    const char* label = labels ? labels[i] : nullptr;
    Rect_t frame = ButtonFrame(label, true, true);
    frame.MoveTo(corner);
    uint32 style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == default_index ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    m_dismissal_button_handles[i] = CreateControlWindow("BUTTON", label, style, 0, frame.left, frame.top,
                                                        frame.Width(), frame.Height(), WindowHandle(), 0);
    SetDefaultFont(m_dismissal_button_handles[i]);
    // The first frame replaces the zero rectangle; uniting with that would stretch the result to
    // the origin.
    enclosing = i == 0 ? frame : (enclosing | frame);
    corner.y = frame.bottom + 6;
  }
  return enclosing;
}

// Before the buttons exist the count is zero, so every index ends in the null answer.
WindowHandle_t MDISemiModalDialog_t::DismissalButton(uint8 index) const {
  ASSERT(index < m_num_dismissal_buttons);
  if (index >= m_num_dismissal_buttons || m_dismissal_button_handles == nullptr) return nullptr;
  return m_dismissal_button_handles[index];
}

bool MDISemiModalDialog_t::IsDismissalButton(WindowHandle_t control) const {
  // Null is turned away first, since an entry that is still null would match it.
  if (control == nullptr || m_dismissal_button_handles == nullptr) return false;
  for (uint8 i = 0; i < m_num_dismissal_buttons; ++i) {
    if (m_dismissal_button_handles[i] == control) return true;
  }
  return false;
}

Rect_t MDISemiModalDialog_t::ClampToClient(const Rect_t& frame, const Rect_t& client) {
  ASSERT(client.right - 1 > client.left);
  ASSERT(client.bottom - 1 > client.top);
  int32 dx = 0;
  // In a client from 0 to 800, a frame from 700 to 900 gets dx = 790 - 900 = -110 and lands at 590
  // to 790.
  if (frame.right > client.right - cInteriorMargin) dx = (client.right - cInteriorMargin) - frame.right;
  if (frame.left < client.left + cInteriorMargin) {
    // Replaces the shift from the right edge instead of adding to it: a frame from 5 to 795 first
    // gets -5, then 5, and ends at 10 to 800.
    dx = (client.left + cInteriorMargin) - frame.left;
    // Wider than the client: flush with its left edge.
    if (frame.right > client.right) dx -= cInteriorMargin;
  }
  int32 dy = 0;
  if (frame.bottom > client.bottom - cInteriorMargin) dy = (client.bottom - cInteriorMargin) - frame.bottom;
  if (frame.top < client.top + cInteriorMargin) {
    dy = (client.top + cInteriorMargin) - frame.top;
    // In a client 600 high, a frame from 0 to 650 gets 10 - 10 = 0 and stays at the top edge.
    if (frame.bottom > client.bottom) dy -= cInteriorMargin;
  }
  return frame + Point_t{dx, dy};
}

Rect_t MDISemiModalDialog_t::ClampToInterior(const Rect_t& frame) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  QMdiArea* area = app ? qobject_cast<QMdiArea*>(app->InteriorWindowHandle()) : nullptr;
  ASSERT_TEXT(area != nullptr, "GetClientRect( (HWND)MDIApplication_t::Singleton()->InteriorWindowHandle(), &P )");
  // Without an interior there is nothing to clamp against, so the frame comes back unchanged.
  if (area == nullptr) return frame;
  // The MDI client's client area, right and bottom exclusive.
  QSize size = area->viewport()->size();
  return ClampToClient(frame, Rect_t{0, 0, size.width(), size.height()});
}

void MDISemiModalDialog_t::PositionOverOwner(Rect_t frame) {
  if (MDIChildWindow_t* owner = Owner()) {
    Rect_t owner_frame = owner->GetFrame();
    // With an owner only the frame's size matters: an owner at x 100, 400 wide, puts a 200 wide
    // dialog at 200. Without one, the position passed in is kept and merely clamped.
    frame.MoveTo(owner_frame.TopLeft() + Point_t{(owner_frame.Width() - frame.Width()) / 2,
                                                 (owner_frame.Height() - frame.Height()) / 2});
  }
  SetFrame(ClampToInterior(frame));
}

bool MDISemiModalDialog_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  if (MDIChildWindow_t::PreTranslateMessage(window, event)) return true;
  if (HandleNavigationKey(event)) return true;
  if (event->type() != QEvent::KeyPress) return false;
  int key = static_cast<QKeyEvent*>(event)->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    // Room for "EDIT" and its terminator plus one character, so a longer name cut to fit still
    // differs from it.
    char class_name[6];
    int length = GetControlClassName(window, class_name, (int)sizeof(class_name));
    ASSERT(length <= (int)sizeof(class_name));
    // An edit that asked for Enter inserts a line.
    if (strcasecmp(class_name, "EDIT") == 0 && (GetControlStyle(window) & ES_WANTRETURN)) return false;
    // The comparison with the count also rules out an index that stands for no button. With a
    // combo list open the key is passed on, so that it can act on the list.
    if (m_default_index < m_num_dismissal_buttons && !m_combo_list_dropped) {
      // OnDismiss may delete this object, so no member may be used between it and the return.
      OnDismiss(m_default_index);
      return true;
    }
    return false;
  }
  if (key == Qt::Key_Escape) {
    if (m_cancel_index < m_num_dismissal_buttons && !m_combo_list_dropped) {
      OnDismiss(m_cancel_index);
      return true;
    }
    return false;
  }
  return false;
}

bool MDISemiModalDialog_t::HandleMessage(WindowHandle_t window, QEvent* event) {
  if (WindowMessageCode(event) == WM_COMMAND) {
    // The high word is the notification code. One flag serves the whole dialog, whichever combo
    // box sent the notification.
    uint16 code = HighWord(AsWindowMessage(event)->WParam());
    if (code == CBN_DROPDOWN) m_combo_list_dropped = true;
    if (code == CBN_CLOSEUP) m_combo_list_dropped = false;
  }
  return MDIChildWindow_t::HandleMessage(window, event);
}

bool MDISemiModalDialog_t::OnButtonClicked(WindowHandle_t control, int id) {
  if (m_dismissal_button_handles == nullptr) return false;
  for (uint8 i = 0; i < m_num_dismissal_buttons; ++i) {
    if (m_dismissal_button_handles[i] != control) continue;
    // SHIM: OnDismiss usually closes the dialog, which deletes this object;
    // the window procedure that called us still uses the object after its
    // handlers return. Until it survives that, a click dismisses from the
    // event loop, once, and not after the dialog has gone. (Enter and Escape
    // come through the input filter, which touches nothing afterwards.)
    if (!m_click_dismiss_pending) {
      m_click_dismiss_pending = true;
      // The timer holds a weak reference, which expires with the object's m_alive; the lambda
      // tests it before it touches any member.
      std::weak_ptr<int> alive = m_alive;
      QTimer::singleShot(0, [this, alive, i]() {
        if (alive.expired()) return;
        // Cleared before OnDismiss, which may delete the object; a dialog that stays open can then
        // take another click.
        m_click_dismiss_pending = false;
        OnDismiss(i);
      });
    }
    break;
  }
  return false;
}

void MDISemiModalDialog_t::OnActivate(bool activate) {
  // The owner's blocked input goes to the dialog used last.
  if (activate) {
    // Owner() is null for application-wide and detached dialogs, which therefore reorder no list
    // here.
    if (MDIChildWindow_t* owner = Owner()) owner->BringSemiModalDialogToFront(this);
  }
  MDIChildWindow_t::OnActivate(activate);
}
