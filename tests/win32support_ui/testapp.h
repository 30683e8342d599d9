#pragma once
// A minimal application built on the window framework, for the Qt tests: a
// frame with the menus File (Exit 208), Tools (a nested popup), Window (Close
// All 240) and Help (About 250), accelerators, and tool windows that record
// what happens to them.
#include <QIcon>
#include <QPixmap>

#include <string>
#include <vector>

#include "win32support/assertsupport.h"
#include "win32support/ui/mdiapplication.h"
#include "win32support/ui/mdichildwindow.h"
#include "win32support/ui/uiresources.h"

namespace testapp {

inline constexpr int cMenuId = 100;
inline constexpr int cAcceleratorsId = 101;
inline constexpr int cIconId = 110;
inline constexpr uint16 cToolsLog = 230;
inline constexpr uint16 cToolsNested = 231;
inline constexpr uint16 cToolsOptions = 221;

inline void RegisterResources() {
  static const MenuResourceItem_t menu[] = {
      {0, "&File", 0, 0, true},
      {1, "E&xit", cMenuCommandExit, 0, false},
      {0, "&Tools", 0, 0, true},
      {1, "Log &Details", cToolsOptions, MFS_CHECKED, false},
      {1, "&Log Window", cToolsLog, MFS_GRAYED, false},
      {1, nullptr, 0, 0, false},
      {1, "&More", 0, 0, true},
      {2, "&Nested", cToolsNested, 0, false},
      {0, "&Window", 0, 0, true},
      {1, "Close &All", cMenuCommandWindow, 0, false},
      {0, "&Help", 0, 0, true},
      {1, "&About", cMenuCommandAbout, 0, false},
  };
  static const AcceleratorResourceItem_t accelerators[] = {{"Ctrl+Shift+Q", cMenuCommandExit}};
  RegisterMenuResource(cMenuId, menu, (int)(sizeof menu / sizeof menu[0]));
  RegisterAcceleratorResource(cAcceleratorsId, accelerators, 1);
  QPixmap picture(32, 32);
  picture.fill(Qt::darkCyan);
  RegisterIconResource(cIconId, QIcon(picture));
}

// Everything an event of the test application did, in order.
struct Journal_t {
  std::vector<std::string> lines;
  void Add(const std::string& line) { lines.push_back(line); }
};

class TestApp_t : public MDIApplication_t {
 public:
  explicit TestApp_t(Journal_t* journal) : m_journal(journal) {}

  void AsynchMessageReceived(AsynchMessage_t* message) override {
    m_received.push_back(message->MessageCode());
    if (m_on_message) m_on_message(message);
  }
  void OnFrameDestroy() override {
    m_journal->Add("OnFrameDestroy windows=" + std::to_string(CountWindows()));
  }
  void ShowAbout() override { m_journal->Add("ShowAbout"); }

  void CreateFrame(int show_command = SW_SHOWNORMAL, Rect_t frame = {20, 20, 819, 619}) {
    RegisterResources();
    MainWindowInfo_t info;
    info.title = "Corvanta Harpwise";
    info.frame = frame;
    info.icon_id = cIconId;
    info.menu_id = cMenuId;
    info.accelerator_id = cAcceleratorsId;
    info.show_command = show_command;
    CreateMainWindow(info);
  }

  Journal_t* m_journal;
  std::vector<uint32> m_received;
  std::function<void(AsynchMessage_t*)> m_on_message;
};

// A tool window that journals its activation and its end, and moves the
// focus among its controls with the framework's navigation.
class ToolWindow_t : public MDIChildWindow_t {
 public:
  ToolWindow_t(Journal_t* journal, const char* name, Rect_t frame = {10, 10, 409, 309})
      : MDIChildWindow_t(Info(name, frame)), m_journal(journal), m_name(name) {}
  ~ToolWindow_t() override {
    MDIApplication_t* app = MDIApplication_t::Singleton();
    m_journal->Add("delete " + m_name + (app && app->IsQuitting() ? " quitting" : ""));
  }

  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override {
    if (MDIChildWindow_t::PreTranslateMessage(window, event)) return true;
    return m_navigates && HandleNavigationKey(event);
  }
  bool OnButtonClicked(WindowHandle_t control, int id) override {
    m_journal->Add(m_name + " clicked " + std::to_string(id));
    return true;
  }

  static CreateInfo_t Info(const char* name, Rect_t frame) {
    CreateInfo_t info;
    info.title = name;
    info.window_class_name = "TestToolWindow";
    info.frame = frame;
    info.icon_id = cIconId;
    return info;
  }

  Journal_t* m_journal;
  std::string m_name;
  bool m_navigates = true;
};

// Counts assertions while it lives (the framework reports misuse as
// assertions, which the tests must not raise).
class AssertCounter_t {
 public:
  AssertCounter_t() {
    s_count = 0;
    s_last.clear();
    SetAssertObserver(&Observe);
  }
  ~AssertCounter_t() { SetAssertObserver(nullptr); }
  int Count() const { return s_count; }
  const std::string& Last() const { return s_last; }

 private:
  static void Observe(const char* expression, const char* file, int line) {
    s_count++;
    s_last = expression ? expression : "";
  }
  static inline int s_count = 0;
  static inline std::string s_last;
};

}  // namespace testapp
