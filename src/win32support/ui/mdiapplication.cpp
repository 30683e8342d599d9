// The MDI application: frame, MDI client, menus, accelerators, the message
// filter, the child-window list and the user-interface message queue.
#include "win32support/ui/mdiapplication.h"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <vector>

#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/preferences.h"
#include "win32support/systemtime.h"
#include "win32support/ui/bytedataedit.h"
#include "win32support/ui/guiboxpresenter.h"
#include "win32support/ui/mdichildwindow.h"
#include "win32support/ui/uiresources.h"
#include "win32support/ui/windowrules.h"

// Runs a Win32-style multiple-document program on Qt widgets: menu and shortcut triggers become
// WM_COMMAND messages and closing becomes WM_DESTROY, and HandleFrameMessage answers both.
// CreateMainWindow has to come before Run, which asserts that the frame, the interior and the
// accelerators exist. Posted messages wait in m_message_queue until a wake event on the
// application object is caught by the event filter and leads through WakeReceived to
// DrainMessages. g_message_box_owner doubles as the sign that the frame is complete; while it is
// null, frame events get Qt's own processing and wake-ups are deferred. Widget events inside the
// frame pass FilterMessage first, which also keeps the front of the child-window list in step with
// the keyboard focus.
MDIApplication_t* MDIApplication_t::ms_singleton = nullptr;

namespace {

// Child window identifiers of the Window menu start here.
const int cFirstChildId = 20000;

// The type is registered once and kept in a static, so the poster and the filter compare the same
// number.
QEvent::Type WakeEventType() {
  static const QEvent::Type type = (QEvent::Type)QEvent::registerEventType();
  return type;
}

// The result's right and bottom edges are inclusive: a QRect at left 10 with width 5 gives right
// 14.
Rect_t RectFromQRect(const QRect& rect) {
  return Rect_t{rect.left(), rect.top(), rect.left() + rect.width() - 1, rect.top() + rect.height() - 1};
}

// The preference store's view of the frame interior: the MDI client's viewport.
bool InteriorClientRect(void* window, Rect_t* out) {
  // A null window or one that is not a QMdiArea gives false and leaves *out untouched.
  QMdiArea* area = qobject_cast<QMdiArea*>(static_cast<QObject*>(window));
  if (area == nullptr || out == nullptr) return false;
  // The edges are inclusive here too: a viewport of 800 by 600 gives {0, 0, 799, 599}.
  QSize size = area->viewport()->size();
  *out = Rect_t{0, 0, size.width() - 1, size.height() - 1};
  return true;
}

// The frame widget passes each of its events to the application, which comes back through
// DefaultEvent for Qt's processing. DefaultEvent calls QMainWindow::event directly, so this return
// trip does not enter the override again.
class FrameWindow_t : public QMainWindow {
 public:
  explicit FrameWindow_t(MDIApplication_t* application) : m_application(application) {}
  bool DefaultEvent(QEvent* event) { return QMainWindow::event(event); }
  // After this the frame handles its events alone, so a frame that is waiting for deletion can no
  // longer call into the application.
  void Detach() { m_application = nullptr; }

 protected:
  bool event(QEvent* event) override {
    if (m_application == nullptr) return QMainWindow::event(event);
    return m_application->FrameEvent(this, event);
  }

 private:
  MDIApplication_t* m_application;
};

// The title bar and borders around the frame's inside; none known before the
// platform window exists (a window manager may tell them only once mapped).
QMargins FrameMargins(const QWidget* frame) {
  // Qt creates the QWindow only together with the native window, so a null handle here is a normal
  // early state.
  QWindow* window = frame->windowHandle();
  return window != nullptr ? window->frameMargins() : QMargins();
}

// The main window's rectangle is its frame's, title bar and borders included:
// Qt's move places the frame, its resize sizes the inside.
void PlaceFrame(QWidget* frame, const Rect_t& rect) {
  // Asking for the window id forces the native window into existence, so that FrameMargins has a
  // window to question even before the frame is shown.
  frame->winId();
  QMargins margins = FrameMargins(frame);
  frame->move(rect.left, rect.top);
  // The margins are taken off because resize sets the inside only: a width of 800 with side
  // margins of 4 each gives 792. The lower limit of 1 keeps the size positive when the margins
  // exceed the rectangle.
  frame->resize(std::max(1, rect.Width() - margins.left() - margins.right()),
                std::max(1, rect.Height() - margins.top() - margins.bottom()));
}

// The frame as the show command asks (hidden, minimised, maximised, normal).
void ShowFrame(QWidget* frame, int show_command) {
  switch (show_command) {
    // The frame is simply not shown; a frame that is already visible would stay so.
    case SW_HIDE:
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
      frame->showMinimized();
      break;
    case SW_MAXIMIZE:
      frame->showMaximized();
      break;
    // Every other show command counts as normal.
    default:
      frame->show();
      break;
  }
}

}  // namespace

// The Qt side of the application: the filter on the QApplication, the menu
// bar's actions and the accelerators.
class MDIApplication_t::Impl_t : public QObject {
 public:
  explicit Impl_t(MDIApplication_t* owner) : m_owner(owner) {}

