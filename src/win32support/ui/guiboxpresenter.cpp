// Message boxes on QMessageBox.
#include "win32support/ui/guiboxpresenter.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QSpacerItem>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Answer bits (the support library's eMBA_* values).
enum : uint32_t { cOk = 1, kCancel = 2, kAbort = 4, kRetry = 8, kIgnore = 16, kYes = 32, kNo = 64 };

std::atomic<bool> g_loop_ended{false};

QMessageBox::StandardButtons ButtonsFor(uint32_t buttons) {
  switch (buttons) {
    case cOk | kCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case kAbort | kRetry | kIgnore: return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case kYes | kNo: return QMessageBox::Yes | QMessageBox::No;
    case kYes | kNo | kCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    default: return QMessageBox::Ok;
  }
}

// The button of the no-user answer.
QMessageBox::StandardButton EscapeButtonFor(uint32_t buttons) {
  switch (NoUserDefaultAnswer(buttons)) {
    case cOk: return QMessageBox::Ok;
    case kIgnore: return QMessageBox::Ignore;
    case kNo: return QMessageBox::No;
    default: return QMessageBox::Cancel;
  }
}

QMessageBox::Icon IconFor(int icon_kind) {
  switch (icon_kind) {
    case 0: return QMessageBox::Question;
    case 1: return QMessageBox::Information;
    case 2: return QMessageBox::Warning;
    case 3: return QMessageBox::Critical;
    default: return QMessageBox::NoIcon;
  }
}

uint32_t AnswerFor(int result) {
  switch (result) {
    case QMessageBox::Ok: return cOk;
    case QMessageBox::Cancel: return kCancel;
    case QMessageBox::Abort: return kAbort;
    case QMessageBox::Retry: return kRetry;
    case QMessageBox::Ignore: return kIgnore;
    case QMessageBox::Yes: return kYes;
    case QMessageBox::No: return kNo;
    default: return 0;
  }
}

bool OnUserInterfaceThread() {
  QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread();
}

// A text with tab-separated columns as rich text: every character escaped,
// spaces and line breaks kept, and each run of lines that hold a tab set as
// a table whose columns line up.
QString ColumnText(const QString& text) {
  const QStringList lines = text.split(QLatin1Char('\n'));
  QString html;
  bool in_table = false;
  for (int i = 0; i < lines.size(); i++) {
    const QString& line = lines[i];
    if (line.contains(QLatin1Char('\t'))) {
      if (!in_table) html += QStringLiteral("<table cellspacing=\"0\" cellpadding=\"0\">");
      in_table = true;
      html += QStringLiteral("<tr>");
      const QStringList cells = line.split(QLatin1Char('\t'));
      for (int c = 0; c < cells.size(); c++)
        html += QStringLiteral("<td style=\"white-space:pre; padding-right:12px\">") + cells[c].toHtmlEscaped() +
                QStringLiteral("</td>");
      html += QStringLiteral("</tr>");
      continue;
    }
    if (in_table) html += QStringLiteral("</table>");
    in_table = false;
    html += QStringLiteral("<div style=\"white-space:pre\">") +
            (line.isEmpty() ? QStringLiteral("&nbsp;") : line.toHtmlEscaped()) + QStringLiteral("</div>");
  }
  if (in_table) html += QStringLiteral("</table>");
  return html;
}

}  // namespace

void BuildMessageBox(QMessageBox& box, const MessageBoxRequest_t& request) {
  box.setIcon(IconFor(request.icon_kind));
  box.setWindowTitle(QString::fromUtf8(request.caption.c_str()));
  box.setStandardButtons(ButtonsFor(request.buttons));
  const QString text = QString::fromUtf8(request.text.c_str());
  if (text.contains(QLatin1Char('\t'))) {
    box.setTextFormat(Qt::RichText);
    box.setText(ColumnText(text));
  } else {
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
  }
  // The texts break their own lines: the box wraps none that fits a wide box,
  // so a tag such as "</dec>" is never split.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    label->setWordWrap(false);
    label->setMinimumWidth(std::min(label->sizeHint().width(), 1000));
  }
  // The caption shows whole: the box is at least as wide as its title with
  // room for the frame's icon and buttons.
  QFont caption_font = QApplication::font();
  caption_font.setBold(true);
  const int caption = QFontMetrics(caption_font).horizontalAdvance(box.windowTitle()) + 140;
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(caption, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

namespace {

// Shows the box on the user-interface thread and runs its loop.
uint32_t PresentHere(const MessageBoxRequest_t& request) {
  QWidget* owner = static_cast<QWidget*>(request.owner);
  QMessageBox box(owner);
  BuildMessageBox(box, request);
  // Escape or closing the box gives the harmless answer; Qt would otherwise
  // take Abort for an Abort/Retry/Ignore box.
  QAbstractButton* escape = box.button(EscapeButtonFor(request.buttons));
  if (escape != nullptr) box.setEscapeButton(escape);
  if (owner == nullptr) {
    // A box without an owner is modal to the whole program and stays on top.
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  } else {
    box.setWindowModality(Qt::WindowModal);
  }
  int result = box.exec();
  return AnswerFor(result);
}

struct CrossThreadBox_t {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  bool abandoned = false;
  uint32_t answer = 0;
};

}  // namespace

uint32_t GuiBoxPresenter_t::Present(const MessageBoxRequest_t& request) {
  QCoreApplication* application = QCoreApplication::instance();
  if (qobject_cast<QApplication*>(application) == nullptr) {
    NoUserBoxPresenter_t no_user;
    return no_user.Present(request);
  }
  if (OnUserInterfaceThread()) return SanitizeBoxAnswer(request.buttons, PresentHere(request));

  // Another thread: the user-interface thread shows the box; this one waits.
  if (g_loop_ended.load()) {
    NoUserBoxPresenter_t no_user;
    return no_user.Present(request);
  }
  auto shared = std::make_shared<CrossThreadBox_t>();
  MessageBoxRequest_t copy = request;
  QMetaObject::invokeMethod(
      application,
      [shared, copy]() {
        {
          std::lock_guard<std::mutex> hold(shared->lock);
          if (shared->abandoned) return;
        }
        uint32_t answer = PresentHere(copy);
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->answer = answer;
        shared->done = true;
        shared->done_signal.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> hold(shared->lock);
  while (!shared->done) {
    // The loop that would show the box may end while this thread waits.
    shared->done_signal.wait_for(hold, std::chrono::milliseconds(100));
    if (!shared->done && g_loop_ended.load()) {
      shared->abandoned = true;
      hold.unlock();
      NoUserBoxPresenter_t no_user;
      return no_user.Present(request);
    }
  }
  return SanitizeBoxAnswer(request.buttons, shared->answer);
}

GuiBoxPresenter_t* GetGuiBoxPresenter() {
  static GuiBoxPresenter_t presenter;
  return &presenter;
}

void InstallGuiBoxPresenterUnlessOffscreen() {
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  SetBoxPresenter(GetGuiBoxPresenter());
}

void SetGuiMessageLoopEnded(bool ended) { g_loop_ended.store(ended); }
