#pragma once
// Captures what reaches the debugger output while a capture exists, from any
// thread. Captures may nest: every live one receives the text. While any
// capture lives it owns the debugger output sink.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace testenv {

class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // All text so far, joined.
  std::string text() const;
  // The text as the sink received it, one piece a call.
  std::vector<std::string> pieces() const;
  // How often part stands in the text (overlapping ones too).
  size_t count(const std::string& part) const;
  void clear();

 private:
  static void Receive(const char* text);

  mutable std::mutex m_lock;
  std::vector<std::string> m_pieces;
};

}  // namespace testenv
