// The log windows on the offscreen platform: a large saved log, find, the
// details view over a moving cache, the live pause rule, copy, a failed
// re-read, and a screenshot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QMdiSubWindow>
#include <QTest>
#include <QTreeView>

#include <cstdio>
#include <string>
#include <vector>

#include "btclientserver/btlogwriterfile.h"
#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/ui/btlogwindow.h"
#include "btlogwindow/ui/logfinddialog.h"
#include "platform/boxpresenter.h"
#include "qtfixture.h"
#include "testapp.h"
#include "testenv.h"
#include "win32support/ui/controlhelper.h"

using namespace testapp;

namespace {

// A saved log of count information records; packet i says "packet <i>" and
// the one at needle_index also says "needle".
std::string WriteInfoLog(int count, int needle_index = -1) {
  std::string text;
  text.reserve((size_t)count * 120);
  char record[256];
  for (int i = 0; i < count; i++) {
    std::snprintf(record, sizeof record,
                  "usb0: 3/14/16 9:%02d:%02d.%03d                       Info-Log \"packet %d%s\"\r\n"
                  "#----------------------------------------------------------------------------\r\n\r\n",
                  (i / 1000) % 60, (i / 10) % 60, i % 1000, i, i == needle_index ? " needle" : "");
    text += record;
  }
  const std::string path = testenv::Dir() + "/log" + std::to_string(count) + ".txt";
  testenv::WriteFile(path, text);
  return path;
}

class LogWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Preferences of this test only (a window stores them when it goes).
    ms_details = false;
    BTLogWindowHooks_t hooks;
    hooks.get_details = [] { return ms_details; };
    hooks.set_details = [](bool details) { ms_details = details; };
    SetBTLogWindowHooks(&hooks);
    SetBoxPresenter(&m_boxes);
    m_app.CreateFrame(SW_SHOWNORMAL, Rect_t{0, 0, 899, 699});
  }
  void TearDown() override {
    m_app.CloseAllWindows();
    qttest::ProcessEvents();
    SetBTLogWindowHooks(nullptr);
    BTLogWindow_t::FreeHeldLivePackets();
    SetBoxPresenter(nullptr);
  }
  std::string Item(BTLogWindow_t* window, int item) {
    const char* text = window->ItemText(item);
    return text ? text : "<none>";
  }
  int SelectedItem(BTLogWindow_t* window) {
    for (int i = 0; i < window->View().GetItemCount(); i++)
      if (window->View().IsItemSelected(i)) return i;
    return -1;
  }

  static inline bool ms_details = false;
  Journal_t m_journal;
  TestApp_t m_app{&m_journal};
  ScriptedBoxPresenter_t m_boxes;
};

TEST_F(LogWindowTest, LargeFileShowsItsLastPacketsFindsATextAndRendersAScreenshot) {
  const std::string path = WriteInfoLog(100000, 99990);
  BTLogWindow_t* window = new BTLogWindow_t(path.c_str());
  ASSERT_EQ(0, window->ParseStatus());
  EXPECT_EQ(100000, window->View().GetItemCount());
  EXPECT_EQ(100000, window->Packets().PacketCount());
  // The window over the file moves to the end when the end is shown.
  window->View().EnsureVisible(99999);
  qttest::ProcessEvents();
  EXPECT_NE(std::string::npos, Item(window, 99999).find("packet 99999")) << Item(window, 99999);
  EXPECT_EQ(98000, window->Packets().FirstPacketIndex());
  // Find from the top: the text lies outside the cache, and wraps around.
  window->View().DeselectAll();
  window->View().SetItemSelected(10, true);
  window->FindDialogClosed("NEEDLE");
  EXPECT_EQ(99990, SelectedItem(window));
  EXPECT_EQ(1, window->View().GetSelectedCount());
  EXPECT_TRUE(window->View().IsItemVisible(99990));
  qttest::ProcessEvents();

  QWidget* frame = m_app.MainFrameWindowHandle();
  QImage image = frame->grab().toImage();
  ASSERT_FALSE(image.isNull());
  const QString shot = QDir(QString::fromStdString(testenv::Dir())).filePath("logwindow_screenshot.png");
  ASSERT_TRUE(image.save(shot, "PNG"));
  EXPECT_EQ(image.size(), QImage(shot).size());
}

