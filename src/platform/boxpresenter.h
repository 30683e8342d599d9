#pragma once
// Every message box goes through one presenter: scripted answers in tests, the
// GUI in the program, and "no user" (stderr and a safe default answer) when
// nobody can answer. Nothing ever blocks waiting for a user who is not there.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct MessageBoxRequest_t {
  void* owner = nullptr;
  std::string caption;
  std::string text;
  int icon_kind = 0;       // 0 question, 1 information, 2 warning, 3 error
  uint32_t buttons = 1;    // sum of answer bits (1, 3, 28, 96, 98)
};

class BoxPresenter_t {
 public:
  virtual ~BoxPresenter_t() = default;
  // Returns the answer bit of the pressed button; 0 when the box was closed
  // without an answer.
  virtual uint32_t Present(const MessageBoxRequest_t& request) = 0;
};

// The answer taken when nobody answers: OK for OK alone, Ignore for
// Abort/Retry/Ignore, No for Yes/No, Cancel for the others. Never Abort.
uint32_t NoUserDefaultAnswer(uint32_t buttons);
// Maps an answer that is not one of the box's buttons (unknown, or 0 for a
// closed box) to NoUserDefaultAnswer; a valid answer is returned as it is.
uint32_t SanitizeBoxAnswer(uint32_t buttons, uint32_t answer);

// Writes the box to standard error and takes the default answer.
class NoUserBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override;
};

// Answers from a queue; when the queue is empty, the no-user answer. Records
// every box. Thread-safe.
class ScriptedBoxPresenter_t : public BoxPresenter_t {
 public:
  void QueueAnswer(uint32_t answer);
  uint32_t Present(const MessageBoxRequest_t& request) override;
  std::vector<MessageBoxRequest_t> Shown();
  void Clear();

 private:
  std::mutex m_lock;
  std::deque<uint32_t> m_answers;
  std::vector<MessageBoxRequest_t> m_shown;
};

// The presenter in use (the no-user presenter until one is set). The caller
// keeps ownership of what it sets; null restores the no-user presenter.
BoxPresenter_t* GetBoxPresenter();
void SetBoxPresenter(BoxPresenter_t* presenter);
