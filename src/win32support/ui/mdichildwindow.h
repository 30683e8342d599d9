#pragma once
// The base of every tool window: an MDI child of the application's frame
// (a QMdiSubWindow holding one client widget). The client widget is the
// window's WindowHandle: controls are its children and their frames are in
// its coordinates (the Win32 client area). The sub-window is the frame with
// caption and border (SubWindow).
//
// The window remembers which control had the keyboard focus and gives it back
// on activation, blocks input while a semi-modal dialog it owns (or an
// application-wide one) is open, keeps its size within the limits set,
// routes control notifications (WM_COMMAND) and view notifications
// (WM_NOTIFY) to virtual handlers, moves the focus among its controls with
// Tab, Shift+Tab and the arrow keys (HandleNavigationKey), and offers the
// sizes of standard controls for layouts.
//
// ViewHelper_t is the base of helpers that own a view inside such a window
// (the list-view helper); a helper lives exactly as long as its window.
//
// User-interface thread only.
#include <QPointer>
#include <QWidget>

#include <string>

#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/ui/controlhelper.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/windowmessage.h"

class QEvent;
class QFont;
class QMdiSubWindow;
class QObject;
class ViewHelper_t;

// System colour indexes that windows pass as their background.
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_APPWORKSPACE = 12;
inline constexpr int COLOR_BTNFACE = 15;

// Directions of MDIChildWindow_t::MoveFocus.
enum : int {
  eFOCUS_next_tab = 0,
  eFOCUS_previous_tab = 1,
  eFOCUS_left = 2,
  eFOCUS_up = 3,
  eFOCUS_right = 4,
  eFOCUS_down = 5,
};

// The window metrics the metric helpers and SetFrame read. Injectable, so
// that layouts computed in tests do not depend on the style or the screen.
class WindowMetrics_t {
 public:
  virtual ~WindowMetrics_t() = default;
  // GetSystemMetrics(SM_CYCAPTION) and (SM_CXFRAME).
  virtual int32 SystemCaptionHeight() const = 0;
  virtual int32 SystemFrameWidth() const = 0;
  // The desktop's height in pixels; -1 when it cannot be read.
  virtual int32 MeasureDesktopHeight() const = 0;
};
// Reference metrics: caption 18, frame 4, a 1920 x 1080 desktop.
class ReferenceWindowMetrics_t : public WindowMetrics_t {
 public:
  int32 SystemCaptionHeight() const override { return 18; }
  int32 SystemFrameWidth() const override { return 4; }
  int32 MeasureDesktopHeight() const override { return 1080; }
};
// The metrics in use: the style's and the primary screen's (needs a
// QApplication) until others are set. The caller keeps ownership; null
// restores the default. Setting metrics forgets the cached desktop height.
const WindowMetrics_t& GetWindowMetrics();
void SetWindowMetrics(const WindowMetrics_t* metrics);

class MDIChildWindow_t : public ControlHelper_t {
 public:
  struct CreateInfo_t {
    const char* title = "";
    const char* window_class_name = "";
    Rect_t frame = {0, 0, 299, 199};  // in the MDI client, right and bottom inclusive
    int icon_id = 0;
    int background_color_index = COLOR_BTNFACE;
    bool vertical_scroll_bar = false;
    bool horizontal_scroll_bar = false;
  };

  // Creates the window (kept reachable inside the MDI client), registers it
  // with the application (it becomes the front window) and shows it.
  explicit MDIChildWindow_t(const CreateInfo_t& info);
  // Unregisters (the application activates the next window) and detaches the
  // semi-modal dialogs it still owns. The window itself is not destroyed here
  // (Close, the user closing it, or the frame's destruction do that).
  virtual ~MDIChildWindow_t();

  // The client widget (the window of the controls) and the MDI sub-window.
  WindowHandle_t WindowHandle() const { return m_window_handle; }
  QMdiSubWindow* SubWindow() const { return m_sub_window; }

