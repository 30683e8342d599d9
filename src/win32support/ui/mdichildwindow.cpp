// MDI child windows: creation and registration, the window procedure, focus
// memory, blocking by semi-modal dialogs, size limits and the metric helpers.
#include "win32support/ui/mdichildwindow.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "win32support/assertsupport.h"
#include "win32support/ui/mdiapplication.h"
#include "win32support/ui/uiresources.h"
#include "win32support/ui/windowrules.h"

// Joins a window object to a pair of Qt widgets, an MDI sub-window and the client widget inside
// it, so that events of both run through one window procedure. WindowProc hands an event to
// HandleMessage, which turns commands, notifications, activation, focus and size changes into
// handler calls and leaves the rest to Qt's default handling. The object can be deleted while its
// own procedure is still on the stack, so liveness flags guard the way back out. Widgets can
// outlive the object and then run without an owner. Activation is redirected to blocking
// semi-modal dialogs, and ms_activating stops it from nesting.
MDIChildWindow_t* MDIChildWindow_t::ms_activating = nullptr;

namespace {

// ---- Window metrics ----------------------------------------------------------

class StyleWindowMetrics_t : public WindowMetrics_t {
 public:
  int32 SystemCaptionHeight() const override {
    QStyle* style = QApplication::style();
    return style ? style->pixelMetric(QStyle::PM_TitleBarHeight) : 18;
  }
  int32 SystemFrameWidth() const override {
    QStyle* style = QApplication::style();
    return style ? style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth) : 4;
  }
  // Without a screen the answer is -1, the same value DesktopHeight uses for "not measured yet",
  // so a failed measurement is tried again on the next call.
  int32 MeasureDesktopHeight() const override {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return -1;
    return screen->geometry().height();
  }
};

// Null selects the style-based metrics in GetWindowMetrics.
const WindowMetrics_t* g_window_metrics = nullptr;
int32 g_desktop_height = -1;

// ---- Registered window classes --------------------------------------------------

struct WindowClass_t {
  int icon_id;
  int background_color_index;
};

// The class names registered so far; a class keeps the icon and background
// of the first window that registered it.
std::map<std::string, WindowClass_t>& WindowClasses() {
  // Built on first use, so a window created during static initialisation of another module still
  // finds a constructed map.
  static std::map<std::string, WindowClass_t> classes;
  return classes;
}

QColor SystemColor(int index, const QPalette& palette) {
  switch (index) {
    case COLOR_WINDOW: return palette.color(QPalette::Base);
    case COLOR_APPWORKSPACE: return palette.color(QPalette::Mid);
    case COLOR_BTNFACE:
    default: return palette.color(QPalette::Button);
  }
}

// ---- Event classes for the blocking filter ---------------------------------------

enum BlockClass_t { eBLOCK_pass, eBLOCK_swallow, eBLOCK_activate };

// Painting, notifications, geometry, timers and Qt's own housekeeping pass;
// mouse movement is swallowed silently; every other input activates the
// blocking dialog and is swallowed.
BlockClass_t ClassifyForBlocking(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::HoverMove:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::TabletMove:
    case QEvent::DragMove:
    case QEvent::DragLeave:
      return eBLOCK_swallow;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::DragEnter:
    case QEvent::Drop:
    case QEvent::InputMethod:
      return eBLOCK_activate;
    default:
      break;
  }
  // WM_COMMAND travels in a window message event, which the switch above does not recognise.
  // Without this test, commands would still reach a window that a dialog blocks.
  if (WindowMessageCode(event) == WM_COMMAND) return eBLOCK_activate;
  return eBLOCK_pass;
}

bool IsMouseButtonEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      return true;
    default:
      return false;
  }
}

// Converts to inclusive edges: a widget at left 10 with width 100 gives right 109. An empty
// rectangle ends with right one less than left.
Rect_t RectFromQRect(const QRect& rect) {
  return Rect_t{rect.left(), rect.top(), rect.left() + rect.width() - 1, rect.top() + rect.height() - 1};
}

int32 MeasureTextWidth(const char* text) {
  int32 width = 0, height = 0;
  GetTextMetrics().TextExtent(text ? text : "", width, height);
  return width;
}

}  // namespace

// ---- The window's widgets -----------------------------------------------------------

namespace {

class ChildSubWindow_t : public QMdiSubWindow {
 public:
  explicit ChildSubWindow_t(MDIChildWindow_t* owner) : m_owner(owner) {}
  // Calls the base class version by name. Going through the virtual event() would lead straight
  // back into WindowProc and recurse without end.
  bool DefaultEvent(QEvent* event) { return QMdiSubWindow::event(event); }
  // Not owning. The window object's destructor sets it to null, and from then on event() handles
  // the sub-window alone.
  MDIChildWindow_t* m_owner;