TEST_F(LogWindowTest, FindWrapsFromTheLastItemForwardAndFromTheFirstBackward) {
  const std::string path = WriteInfoLog(50);
  BTLogWindow_t* window = new BTLogWindow_t(path.c_str());
  ASSERT_EQ(0, window->ParseStatus());
  window->FindDialogClosed("packet");
  EXPECT_EQ(0, SelectedItem(window));
  window->View().DeselectAll();
  window->View().SetItemSelected(49, true);
  window->FindNext(false);
  EXPECT_EQ(0, SelectedItem(window));
  window->FindNext(true);
  EXPECT_EQ(49, SelectedItem(window));
  window->FindNext(true);
  EXPECT_EQ(48, SelectedItem(window));
  // No match changes nothing.
  window->FindDialogClosed("absent text");
  EXPECT_EQ(48, SelectedItem(window));
  EXPECT_STREQ("absent text", window->FindText());
}

TEST_F(LogWindowTest, DetailsViewOfALargeFileCountsEveryLineAndReadsTheEnd) {
  const std::string path = WriteInfoLog(10000, 9500);
  BTLogWindow_t* window = new BTLogWindow_t(path.c_str());
  ASSERT_EQ(0, window->ParseStatus());
  window->ToggleDetails();
  ASSERT_TRUE(window->Details());
  const int lines = window->Packets().ExpandedLineCount();
  EXPECT_EQ(10000 * 2, lines);
  EXPECT_EQ(lines, window->View().GetItemCount());
  EXPECT_NE(std::string::npos, Item(window, lines - 2).find("packet 9999")) << Item(window, lines - 2);
  EXPECT_EQ("", Item(window, lines - 1));
  EXPECT_TRUE(window->Packets().IsCached(9999));
  EXPECT_GT(window->Packets().FirstPacketIndex(), 5999 - LogFileEntryCache_t::c_max_cache_packets);
  // And back to the start through the neighbouring windows.
  EXPECT_NE(std::string::npos, Item(window, 0).find("packet 0")) << Item(window, 0);
  EXPECT_EQ(0, window->Packets().FirstPacketIndex());
  // Find in the details view selects the packet's lines but its empty one.
  window->FindDialogClosed("needle");
  EXPECT_EQ(9500 * 2, SelectedItem(window));
  EXPECT_EQ(1, window->View().GetSelectedCount());
  window->ToggleDetails();
  EXPECT_EQ(10000, window->View().GetItemCount());
  EXPECT_EQ(9500, SelectedItem(window));
}

