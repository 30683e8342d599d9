#pragma once
// The vertical scroll bar of a child window that scrolls its own content (a
// window created with the vertical scroll-bar flag): a bar along the right
// edge of the window's client area whose user actions arrive at the window
// as WM_VSCROLL messages (low word of wParam: the scroll code, high word: the
// thumb position), and the calls the window answers them with: the range,
// the position, showing and hiding the bar, and scrolling the controls.
//
// User-interface thread only. The bar is a child of the window's client
// widget and goes with it.
#include <QObject>
#include <QPointer>
#include <QScrollBar>

#include "win32support/supportdefs.h"
#include "win32support/ui/controlkind.h"


inline constexpr uint32 WM_VSCROLL = 0x0115;

class ChildWindowScrollBar_t : public QObject {
 public:
  // The bar of the window (its client widget), shown.
  explicit ChildWindowScrollBar_t(WindowHandle_t window);
  ~ChildWindowScrollBar_t() override;

  // SetScrollRange, SetScrollPos and the position they keep.
  void SetRange(int32 min, int32 max);
  void SetPosition(int32 position);
  int32 Position() const;
  int32 RangeMax() const;
  // ShowScrollBar.
  void Show(bool show);
  bool IsShown() const;
  // ScrollWindow: every control of the window but the bar moves by (0, dy).
  void ScrollWindow(int32 dy);
  // The width the bar takes at the right edge while shown.
  int32 Width() const;

  QScrollBar* Bar() const { return m_bar; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Place();
  void Report(uint16 code, int32 thumb);

  WindowHandle_t m_window;
  QPointer<QScrollBar> m_bar;
};