 protected:
  bool event(QEvent* event) override {
    if (m_owner != nullptr) return m_owner->WindowProc(this, event);
    // No object owns the window any more: a WM_CLOSE closes it.
    if (WindowMessageCode(event) == WM_CLOSE) {
      close();
      return true;
    }
    return QMdiSubWindow::event(event);
  }
};

class ChildClient_t : public QWidget {
 public:
  explicit ChildClient_t(MDIChildWindow_t* owner) : m_owner(owner) {}
  bool DefaultEvent(QEvent* event) { return QWidget::event(event); }
  MDIChildWindow_t* m_owner;

 protected:
  bool event(QEvent* event) override {
    if (m_owner != nullptr) return m_owner->WindowProc(this, event);
    return QWidget::event(event);
  }
};

}  // namespace

// Receives the notifications of the client's controls and turns them into WM_COMMAND messages
// through HandleCommand, so direct notifications and posted commands meet in the same switch of
// HandleMessage.
class MDIChildWindow_t::Notify_t : public ControlNotifySink_t {
 public:
  explicit Notify_t(MDIChildWindow_t* owner) : m_owner(owner) {}
  void ControlNotify(QWidget* control, int id, uint16 code) override { m_owner->HandleCommand(control, id, code); }

 private:
  MDIChildWindow_t* m_owner;
};

// ---- Window metrics -------------------------------------------------------------------

const WindowMetrics_t& GetWindowMetrics() {
  static StyleWindowMetrics_t style_metrics;
  return g_window_metrics ? *g_window_metrics : style_metrics;
}

// The pointer is kept, not the object, so the metrics must stay alive until they are replaced;
// null goes back to the style's values. The cached desktop height came from the previous metrics
// and is dropped with them.
void SetWindowMetrics(const WindowMetrics_t* metrics) {
  g_window_metrics = metrics;
  g_desktop_height = -1;
}

// ---- Construction and destruction -------------------------------------------------------

MDIChildWindow_t::MDIChildWindow_t(const CreateInfo_t& info)
    : m_view_helpers(8), m_owned_dialogs(8), m_notify(new Notify_t(this)) {
  m_scroll_bars[0] = info.vertical_scroll_bar;
  m_scroll_bars[1] = info.horizontal_scroll_bar;
  MDIApplication_t* app = MDIApplication_t::Singleton();
  ASSERT_TEXT(app != nullptr, "ms_singleton");
  QMdiArea* area = app ? static_cast<QMdiArea*>(app->InteriorWindowHandle()) : nullptr;
  ASSERT_TEXT(area != nullptr, "m_window_handle");

  // Keep the frame reachable inside the MDI client.
  Rect_t frame = info.frame;
  if (area != nullptr) frame = KeepChildFrameReachable(frame, app->GetInteriorRect());

  const char* class_name = info.window_class_name ? info.window_class_name : "";
  auto found = WindowClasses().find(class_name);
  if (found == WindowClasses().end())
    found = WindowClasses().emplace(class_name, WindowClass_t{info.icon_id, info.background_color_index}).first;
  // From here on the icon and background come from the class entry. If a class was registered with
  // icon 3, a later window that names the same class and asks for icon 5 still gets icon 3.
  const WindowClass_t& window_class = found->second;

  ChildSubWindow_t* sub = new ChildSubWindow_t(this);
  ChildClient_t* client = new ChildClient_t(this);
  m_sub_window = sub;
  m_window_handle = client;
  // Qt deletes the sub-window, and with it the client, once a close is accepted. This is why the
  // destructor detaches the widgets instead of deleting them.
  sub->setAttribute(Qt::WA_DeleteOnClose, true);
  sub->setWidget(client);
  sub->setWindowTitle(QString::fromUtf8(info.title ? info.title : ""));
  QIcon icon = FindIconResource(window_class.icon_id);
  if (!icon.isNull()) sub->setWindowIcon(icon);
  QPalette palette = client->palette();
  palette.setColor(QPalette::Window, SystemColor(window_class.background_color_index, palette));
  client->setPalette(palette);
  // Makes Qt paint the palette's Window colour set above; a child widget otherwise leaves its
  // background to its parent.
  client->setAutoFillBackground(true);
  client->setFont(DefaultFont());
  SetControlNotifySink(client, m_notify);
  // The sub-window needs its parent before the geometry is set, because the frame is expressed in
  // the coordinates of the MDI client.
  if (area != nullptr) area->addSubWindow(sub);
  sub->setGeometry(frame.left, frame.top, frame.Width(), frame.Height());
  m_normal_frame = frame;

  // Must come before show(): showing sends events into WindowProc at once, and the handlers look
  // this window up in the application's list. Virtual calls made from those events during
  // construction still end in this class, because the derived part does not exist yet.
  if (app != nullptr) app->RegisterWindow(this);

  sub->show();
  // Gives the client its size now instead of at a later layout request, so a derived constructor
  // can already rely on GetInteriorRect.
  if (sub->layout() != nullptr) sub->layout()->activate();
  sub->update();
}