// The paging keys pressed in the view itself, in both views of a file
// larger than the cache: the view's own key handling must not take them back.
TEST_F(LogWindowTest, PagingKeysInTheViewMoveItInBothViewsOfALargeFile) {
  const std::string path = WriteInfoLog(10000);
  BTLogWindow_t* window = new BTLogWindow_t(path.c_str());
  ASSERT_EQ(0, window->ParseStatus());
  QTreeView* view = window->View().View();
  ASSERT_NE(nullptr, view);
  for (const bool details : {true, false}) {
    SCOPED_TRACE(details ? "details view" : "heading view");
    if (window->Details() != details) window->ToggleDetails();
    window->View().EnsureVisible(0);
    qttest::ProcessEvents();
    const int count = window->View().GetItemCount();
    const int page = window->View().GetCountPerPage();
    ASSERT_GT(page, 4);
    ASSERT_EQ(0, window->View().GetTopIndex());
    window->View().SetItemSelected(1, true);

    QTest::keyClick(view, Qt::Key_PageDown);
    qttest::ProcessEvents();
    EXPECT_TRUE(window->View().IsItemVisible(2 * page - 1));
    EXPECT_FALSE(window->View().IsItemVisible(0));
    EXPECT_EQ(0, window->View().GetSelectedCount());

    QTest::keyClick(view, Qt::Key_End);
    qttest::ProcessEvents();
    ASSERT_TRUE(window->View().IsItemVisible(count - 1));
    EXPECT_FALSE(window->View().IsItemVisible(count - 2 - page));
    // The last record is the one shown at the bottom.
    const int last_heading = details ? count - 2 : count - 1;
    EXPECT_NE(std::string::npos, Item(window, last_heading).find("packet 9999")) << Item(window, last_heading);
    EXPECT_TRUE(window->Packets().IsCached(9999));

    QTest::keyClick(view, Qt::Key_PageUp);
    qttest::ProcessEvents();
    EXPECT_FALSE(window->View().IsItemVisible(count - 1));
    EXPECT_TRUE(window->View().IsItemVisible(count - 1 - page));

    QTest::keyClick(view, Qt::Key_Home);
    qttest::ProcessEvents();
    EXPECT_EQ(0, window->View().GetTopIndex());
    EXPECT_NE(std::string::npos, Item(window, 0).find("packet 0")) << Item(window, 0);
  }
}

// After the first read a file window reads only the window it moves to: the
// end of the file is one window's read, and a find from the top
// reads the rest of the file once, in either view.
TEST_F(LogWindowTest, MovesOfTheWindowReadOnlyTheWindowAndAFindReadsTheRestOnce) {
  const std::string path = WriteInfoLog(10000, 9990);
  for (const bool details : {true, false}) {
    SCOPED_TRACE(details ? "details view" : "heading view");
    ms_details = details;
    BTLogWindow_t* window = new BTLogWindow_t(path.c_str());
    ASSERT_EQ(0, window->ParseStatus());
    ASSERT_EQ(details, window->Details());
    const int count = window->View().GetItemCount();
    ASSERT_EQ(details ? 20000 : 10000, count);

    uint64 before = BTLogFileParser_t::RecordsReadForTest();
    EXPECT_NE(std::string::npos, Item(window, details ? count - 2 : count - 1).find("packet 9999"));
    // The details view keeps the line in the middle of the window, the heading
    // view starts the window at the half window holding the packet.
    EXPECT_EQ(details ? 4000u : 2000u, BTLogFileParser_t::RecordsReadForTest() - before);
    EXPECT_EQ(details ? 6000 : 8000, window->Packets().FirstPacketIndex());
    EXPECT_EQ(count, window->View().GetItemCount());

    // Back to the top, then find: packets 4000 to 9999 are read once.
    EXPECT_NE(std::string::npos, Item(window, 0).find("packet 0"));
    ASSERT_EQ(0, window->Packets().FirstPacketIndex());
    before = BTLogFileParser_t::RecordsReadForTest();
    window->FindDialogClosed("needle");
    EXPECT_EQ(6000u, BTLogFileParser_t::RecordsReadForTest() - before);
    EXPECT_EQ(details ? 9990 * 2 : 9990, SelectedItem(window));
    EXPECT_TRUE(window->View().IsItemVisible(details ? 9990 * 2 : 9990));
    qttest::ProcessEvents();

    // Backward from there to the top wraps to the same record.
    window->FindNext(true);
    EXPECT_EQ(details ? 9990 * 2 : 9990, SelectedItem(window));
    EXPECT_EQ(1, window->View().GetSelectedCount());
    window->Close();
    qttest::ProcessEvents();
  }
}

