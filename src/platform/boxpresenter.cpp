// The message-box presenters and the one presenter in use.
#include "platform/boxpresenter.h"

#include <atomic>
#include <cstdio>

namespace {

// Answer bits (the same values as the support library's eMBA_* constants).
enum : uint32_t { cOk = 1, kCancel = 2, kAbort = 4, kRetry = 8, kIgnore = 16, kYes = 32, kNo = 64 };

const char* AnswerName(uint32_t answer) {
  switch (answer) {
    case cOk: return "OK";
    case kCancel: return "Cancel";
    case kAbort: return "Abort";
    case kRetry: return "Retry";
    case kIgnore: return "Ignore";
    case kYes: return "Yes";
    case kNo: return "No";
  }
  return "?";
}

// Null stands for the no-user presenter, so GetBoxPresenter gives a usable object even before
// anything has been set.
std::atomic<BoxPresenter_t*> g_presenter{nullptr};

BoxPresenter_t* NoUserPresenter() {
  static NoUserBoxPresenter_t presenter;  // constant-initialised, no destructor work
  return &presenter;
}

}  // namespace

// Compares the whole button set, not single bits: 28 (4+8+16) gives Ignore and 96 (32+64) gives
// No, while 98 (2+32+64) matches no case and gives Cancel.
uint32_t NoUserDefaultAnswer(uint32_t buttons) {
  switch (buttons) {
    case cOk: return cOk;
    case kAbort | kRetry | kIgnore: return kIgnore;
    case kYes | kNo: return kNo;
    default: return kCancel;
  }
}

uint32_t SanitizeBoxAnswer(uint32_t buttons, uint32_t answer) {
  // Clearing the lowest set bit leaves 0 only for a single bit: 4 & 3 is 0, but 6 & 5 is 4, so an
  // answer of 6 is refused. With buttons 96, an answer of 2 passes here but fails the next test
  // and becomes No.
  bool one_button = answer != 0 && (answer & (answer - 1)) == 0;
  if (one_button && (answer & buttons) != 0) return answer;
  return NoUserDefaultAnswer(buttons);
}

uint32_t NoUserBoxPresenter_t::Present(const MessageBoxRequest_t& request) {
  uint32_t answer = NoUserDefaultAnswer(request.buttons);
  std::string text = request.caption + ": " + request.text;
  if (text.empty() || text.back() != '\n') text += '\n';
  text += "(no user to answer: ";
  text += AnswerName(answer);
  text += ")\n";
  // One write, so that boxes of several threads do not interleave.
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
  return answer;
}

void ScriptedBoxPresenter_t::QueueAnswer(uint32_t answer) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_answers.push_back(answer);
}

uint32_t ScriptedBoxPresenter_t::Present(const MessageBoxRequest_t& request) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Recorded before the answer is chosen, so a box answered by default also shows up in Shown().
  m_shown.push_back(request);
  if (m_answers.empty()) return NoUserDefaultAnswer(request.buttons);
  // Answers leave in the order they were queued and are not checked against the buttons of this
  // box.
  uint32_t answer = m_answers.front();
  m_answers.pop_front();
  return answer;
}

// Returns a copy, which stays valid while other threads go on presenting boxes.
std::vector<MessageBoxRequest_t> ScriptedBoxPresenter_t::Shown() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_shown;
}

void ScriptedBoxPresenter_t::Clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_shown.clear();
  m_answers.clear();
}

BoxPresenter_t* GetBoxPresenter() {
  // Acquire pairs with the release in SetBoxPresenter, so a thread that sees the new pointer also
  // sees the finished object behind it. The pointer is used after this returns, so a presenter
  // must outlive every call that may have fetched it.
  BoxPresenter_t* presenter = g_presenter.load(std::memory_order_acquire);
  return presenter ? presenter : NoUserPresenter();
}

void SetBoxPresenter(BoxPresenter_t* presenter) { g_presenter.store(presenter, std::memory_order_release); }