MDIChildWindow_t::~MDIChildWindow_t() {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  // Unregistering comes first, so that lookups made during the rest of the teardown no longer find
  // this object.
  if (app != nullptr) app->UnregisterWindow(this);
  // Dialogs that outlive their owner leave no list when they go.
  while (m_owned_dialogs.CountItems() != 0) {
    MDIChildWindow_t* dialog = m_owned_dialogs.RemoveLastItem();
    if (dialog != nullptr) dialog->OwnerDetached();
  }
  // The widgets may live on until Qt deletes them. Without an owner they fall back to Qt's
  // handling, and a WM_CLOSE still in the queue can close the sub-window.
  if (m_sub_window != nullptr) static_cast<ChildSubWindow_t*>(m_sub_window)->m_owner = nullptr;
  if (m_window_handle != nullptr) {
    static_cast<ChildClient_t*>(m_window_handle)->m_owner = nullptr;
    // The sink is detached before m_notify is deleted below; otherwise a late control notification
    // would go through a dangling pointer.
    SetControlNotifySink(m_window_handle, nullptr);
  }
  if (ms_activating == this) ms_activating = nullptr;
  delete m_notify;
  // The flag is a local variable of the innermost WindowProc running for this object. Clearing it
  // tells that call not to touch members when its handler returns.
  if (m_alive_flag != nullptr) *m_alive_flag = false;
}

// The object goes at once, the widgets later: the posted WM_CLOSE arrives when the sub-window has
// no owner any more, and ChildSubWindow_t then closes itself. The object must come from new, and
// the caller must not use it after this call.
void MDIChildWindow_t::Close() {
  PostWindowMessage(m_sub_window, WM_CLOSE);
  delete this;
}

// ---- Window procedure -------------------------------------------------------------------

bool MDIChildWindow_t::WindowProc(WindowHandle_t window, QEvent* event) {
  // The application's filter has seen the event already (it watches every
  // widget of the user-interface thread).
  bool alive = true;
  // Calls can nest, for instance when a handler resizes its own window. Each level puts its own
  // flag in m_alive_flag and remembers the outer one; the destructor clears just the innermost,
  // and the levels pass the news outwards as they return.
  bool* outer = m_alive_flag;
  m_alive_flag = &alive;
  bool result = HandleMessage(window, event);
  if (!alive) {
    // A handler closed the window: the object is gone, and so it is for any
    // procedure further out on the stack.
    if (outer != nullptr) *outer = false;
    return result;
  }
  // Has to be restored before the deletion below: the destructor then clears the flag of the next
  // outer call, as this call's own flag is no longer needed.
  m_alive_flag = outer;
  if (m_destroy_pending) {
    // The window is being destroyed: its object goes, and the window behind
    // it becomes the active one.
    m_destroy_pending = false;
    // Deletion waits until HandleMessage has returned, since the close handling still uses
    // members. The destructor unregisters the window before ReactivateFrontWindow runs, so the
    // closed window cannot be picked as the new front one.
    MDIApplication_t* app = MDIApplication_t::Singleton();
    delete this;
    if (app != nullptr) app->ReactivateFrontWindow();
  }
  return result;
}

// Sends the event to the Qt default of whichever of the two widgets it was aimed at. For another
// widget the answer is false, meaning not consumed.
bool MDIChildWindow_t::DefMDIChildProc(WindowHandle_t window, QEvent* event) {
  if (window == m_sub_window) return static_cast<ChildSubWindow_t*>(m_sub_window)->DefaultEvent(event);
  if (window == m_window_handle) return static_cast<ChildClient_t*>(m_window_handle)->DefaultEvent(event);
  return false;
}

// Packs the id into the low word and the code into the high word, as HandleMessage unpacks them.
// Ids are cut to 16 bits: 65537 would arrive as 1. The message is sent, not posted, so the handler
// has run when this returns.
void MDIChildWindow_t::HandleCommand(WindowHandle_t control, int id, uint16 code) {
  SendWindowMessage(m_window_handle, WM_COMMAND, MakeWParam((uint16)id, code), (intptr_t)control);
}