  // Installed on the application object, so it sees events before their receivers do. Returning
  // true ends an event's delivery; false lets it go on to the receiver.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == WakeEventType()) {
      // PostWake addresses the application object, so only there does the event count as a
      // wake-up.
      if (watched == QCoreApplication::instance()) {
        m_owner->WakeReceived();
        return true;
      }
      return false;
    }
    // The cast to QWidget below is valid only after this check, since the filter also sees events
    // of plain objects.
    if (!watched->isWidgetType()) return false;
    // Only the main window's widgets pass the filter: modal dialogs, boxes
    // and the drop-down lists of combo boxes run loops and keyboard handling
    // of their own, as the system's do.
    QWidget* widget = static_cast<QWidget*>(watched);
    // Null before CreateMainWindow and after DestroyMainWindow; in both cases widget events pass
    // unfiltered.
    QWidget* frame = m_owner->m_mdi_frame_window;
    if (frame == nullptr || widget->window() != frame) return false;
    return m_owner->FilterMessage(widget, event);
  }

  void Install(QApplication* application) {
    // Both SetInstanceHandle and CreateMainWindow come here, so a repeated call for the same
    // application has to change nothing.
    if (application == nullptr || m_installed == application) return;
    application->installEventFilter(this);
    m_installed = application;
  }

  // The menu bar from the menu resource, with the open child windows listed
  // at the end of its Window menu.
  void BuildMenuBar(QMenuBar* bar, const MenuResourceItem_t* items, int count);
  // The accelerators: active whenever the frame (or a child window) is.
  void AddAccelerators(QWidget* frame, const AcceleratorResourceItem_t* accelerators, int count);

  MDIApplication_t* m_owner;
  QPointer<QApplication> m_installed;
  MenuNode_t m_menu_tree;
  std::vector<QMenu*> m_top_menus;                  // by position on the bar (null: no submenu)
  std::vector<std::vector<QAction*>> m_item_actions;  // [bar position][item position]
  // Runs parallel to m_item_actions and holds the states the program set. These, not the QAction
  // flags, are what ReadMenuState answers, because Qt changes a check mark by itself on a click.
  std::vector<std::vector<uint32>> m_item_states;
  QMenu* m_window_menu = nullptr;
  // How many actions the Window menu has from the resource; whatever stands at or after this index
  // is rebuilt by ListChildWindows.
  int m_window_menu_fixed_items = 0;
  bool m_have_accelerators = false;
  // Becomes null by itself when the child window is destroyed, so the activation handler does not
  // send a message to a deleted window.
  QPointer<QMdiSubWindow> m_active_sub;

 private:
  // A command of the menu or an accelerator (source 1) goes to the frame.
  void SendCommand(uint16 id, uint16 source) {
    // Once the frame is gone, a late trigger is dropped.
    if (m_owner->m_mdi_frame_window != nullptr)
      SendWindowMessage(m_owner->m_mdi_frame_window, WM_COMMAND, MakeWParam(id, source), 0);
  }
  // The node's items into the menu, nested popups recursively; the actions
  // and states of the first level only are kept (null below it).
  void FillMenu(QMenu* into, const MenuNode_t& node, std::vector<QAction*>* actions, std::vector<uint32>* states);
  QAction* AddMenuCommand(QMenu* into, const MenuResourceItem_t& item);
  void AttachWindowMenu();
  void ListChildWindows(QMenu* window_menu);
};

// Each entry of the bar adds one element to all three vectors, so one bar position indexes
// m_top_menus, m_item_actions and m_item_states alike.
void MDIApplication_t::Impl_t::BuildMenuBar(QMenuBar* bar, const MenuResourceItem_t* items, int count) {
  m_menu_tree = BuildMenuTree(items, count);
  for (const MenuNode_t& top : m_menu_tree.children) {
    std::vector<QAction*> actions;
    std::vector<uint32> states;
    if (top.item->popup) {
      QMenu* menu = bar->addMenu(QString::fromUtf8(top.item->text ? top.item->text : ""));
      m_top_menus.push_back(menu);
      FillMenu(menu, top, &actions, &states);
    } else {
      // A top-level command without a submenu.
      QAction* action = bar->addAction(QString::fromUtf8(top.item->text ? top.item->text : ""));
      uint16 id = top.item->command_id;
      // The id is captured by value because the lambda outlives this loop pass.
      QObject::connect(action, &QAction::triggered, this, [this, id]() { SendCommand(id, 0); });
      // The null holds the place, so that later menus keep their bar position. It also makes
      // ReadMenuState and WriteMenuState refuse such a command, as they look for a non-null menu.
      m_top_menus.push_back(nullptr);
    }
    m_item_actions.push_back(std::move(actions));
    m_item_states.push_back(std::move(states));
  }
  // Without a resource the tree is empty, and the search for the Window menu would run into
  // FindMenuItem's assertion.
  if (items != nullptr) AttachWindowMenu();
}