TEST_F(LogWindowTest, CopyOfOneDetailLineHasNoLineEndAndAHeadingCopiesThePacket) {
  testenv::WriteFile(testenv::Dir() + "/two.txt",
                     "com3@115200: 3/14/16 9:05:27.123 Info-Log \"first\"\r\n"
                     "usb0: 3/14/16 9:05:28.000 Info-Log \"second\"\r\n");
  BTLogWindow_t* window = new BTLogWindow_t((testenv::Dir() + "/two.txt").c_str());
  ASSERT_EQ(0, window->ParseStatus());
  window->ToggleDetails();
  // com3: heading, the transport line, the empty line.
  window->View().SetItemSelected(1, true);
  window->CopySelection();
  EXPECT_EQ("           com3@115200", QApplication::clipboard()->text().toStdString());
  window->View().DeselectAll();
  window->View().SetItemSelected(0, true);
  window->CopySelection();
  EXPECT_EQ("05:27.123  com3   --  first\r\n           com3@115200\r\n\r\n",
            QApplication::clipboard()->text().toStdString());
}

TEST_F(LogWindowTest, AFileThatChangesUnderTheWindowReportsAndCloses) {
  const std::string path = WriteInfoLog(6000);
  BTLogWindow_t* window = new BTLogWindow_t(path.c_str());
  ASSERT_EQ(0, window->ParseStatus());
  testenv::WriteFile(path, "usb0: 1/1/16 0:00:00.000 Info-Log \"x\r\n");
  EXPECT_EQ(nullptr, window->ItemText(5999));
  ASSERT_EQ(1u, m_boxes.Shown().size());
  EXPECT_EQ("Log File Error", m_boxes.Shown()[0].caption);
  EXPECT_EQ(0u, m_boxes.Shown()[0].text.find("Failed to parse log file \"" + path + "\": Parse error"));
  EXPECT_TRUE(qttest::ProcessEventsUntil([&] { return m_app.CountWindows() == 0; }));
}

// A log the writer opened and closed with nothing logged opens as an empty
// log: no box, the window stays, and its views, find and the keys have
// nothing to show.
TEST_F(LogWindowTest, ALogWithoutRecordsOpensEmpty) {
  const std::string path = testenv::Dir() + "/nothing.txt";
  {
    BTLogWriterFile_t writer;
    ASSERT_EQ(0, writer.Open(path.c_str()));
    ASSERT_EQ(0, writer.Close());
  }
  BTLogWindow_t* window = new BTLogWindow_t(path.c_str());
  qttest::ProcessEvents();
  EXPECT_EQ(0, window->ParseStatus());
  EXPECT_EQ(0, window->View().GetItemCount());
  window->ToggleDetails();
  EXPECT_EQ(0, window->View().GetItemCount());
  window->FindDialogClosed("packet");
  window->FindNext(true);
  QTest::keyClick(window->View().HelperWindowHandle(), Qt::Key_End);
  qttest::ProcessEvents();
  EXPECT_EQ(0, window->View().GetItemCount());
  EXPECT_TRUE(m_boxes.Shown().empty()) << m_boxes.Shown()[0].text;
  EXPECT_EQ(1, m_app.CountWindows());
}

TEST_F(LogWindowTest, CancelInTheFindDialogKeepsTheTextAndSearchesNothing) {
  const std::string path = WriteInfoLog(20);
  BTLogWindow_t* window = new BTLogWindow_t(path.c_str());
  window->FindDialogClosed("packet 7");
  EXPECT_EQ(7, SelectedItem(window));
  window->ShowFindDialog();
  ASSERT_NE(nullptr, window->FindDialog());
  std::string initial;
  ControlHelper_t().GetControlText(window->FindDialog()->EditBox(), initial);
  EXPECT_EQ("packet 7", initial);
  window->FindDialog()->OnDismiss(1);
  qttest::ProcessEvents();
  EXPECT_EQ(nullptr, window->FindDialog());
  EXPECT_STREQ("packet 7", window->FindText());
  EXPECT_EQ(7, SelectedItem(window));
}