// Window messages are dealt with first and Qt's own events after them. Whatever is not consumed
// ends in DefMDIChildProc; where a handler depends on the finished state, the default runs before
// it.
bool MDIChildWindow_t::HandleMessage(WindowHandle_t window, QEvent* event) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  if (WindowMessage_t* message = AsWindowMessage(event)) {
    switch (message->Message()) {
      case WM_COMMAND: {
        uint16 code = HighWord(message->WParam());
        int id = LowWord(message->WParam());
        WindowHandle_t control = (WindowHandle_t)message->LParam();
        bool handled = false;
        // Copied to a local because the handler may delete this object, after which m_alive_flag
        // itself can no longer be read. It is null when no WindowProc is on the stack.
        bool* alive = m_alive_flag;
        switch (code) {
          case BN_CLICKED:
            handled = OnButtonClicked(control, id);
            break;
          case CBN_SELCHANGE: {
            // Stays -1 for a control that is neither a combo box nor a list box; the handler is
            // called all the same.
            int index = -1;
            if (GetControlKind(control) == eCK_combo_box) {
              index = ControlCalls::ComboGetCurSel(control);
              if (IsEditableComboStyle(GetControlStyle(control)) && index >= 0) {
                // The edit field shows the chosen item before the handler runs.
                std::string text;
                ControlCalls::ComboGetItemText(control, index, text);
                SetWindowText(control, text.c_str());
              }
            } else if (GetControlKind(control) == eCK_list_box) {
              index = ControlCalls::ListGetCurSel(control);
            }
            handled = OnSelectionChanged(control, id, index);
            break;
          }
          case LBN_DBLCLK:
            handled = OnDoubleClicked(control, id, ControlCalls::ListGetCurSel(control));
            break;
          case CBN_EDITCHANGE:
          case EN_CHANGE:
            handled = OnEditChanged(control, id);
            break;
          default:
            break;
        }
        // This test must come before any use of members. Breaking out instead would reach
        // DefMDIChildProc, which reads the widget pointers of the deleted object.
        if (alive != nullptr && !*alive) return true;  // the handler closed the window
        if (handled) {
          message->SetResult(0);
          return true;
        }
        break;
      }
      case WM_NOTIFY: {
        const NMHDR* header = (const NMHDR*)message->LParam();
        if (header == nullptr) break;
        // The first helper whose window sent the notification gets it. If it declines, the message
        // goes on to the default handling.
        for (int32 i = 0; i < m_view_helpers.CountItems(); ++i) {
          ViewHelper_t* helper = m_view_helpers.ItemAt(i);
          if (helper->HelperWindowHandle() != header->hwndFrom) continue;
          intptr_t result = 0;
          if (helper->HandleNotify(header, result)) {
            message->SetResult(result);
            return true;
          }
          break;  // later helpers are not asked
        }
        break;
      }
      case WM_MDIACTIVATE:
      case WM_CHILDACTIVATE: {
        if (window != m_sub_window) break;
        // WM_CHILDACTIVATE means activation by itself. WM_MDIACTIVATE names the window becoming
        // active in LParam, so a different window there means that this one is being deactivated.
        bool activated = message->Message() == WM_CHILDACTIVATE || (QMdiSubWindow*)message->LParam() == m_sub_window;
        if (!activated) {
          OnActivate(false);
        } else if (m_owned_dialogs.CountItems() != 0) {
          // Activating this window activates the dialog that blocks it. (Its
          // deactivation does not: the activation is deferred, and would take
          // the focus from whatever the user turned to meanwhile.)
          ActivateLater(m_owned_dialogs.FirstItem());
          m_sub_window->setWindowTitle(m_sub_window->windowTitle());
        } else if (app != nullptr && !app->IsQuitting()) {
          app->BringWindowToFront(this);
        }
        break;
      }
      default:
        break;
    }
    return DefMDIChildProc(window, event);
  }

  switch (event->type()) {
    case QEvent::Resize:
      // Reacts to the client's resize and leaves the sub-window's own to the default, so OnResize
      // is not called for both. Default handling and NoteNormalFrame come first so that OnResize
      // gets current values. In a maximised window the frame passed is the normal one, while the
      // interior is the enlarged client.
      if (window == m_window_handle) {
        bool result = DefMDIChildProc(window, event);
        NoteNormalFrame();
        OnResize(GetFrame(), GetInteriorRect());
        return result;
      }
      break;
    case QEvent::Move:
      if (window == m_sub_window) {
        bool result = DefMDIChildProc(window, event);
        NoteNormalFrame();
        OnResize(GetFrame(), GetInteriorRect());
        return result;
      }
      break;
    case QEvent::WindowStateChange:
      if (window == m_sub_window) {
        bool result = DefMDIChildProc(window, event);
        // The limits depend on the state and must be renewed before the frame is applied, because
        // Qt clamps setGeometry to the limits in force.
        ApplySizeLimits();
        if (m_normal_frame_pending && !m_sub_window->isMinimized() && !m_sub_window->isMaximized()) {
          // Cleared before setGeometry: the move and resize events it causes end in
          // NoteNormalFrame, which ignores geometry while a frame is pending.
          m_normal_frame_pending = false;
          m_sub_window->setGeometry(m_normal_frame.left, m_normal_frame.top, m_normal_frame.Width(),
                                    m_normal_frame.Height());
        }
        return result;
      }
      break;
    case QEvent::FocusIn:
      // Focus landing on the bare sub-window or client is passed on to the remembered control.
      // While the application quits, the window order is still updated but the focus stays where
      // it is.
      if (window == m_sub_window || window == m_window_handle) {
        if (app != nullptr) {
          app->BringWindowToFront(this);
          if (!app->IsQuitting()) RestoreFocusControl();
        }
      }
      break;
    case QEvent::Close:
      if (window == m_sub_window) {
        bool result = DefMDIChildProc(window, event);
        // The default handling has decided by now whether the close is accepted. An ignored close
        // leaves the window alive; an accepted one makes WindowProc delete the object after this
        // returns.
        if (event->isAccepted()) m_destroy_pending = true;
        return result;
      }
      break;
    default:
      break;
  }
  return DefMDIChildProc(window, event);
}

