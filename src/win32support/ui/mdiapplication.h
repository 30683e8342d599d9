#pragma once
// The one application object of the main program: the frame window (a
// QMainWindow) with its MDI client (a QMdiArea), the menu bar and the keyboard
// accelerators built from the registered menu and accelerator resources, the
// message filter every event of the user-interface thread passes, the list of
// open child windows in focus order, the application-wide semi-modal dialogs,
// and the queue of messages that other threads post to the user-interface
// thread.
//
// Mapping onto Qt:
// - The message filter is an event filter on the QApplication: it sees every
//   event delivered to a widget of the main window (frame, menu bar, MDI
//   client, child windows and their controls), sent or posted, before the
//   widget does, and swallows it by answering true. Qt has no separate
//   "sent" path, so one pass of the filter covers both. Modal dialogs,
//   message boxes and drop-down lists are windows of their own with their
//   own loops and keys, and are not filtered.
// - The frame window procedure is the frame's event(): every event of the
//   frame goes to HandleFrameMessage, whose default ends in DefFrameProc.
// - Menu commands and accelerators arrive at the frame as WM_COMMAND
//   WindowMessage_t events (windowmessage.h).
// - The wake-up of the message queue is one posted event to the application
//   object (the "WM_USER"), posted only when the queue was empty.
//
// Everything runs on the user-interface thread except PostAsynchMessage.
#include <atomic>
#include <string>

#include "win32support/asynchmessagetrigger.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/uimessagequeue.h"
#include "win32support/ui/windowmessage.h"

class QApplication;
class QEvent;
class QMenu;
class QObject;
class MDIChildWindow_t;

// Show commands (their Win32 values).
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;

// Menu item states (MENUITEMINFO fState).
inline constexpr uint32 MFS_GRAYED = 0x0003;
inline constexpr uint32 MFS_CHECKED = 0x0008;

// Menu commands the framework itself acts on.
inline constexpr uint16 cMenuCommandExit = 208;
inline constexpr uint16 cMenuCommandWindow = 240;  // its submenu is the Window menu
inline constexpr uint16 cMenuCommandAbout = 250;

class MDIApplication_t : public AsynchMessageTrigger_t {
 public:
  // The one instance; null before it is constructed.
  static MDIApplication_t* Singleton() { return ms_singleton; }

  MDIApplication_t();
  virtual ~MDIApplication_t();

  // The instance handle: the QApplication, stored by the entry point.
  // Storing it also installs the message filter on it.
  void SetInstanceHandle(QApplication* instance);
  QApplication* InstanceHandle() const { return m_instance; }

  // ---- Main window --------------------------------------------------------
  struct MainWindowInfo_t {
    const char* title = "";
    Rect_t frame = {0, 0, 639, 479};  // right and bottom inclusive
    int icon_id = 0;                  // registered with RegisterIconResource
    int menu_id = 0;                  // registered with RegisterMenuResource
    int accelerator_id = 0;           // registered with RegisterAcceleratorResource
    int show_command = SW_SHOWNORMAL;
  };
  // Builds the frame (kept on the screen's work area), its MDI client, the
  // menu bar and the accelerators, and shows them.
  void CreateMainWindow(const MainWindowInfo_t& info);
  // The frame (a QMainWindow) and the MDI client (a QMdiArea); null until
  // created. The MDI client's client area is its viewport: GetInteriorRect.
  WindowHandle_t MainFrameWindowHandle() const { return m_mdi_frame_window; }
  WindowHandle_t InteriorWindowHandle() const { return m_mdi_frame_interior_window; }
  // The MDI client's client area, (0, 0, width - 1, height - 1) (asserted non-degenerate).
  Rect_t GetInteriorRect();
  // The frame's normal-position rectangle in screen coordinates, inclusive.
  Rect_t GetMainWindowRect();
  bool IsMainWindowMaximized();
  // DestroyWindow of the frame: WM_DESTROY is handled (quit flag,
  // OnFrameDestroy, child windows deleted, the loop asked to end), then the
  // frame goes. Nothing happens when it has gone already.
  void DestroyMainWindow();
  bool IsQuitting() const { return m_quitting; }

