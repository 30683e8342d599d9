#pragma once
// Window messages of the framework. Qt delivers its own events (paint, resize,
// keys, mouse, focus, close) to the window procedures as they are; the
// messages that Qt has no event for travel as a WindowMessage_t: a Qt event
// that carries a Win32-style message code with its wParam and lParam, and a
// result the receiver may set (LRESULT).
//
//   WM_COMMAND  a menu or accelerator command (low word of wParam: the command
//               id) or a control notification (low word: the control id, high
//               word: the notification code, lParam: the control widget);
//               sent to the frame or to the child window's WindowHandle.
//   WM_NOTIFY   a view's notification: lParam points at an NMHDR (or a larger
//               record that begins with one); sent to the child window.
//   WM_DESTROY  the frame is being destroyed (posted by the idle quit, sent by
//               DestroyWindow of the frame).
//   WM_MDIACTIVATE  a child window is activated (lParam: the activated
//               child's sub-window) or deactivated (wParam: the deactivated
//               one); sent to both sub-windows.
//   WM_CLOSE    posted to a child's sub-window by MDIChildWindow_t::Close.
//   WM_USER     the wake-up of the user-interface message queue.
#include <QEvent>

#include "win32support/supportdefs.h"
#include "win32support/ui/controlkind.h"

class QObject;

inline constexpr uint32 WM_DESTROY = 0x0002;
inline constexpr uint32 WM_CLOSE = 0x0010;
inline constexpr uint32 WM_CHILDACTIVATE = 0x0022;
inline constexpr uint32 WM_NOTIFY = 0x004E;
inline constexpr uint32 WM_COMMAND = 0x0111;
inline constexpr uint32 WM_MDIACTIVATE = 0x0222;
inline constexpr uint32 WM_USER = 0x0400;

inline constexpr uintptr_t MakeWParam(uint16 low, uint16 high) { return (uintptr_t)low | ((uintptr_t)high << 16); }
inline constexpr uint16 LowWord(uintptr_t value) { return (uint16)(value & 0xFFFF); }
inline constexpr uint16 HighWord(uintptr_t value) { return (uint16)((value >> 16) & 0xFFFF); }

// The header every WM_NOTIFY record starts with.
struct NMHDR {
  WindowHandle_t hwndFrom;  // the view that notifies
  uintptr_t idFrom;         // its control identifier
  uint32 code;              // the notification code
};

class WindowMessage_t : public QEvent {
 public:
  WindowMessage_t(uint32 message, uintptr_t wparam, intptr_t lparam);

  // The Qt event type of every WindowMessage_t (registered once).
  static QEvent::Type EventType();

  uint32 Message() const { return m_message; }
  uintptr_t WParam() const { return m_wparam; }
  intptr_t LParam() const { return m_lparam; }
  intptr_t Result() const { return m_result; }
  void SetResult(intptr_t result) { m_result = result; }

 private:
  uint32 m_message;
  uintptr_t m_wparam;
  intptr_t m_lparam;
  intptr_t m_result = 0;
};

// The WindowMessage_t behind an event, or null for Qt's own events.
WindowMessage_t* AsWindowMessage(QEvent* event);
// Its message code, 0 for Qt's own events.
uint32 WindowMessageCode(const QEvent* event);

// PostMessage: queued for the receiver's thread's event loop. False when the
// receiver is null (the message is then dropped, as a post to no window is).
bool PostWindowMessage(QObject* receiver, uint32 message, uintptr_t wparam = 0, intptr_t lparam = 0);
// SendMessage on the user-interface thread: delivered at once, through the
// application's message filter; answers the receiver's result (0 when none).
intptr_t SendWindowMessage(QObject* receiver, uint32 message, uintptr_t wparam = 0, intptr_t lparam = 0);