// Learns which control has the focus and swallows nothing. A mouse button event may move the focus
// only after it has passed here, so it sets a watch of 4: the next four events passing through
// look at the focus widget, counting 4, 3, 2, 1, and a further button event starts the count
// again.
bool MDIChildWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  if (m_focus_watch > 0) {
    QWidget* focused = QApplication::focusWidget();
    // The two bare widgets do not count as focus controls, and neither does a control of another
    // window; remembering one of those would make RestoreFocusControl pull the focus to the wrong
    // place.
    if (focused != nullptr && focused != m_window_handle && focused != m_sub_window && app != nullptr &&
        app->WindowFromHandle(focused) == this)
      m_focus_control = focused;
    m_focus_watch--;
  }
  if (event->type() == QEvent::FocusIn && window != m_window_handle && window != m_sub_window)
    m_focus_control = window;
  if (IsMouseButtonEvent(event)) m_focus_watch = 4;
  return false;
}

void MDIChildWindow_t::OnResize(const Rect_t& frame, const Rect_t& interior) {}

// Deactivation needs no work here. On activation the focus is restored first, so WindowActivated
// runs with it in place; during quitting the focus step is left out, but the application is still
// told.
void MDIChildWindow_t::OnActivate(bool activate) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  if (app == nullptr) return;
  if (activate && !app->IsQuitting()) RestoreFocusControl();
  if (activate) app->WindowActivated(this);
}

// The defaults of these four handlers answer false, which lets HandleMessage pass the command to
// the default handling. An override that answers true ends it with result 0.
bool MDIChildWindow_t::OnButtonClicked(WindowHandle_t control, int id) { return false; }
bool MDIChildWindow_t::OnSelectionChanged(WindowHandle_t control, int id, int index) { return false; }
bool MDIChildWindow_t::OnEditChanged(WindowHandle_t control, int id) { return false; }
bool MDIChildWindow_t::OnDoubleClicked(WindowHandle_t control, int id, int index) { return false; }

// ---- Activation and focus ------------------------------------------------------------------

void MDIChildWindow_t::ActivateLater(MDIChildWindow_t* dialog) {
  // Activating another window from inside Qt's own activation or input
  // handling is deferred to the event loop; the dialog may be gone by then.
  QPointer<QMdiSubWindow> target = dialog->SubWindow();
  // The timer holds a guarded pointer to the widget, not the object, because a QPointer turns null
  // when its widget is deleted.
  QTimer::singleShot(0, [target]() {
    MDIApplication_t* app = MDIApplication_t::Singleton();
    if (target.isNull() || app == nullptr) return;
    // The widget can still exist after its object has gone, as after Close. The lookup through the
    // registered windows then finds nothing and the activation is dropped.
    MDIChildWindow_t* window = app->WindowFromHandle(target.data());
    if (window != nullptr) window->Activate();
  });
}

void MDIChildWindow_t::Activate() {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  if (app == nullptr || app->IsQuitting()) return;

  MDIChildWindow_t* blocking = app->TopSemiModalDialog();
  // An application-wide dialog takes precedence over this window's own dialogs. The call below
  // repeats the choice for the dialog: if A owns B and B owns C, with no application-wide dialog
  // open, activating A ends in activating C.
  if (blocking == nullptr && m_owned_dialogs.CountItems() != 0) blocking = m_owned_dialogs.FirstItem();
  if (blocking != nullptr && blocking != this) {
    blocking->Activate();
    return;
  }

  // setActiveSubWindow can send events that lead back here. A nested call for the same window
  // returns quietly; one for a different window is asserted and ignored, leaving the outer
  // activation to finish.
  if (ms_activating != nullptr) {
    if (ms_activating == this) return;
    ASSERT_TEXT(ms_activating == this, "activating == this");
    return;
  }
  ms_activating = this;
  QMdiArea* area = static_cast<QMdiArea*>(app->InteriorWindowHandle());
  if (area != nullptr && m_sub_window != nullptr) area->setActiveSubWindow(m_sub_window);
  ms_activating = nullptr;

  RestoreFocusControl();
  if (m_sub_window != nullptr) m_sub_window->raise();
  app->BringWindowToFront(this);
}

void MDIChildWindow_t::RestoreFocusControl() {
  // Qt moves the focus before it tells anyone about it: a control of this
  // window that has the focus already is where the user put it, and becomes
  // the focus control instead of losing the focus to the remembered one.
  QWidget* focused = QApplication::focusWidget();
  MDIApplication_t* app = MDIApplication_t::Singleton();
  if (focused != nullptr && focused != m_window_handle && focused != m_sub_window && app != nullptr &&
      app->WindowFromHandle(focused) == this) {
    m_focus_control = focused;
    return;
  }
  // A remembered control that has been deleted reads as null and is skipped. One that already has
  // the focus is not given it again.
  if (!m_focus_control.isNull() && !m_focus_control->hasFocus()) m_focus_control->setFocus(Qt::OtherFocusReason);
}