// Each child takes one position, separators and submenus included: for a command, a separator and
// a command, the last one has position 2. FindMenuItem's positions index these vectors, so nothing
// may be skipped.
void MDIApplication_t::Impl_t::FillMenu(QMenu* into, const MenuNode_t& node, std::vector<QAction*>* actions,
                                        std::vector<uint32>* states) {
  for (const MenuNode_t& child : node.children) {
    QAction* action = nullptr;
    // A null text marks a separator.
    if (child.item->text == nullptr) {
      action = into->addSeparator();
    } else if (child.item->popup) {
      QMenu* sub = into->addMenu(QString::fromUtf8(child.item->text));
      // A submenu is represented in its parent by its menu action, which keeps the position
      // filled.
      action = sub->menuAction();
      FillMenu(sub, child, nullptr, nullptr);
    } else {
      action = AddMenuCommand(into, *child.item);
    }
    if (actions != nullptr) {
      actions->push_back(action);
      // Separators and submenus get state 0; only commands carry the state from the resource.
      states->push_back(child.item->text != nullptr && !child.item->popup ? child.item->state : 0);
    }
  }
}

QAction* MDIApplication_t::Impl_t::AddMenuCommand(QMenu* into, const MenuResourceItem_t& item) {
  QAction* action = into->addAction(QString::fromUtf8(item.text));
  uint16 id = item.command_id;
  uint32 state = item.state;
  action->setEnabled(MenuStateIsEnabled(state));
  // An item is checkable only while it is checked. An unchecked item thus gets no mark from a
  // click.
  action->setCheckable(MenuStateIsChecked(state));
  action->setChecked(MenuStateIsChecked(state));
  QObject::connect(action, &QAction::triggered, this, [this, id, action]() {
    // A Win32 menu item never toggles itself; the state stays what the
    // program set.
    uint32 kept = 0;
    // Qt has already toggled a checkable action when triggered arrives, so the stored state is put
    // back first. The command is sent afterwards, which leaves a check mark changed by its handler
    // in place.
    if (m_owner->ReadMenuState(id, kept)) action->setChecked(MenuStateIsChecked(kept));
    SendCommand(id, 0);
  });
  return action;
}

void MDIApplication_t::Impl_t::AttachWindowMenu() {
  QMenu* window_menu = nullptr;
  // The Window menu is found through a command it contains, not by its title or its place on the
  // bar.
  m_owner->FindMenuItem(cMenuCommandWindow, &window_menu);
  m_window_menu = window_menu;
  if (window_menu == nullptr) return;
  // The open child windows are listed at the end of the Window menu.
  m_window_menu_fixed_items = (int)window_menu->actions().size();
  // The list is built anew each time the menu opens, so opening, closing or renaming a child
  // window needs no update here.
  QObject::connect(window_menu, &QMenu::aboutToShow, this, [this, window_menu]() { ListChildWindows(window_menu); });
}

void MDIApplication_t::Impl_t::ListChildWindows(QMenu* window_menu) {
  QList<QAction*> all = window_menu->actions();
  // Works on a copy of the action list, so removing does not shift the indices. With 5 fixed items
  // and 2 windows listed, the actions 5 (the separator), 6 and 7 go.
  for (int i = m_window_menu_fixed_items; i < all.size(); ++i) {
    window_menu->removeAction(all[i]);
    // removeAction only takes the action out of the menu; the object has to be deleted separately,
    // and not before control is back in the event loop.
    all[i]->deleteLater();
  }
  QMdiArea* mdi = static_cast<QMdiArea*>(m_owner->m_mdi_frame_interior_window);
  QList<QMdiSubWindow*> subs = mdi->subWindowList();
  // The separator lies behind the fixed items, so the next opening removes it along with the
  // entries.
  if (!subs.isEmpty()) window_menu->addSeparator();
  int child_id = cFirstChildId;
  for (QMdiSubWindow* sub : subs) {
    QAction* entry = window_menu->addAction(sub->windowTitle());
    // The entries are numbered in list order: 20000, 20001 and so on. The trigger below does not
    // use the number but the window itself.
    entry->setData(child_id++);
    entry->setCheckable(true);
    entry->setChecked(sub == mdi->activeSubWindow());
    // The window may be destroyed between listing and click; the guarded pointer is then null and
    // the click does nothing.
    QPointer<QMdiSubWindow> target = sub;
    QObject::connect(entry, &QAction::triggered, this, [this, target]() {
      if (target.isNull()) return;
      // A sub-window with a registered MDIChildWindow_t is activated through that object; one
      // without is activated by the MDI area directly.
      MDIChildWindow_t* window = m_owner->WindowFromHandle(target.data());
      if (window != nullptr)
        window->Activate();
      else
        static_cast<QMdiArea*>(m_owner->m_mdi_frame_interior_window)->setActiveSubWindow(target.data());
    });
  }
}

void MDIApplication_t::Impl_t::AddAccelerators(QWidget* frame, const AcceleratorResourceItem_t* accelerators,
                                               int count) {
  for (int i = 0; i < count; ++i) {
    // The frame is the parent and deletes the action along with itself.
    QAction* action = new QAction(frame);
    action->setShortcut(QKeySequence(QString::fromUtf8(accelerators[i].keys)));
    action->setShortcutContext(Qt::WindowShortcut);
    uint16 id = accelerators[i].command_id;
    // Source 1 tells the receiver of WM_COMMAND that a shortcut and not the menu (source 0) sent
    // the command.
    QObject::connect(action, &QAction::triggered, this, [this, id]() { SendCommand(id, 1); });
    // Qt honours the shortcut only once the action belongs to a widget; the action shows in no
    // menu.
    frame->addAction(action);
  }
}

// ---- Construction ---------------------------------------------------------------