  // Posts WM_CLOSE to the window and deletes the object at once.
  void Close();
  // Brings this window, or the semi-modal dialog that blocks it, to the front.
  void Activate();
  // Remembers the control as the focus control, focuses it when this is the
  // front window, and selects an edit's or combo box's whole text on request.
  void FocusControl(WindowHandle_t control, bool select_all);
  // FocusControl for a move by the keyboard (Tab, the arrows): the style then
  // draws the focus indicator, which a focus given by a click or by the
  // program does not show.
  void FocusControlByKeyboard(WindowHandle_t control, bool select_all, bool backward = false);

  void GetTitle(std::string& out);
  void SetTitle(const char* title);
  // The frame width at which the caption shows the whole title beside its
  // icon and buttons.
  int32 FrameWidthForTitle();
  // The sub-window's normal-position rectangle in the MDI client, inclusive.
  Rect_t GetFrame();
  void SetFrame(const Rect_t& frame);
  // The client area, (0, 0, width - 1, height - 1); a minimised window
  // reports the one it had last.
  Rect_t GetInteriorRect();
  Rect_t GetControlFrame(WindowHandle_t control);
  void MoveControl(WindowHandle_t control, const Rect_t& frame);
  void SetMinimumSize(int32 width, int32 height);
  void SetMaximumSize(int32 width, int32 height);
  // A window of fixed size: the frame around content_width by content_bottom
  // of client area (plus a small margin below), which it can neither grow
  // nor shrink from.
  void FixFrameToContent(int32 content_width, int32 content_bottom);
  int32 AddComboBoxItem(WindowHandle_t combo_box, const char* text);
  // The support message box with this window as owner.
  uint32 ShowMessageBox(const char* caption, const char* text, int icon_kind, uint32 buttons);

  // Called by the ViewHelper_t constructor only.
  void AddViewHelper(ViewHelper_t* helper);

  // Whether the event must be swallowed because a semi-modal dialog blocks
  // this window; an input event also activates the blocking dialog. Called
  // by the application's FilterMessage.
  bool IsBlockedBySemiModalDialog(WindowHandle_t window, QEvent* event);

  // ---- Semi-modal dialogs owned by this window (MDISemiModalDialog_t
  // objects). Index 0 is the most recently added or activated one.
  void AddSemiModalDialog(MDIChildWindow_t* dialog);
  void RemoveSemiModalDialog(MDIChildWindow_t* dialog);
  void BringSemiModalDialogToFront(MDIChildWindow_t* dialog);
  int32 CountSemiModalDialogs() const { return m_owned_dialogs.CountItems(); }
  MDIChildWindow_t* SemiModalDialogAt(int32 index) const { return m_owned_dialogs.ItemAt(index); }

  // ---- Virtual operations -------------------------------------------------
  // Every event of the window (sub-window and client widget) that passed the
  // application's filter; WM_COMMAND and WM_NOTIFY arrive as WindowMessage_t.
  // True: consumed. The default ends in DefMDIChildProc.
  virtual bool HandleMessage(WindowHandle_t window, QEvent* event);
  // Events aimed at this window or its descendants; the default keeps the
  // focus memory and answers false. True swallows the event.
  virtual bool PreTranslateMessage(WindowHandle_t window, QEvent* event);
  virtual void OnResize(const Rect_t& frame, const Rect_t& interior);
  virtual void OnActivate(bool activate);
  virtual bool OnButtonClicked(WindowHandle_t control, int id);
  virtual bool OnSelectionChanged(WindowHandle_t control, int id, int index);
  virtual bool OnEditChanged(WindowHandle_t control, int id);
  virtual bool OnDoubleClicked(WindowHandle_t control, int id, int index);

  // ---- Keyboard navigation among the controls -----------------------------
  // Tab, Shift+Tab (Key_Backtab) and the arrow keys of a KeyPress: true when
  // the key moved the focus (the caller then swallows the event).
  bool HandleNavigationKey(QEvent* event);
  // Whether the focused control leaves this arrow key (a Qt::Key) to navigation.
  bool ArrowKeyMovesFocus(int key);
  void MoveFocus(int direction);