  // ---- Virtual operations -------------------------------------------------
  // Any thread: queues the message for the user-interface thread; the
  // application owns it from now on.
  void PostAsynchMessage(AsynchMessage_t* message) override;
  // The default asserts; the message is deleted when this returns.
  void AsynchMessageReceived(AsynchMessage_t* message) override;
  // The message loop; returns the exit code given to the quit.
  virtual int Run(const char* command_line, int32 word_count, char** words, int show_command);
  // Menu command 250; empty here.
  virtual void ShowAbout();
  // Every event of the frame. The default acts on WM_DESTROY, the commands
  // 208 and 250 and WM_USER, and ends in DefFrameProc; a derived handler
  // passes everything it does not consume on to this default and returns its
  // answer. True: the event was consumed.
  virtual bool HandleFrameMessage(WindowHandle_t window, QEvent* event);
  // The program's keyboard shortcuts; child is the registered child window
  // the event is aimed at, or null. True swallows the event. Default: false.
  virtual bool PreTranslateMessage(MDIChildWindow_t* child, WindowHandle_t window, QEvent* event);
  // Called first when the frame is destroyed, before any child window goes.
  virtual void OnFrameDestroy();
  // A child window was registered or activated.
  virtual void WindowActivated(MDIChildWindow_t* child);

  // ---- Message filter -----------------------------------------------------
  // Keeps the window list in focus order, swallows input to windows blocked
  // by a semi-modal dialog, offers the event to PreTranslateMessage and then
  // to the child window's own filter. True: swallowed. Giving the same event
  // twice gives the same answer.
  bool FilterMessage(WindowHandle_t window, QEvent* event);

  // ---- Child windows (index 0 is the front window) ------------------------
  // The registered child window whose window (client widget or frame) is the
  // widget or one of its ancestors; null when none.
  MDIChildWindow_t* WindowFromHandle(const QObject* window) const;
  MDIChildWindow_t* FocusedWindow() const;
  MDIChildWindow_t* WindowAt(int32 index) const;
  int32 CountWindows() const { return m_windows.CountItems(); }
  void RegisterWindow(MDIChildWindow_t* window);
  void UnregisterWindow(MDIChildWindow_t* window);
  void BringWindowToFront(MDIChildWindow_t* window);
  void ReactivateFrontWindow();
  void CloseAllWindows();

  // ---- Application-wide semi-modal dialogs (MDISemiModalDialog_t objects,
  // which are MDIChildWindow_t), in opening order; the last one is on top.
  MDIChildWindow_t* TopSemiModalDialog() const { return m_semi_modal_dialogs.LastItem(); }
  void AddSemiModalDialog(MDIChildWindow_t* dialog) { m_semi_modal_dialogs.AddItem(dialog); }
  void RemoveSemiModalDialog(MDIChildWindow_t* dialog) { m_semi_modal_dialogs.RemoveItem(dialog); }

  // ---- Menus by command id ------------------------------------------------
  void EnableMenuItem(uint32 id, bool enable);
  void CheckMenuItem(uint32 id, bool check);
  bool IsMenuItemEnabled(uint32 id);
  bool IsMenuItemChecked(uint32 id);
  void SetMenuItemText(uint32 id, const char* text);
  // The item's position in its submenu (a first-level popup of the menu bar)
  // and that submenu; -1 and null (after the assertion) when no such item.
  int32 FindMenuItem(uint32 id, QMenu** submenu);

  // ---- The user-interface message queue -----------------------------------
  // Delivers queued messages, one at a time, oldest first.
  void DrainMessages();
  // The draining flag (published in g_message_drain_flag by Run); boxes and
  // modal dialogs clear it before their own loop starts.
  bool IsDraining() const { return m_draining; }
  void ClearDrainingFlag() { m_draining = false; }
  UIMessageQueue_t& MessageQueue() { return m_message_queue; }
  // Diagnostics for tests: wake-ups posted and wake-ups received so far.
  int32 WakesPosted() const { return m_wakes_posted.load(); }
  int32 WakesReceived() const { return m_wakes_received; }

  // Used by the frame window and the wake-up; not for other callers.
  bool FrameEvent(WindowHandle_t window, QEvent* event);
  void WakeReceived();
  bool DefFrameProc(WindowHandle_t window, QEvent* event);

 private:
  class Impl_t;
  friend class Impl_t;
  void PostWake();
  void RedrawMenuBar();
  bool ReadMenuState(uint32 id, uint32& state);
  void WriteMenuState(uint32 id, uint32 state);

  static MDIApplication_t* ms_singleton;

  QApplication* m_instance = nullptr;
  WindowHandle_t m_mdi_frame_window = nullptr;
  WindowHandle_t m_mdi_frame_interior_window = nullptr;
  Impl_t* m_impl;  // menu bar, accelerators, filter object
  List_t<MDIChildWindow_t> m_windows;
  List_t<MDIChildWindow_t> m_semi_modal_dialogs;
  bool m_draining = false;
  UIMessageQueue_t m_message_queue;
  bool m_quitting = false;
  bool m_frame_destroyed = false;
  bool m_destroy_handled = false;
  bool m_loop_running = false;
  bool m_quit_pending = false;
  bool m_wake_deferred = false;
  std::atomic<int32> m_wakes_posted{0};
  int32 m_wakes_received = 0;
};
