#pragma once
// Records the assertions that fire while a collector exists, on any thread,
// with the assertion boxes off. Collectors may nest: every live one records.
// While any collector lives it owns the assertion observer.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testenv {

class AssertCollector {
 public:
  // Runs on the asserting thread after the expression is recorded and before
  // the assertion is logged, for a test that must act at that moment. It runs
  // under the collectors' lock: it must not create or destroy a collector, nor
  // wait for another thread that asserts.
  typedef std::function<void(const char* expression, const char* file, int line)> Callback_t;

  explicit AssertCollector(Callback_t on_assert = nullptr);
  // Waits for a callback in progress on another thread; then restores the
  // box setting found at construction.
  ~AssertCollector();
  AssertCollector(const AssertCollector&) = delete;
  AssertCollector& operator=(const AssertCollector&) = delete;

  // The expressions (or texts) in the order they fired.
  std::vector<std::string> texts() const;
  size_t count() const;
  size_t count(const std::string& text) const;
  bool contains(const std::string& text) const;
  void clear();

 private:
  static void Observe(const char* expression, const char* file, int line);

  mutable std::mutex m_lock;
  std::vector<std::string> m_texts;
  Callback_t m_on_assert;
  bool m_boxes_were_ignored;
};

}  // namespace testenv