MDIApplication_t::MDIApplication_t()
    : AsynchMessageTrigger_t("MDIApplication"), m_impl(new Impl_t(this)), m_windows(8), m_semi_modal_dialogs(8) {
  // Only one application object may exist at a time; a second one would take over the singleton
  // and the drain flag.
  ASSERT_TEXT(!ms_singleton, "!ms_singleton");
  ms_singleton = this;
  // Published at once (not only by Run), so that a box shown before the loop
  // runs also lets queued messages through.
  g_message_drain_flag = &m_draining;
  // The parser's "Invalid Data" box selects the offending characters here.
  InstallByteDataErrorSelector();
}

MDIApplication_t::~MDIApplication_t() {
  // The child windows have to be gone by now; handling WM_DESTROY deletes those still registered.
  ASSERT_TEXT(!m_windows.CountItems(), "!m_windows.CountItems()");
  if (m_mdi_frame_window != nullptr) {
    // Detached first, because deleting the frame still produces events, which must not reach a
    // half-destroyed application.
    static_cast<FrameWindow_t*>(m_mdi_frame_window)->Detach();
    // Qt widgets can be destroyed only while the application object exists.
    if (QCoreApplication::instance() != nullptr) delete m_mdi_frame_window;
  }
  // Cleared only while it still points into this object, so a flag published by another owner
  // survives.
  if (g_message_drain_flag == &m_draining) g_message_drain_flag = nullptr;
  // Goes after the frame, because it is the context object of the frame's menu and activation
  // connections.
  delete m_impl;
  if (ms_singleton == this) ms_singleton = nullptr;
}

void MDIApplication_t::SetInstanceHandle(QApplication* instance) {
  m_instance = instance;
  m_impl->Install(instance);
}

// ---- Main window ----------------------------------------------------------------

void MDIApplication_t::CreateMainWindow(const MainWindowInfo_t& info) {
  // Marks the frame as incomplete. Events that arrive during the set-up below get default
  // processing until the frame is published near the end.
  g_message_box_owner = nullptr;
  // The cast also fails for an application object without widget support, and nothing is created
  // then.
  QApplication* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_TEXT(application != nullptr, "InitCommonControls");
  if (application == nullptr) return;
  if (m_instance == nullptr) m_instance = application;
  m_impl->Install(application);

  const MenuResourceItem_t* menu_items = nullptr;
  int menu_count = 0;
  bool have_menu = FindMenuResource(info.menu_id, &menu_items, &menu_count);
  ASSERT_TEXT(have_menu, "m_app_menu");
  const AcceleratorResourceItem_t* accelerators = nullptr;
  int accelerator_count = 0;
  m_impl->m_have_accelerators = FindAcceleratorResource(info.accelerator_id, &accelerators, &accelerator_count);
  ASSERT_TEXT(m_impl->m_have_accelerators, "m_accelerator_table");

  // Keep the frame on the work area.
  Rect_t rect = info.frame;
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_TEXT(screen != nullptr, "SystemParametersInfo( SPI_GETWORKAREA, 0, &work_area, 0 )");
  // Without a primary screen the requested rectangle is used as it is.
  if (screen != nullptr) rect = ClampFrameToWorkArea(rect, RectFromQRect(screen->availableGeometry()));

  FrameWindow_t* frame = new FrameWindow_t(this);
  m_mdi_frame_window = frame;
  frame->setWindowTitle(QString::fromUtf8(info.title ? info.title : ""));
  QIcon icon = FindIconResource(info.icon_id);
  if (!icon.isNull()) frame->setWindowIcon(icon);
  // Placed before it is shown, so the frame appears at its final position.
  PlaceFrame(frame, rect);

  QMdiArea* area = new QMdiArea(frame);
  area->setObjectName(QStringLiteral("PRIVATE"));
  m_mdi_frame_interior_window = area;
  frame->setCentralWidget(area);
  gPRIVATE_prefs_interior_window_handle = area;
  SetPrefsInteriorRectGetter(InteriorClientRect);
  QObject::connect(area, &QMdiArea::subWindowActivated, m_impl, [this](QMdiSubWindow* activated) {
    // WM_MDIACTIVATE goes to the window that loses the activation and to
    // the one that gains it.
    QMdiSubWindow* previous = m_impl->m_active_sub.data();
    // Updated before the messages go out, so that an activation made by one of their handlers
    // starts from the current window.
    m_impl->m_active_sub = activated;
    // When the same window is activated again, it gets only the second message, with itself as the
    // previous one.
    if (previous != nullptr && previous != activated)
      SendWindowMessage(previous, WM_MDIACTIVATE, (uintptr_t)previous, (intptr_t)activated);
    // A null window means that no child is active any more; then only the loser is told.
    if (activated != nullptr) SendWindowMessage(activated, WM_MDIACTIVATE, (uintptr_t)previous, (intptr_t)activated);
  });

  // A missing menu resource gives an empty bar; the frame is created all the same.
  m_impl->BuildMenuBar(frame->menuBar(), have_menu ? menu_items : nullptr, have_menu ? menu_count : 0);
  if (m_impl->m_have_accelerators) m_impl->AddAccelerators(frame, accelerators, accelerator_count);

  if (screen != nullptr) {
    // m_impl is the receiver, so the connection ends with it even though the screen object lives
    // on.
    QObject::connect(screen, &QScreen::geometryChanged, m_impl, []() { MDIChildWindow_t::ForgetDesktopHeight(); });
  }

  ShowFrame(frame, info.show_command);
  area->show();
  frame->update();

  // From here on frame events go to HandleFrameMessage and wake-ups are drained. The menus, the
  // interior and the accelerators must all be in place before this line.
  g_message_box_owner = frame;
  frame->setAcceptDrops(true);

  // A wake-up that came (or could not be posted) before the frame was ready
  // is not lost: the messages it stood for are delivered now. One still on
  // its way finds the frame ready by itself.
  if (m_wake_deferred) {
    // Cleared before posting, because PostWake sets it again when it cannot post.
    m_wake_deferred = false;
    PostWake();
  }
}