void MDIChildWindow_t::FocusControl(WindowHandle_t control, bool select_all) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  if (app == nullptr || app->IsQuitting()) return;
  // Remembered even when this window is not in front; RestoreFocusControl then applies it on
  // activation. Passing null forgets the previous control.
  m_focus_control = control;
  if (control == nullptr) return;
  // The front window alone takes the focus now, so preparing a window in the background does not
  // steal it from the one in use.
  if (app->CountWindows() != 0 && app->WindowAt(0) == this) control->setFocus(Qt::OtherFocusReason);
  if (select_all) {
    // Room for "COMBOBOX", the longer of the two names compared, with its terminator: 9
    // characters.
    char class_name[10];
    GetControlClassName(control, class_name, sizeof class_name);
    if (strcasecmp(class_name, "COMBOBOX") == 0 || strcasecmp(class_name, "EDIT") == 0)
      SetEditSelection(control, 0, -1);
  }
}

// ---- Semi-modal dialogs ----------------------------------------------------------------------

bool MDIChildWindow_t::IsBlockedBySemiModalDialog(WindowHandle_t window, QEvent* event) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  MDIChildWindow_t* top = app ? app->TopSemiModalDialog() : nullptr;
  // Without an application-wide dialog or dialogs of its own, the window is free. The topmost
  // application-wide dialog is exempt, while those beneath it are blocked like ordinary windows.
  if (m_owned_dialogs.CountItems() == 0 && top == nullptr) return false;
  if (top == this) return false;
  switch (ClassifyForBlocking(event)) {
    case eBLOCK_pass:
      return false;
    case eBLOCK_swallow:
      return true;
    case eBLOCK_activate:
      break;
  }
  MDIChildWindow_t* blocking = top != nullptr ? top : m_owned_dialogs.FirstItem();
  // One activation per press and its release is enough.
  if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::KeyRelease &&
      event->type() != QEvent::ShortcutOverride && event->type() != QEvent::NonClientAreaMouseButtonRelease)
    ActivateLater(blocking);
  // The event is swallowed whether or not an activation was scheduled. For a click, the press is
  // swallowed and schedules one; the release is just swallowed.
  return true;
}

// New dialogs go to the front of the list, so FirstItem, which the blocking and activation code
// uses, is the latest opened or last brought forward.
void MDIChildWindow_t::AddSemiModalDialog(MDIChildWindow_t* dialog) { m_owned_dialogs.InsertItem(dialog, 0); }

void MDIChildWindow_t::RemoveSemiModalDialog(MDIChildWindow_t* dialog) { m_owned_dialogs.RemoveItem(dialog); }

void MDIChildWindow_t::BringSemiModalDialogToFront(MDIChildWindow_t* dialog) {
  if (m_owned_dialogs.FirstItem() == dialog) return;
  m_owned_dialogs.RemoveItem(dialog);
  m_owned_dialogs.InsertItem(dialog, 0);
}

// ---- Frames ----------------------------------------------------------------------------------

void MDIChildWindow_t::GetTitle(std::string& out) {
  out = m_sub_window ? m_sub_window->windowTitle().toStdString() : std::string();
}

void MDIChildWindow_t::SetTitle(const char* title) {
  if (m_sub_window != nullptr) m_sub_window->setWindowTitle(QString::fromUtf8(title ? title : ""));
}

// Finds the frame width at which the title fits: it lays out the title bar at some width, takes
// away the label's share to get the space used by the rest, and adds the measured text plus 8.
// With width 200, label 120 and text 150 the result is 200 - 120 + 150 + 8 = 238.
int32 MDIChildWindow_t::FrameWidthForTitle() {
  if (m_sub_window == nullptr) return 0;
  QStyleOptionTitleBar option;
  option.initFrom(m_sub_window);
  option.subControls = QStyle::SC_All;
  option.titleBarFlags = m_sub_window->windowFlags();
  option.titleBarState = (int)m_sub_window->windowState();
  option.text = m_sub_window->windowTitle();
  option.icon = m_sub_window->windowIcon();
  QStyle* style = m_sub_window->style();
  // At least 200, so that a very narrow window does not squeeze the label and distort the
  // difference computed below.
  const int32 width = std::max(m_sub_window->width(), 200);
  option.rect = QRect(0, 0, width, style->pixelMetric(QStyle::PM_TitleBarHeight, &option, m_sub_window));
  const QRect label = style->subControlRect(QStyle::CC_TitleBar, &option, QStyle::SC_TitleBarLabel, m_sub_window);
  // The caption's font, bold as an active caption may be drawn.
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  const int32 text = QFontMetrics(font).horizontalAdvance(m_sub_window->windowTitle());
  return width - label.width() + text + 8;
}

// Records the geometry only in the normal state, since a minimised or maximised one is not the
// frame to return to. A pending frame from SetFrame must also survive until it has been applied.
void MDIChildWindow_t::NoteNormalFrame() {
  if (m_sub_window == nullptr || m_sub_window->isMinimized() || m_sub_window->isMaximized()) return;
  if (m_normal_frame_pending) return;
  m_normal_frame = RectFromQRect(m_sub_window->geometry());
}

Rect_t MDIChildWindow_t::GetFrame() {
  ASSERT_TEXT(m_sub_window != nullptr, "GetWindowPlacement( (HWND)m_window_handle, &window_pos_info )");
  if (m_sub_window == nullptr) return Rect_t{0, 0, 0, 0};
  if (m_sub_window->isMinimized() || m_sub_window->isMaximized() || m_normal_frame_pending) return m_normal_frame;
  return RectFromQRect(m_sub_window->geometry());
}

