// The file log window on a log of a million records, offscreen: opening it
// (the one whole read), End in the details view, and a find from the top of
// the one record at the end, in both views. Targets: the find within twice
// one whole read of the file by the reader (counter vs_whole_read at most 2;
// both in processor time of the thread, so that other load does not count),
// End within 1 s, and the memory of an open window small and linear (the
// rss_mb counter: a few MB for the cache and the record index).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTreeView>

#include <chrono>
#include <ctime>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "benchlogwriter.h"
#include "btclientserver/btpacketwriter.h"
#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/logfileentrycache.h"
#include "btlogwindow/ui/btlogwindow.h"
#include "platform/boxpresenter.h"
#include "testapp.h"

namespace {

constexpr int cRecords = 1000000;

class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The resident set of the process, in MB.
double ResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// A log of a million records written by the packet log writer: HCI
// commands, Command Complete events, short ACL data and information texts;
// only the last record says "needle".
const std::string& MillionLog() {
  static std::string path;
  if (!path.empty()) return path;
  const char* base = getenv("TMPDIR");
  path = std::string(base && *base ? base : "/tmp") + "/logwindow-bench-" + std::to_string(getpid()) + ".txt";
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  BenchFileWriter_t writer(file);
  BTTransportPacket_t packet;
  TimeStamp_t time{};
  time.year = 16;
  time.month = 3;
  time.day = 14;
  std::vector<uint8> acl(4 + 27);
  acl[0] = 0x01;
  acl[1] = 0x20;
  acl[2] = 27;
  for (size_t i = 4; i < acl.size(); i++) acl[i] = (uint8)i;
  const uint8 command[] = {0x09, 0x10, 0x00};
  const uint8 complete[] = {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  for (int i = 0; i < cRecords; i++) {
    time.minute = (uint8)(i / 60000 % 60);
    time.second = (uint8)(i / 1000 % 60);
    time.microseconds = (uint32)(i % 1000) * 1000;
    if (i == cRecords - 1) {
      const char text[] = "needle at the end";
      packet.Set("usb0", time, (const uint8*)text, sizeof text, 0x0200, nullptr, nullptr);
    } else {
      switch (i % 4) {
        case 0:
          packet.Set("usb0", time, command, sizeof command, 0x1001, nullptr, nullptr);
          break;
        case 1:
          packet.Set("usb0", time, complete, sizeof complete, 0x0002, nullptr, nullptr);
          break;
        case 2:
          packet.Set("usb0", time, acl.data(), (int32)acl.size(), 0x0003, nullptr, nullptr);
          break;
        default: {
          const std::string text = "record " + std::to_string(i);
          packet.Set("usb0", time, (const uint8*)text.c_str(), (int32)text.size() + 1, 0x0200, nullptr, nullptr);
          break;
        }
      }
    }
    writer.WriteLogEntry(&packet, true);
  }
  fclose(file);
  atexit([] { unlink(path.c_str()); });
  return path;
}

// The processor time of this thread, in seconds: the ratios below compare
// work done, whatever else the machine runs meanwhile.
double ThreadSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// The reader's whole read of the log into a file cache, as a window's first
// read does without the window: the yardstick of the find (thread seconds).
// With an index, the read learns it too.
double WholeReadSeconds(LogFileRecordIndex_t* index = nullptr) {
  const double start = ThreadSeconds();
  LogFileEntryCache_t cache(false);
  cache.SetFirstPacketIndex(0);
  BTLogFileParser_t parser;
  if (parser.Parse(MillionLog().c_str(), &cache, index) != 0 || cache.PacketCount() != cRecords) abort();
  return ThreadSeconds() - start;
}

// The offscreen application with its frame, created once.
testapp::TestApp_t& App() {
  static QApplication* application = nullptr;
  static testapp::Journal_t journal;
  static testapp::TestApp_t* app = nullptr;
  if (app == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "harpwise_bench";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) application = new QApplication(argc, argv);
    (void)application;
    static QuietBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    app = new testapp::TestApp_t(&journal);
    app->CreateFrame(SW_SHOWNORMAL, Rect_t{0, 0, 899, 699});
  }
  return *app;
}

void ProcessEvents() {
  for (int i = 0; i < 4; i++) QApplication::processEvents();
}

bool g_details_preference = false;

// A file window over the million-record log in the view asked for.
BTLogWindow_t* OpenWindow(bool details) {
  App();
  static BTLogWindowHooks_t hooks;
  hooks.get_details = [] { return g_details_preference; };
  hooks.set_details = [](bool) {};
  SetBTLogWindowHooks(&hooks);
  g_details_preference = details;
  BTLogWindow_t* window = new BTLogWindow_t(MillionLog().c_str());
  if (window->ParseStatus() != 0) abort();
  ProcessEvents();
  return window;
}

void CloseWindow(BTLogWindow_t* window) {
  window->Close();
  ProcessEvents();
}

void PressKey(BTLogWindow_t* window, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(window->View().View(), &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(window->View().View(), &release);
}

// Argument: 1 for the details view, 0 for the heading view. rss_mb is what
// the open window adds to the process (the list view's rows included);
// index_kb is the record index the first read learns.
void BM_LogWindowOpenMillionRecords(benchmark::State& state) {
  MillionLog();
  LogFileRecordIndex_t index;
  const double whole = WholeReadSeconds(&index);
  for (auto _ : state) {
    App();
    const double before = ResidentMB();
    const auto start = std::chrono::steady_clock::now();
    BTLogWindow_t* window = OpenWindow(state.range(0) != 0);
    state.SetIterationTime(Seconds(start));
    state.counters["rss_mb"] = ResidentMB() - before;
    state.counters["items"] = window->View().GetItemCount();
    CloseWindow(window);
  }
  state.counters["index_kb"] = index.CountBlocks() * sizeof(LogFileRecordIndex_t::Block_t) / 1024.0;
  state.counters["whole_read_s"] = whole;
}
BENCHMARK(BM_LogWindowOpenMillionRecords)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_LogWindowEndInDetailsMillionRecords(benchmark::State& state) {
  BTLogWindow_t* window = OpenWindow(true);
  const int count = window->View().GetItemCount();
  for (auto _ : state) {
    // From the top (not timed).
    PressKey(window, Qt::Key_Home);
    ProcessEvents();
    if (window->ItemText(0) == nullptr || window->Packets().FirstPacketIndex() != 0) abort();
    const auto start = std::chrono::steady_clock::now();
    PressKey(window, Qt::Key_End);
    ProcessEvents();
    const char* last = window->ItemText(count - 2);
    state.SetIterationTime(Seconds(start));
    if (last == nullptr || std::strstr(last, "needle") == nullptr || !window->View().IsItemVisible(count - 1))
      state.SkipWithError("End did not show the last record");
  }
  state.counters["lines"] = count;
  CloseWindow(window);
}
BENCHMARK(BM_LogWindowEndInDetailsMillionRecords)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Argument: 1 for the details view, 0 for the heading view.
void BM_LogWindowFindLastRecordMillionRecords(benchmark::State& state) {
  const bool details = state.range(0) != 0;
  BTLogWindow_t* window = OpenWindow(details);
  const int count = window->View().GetItemCount();
  const int expected = details ? count - 2 : count - 1;
  double whole = 0;
  double find = 0;
  for (auto _ : state) {
    // The yardstick, and the top with nothing selected (not timed).
    whole += WholeReadSeconds();
    window->View().DeselectAll();
    if (window->ItemText(0) == nullptr || window->Packets().FirstPacketIndex() != 0) abort();
    const auto start = std::chrono::steady_clock::now();
    const double start_thread = ThreadSeconds();
    window->FindDialogClosed("needle");
    find += ThreadSeconds() - start_thread;
    state.SetIterationTime(Seconds(start));
    if (!window->View().IsItemSelected(expected)) state.SkipWithError("the find did not select the last record");
  }
  state.counters["vs_whole_read"] = find / whole;
  state.counters["whole_read_s"] = whole / (double)state.iterations();
  state.counters["find_s"] = find / (double)state.iterations();
  CloseWindow(window);
}
BENCHMARK(BM_LogWindowFindLastRecordMillionRecords)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
