/*
 * Covers how message boxes are answered when no person is there to click. Two plain functions work
 * on button bits: one picks a default answer for a set of buttons, the other replaces an answer
 * the box does not offer. The presenters build on such defaults, one writing the box to standard
 * error and one playing back queued answers while recording the requests. The last test swaps the
 * presenter used by the process and must put the initial one back.
 */
#include "platform/boxpresenter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Each button is a bit of its own, so a box is the sum of its buttons: Abort, Retry and Ignore
// give 4 + 8 + 16 = 28.
enum : uint32_t { cOk = 1, kCancel = 2, kAbort = 4, kRetry = 8, kIgnore = 16, kYes = 32, kNo = 64 };

MessageBoxRequest_t Request(uint32_t buttons, const char* caption = "Caption", const char* text = "Text") {
  MessageBoxRequest_t request;
  request.caption = caption;
  request.text = text;
  request.buttons = buttons;
  request.icon_kind = 3;
  return request;
}

TEST(BoxAnswers, NobodyNeverAnswersAbort) {
  struct Case {
    uint32_t buttons, answer;
  };
  // Cancel is chosen wherever the box has it, and also for a lone Abort or no buttons, where it is
  // not among the buttons.
  const Case cases[] = {
      {cOk, cOk},
      {cOk | kCancel, kCancel},
      {kAbort | kRetry | kIgnore, kIgnore},
      {kYes | kNo, kNo},
      {kYes | kNo | kCancel, kCancel},
      {kRetry | kCancel, kCancel},
      {kAbort, kCancel},
      {0, kCancel},
  };
  for (const Case& c : cases) EXPECT_EQ(NoUserDefaultAnswer(c.buttons), c.answer) << c.buttons;
}

TEST(BoxAnswers, AnswersThatAreNoButtonOfTheBoxAreReplaced) {
  struct Case {
    uint32_t buttons, answer, result;
  };
  const uint32_t cARI = kAbort | kRetry | kIgnore;
  // An answer must be exactly one button of the box. Abort and Retry together (12) are both
  // offered, yet the pair is no single button and becomes Ignore.
  const Case cases[] = {
      {cARI, kAbort, kAbort},          {cARI, kRetry, kRetry},    {cARI, kIgnore, kIgnore},
      {cARI, 0, kIgnore},              {cARI, cOk, kIgnore},      {cARI, kAbort | kRetry, kIgnore},
      {cARI, 0x80, kIgnore},           {cARI, 0xFFFFFFFF, kIgnore},
      {kYes | kNo, kYes, kYes},        {kYes | kNo, 0, kNo},      {kYes | kNo, kCancel, kNo},
      {cOk | kCancel, cOk, cOk},       {cOk | kCancel, 0, kCancel},
      {cOk, 0, cOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeBoxAnswer(c.buttons, c.answer), c.result) << c.buttons << " " << c.answer;
  }
}

TEST(BoxPresenters, NoUserWritesTheBoxAndItsAnswerToStandardError) {
  NoUserBoxPresenter_t presenter;
  ::testing::internal::CaptureStderr();
  uint32_t answer = presenter.Present(Request(kAbort | kRetry | kIgnore, "Assert failed", "Line one\nline two\n"));
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, kIgnore);
  // rfind from position 0 tests for a prefix, so nothing may be written ahead of the caption.
  EXPECT_EQ(written.rfind("Assert failed: Line one\nline two\n", 0), 0u) << written;
  EXPECT_NE(written.find("Ignore"), std::string::npos) << written;
}

TEST(BoxPresenters, ScriptedAnswersInOrderThenTheDefault) {
  ScriptedBoxPresenter_t presenter;
  presenter.QueueAnswer(kRetry);
  presenter.QueueAnswer(kYes);
  EXPECT_EQ(presenter.Present(Request(kAbort | kRetry | kIgnore, "one")), kRetry);
  EXPECT_EQ(presenter.Present(Request(kYes | kNo, "two")), kYes);
  // The queue is empty by now, so the default for Yes and No applies.
  EXPECT_EQ(presenter.Present(Request(kYes | kNo, "three")), kNo);
  std::vector<MessageBoxRequest_t> shown = presenter.Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].caption, "one");
  EXPECT_EQ(shown[2].caption, "three");
  EXPECT_EQ(shown[0].buttons, kAbort | kRetry | kIgnore);
  EXPECT_EQ(shown[0].icon_kind, 3);

  presenter.QueueAnswer(cOk);
  presenter.Clear();
  EXPECT_TRUE(presenter.Shown().empty());
  EXPECT_EQ(presenter.Present(Request(cOk | kCancel)), kCancel);  // the queued answer went too
}

TEST(BoxPresenters, ScriptedIsSafeFromManyThreads) {
  ScriptedBoxPresenter_t presenter;
  const int kThreads = 8, kBoxes = 50;
  for (int i = 0; i < kThreads * kBoxes; ++i) presenter.QueueAnswer(cOk);
  std::vector<std::thread> threads;
  std::vector<int> oks(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts in its own element, so the counters need no lock; they are read after
      // the joins.
      for (int i = 0; i < kBoxes; ++i) oks[t] += presenter.Present(Request(cOk | kCancel)) == cOk;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(presenter.Shown().size(), (size_t)(kThreads * kBoxes));
  for (int count : oks) EXPECT_EQ(count, kBoxes);
}

TEST(BoxPresenters, PresenterInUse) {
  BoxPresenter_t* initial = GetBoxPresenter();
  ASSERT_NE(initial, nullptr);
  EXPECT_NE(dynamic_cast<NoUserBoxPresenter_t*>(initial), nullptr);
  ScriptedBoxPresenter_t scripted;
  SetBoxPresenter(&scripted);
  EXPECT_EQ(GetBoxPresenter(), &scripted);
  SetBoxPresenter(nullptr);
  EXPECT_EQ(GetBoxPresenter(), initial);
}

}  // namespace
