/*
 * Passes each fired assertion to the registered collectors through one static observer.
 * Construction registers the object and installs the observer; an assertion then appends its
 * expression to each registered collector's list and runs its callback. Queries read that list
 * under the collector's own lock.
 */
#include "assertcollector.h"

#include <algorithm>

#include "win32support/assertsupport.h"

namespace testenv {

namespace {

// Held while an assertion is handed out, so that no collector goes away
// under an observer call of another thread.
std::mutex g_live_lock;
std::vector<AssertCollector*> g_live;

}  // namespace

AssertCollector::AssertCollector(Callback_t on_assert) : m_on_assert(std::move(on_assert)) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  m_boxes_were_ignored = g_ignore_assert_boxes;
  g_ignore_assert_boxes = true;
  g_live.push_back(this);
  SetAssertObserver(Observe);
}

AssertCollector::~AssertCollector() {
  std::lock_guard<std::mutex> hold(g_live_lock);
  g_live.erase(std::find(g_live.begin(), g_live.end(), this));
  if (g_live.empty()) SetAssertObserver(nullptr);
  // Nested collectors unwind in reverse: if the flag began false, the inner one saved true and
  // puts true back, then the outer one restores false.
  g_ignore_assert_boxes = m_boxes_were_ignored;
}

void AssertCollector::Observe(const char* expression, const char* file, int line) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  for (AssertCollector* collector : g_live) {
    {
      // Released before the callback runs, so the callback can call texts() or count() on this
      // collector without locking m_lock twice.
      std::lock_guard<std::mutex> hold_texts(collector->m_lock);
      collector->m_texts.push_back(expression);
    }
    if (collector->m_on_assert) collector->m_on_assert(expression, file, line);
  }
}

std::vector<std::string> AssertCollector::texts() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_texts;
}

size_t AssertCollector::count() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_texts.size();
}

// Matches whole strings, so "a" does not count "a == b"; contains() follows the same rule.
size_t AssertCollector::count(const std::string& text) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return (size_t)std::count(m_texts.begin(), m_texts.end(), text);
}

bool AssertCollector::contains(const std::string& text) const { return count(text) != 0; }

void AssertCollector::clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_texts.clear();
}

}  // namespace testenv
