// The program's message boxes as the GUI presenter builds them, offscreen:
// the byte-data help text with its tab columns lined up and no tag split
// across lines, and a box wide enough for its caption. The pictures are kept
// in the build's screenshot folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

#include <string>

#include "platform/boxpresenter.h"
#include "qtfixture.h"
#include "win32support/bytedataparser.h"
#include "win32support/supportdefs.h"
#include "win32support/ui/guiboxpresenter.h"

namespace {

// The box a call asks for, captured instead of shown.
MessageBoxRequest_t Captured(const std::function<void()>& call) {
  ScriptedBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  call();
  SetBoxPresenter(nullptr);
  const std::vector<MessageBoxRequest_t> shown = boxes.Shown();
  return shown.empty() ? MessageBoxRequest_t() : shown.back();
}

void Save(QMessageBox& box, const char* name) {
#ifdef HARPWISE_SCREENSHOT_DIR
  QDir().mkpath(HARPWISE_SCREENSHOT_DIR);
  box.grab().toImage().save(QString(HARPWISE_SCREENSHOT_DIR) + "/" + name);
#else
  (void)box;
  (void)name;
#endif
}

TEST(MessageBoxTest, TheByteDataHelpKeepsItsLinesAndLinesUpItsColumns) {
  qttest::App();
  int length = 0;
  int edit = 0;  // any window: the box is asked for when one is given
  const MessageBoxRequest_t request = Captured([&]() { delete[] ParseByteData("1 zz", length, &edit); });
  ASSERT_EQ("Invalid Data", request.caption);
  ASSERT_NE(std::string::npos, request.text.find('\t'));
  QMessageBox box;
  BuildMessageBox(box, request);
  box.show();
  qttest::ProcessEvents();
  Save(box, "message_box_invalid_data.png");
  auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  ASSERT_NE(label, nullptr);
  // What the label shows, as plain text: every line of the request, in
  // order, none broken (tabs became column breaks).
  QTextDocument shown;
  shown.setHtml(label->text());
  QString expected = QString::fromUtf8(request.text.c_str());
  expected.replace(QLatin1Char('\t'), QLatin1Char('\n'));
  QString plain = shown.toPlainText();
  EXPECT_EQ(expected.simplified().toStdString(), plain.simplified().toStdString());
  EXPECT_NE(-1, plain.indexOf(QStringLiteral("</dec>")));
  // The tab columns are table columns, so they start at one x.
  EXPECT_NE(-1, label->text().indexOf(QStringLiteral("<table")));
  // The box is not narrower than the label's text needs (no wrapping).
  EXPECT_GE(label->width(), label->sizeHint().width());
}

TEST(MessageBoxTest, TheBoxIsWideEnoughForItsCaption) {
  qttest::App();
  MessageBoxRequest_t request;
  request.caption = "Throughput Test Error";
  request.text = "A throughput test failed.  Error: x";
  request.icon_kind = 3;
  request.buttons = 1;
  QMessageBox box;
  BuildMessageBox(box, request);
  box.show();
  qttest::ProcessEvents();
  Save(box, "message_box_caption.png");
  QFont bold = QApplication::font();
  bold.setBold(true);
  EXPECT_GE(box.width(), QFontMetrics(bold).horizontalAdvance(QString::fromStdString(request.caption)) + 120);
  EXPECT_EQ(Qt::PlainText, box.textFormat()) << "a text without tabs stays plain";
}

}  // namespace