// ---- The live window -------------------------------------------------------------

struct FakeLocalClient_t {
  static inline std::vector<int> batches;  // the packets of each coming exchange
  static inline int handed_back = 0;
  static inline int next_number = 0;
  static LinkedList_t<BTTransportPacket_t>* Exchange(LinkedList_t<BTTransportPacket_t>* consumed) {
    if (consumed != nullptr) {
      handed_back += consumed->CountItems();
      while (consumed->CountItems() != 0) delete consumed->RemoveHead();
      delete consumed;
    }
    if (batches.empty()) return nullptr;
    const int count = batches.front();
    batches.erase(batches.begin());
    auto* list = new LinkedList_t<BTTransportPacket_t>;
    for (int i = 0; i < count; i++) {
      const std::string text = "live " + std::to_string(next_number++);
      TimeStamp_t time{};
      time.month = 1;
      time.day = 1;
      BTTransportPacket_t* packet = new BTTransportPacket_t;
      packet->Set("usb0", time, (const uint8*)text.c_str(), (int32)text.size() + 1, 0x0200, nullptr, nullptr);
      list->AddTail(packet);
    }
    return list;
  }
  static void Install() {
    batches.clear();
    handed_back = 0;
    next_number = 0;
    BTLogWindowHooks_t hooks;
    hooks.exchange_packet_list = &Exchange;
    SetBTLogWindowHooks(&hooks);
  }
};

TEST_F(LogWindowTest, BusyNotificationsPauseTheLiveDisplayAndQuietOnesBringTheNewestBack) {
  FakeLocalClient_t::Install();
  BTLogWindow_t* window = new BTLogWindow_t();
  for (int i = 0; i < 5; i++) {
    FakeLocalClient_t::batches.push_back(20);
    window->RefillLiveLog();
  }
  ASSERT_TRUE(window->IsPaused());
  EXPECT_EQ(1, window->View().GetItemCount());
  EXPECT_EQ("<<<TOO MUCH ACTIVITY FOR LIVE DISPLAY>>>", Item(window, 0));
  // While paused 5000 more arrive: the newest 4000 are held, the rest go back.
  FakeLocalClient_t::batches.push_back(5000);
  window->RefillLiveLog();
  EXPECT_EQ(4000, BTLogWindow_t::HeldLivePackets().CountItems());
  for (int i = 0; i < 5; i++) {
    FakeLocalClient_t::batches.push_back(10);
    window->RefillLiveLog();
  }
  ASSERT_FALSE(window->IsPaused());
  EXPECT_EQ(4000, window->View().GetItemCount());
  EXPECT_EQ(0, BTLogWindow_t::HeldLivePackets().CountItems());
  // 5150 packets came, 0 .. 5149: the display shows the newest 4000 and every
  // other record went back to the local client.
  EXPECT_NE(std::string::npos, Item(window, 3999).find("live 5149")) << Item(window, 3999);
  EXPECT_NE(std::string::npos, Item(window, 0).find("live 1150")) << Item(window, 0);
  window->RefillLiveLog();
  EXPECT_EQ(5150 - 4000, FakeLocalClient_t::handed_back);
}

TEST_F(LogWindowTest, ClosingAndReopeningTheLiveWindowShowsTheSamePackets) {
  FakeLocalClient_t::Install();
  FakeLocalClient_t::batches.push_back(3);
  BTLogWindow_t* window = new BTLogWindow_t();
  EXPECT_EQ(3, window->View().GetItemCount());
  window->Close();
  qttest::ProcessEvents();
  EXPECT_EQ(3, BTLogWindow_t::HeldLivePackets().CountItems());
  window = new BTLogWindow_t();
  ASSERT_EQ(3, window->View().GetItemCount());
  EXPECT_NE(std::string::npos, Item(window, 2).find("live 2"));
  window->Clear();
  EXPECT_EQ(0, window->View().GetItemCount());
}

}  // namespace