Rect_t MDIApplication_t::GetInteriorRect() {
  ASSERT_TEXT(m_mdi_frame_interior_window != nullptr, "m_mdi_frame_interior_window");
  // This empty rectangle is what the caller gets when there is no interior.
  Rect_t rect = {0, 0, 0, 0};
  bool got = InteriorClientRect(m_mdi_frame_interior_window, &rect);
  ASSERT_TEXT(got, "GetClientRect( (HWND)m_mdi_frame_interior_window, &rect )");
  // With inclusive edges this asks for a width of at least 2 pixels: a viewport 1 pixel wide has
  // right 0 and fails.
  ASSERT_TEXT(rect.right > rect.left, "rect.right-1 > rect.left");
  ASSERT_TEXT(rect.bottom > rect.top, "rect.bottom-1 > rect.top");
  return rect;
}

Rect_t MDIApplication_t::GetMainWindowRect() {
  QWidget* frame = m_mdi_frame_window;
  ASSERT_TEXT(frame != nullptr, "GetWindowPlacement( (HWND)MainFrameWindowHandle(), &window_pos_info )");
  if (frame == nullptr) return Rect_t{0, 0, 0, 0};
  // For a maximised, minimised or full-screen frame the rectangle to restore is wanted, not the
  // current one.
  QRect normal = (frame->isMaximized() || frame->isMinimized() || frame->isFullScreen()) ? frame->normalGeometry()
                                                                                          : frame->geometry();
  // Qt may have no normal geometry to offer; the current one is then the best answer.
  if (!normal.isValid()) normal = frame->geometry();
  // The margins that PlaceFrame subtracts are added back, so the result can be passed in again as
  // the frame rectangle: 792 pixels inside with side margins of 4 give 800.
  return RectFromQRect(normal.marginsAdded(FrameMargins(frame)));
}

bool MDIApplication_t::IsMainWindowMaximized() {
  QWidget* frame = m_mdi_frame_window;
  ASSERT_TEXT(frame != nullptr, "GetWindowPlacement( (HWND)MainFrameWindowHandle(), &window_pos_info )");
  // A window minimised from the maximised state can carry both flags; it counts as not maximised.
  return frame != nullptr && frame->isMaximized() && !frame->isMinimized();
}

void MDIApplication_t::DestroyMainWindow() {
  QWidget* frame = m_mdi_frame_window;
  if (frame == nullptr) return;
  // Sent while the frame and interior pointers are still set, since the handler deletes the child
  // windows and these may need both. The flag keeps the message from being handled twice.
  if (!m_destroy_handled) SendWindowMessage(frame, WM_DESTROY, 0, 0);
  // The frame is gone: no box belongs to it and the preference store has no
  // interior any more.
  g_message_box_owner = nullptr;
  // Cleared only if the preference store still refers to this interior.
  if (gPRIVATE_prefs_interior_window_handle == m_mdi_frame_interior_window) gPRIVATE_prefs_interior_window_handle = nullptr;
  m_mdi_frame_window = nullptr;
  m_mdi_frame_interior_window = nullptr;
  // The actions and menus die with the frame, so the pointers to them go first. The menu tree
  // stays, and FindMenuItem's check against the size of m_top_menus then rejects every lookup.
  m_impl->m_top_menus.clear();
  m_impl->m_item_actions.clear();
  m_impl->m_item_states.clear();
  m_impl->m_window_menu = nullptr;
  // Detached before hiding, so that the hide events no longer run the application's handlers.
  static_cast<FrameWindow_t*>(frame)->Detach();
  frame->hide();
  // Deletion is deferred because this method can run inside the frame's own event, for example on
  // Close or on the Exit command.
  frame->deleteLater();
}

// ---- Virtual operations -----------------------------------------------------------

void MDIApplication_t::PostAsynchMessage(AsynchMessage_t* message) {
  // A wake event is posted only when the queue's Post asks for one, so several messages can share
  // a wake-up. The time given here is on the same clock that the fallback in DefFrameProc reads.
  if (m_message_queue.Post(message, (int64)GetSystemTimeUs())) PostWake();
}

void MDIApplication_t::AsynchMessageReceived(AsynchMessage_t* message) {
  // A program that posts messages has to override this method; the base class delivers nothing.
  ASSERT_FAILED("Child class of MDIApplication_t did not handle an AsynchMessage");
}

