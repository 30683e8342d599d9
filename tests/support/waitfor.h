#pragma once
#include <chrono>
#include <thread>

namespace testenv {

// Waits until the condition holds; false after a generous limit, so that a
// hang shows as a failure instead of a test time-out.
template <typename Condition>
bool WaitFor(Condition condition, int limit_ms = 20000) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testenv