void MDIChildWindow_t::SetFrame(const Rect_t& requested) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  QMdiArea* area = app ? static_cast<QMdiArea*>(app->InteriorWindowHandle()) : nullptr;
  Rect_t frame = requested;
  if (area != nullptr) {
    QSize size = area->viewport()->size();
    // Exclusive edges here, unlike GetInteriorRect of the application, which the constructor uses;
    // hence the separate InClient variant of the reachability function below.
    Rect_t client = {0, 0, size.width(), size.height()};  // right and bottom exclusive
    ASSERT_TEXT(client.right - 1 > client.left, "parent_frame.right-1 > parent_frame.left");
    ASSERT_TEXT(client.bottom - 1 > client.top, "parent_frame.bottom-1 > parent_frame.top");
    frame = KeepChildFrameReachableInClient(frame, client);
  }
  ASSERT_TEXT(m_sub_window != nullptr, "SetWindowPlacement( (HWND)m_window_handle, &window_pos_info )");
  if (m_sub_window == nullptr) return;
  m_normal_frame = frame;
  if (m_sub_window->isMinimized() || m_sub_window->isMaximized()) {
    // The state stays; the frame applies once the window is restored.
    m_normal_frame_pending = true;
  } else {
    // Cleared before setGeometry, so that the events it causes record the geometry the window
    // really got.
    m_normal_frame_pending = false;
    m_sub_window->setGeometry(frame.left, frame.top, frame.Width(), frame.Height());
  }
  // An estimate for GetInteriorRect to return while the window is minimised. With a 300 by 200
  // frame, frame width 4 and caption height 22, it is right 300 - 8 - 1 = 291 and bottom 200 - 22
  // - 4 - 1 = 173.
  m_last_interior_rect = Rect_t{0, 0, frame.Width() - 2 * FrameWidth() - 1, frame.Height() - CaptionHeight() - FrameWidth() - 1};
}

Rect_t MDIChildWindow_t::GetInteriorRect() {
  ASSERT_TEXT(m_window_handle != nullptr, "m_window_handle");
  if (m_window_handle != nullptr && m_sub_window != nullptr && !m_sub_window->isMinimized()) {
    // Pending layout work is done first; otherwise the client could still have its size from
    // before the last frame change.
    if (m_sub_window->layout() != nullptr) m_sub_window->layout()->activate();
    QSize size = m_window_handle->size();
    Rect_t client = {0, 0, size.width(), size.height()};
    ASSERT_TEXT(client.right - 1 > client.left, "win32_rect.right-1 > win32_rect.left");
    ASSERT_TEXT(client.bottom - 1 > client.top, "win32_rect.bottom-1 > win32_rect.top");
    // Inclusive edges: a client 300 wide gives right 299. A minimised window skips this and
    // answers with the last known rectangle.
    m_last_interior_rect = Rect_t{0, 0, client.right - 1, client.bottom - 1};
  }
  ASSERT_TEXT(m_last_interior_rect.right > m_last_interior_rect.left,
              "m_last_interior_rect.right > m_last_interior_rect.left");
  ASSERT_TEXT(m_last_interior_rect.bottom > m_last_interior_rect.top,
              "m_last_interior_rect.bottom > m_last_interior_rect.top");
  return m_last_interior_rect;
}

// The rectangle is relative to the control's parent widget, with inclusive edges.
Rect_t MDIChildWindow_t::GetControlFrame(WindowHandle_t control) {
  ASSERT_TEXT(control != nullptr, "GetWindowPlacement( (HWND)window_handle, &window_pos_info )");
  if (control == nullptr) return Rect_t{0, 0, 0, 0};
  return RectFromQRect(control->geometry());
}

void MDIChildWindow_t::MoveControl(WindowHandle_t control, const Rect_t& frame) {
  ASSERT_TEXT(control != nullptr,
              "MoveWindow( (HWND)window_handle, frame.left, frame.top, frame.Width(), frame.Height(), TRUE )");
  if (control == nullptr) return;
  control->setGeometry(frame.left, frame.top, frame.Width(), frame.Height());
  control->update();
}

void MDIChildWindow_t::SetMinimumSize(int32 width, int32 height) {
  m_min_width = width;
  m_min_height = height;
  ApplySizeLimits();
}

void MDIChildWindow_t::SetMaximumSize(int32 width, int32 height) {
  m_max_width = width;
  m_max_height = height;
  ApplySizeLimits();
}

// Adds the frame parts around the content: with frame width 4 and caption height 22, content 200
// wide ending at 100 gives 208 by 130. Left and top keep their place unless SetFrame has to make
// the frame reachable. Equal minimum and maximum then stop the user from resizing the normal
// window.
void MDIChildWindow_t::FixFrameToContent(int32 content_width, int32 content_bottom) {
  const int32 width = content_width + FrameWidth() * 2;
  const int32 height = CaptionHeight() + content_bottom + FrameWidth() + 4;
  Rect_t frame = GetFrame();
  frame.right = frame.left + width;
  frame.bottom = frame.top + height;
  SetFrame(frame);
  SetMinimumSize(width, height);
  SetMaximumSize(width, height);
}