int MDIApplication_t::Run(const char* command_line, int32 word_count, char** words, int show_command) {
  ASSERT_TEXT(m_mdi_frame_window && m_mdi_frame_interior_window && m_impl->m_have_accelerators,
              "m_mdi_frame_window && m_mdi_frame_interior_window && m_accelerator_table");
  g_message_drain_flag = &m_draining;
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return 0;
  int result = 0;
  // If the frame was destroyed before Run, the quit request is already pending and the event loop
  // is not entered at all.
  if (!m_quit_pending) {
    SetGuiMessageLoopEnded(false);
    // Tells the WM_DESTROY handler whether there is a loop to end with exit or whether it has to
    // leave m_quit_pending.
    m_loop_running = true;
    result = QCoreApplication::exec();
    m_loop_running = false;
    SetGuiMessageLoopEnded(true);
  }
  m_quit_pending = false;
  // Widgets must go before the QApplication does.
  if (m_mdi_frame_window != nullptr) DestroyMainWindow();
  // The event loop has ended and would not carry out the frame's deleteLater any more, so the
  // pending deletions are run here for all objects.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}

void MDIApplication_t::ShowAbout() {}

// True means handled. Cases that break, and events of other kinds, go on to DefFrameProc, which
// also gives the fallback drain its chance.
bool MDIApplication_t::HandleFrameMessage(WindowHandle_t window, QEvent* event) {
  if (WindowMessage_t* message = AsWindowMessage(event)) {
    switch (message->Message()) {
      case WM_DESTROY: {
        // A repeated WM_DESTROY is answered without doing the work again.
        if (m_destroy_handled) return true;
        // Set before the hook and the deletions, so that a WM_DESTROY arising inside them returns
        // at once.
        m_destroy_handled = true;
        // From now on RedrawMenuBar does nothing, so child windows may still change menu items
        // while they close.
        m_quitting = true;
        // The hook runs while the child windows still exist.
        OnFrameDestroy();
        // The child's destructor unregisters it.
        while (m_windows.CountItems() != 0) {
          // Taken from the end of the list, so the rear window goes first and the front one last.
          MDIChildWindow_t* last = m_windows.LastItem();
          int32 before = m_windows.CountItems();
          delete last;
          if (m_windows.CountItems() == before) m_windows.RemoveItemIfPresent(last);  // never loop forever
        }
        // PostQuitMessage: the loop ends (and every loop running inside it);
        // without a running loop the next Run returns at once.
        if (m_loop_running)
          QCoreApplication::exit(0);
        else
          m_quit_pending = true;
        return true;
      }
      case WM_COMMAND:
        if (LowWord(message->WParam()) == cMenuCommandExit) {
          // The frame is detached and awaits deletion after this, so the message is not passed on
          // to default processing.
          DestroyMainWindow();
          return true;
        }
        if (LowWord(message->WParam()) == cMenuCommandAbout) {
          ShowAbout();
          return true;
        }
        break;
      // A second way to wake the queue, besides the wake event that the filter catches.
      case WM_USER:
        WakeReceived();
        break;
      default:
        break;
    }
    return DefFrameProc(window, event);
  }
  switch (event->type()) {
    case QEvent::Close:
      // The system close destroys the frame.
      event->accept();
      // Closing takes the same path as the Exit command, so WM_DESTROY and the child windows are
      // dealt with in both cases.
      DestroyMainWindow();
      return true;
    case QEvent::DragEnter: {
      // Files may be dropped on the frame; the application opens them.
      QDragEnterEvent* drag = static_cast<QDragEnterEvent*>(event);
      // Only drags that carry URLs, as files do, are accepted.
      if (drag->mimeData() != nullptr && drag->mimeData()->hasUrls()) drag->acceptProposedAction();
      DefFrameProc(window, event);
      return true;
    }
    default:
      return DefFrameProc(window, event);
  }
}

bool MDIApplication_t::PreTranslateMessage(MDIChildWindow_t* child, WindowHandle_t window, QEvent* event) {
  // False passes the event on: FilterMessage then asks the child window, if there is one. The
  // child is null for widgets outside all child windows.
  return false;
}

void MDIApplication_t::OnFrameDestroy() {}

void MDIApplication_t::WindowActivated(MDIChildWindow_t* child) {}

// ---- Frame window procedure -------------------------------------------------------

bool MDIApplication_t::FrameEvent(WindowHandle_t window, QEvent* event) {
  // Until the main window is complete every event has default processing; a
  // wake-up is kept for later (CreateMainWindow posts it again).
  if (g_message_box_owner == nullptr) {
    // An early wake-up is consumed here and only remembered, as its messages could not be
    // delivered yet.
    if (WindowMessageCode(event) == WM_USER) {
      m_wake_deferred = true;
      return true;
    }
    return static_cast<FrameWindow_t*>(window)->DefaultEvent(event);
  }
  return HandleFrameMessage(window, event);
}

bool MDIApplication_t::DefFrameProc(WindowHandle_t window, QEvent* event) {
  FrameWindow_t* frame = static_cast<FrameWindow_t*>(window);
  // Qt handles the event first; the messages that may be drained afterwards do not affect the
  // result returned.
  bool result = frame->DefaultEvent(event);
  // The fallback: messages that wait while no wake-up is pending are
  // delivered by the next frame event once the last post is old enough.
  if (UIMessageQueue_t::FallbackDrainDue(m_message_queue.CountUnlocked(), (int64)GetSystemTimeUs(),
                                          m_message_queue.LastPostTimeUs()))
    DrainMessages();
  return result;
}

// ---- The message queue -------------------------------------------------------------

void MDIApplication_t::PostWake() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) {
    // Without an application object there is nothing to post to; CreateMainWindow makes up for it
    // later.
    m_wake_deferred = true;
    return;
  }
  m_wakes_posted++;
  // Posted and not sent, so the caller returns before any message is handled. Qt takes ownership
  // of the event.
  QCoreApplication::postEvent(application, new QEvent(WakeEventType()));
}