  // ---- Metric helpers (frames at 0, 0, right and bottom inclusive) ---------
  static const QFont& DefaultFont();
  static void SetDefaultFont(WindowHandle_t window);
  static Rect_t CheckBoxFrame(const char* label);
  static Rect_t RadioButtonFrame(const char* label);
  static Rect_t ButtonFrame(const char* label, bool standard_width, bool tall);
  static Rect_t ComboBoxFrame(const char* sample_text);
  static Rect_t TextFrame(const char* text);
  static Rect_t EditFrame(const char* sample_text);
  static int32 StandardButtonWidth() { return 75; }
  static int32 DesktopHeight();
  static int32 CaptionHeight();
  static int32 FrameWidth();
  static int32 ComboBoxHeight() { return 21; }
  static int32 ControlSpacing() { return 2; }
  static int DefaultBackgroundColor() { return COLOR_BTNFACE; }
  // Forgets the cached desktop height (a display change).
  static void ForgetDesktopHeight();

  // The default processing of an event of the window (Qt's own handling).
  bool DefMDIChildProc(WindowHandle_t window, QEvent* event);
  // Used by the window's widgets; not for other callers.
  bool WindowProc(WindowHandle_t window, QEvent* event);

 protected:
  // Called by the owner's destructor on each semi-modal dialog it still
  // lists, after taking it off its list: the dialog marks its owner as gone
  // (the detached mark), so that it leaves no list when it goes later.
  virtual void OwnerDetached() {}
  // Whether the control is one of this window's dismissal buttons, which the
  // navigation order puts after every other control; only semi-modal dialogs
  // have them.
  virtual bool IsDismissalButton(WindowHandle_t control) const { return false; }

 private:
  class Notify_t;
  friend class Notify_t;
  void HandleCommand(WindowHandle_t control, int id, uint16 code);
  void ApplySizeLimits();
  void NoteNormalFrame();
  void RestoreFocusControl();
  void ActivateLater(MDIChildWindow_t* dialog);

  WindowHandle_t m_window_handle = nullptr;
  QMdiSubWindow* m_sub_window = nullptr;
  List_t<ViewHelper_t> m_view_helpers;
  List_t<MDIChildWindow_t> m_owned_dialogs;
  QPointer<QWidget> m_focus_control;  // a control may go before its window
  uint8 m_focus_watch = 0;
  int32 m_min_width = 0;
  int32 m_min_height = 0;
  int32 m_max_width = 10000;
  int32 m_max_height = 10000;
  Rect_t m_last_interior_rect = {0, 0, 0, 0};
  Notify_t* m_notify;
  bool m_scroll_bars[2];  // vertical, horizontal: kept for the windows that scroll themselves
  bool m_destroy_pending = false;
  // Set while a window procedure runs: a handler may delete this object (Close),
  // and the procedure must then not touch it again. The destructor clears it.
  bool* m_alive_flag = nullptr;
  Rect_t m_normal_frame = {0, 0, 0, 0};  // the frame while not minimised or maximised
  bool m_normal_frame_pending = false;  // SetFrame while minimised or maximised

  static MDIChildWindow_t* ms_activating;
};

class ViewHelper_t {
 public:
  // No view yet; registers with the owner.
  explicit ViewHelper_t(MDIChildWindow_t* owner);

  WindowHandle_t HelperWindowHandle() const { return m_helper_window; }
  void SetHelperWindowHandle(WindowHandle_t window) { m_helper_window = window; }
  MDIChildWindow_t* OwnerWindow() const { return m_owner; }

  // A WM_NOTIFY from the view; true when handled, with result as the answer.
  virtual bool HandleNotify(const NMHDR* header, intptr_t& result);

 protected:
  // Helpers are members of their windows and never deleted through this base.
  ~ViewHelper_t() = default;

 private:
  MDIChildWindow_t* m_owner;
  WindowHandle_t m_helper_window = nullptr;
};