// Called when a limit changes and again on each state change of the sub-window, because the stored
// limits do not apply in every state. QWIDGETSIZE_MAX is Qt's value for no maximum, which lets a
// maximised window fill the area.
void MDIChildWindow_t::ApplySizeLimits() {
  if (m_sub_window == nullptr) return;
  // A minimised window has no minimum; only a normal one has a maximum.
  if (m_sub_window->isMinimized()) {
    m_sub_window->setMinimumSize(0, 0);
  } else {
    m_sub_window->setMinimumSize(m_min_width, m_min_height);
  }
  if (!m_sub_window->isMinimized() && !m_sub_window->isMaximized())
    m_sub_window->setMaximumSize(m_max_width, m_max_height);
  else
    m_sub_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

int32 MDIChildWindow_t::AddComboBoxItem(WindowHandle_t combo_box, const char* text) {
  return ComboBoxAddString(combo_box, text);
}

uint32 MDIChildWindow_t::ShowMessageBox(const char* caption, const char* text, int icon_kind, uint32 buttons) {
  // The leading :: selects the free function; without it the member would call itself.
  return ::ShowMessageBox(m_sub_window, caption, text, icon_kind, buttons);
}

void MDIChildWindow_t::AddViewHelper(ViewHelper_t* helper) { m_view_helpers.AddItem(helper); }

// ---- Metric helpers ------------------------------------------------------------------------------

const QFont& MDIChildWindow_t::DefaultFont() {
  static const QFont* font = new QFont(DefaultGuiFont());  // fetched once, never freed
  return *font;
}

void MDIChildWindow_t::SetDefaultFont(WindowHandle_t window) {
  ASSERT_TEXT(window != nullptr, "window_handle");
  if (window != nullptr) window->setFont(DefaultFont());
}

Rect_t MDIChildWindow_t::CheckBoxFrame(const char* label) { return Rect_t{0, 0, MeasureTextWidth(label) + 18, 12}; }

Rect_t MDIChildWindow_t::RadioButtonFrame(const char* label) {
  return Rect_t{0, 0, MeasureTextWidth(label) + 18, 12};
}

// The width is a pixel count while the rectangle is inclusive, hence the -1: a label measuring 50
// gives width 66 and right 65.
Rect_t MDIChildWindow_t::ButtonFrame(const char* label, bool standard_width, bool tall) {
  int32 width = standard_width ? StandardButtonWidth() : MeasureTextWidth(label) + 16;
  return Rect_t{0, 0, width - 1, tall ? 22 : 17};
}

Rect_t MDIChildWindow_t::ComboBoxFrame(const char* sample_text) {
  int32 desktop = DesktopHeight();
  // Multiplies before dividing to keep the integer result exact: 1080 gives 972. When the desktop
  // height is unknown, 599 is used.
  int32 height = desktop > 0 ? desktop * 9 / 10 : 599;
  return Rect_t{0, 0, MeasureTextWidth(sample_text) + 30, height};
}

Rect_t MDIChildWindow_t::TextFrame(const char* text) {
  int32 width = 0, height = 0;
  GetTextMetrics().TextExtent(text ? text : "", width, height);
  return Rect_t{0, 0, width, height};
}

Rect_t MDIChildWindow_t::EditFrame(const char* sample_text) {
  return Rect_t{0, 0, MeasureTextWidth(sample_text) + 10, 19};
}

// Measured on first use and kept until the metrics are replaced or ForgetDesktopHeight is called,
// so a change of screen size in between is not noticed.
int32 MDIChildWindow_t::DesktopHeight() {
  if (g_desktop_height == -1) g_desktop_height = GetWindowMetrics().MeasureDesktopHeight();
  return g_desktop_height;
}

// Includes the frame's top edge: a title bar of 18 and a frame of 4 give 22. Callers therefore add
// FrameWidth once more for the bottom edge alone.
int32 MDIChildWindow_t::CaptionHeight() { return GetWindowMetrics().SystemCaptionHeight() + FrameWidth(); }

int32 MDIChildWindow_t::FrameWidth() { return GetWindowMetrics().SystemFrameWidth(); }

void MDIChildWindow_t::ForgetDesktopHeight() { g_desktop_height = -1; }

// ---- View helpers ----------------------------------------------------------------------------------

ViewHelper_t::ViewHelper_t(MDIChildWindow_t* owner) : m_owner(owner) {
  ASSERT(owner != nullptr);
  // The helper enrols itself, after which the owner's WM_NOTIFY handling calls it through the
  // stored pointer. It must therefore stay alive as long as the owner can receive notifications.
  // With a null owner it is never asked.
  if (owner != nullptr) owner->AddViewHelper(this);
}

bool ViewHelper_t::HandleNotify(const NMHDR* header, intptr_t& result) { return false; }
