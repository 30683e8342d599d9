#pragma once
// The QApplication of the window-framework tests: one per test process,
// created before the first test on the offscreen platform (unless the
// environment names another) with the DejaVu fonts, and the helpers the Qt
// tests share. qtfixture_test.cpp is compiled into the folder's one test
// program, so a test only includes this header.
#include <functional>

class QApplication;

namespace qttest {
// The process's QApplication (created by the global test environment).
QApplication* App();
// Processes events until done() holds or the event loop has run `rounds`
// times with a short sleep between (no wall-clock assertion is made).
bool ProcessEventsUntil(const std::function<bool()>& done, int rounds = 2000);
// Processes the events that are due now, a few times over.
void ProcessEvents();
}  // namespace qttest