void MDIApplication_t::WakeReceived() {
  m_wakes_received++;
  if (g_message_box_owner == nullptr || m_mdi_frame_window == nullptr) {
    // No frame yet (or any more): the messages wait; CreateMainWindow wakes again.
    m_wake_deferred = true;
    return;
  }
  // A message handler may run an event loop of its own, such as a modal box, and a wake-up can
  // then arrive in the middle of a drain. The queue's rule decides from the flag whether to put it
  // back for later.
  if (UIMessageQueue_t::WakeMustBeReposted(m_draining)) {
    PostWake();
    return;
  }
  // The flag is also published as g_message_drain_flag, so code outside this class can see and
  // change it during the drain.
  m_draining = true;
  DrainMessages();
  m_draining = false;
}

void MDIApplication_t::DrainMessages() {
  m_message_queue.Drain([this](AsynchMessage_t* message) { AsynchMessageReceived(message); });
}

// ---- Message filter ----------------------------------------------------------------

bool MDIApplication_t::FilterMessage(WindowHandle_t window, QEvent* event) {
  // Runs for each filtered event, so the window with the focus is at the front of the list before
  // anything below looks at it.
  MDIChildWindow_t* focused = FocusedWindow();
  if (focused != nullptr && focused != m_windows.FirstItem()) BringWindowToFront(focused);

  MDIChildWindow_t* w = WindowFromHandle(window);
  if (w == nullptr) return PreTranslateMessage(nullptr, window, event);
  // The order matters: a semi-modal dialog blocks first, then the application may take the event,
  // and the child window comes last. The first that answers true ends the event.
  if (w->IsBlockedBySemiModalDialog(window, event)) return true;
  if (PreTranslateMessage(w, window, event)) return true;
  return w->PreTranslateMessage(window, event);
}

// ---- Child windows ---------------------------------------------------------------------

MDIChildWindow_t* MDIApplication_t::WindowFromHandle(const QObject* window) const {
  // Climbs from the widget through its parents, so a button deep inside a child window is resolved
  // to that window. A null start gives null.
  for (const QObject* p = window; p != nullptr; p = p->parent()) {
    for (int32 i = 0; i < m_windows.CountItems(); ++i) {
      MDIChildWindow_t* w = m_windows.ItemAt(i);
      // Both the window's own widget and its QMdiSubWindow match, so events on the title bar count
      // as well.
      if (w->WindowHandle() == p || (const QObject*)w->SubWindow() == p) return w;
    }
  }
  return nullptr;
}

MDIChildWindow_t* MDIApplication_t::FocusedWindow() const {
  if (m_windows.CountItems() == 0) return nullptr;
  // Gives null when nothing has the focus or when the focus lies outside the registered windows.
  return WindowFromHandle(QApplication::focusWidget());
}

MDIChildWindow_t* MDIApplication_t::WindowAt(int32 index) const {
  // Index 0 is the front window; the order changes whenever another window comes to the front.
  ASSERT(index >= 0 && index < m_windows.CountItems());
  return m_windows.ItemAt(index);
}

void MDIApplication_t::RegisterWindow(MDIChildWindow_t* window) {
  ASSERT_TEXT(ms_singleton, "ms_singleton");
  ZOrderRegister(m_windows, window, [this](MDIChildWindow_t* activated) { WindowActivated(activated); });
}

void MDIApplication_t::UnregisterWindow(MDIChildWindow_t* window) {
  // The answer is the window that should take over the activation, or null when there is none.
  MDIChildWindow_t* front = ZOrderUnregister(m_windows, window);
  if (front != nullptr) front->Activate();
}

void MDIApplication_t::BringWindowToFront(MDIChildWindow_t* window) { ZOrderBringToFront(m_windows, window); }

void MDIApplication_t::ReactivateFrontWindow() {
  // Calls the activation handler directly, without changing the order of the list.
  if (m_windows.CountItems() != 0) m_windows.FirstItem()->OnActivate(true);
}

void MDIApplication_t::CloseAllWindows() {
  while (m_windows.CountItems() != 0) {
    MDIChildWindow_t* front = m_windows.FirstItem();
    int32 before = m_windows.CountItems();
    // Asks each window to close, front first, unlike the WM_DESTROY handler, which deletes the
    // windows outright.
    front->Close();
    if (m_windows.CountItems() == before) m_windows.RemoveItemIfPresent(front);  // never loop forever
  }
}

// ---- Menus -------------------------------------------------------------------------------

