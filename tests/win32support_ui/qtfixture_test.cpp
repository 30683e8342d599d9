// The window-framework tests' QApplication (see qtfixture.h). The file is
// named like a test so that the folder's test program compiles it.
#include "qtfixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QThread>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "testenv.h"

namespace {

QApplication* g_app = nullptr;

class QtEnvironment_t : public ::testing::Environment {
 public:
  void SetUp() override {
    // gtest_discover_tests runs the program without the test's environment.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || *platform == 0) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt's per-user runtime and cache folders stay inside the test's folder.
    std::string runtime = testenv::MakeSubdir("runtime");
    ::chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CACHE_HOME", testenv::MakeSubdir("cache").c_str(), 1);
    static int argc = 1;
    static char name[] = "win32support_ui_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) g_app = new QApplication(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  }
  // The QApplication lives until the process ends: widgets of static objects
  // may still refer to it.
};

// Registered during static initialisation, before the test main runs.
const bool g_registered = (::testing::AddGlobalTestEnvironment(new QtEnvironment_t), true);

}  // namespace

namespace qttest {

QApplication* App() { return g_app; }

bool ProcessEventsUntil(const std::function<bool()>& done, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (done()) return true;
    QThread::msleep(1);
  }
  return done();
}

void ProcessEvents() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace qttest
