// A child window's own vertical scroll bar, reporting to the window as
// WM_VSCROLL.
#include "hcidefdb/ui/childwindowscrollbar.h"

#include <QEvent>
#include <QScrollBar>
#include <QStyle>
#include <QWidget>

#include "hcidefdb/ui/commandparametervalues.h"
#include "win32support/assertsupport.h"
#include "win32support/ui/windowmessage.h"

ChildWindowScrollBar_t::ChildWindowScrollBar_t(WindowHandle_t window) : m_window(window) {
  ASSERT_TEXT(window != nullptr, "window_handle");
  if (window == nullptr) return;
  // The window owns the bar as its parent and deletes it; m_bar is a QPointer and turns null then,
  // which is why the other methods test it first.
  m_bar = new QScrollBar(Qt::Vertical, window);
  m_bar->setFocusPolicy(Qt::NoFocus);
  m_bar->setRange(0, 0);
  m_bar->setSingleStep(20);
  m_bar->setPageStep(100);
  // The window decides where the content goes: the thumb reports its
  // position once, when it is let go.
  m_bar->setTracking(false);
  // Thumb moves fall to the default case, because the release handler below reports them once with
  // the final position.
  QObject::connect(m_bar, &QAbstractSlider::actionTriggered, this, [this](int action) {
    switch (action) {
      case QAbstractSlider::SliderSingleStepSub: Report(SB_LINEUP, 0); break;
      case QAbstractSlider::SliderSingleStepAdd: Report(SB_LINEDOWN, 0); break;
      case QAbstractSlider::SliderPageStepSub: Report(SB_PAGEUP, 0); break;
      case QAbstractSlider::SliderPageStepAdd: Report(SB_PAGEDOWN, 0); break;
      default: break;
    }
  });
  QObject::connect(m_bar, &QAbstractSlider::sliderReleased, this,
                   [this]() { Report(SB_THUMBPOSITION, m_bar ? m_bar->sliderPosition() : 0); });
  window->installEventFilter(this);
  Place();
  m_bar->show();
}

ChildWindowScrollBar_t::~ChildWindowScrollBar_t() {
  // While the bar exists its parent window does too, so m_bar also answers whether the window is
  // still there.
  if (m_window != nullptr && m_bar) m_window->removeEventFilter(this);
}

void ChildWindowScrollBar_t::Report(uint16 code, int32 thumb) {
  // A negative thumb is sent as 0, since the high word is unsigned: -5 would arrive as 65531.
  SendWindowMessage(m_window, WM_VSCROLL, MakeWParam(code, (uint16)(thumb < 0 ? 0 : thumb)), 0);
}

void ChildWindowScrollBar_t::SetRange(int32 min, int32 max) {
  if (m_bar) m_bar->setRange(min, max);
}

void ChildWindowScrollBar_t::SetPosition(int32 position) {
  if (!m_bar) return;
  // Inside an action the slider applies its own idea of the position after
  // the handler: both are set so that the window's wins.
  m_bar->setSliderPosition(position);
  m_bar->setValue(position);
}

int32 ChildWindowScrollBar_t::Position() const { return m_bar ? m_bar->value() : 0; }

int32 ChildWindowScrollBar_t::RangeMax() const { return m_bar ? m_bar->maximum() : 0; }

void ChildWindowScrollBar_t::Show(bool show) {
  if (!m_bar) return;
  m_bar->setVisible(show);
  if (show) {
    Place();
    m_bar->raise();
  }
}

// Asks for the bar's own hidden flag, so a bar in a window that is not on screen yet still counts
// as shown.
bool ChildWindowScrollBar_t::IsShown() const { return m_bar && !m_bar->isHidden(); }

void ChildWindowScrollBar_t::ScrollWindow(int32 dy) {
  if (m_window == nullptr || dy == 0) return;
  for (QObject* child : m_window->children()) {
    if (!child->isWidgetType() || child == m_bar) continue;
    QWidget* widget = static_cast<QWidget*>(child);
    // A child that is a window of its own is positioned on the screen, not inside this window, so
    // it stays put.
    if (widget->isWindow()) continue;
    widget->move(widget->x(), widget->y() + dy);
  }
  if (m_bar) m_bar->raise();
  m_window->update();
}

int32 ChildWindowScrollBar_t::Width() const {
  if (!m_bar) return 0;
  int32 width = m_bar->sizeHint().width();
  return width > 0 ? width : 16;
}

void ChildWindowScrollBar_t::Place() {
  if (m_window == nullptr || !m_bar) return;
  const int32 width = Width();
  // Keeps the bar flush with the right edge: in a window 300 wide, a bar 16 wide starts at x 284.
  m_bar->setGeometry(m_window->width() - width, 0, width, m_window->height());
}

bool ChildWindowScrollBar_t::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_window && event->type() == QEvent::Resize) Place();
  // False lets the window go on to handle its own resize.
  return false;
}