int32 MDIApplication_t::FindMenuItem(uint32 id, QMenu** submenu) {
  // Cleared first, so that a caller who ignores the return value still sees null after a failed
  // search.
  if (submenu != nullptr) *submenu = nullptr;
  ASSERT_TEXT(!m_impl->m_menu_tree.children.empty(), "num_menu_items > 0");
  int32 bar_index = -1;
  int32 position = FindMenuItemPosition(m_impl->m_menu_tree, id, &bar_index);
  if (position < 0 || bar_index < 0 || bar_index >= (int32)m_impl->m_top_menus.size()) {
    ASSERT_FAILED("Count not find menu item");
    return -1;
  }
  // Stays null for a command that stands directly on the bar.
  if (submenu != nullptr) *submenu = m_impl->m_top_menus[bar_index];
  return position;
}

// Reads the stored state of an item in the first level of a bar menu. On failure it returns false
// and leaves the caller's state unchanged.
bool MDIApplication_t::ReadMenuState(uint32 id, uint32& state) {
  QMenu* menu = nullptr;
  int32 position = FindMenuItem(id, &menu);
  int32 bar_index = -1;
  // Turns the menu pointer back into its bar position, which is the index the state vectors need.
  for (size_t i = 0; i < m_impl->m_top_menus.size(); ++i)
    if (m_impl->m_top_menus[i] == menu && menu != nullptr) bar_index = (int32)i;
  bool found = position >= 0 && bar_index >= 0 && position < (int32)m_impl->m_item_states[bar_index].size();
  ASSERT_TEXT(found, "GetMenuItemInfo( (HMENU)parent_menu, item_index, TRUE, &info )");
  if (!found) return false;
  state = m_impl->m_item_states[bar_index][position];
  return true;
}

void MDIApplication_t::WriteMenuState(uint32 id, uint32 state) {
  QMenu* menu = nullptr;
  int32 position = FindMenuItem(id, &menu);
  int32 bar_index = -1;
  for (size_t i = 0; i < m_impl->m_top_menus.size(); ++i)
    if (m_impl->m_top_menus[i] == menu && menu != nullptr) bar_index = (int32)i;
  bool found = position >= 0 && bar_index >= 0 && position < (int32)m_impl->m_item_actions[bar_index].size();
  ASSERT_TEXT(found, "SetMenuItemInfo( (HMENU)parent_menu, item_index, TRUE, &info )");
  if (!found) return;
  // The stored state and the action change together; otherwise the next click would restore an
  // outdated check mark.
  m_impl->m_item_states[bar_index][position] = state;
  QAction* action = m_impl->m_item_actions[bar_index][position];
  action->setEnabled(MenuStateIsEnabled(state));
  // A QAction shows a check mark only while it is checkable, so this precedes setting the mark.
  // The removal below comes after clearing it, which keeps clicks from toggling an unchecked item.
  if (MenuStateIsChecked(state)) action->setCheckable(true);
  action->setChecked(MenuStateIsChecked(state));
  if (!MenuStateIsChecked(state)) action->setCheckable(false);
}

void MDIApplication_t::RedrawMenuBar() {
  // During shutdown the frame may already be gone, so this returns before the assertion.
  if (m_quitting) return;
  QMainWindow* frame = static_cast<QMainWindow*>(m_mdi_frame_window);
  ASSERT_TEXT(frame != nullptr, "DrawMenuBar( (HWND)ms_singleton->m_mdi_frame_window )");
  if (frame != nullptr) frame->menuBar()->update();
}

void MDIApplication_t::EnableMenuItem(uint32 id, bool enable) {
  uint32 state = 0;
  // Reads the whole state and changes only the enabled part, so the check mark is kept;
  // CheckMenuItem does the reverse.
  if (!ReadMenuState(id, state)) return;
  WriteMenuState(id, MenuStateEnabled(state, enable));
  RedrawMenuBar();
}

void MDIApplication_t::CheckMenuItem(uint32 id, bool check) {
  uint32 state = 0;
  if (!ReadMenuState(id, state)) return;
  WriteMenuState(id, MenuStateChecked(state, check));
  RedrawMenuBar();
}

bool MDIApplication_t::IsMenuItemEnabled(uint32 id) {
  uint32 state = 0;
  // An item that is not found counts as disabled.
  return ReadMenuState(id, state) && MenuStateIsEnabled(state);
}

bool MDIApplication_t::IsMenuItemChecked(uint32 id) {
  uint32 state = 0;
  return ReadMenuState(id, state) && MenuStateIsChecked(state);
}

void MDIApplication_t::SetMenuItemText(uint32 id, const char* text) {
  QMenu* menu = nullptr;
  int32 position = FindMenuItem(id, &menu);
  int32 bar_index = -1;
  for (size_t i = 0; i < m_impl->m_top_menus.size(); ++i)
    if (m_impl->m_top_menus[i] == menu && menu != nullptr) bar_index = (int32)i;
  bool found = position >= 0 && bar_index >= 0 && position < (int32)m_impl->m_item_actions[bar_index].size();
  ASSERT_TEXT(found, "SetMenuItemInfo( (HMENU)parent_menu, item_index, TRUE, &info )");
  if (!found) return;
  // Only the caption changes; the stored state and the item's position stay, so lookups by id go
  // on working. A null text gives an empty caption.
  m_impl->m_item_actions[bar_index][position]->setText(QString::fromUtf8(text ? text : ""));
  RedrawMenuBar();
}
