// The report descriptor list: the boot descriptor first and untouchable, the
// replace and rename questions (asked through the message-box hook, never
// with the list locked), removal, references that outlive the list, and the
// per-device defaults.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "hidprofile/reportdescriptorslist.h"
#include "platform/boxpresenter.h"
#include "hiddefinitions.h"

namespace {

// Plays the owner of the lock for the list. It counts instead of locking, so a test can read the
// lock state at any moment: Boxes_t looks at it when a question comes up, and the tests look again
// after the call.
class Host_t : public ReportDescriptorsHost_t {
 public:
  // SetUp puts this at 1, the state of a caller that holds the lock. Around a question it goes 1,
  // 0, 1, so a final value other than 1 means an unlock without its lock, or the reverse.
  int32 locked = 0;
  std::vector<std::string> notes;  // "name" or "-name", with the requester checked
  // Compared on each notification, so a test that passes itself as requester has to set this
  // before the call. While it is null, a notification for a real requester fails the test.
  void* expected_requester = nullptr;
  void LockReportDescriptors() override { ++locked; }
  void UnlockReportDescriptors() override { --locked; }
  void NotifyReportDescriptorsChanged(void* requester, const char* name, bool removed) override {
    EXPECT_EQ(requester, expected_requester);
    notes.push_back((removed ? "-" : "") + std::string(name));
  }
};

// Answers message boxes from a script instead of showing them. Each question takes one entry from
// the front of answers and leaves its request in asked; with no entries left the answer is 0, so
// tests that expect no question check that asked is empty.
class Boxes_t : public BoxPresenter_t {
 public:
  explicit Boxes_t(Host_t* host) : m_host(host) {}
  std::deque<uint32_t> answers;
  std::vector<MessageBoxRequest_t> asked;
  uint32_t Present(const MessageBoxRequest_t& request) override {
    EXPECT_EQ(m_host->locked, 0) << "a question was asked with the list locked";
    asked.push_back(request);
    if (answers.empty()) return 0;
    const uint32_t answer = answers.front();
    answers.pop_front();
    return answer;
  }

 private:
  Host_t* m_host;
};

// 28 bytes without a report ID: three button bits and five constant bits. cJoystick has 15 bytes,
// so the tests can tell from the length alone which of the two a list entry holds.
const std::vector<uint8> cMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
                                   0x29, 0x03, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x03, 0xC0, 0xC0};
const std::vector<uint8> cJoystick = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x09, 0x30,
                                      0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0};

class ListTest : public ::testing::Test {
 protected:
  // The order matters: creating a descriptor parses it, which needs the HID definitions, and the
  // boot descriptor has to go in first because the tests take it to be at index 0 and their own
  // entries to start at 1.
  void SetUp() override {
    HIDDefinitions();
    SetBoxPresenter(&m_boxes);
    m_host.locked = 1;  // the caller holds the lock
    m_list.AddBuiltInDescriptor(cBootReportDescriptorName, cBootReportDescriptor, sizeof(cBootReportDescriptor), true);
  }
  // The presenter is set globally and m_boxes dies with the fixture, so it has to be taken out
  // again before the next test.
  void TearDown() override { SetBoxPresenter(nullptr); }

  // Returns a descriptor with the one reference that new gives it. AddDescriptor takes that
  // reference over, which is why no test releases what it passes in, even when the list turns the
  // descriptor down.
  static ReportDescriptor_t* Make(const char* name, const std::vector<uint8>& bytes) {
    status_t status = 1;
    ReportDescriptor_t* d = new ReportDescriptor_t(name, bytes.data(), (int32)bytes.size(), &status);
    EXPECT_EQ(status, eSTAT_ok) << name;
    return d;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int32 i = 0; i < m_list.CountDescriptors(); ++i) out.push_back(m_list.DescriptorAt(i)->Name());
    return out;
  }

  // Declared first because the other two members keep working with it: members are destroyed in
  // reverse order, so the list and the boxes go while the host still exists.
  Host_t m_host;
  Boxes_t m_boxes{&m_host};
  ReportDescriptorsList_t m_list{&m_host};
};

TEST_F(ListTest, BootDescriptorComesFirstAndStays) {
  ASSERT_EQ(m_list.CountDescriptors(), 1);
  // FirstDescriptor hands out a reference that the test has to give back below, whereas
  // DescriptorAt is used throughout without a release.
  ReportDescriptor_t* boot = m_list.FirstDescriptor();
  EXPECT_STREQ(boot->Name(), cBootReportDescriptorName);
  EXPECT_TRUE(boot->IsReadOnly());
  EXPECT_TRUE(boot->HasReportIDs());
  int32 size = 0, begin = 0, end = 0;
  EXPECT_EQ(boot->FindReport(3, &size, &begin, &end), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_NE(boot->FindReport(2, &size, &begin, &end), nullptr);
  // The size is that of the whole descriptor, not of the report. Report 2 takes the 50 bytes from
  // offset 70 to 119, both ends included.
  EXPECT_EQ(size, 120);
  EXPECT_EQ(begin, 70);
  EXPECT_EQ(end, 119);
  boot->ReleaseReference();

  // Same name, other bytes, questions on or off: the boot descriptor stays.
  m_list.AddDescriptor(Make(cBootReportDescriptorName, cMouse), true, true, this);
  m_list.AddDescriptor(Make(cBootReportDescriptorName, cMouse), false, false, nullptr);
  m_list.RemoveDescriptor(cBootReportDescriptorName, this);
  EXPECT_EQ(Names(), std::vector<std::string>{cBootReportDescriptorName});
  EXPECT_TRUE(m_boxes.asked.empty());
  EXPECT_TRUE(m_host.notes.empty());

  // The boot bytes under another name are simply added, without a question.
  m_host.expected_requester = this;
  m_list.AddDescriptor(Make("Copy", std::vector<uint8>(cBootReportDescriptor, cBootReportDescriptor + 120)), true, true,
                       this);
  EXPECT_EQ(Names(), (std::vector<std::string>{cBootReportDescriptorName, "Copy"}));
  EXPECT_TRUE(m_boxes.asked.empty());
  EXPECT_EQ(m_host.notes, std::vector<std::string>{"Copy"});
}

TEST_F(ListTest, WithoutQuestionsSameNameReplacesInPlace) {
  m_list.AddDescriptor(Make("Mouse", cMouse), false, false, nullptr);
  m_list.AddDescriptor(Make("Stick", cJoystick), false, false, nullptr);
  m_list.AddDescriptor(Make("Mouse", cJoystick), false, false, nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{cBootReportDescriptorName, "Mouse", "Stick"}));
  int32 length = 0;
  // The length falls from 28 to 15 at index 1 while Stick stays at index 2, so the replacement
  // took the old entry's place and was not appended.
  m_list.DescriptorAt(1)->Data(&length);
  EXPECT_EQ(length, (int32)cJoystick.size());
  // Identical bytes under the same name: the new one is dropped.
  ReportDescriptor_t* before = m_list.DescriptorAt(1);
  m_list.AddDescriptor(Make("Mouse", cJoystick), false, false, nullptr);
  // Comparing pointers shows that the old object itself was kept; equal bytes would not tell it
  // from the new one.
  EXPECT_EQ(m_list.DescriptorAt(1), before);
  // Same bytes under another name, no questions: added as well.
  m_list.AddDescriptor(Make("Mouse 2", cJoystick), false, false, nullptr);
  EXPECT_EQ(m_list.CountDescriptors(), 4);
  EXPECT_TRUE(m_boxes.asked.empty());
  EXPECT_EQ(m_host.locked, 1);
}

TEST_F(ListTest, ReplaceQuestion) {
  m_list.AddDescriptor(Make("Mouse", cMouse), false, false, nullptr);
  // One answer for each expected question. After No the entry still has the mouse's 28 bytes,
  // after Yes the joystick's 15.
  m_boxes.answers = {eMBA_no};
  m_list.AddDescriptor(Make("Mouse", cJoystick), true, true, this);
  int32 length = 0;
  m_list.DescriptorAt(1)->Data(&length);
  EXPECT_EQ(length, (int32)cMouse.size());
  m_boxes.answers = {eMBA_yes};
  m_list.AddDescriptor(Make("Mouse", cJoystick), true, true, this);
  m_list.DescriptorAt(1)->Data(&length);
  EXPECT_EQ(length, (int32)cJoystick.size());
  ASSERT_EQ(m_boxes.asked.size(), 2u);
  EXPECT_EQ(m_boxes.asked[0].caption, "Replace Existing Report Descriptor");
  EXPECT_EQ(m_boxes.asked[0].text,
            "A report descriptor with that name already exists.\nShould it be replaced with the new one?");
  EXPECT_EQ(m_boxes.asked[0].buttons, (uint32_t)eMBB_yes_no);
  EXPECT_EQ(m_boxes.asked[0].icon_kind, eMBI_question);
  EXPECT_EQ(m_boxes.asked[0].owner, nullptr);
  EXPECT_TRUE(m_host.notes.empty());  // a replacement in place posts nothing
  EXPECT_EQ(m_host.locked, 1);
}

TEST_F(ListTest, RenameQuestion) {
  struct Case_t {
    uint32 answer;
    std::vector<std::string> names;
    std::vector<std::string> notes;
  };
  // Yes removes the old entry and appends the new one at the end, so Stick moves up; No keeps
  // both; Cancel drops the new one. Only the addition is notified, and Yes sends no "-Old mouse".
  const Case_t cases[] = {
      {eMBA_yes, {cBootReportDescriptorName, "Stick", "New mouse"}, {"New mouse"}},
      {eMBA_no, {cBootReportDescriptorName, "Old mouse", "Stick", "New mouse"}, {"New mouse"}},
      {eMBA_cancel, {cBootReportDescriptorName, "Old mouse", "Stick"}, {}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case has its own host, boxes and list, so that notes, questions and the lock count
    // start afresh.
    Host_t host;
    host.locked = 1;
    host.expected_requester = this;
    Boxes_t boxes(&host);
    SetBoxPresenter(&boxes);
    {
      ReportDescriptorsList_t list(&host);
      list.AddBuiltInDescriptor(cBootReportDescriptorName, cBootReportDescriptor, 120, true);
      list.AddDescriptor(Make("Old mouse", cMouse), false, false, nullptr);
      list.AddDescriptor(Make("Stick", cJoystick), false, false, nullptr);
      boxes.answers = {c.answer};
      list.AddDescriptor(Make("New mouse", cMouse), true, true, this);
      std::vector<std::string> names;
      for (int32 i = 0; i < list.CountDescriptors(); ++i) names.push_back(list.DescriptorAt(i)->Name());
      EXPECT_EQ(names, c.names);
      EXPECT_EQ(host.notes, c.notes);
      ASSERT_EQ(boxes.asked.size(), 1u);
      EXPECT_EQ(boxes.asked[0].buttons, (uint32_t)eMBB_yes_no_cancel);
      EXPECT_EQ(boxes.asked[0].text.substr(0, 36), "A report descriptor named Old mouse\n");
      EXPECT_EQ(host.locked, 1);
    }
  }
  // The presenter last set was a local of the loop and is gone by now, so the fixture's own is put
  // back.
  SetBoxPresenter(&m_boxes);
}

TEST_F(ListTest, RemovedDescriptorLivesWhileReferenced) {
  m_host.expected_requester = this;
  m_list.AddDescriptor(Make("Mouse", cMouse), false, false, nullptr);
  ReportDescriptor_t* held = m_list.FindDescriptor("Mouse");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(m_list.FindDescriptor("mouse"), nullptr);
  // One reference belongs to the list and one was added by FindDescriptor for the caller. The
  // removal below gives back only the list's.
  EXPECT_EQ(held->ReferenceCount(), 2);
  m_list.RemoveDescriptor("Mouse", this);
  EXPECT_EQ(m_host.notes, std::vector<std::string>{"-Mouse"});
  EXPECT_EQ(m_list.CountDescriptors(), 1);
  // Still readable by its last holder, deleted by its release (the sanitizer
  // build catches a use after free or a leak).
  EXPECT_EQ(held->ReferenceCount(), 1);
  EXPECT_STREQ(held->Name(), "Mouse");
  held->ReleaseReference();
}

TEST_F(ListTest, DefaultDescriptors) {
  m_list.AddDescriptor(Make("Mouse", cMouse), false, false, nullptr);
  uint8 addr[6] = {1, 2, 3, 4, 5, 6};
  ReportDescriptor_t* d = m_list.DefaultDescriptorFor(addr);
  EXPECT_STREQ(d->Name(), cBootReportDescriptorName);
  d->ReleaseReference();

  // The list keeps 99 defaults, newest first. After devices 0 to 99 the front is device 99, device
  // 0 has been pushed out, and index 98 holds device 1.
  for (int32 i = 0; i < 100; ++i) {
    uint8 other[6] = {(uint8)i, 0, 0, 0, 0, 0xAA};
    m_list.SetDefaultDescriptor(other, "Mouse");
  }
  EXPECT_EQ(m_list.CountDefaultDescriptors(), 99);
  uint8 got[6];
  std::string name;
  m_list.DefaultDescriptorAt(98, got, name);
  EXPECT_EQ(got[0], 1);  // entry 0, the oldest, was dropped
  // Setting an existing address with the same name only moves it to the front.
  const uint8 again[6] = {50, 0, 0, 0, 0, 0xAA};
  m_list.SetDefaultDescriptor(again, "Mouse");
  EXPECT_EQ(m_list.CountDefaultDescriptors(), 99);
  m_list.DefaultDescriptorAt(0, got, name);
  EXPECT_EQ(got[0], 50);
  EXPECT_EQ(name, "Mouse");

  m_list.SetDefaultDescriptor(addr, "Mouse");
  d = m_list.DefaultDescriptorFor(addr);
  EXPECT_STREQ(d->Name(), "Mouse");
  d->ReleaseReference();
  // Its descriptor removed, the device gets the boot descriptor and its entry goes.
  m_list.RemoveDescriptor("Mouse", nullptr);
  // Counted after the removal on purpose: the stale entry is still there and goes only when its
  // device is looked up. The other entries that name Mouse stay, so the count drops by exactly
  // one.
  const int32 before = m_list.CountDefaultDescriptors();
  d = m_list.DefaultDescriptorFor(addr);
  EXPECT_STREQ(d->Name(), cBootReportDescriptorName);
  d->ReleaseReference();
  EXPECT_EQ(m_list.CountDefaultDescriptors(), before - 1);
}

TEST_F(ListTest, StoredFormRoundTrip) {
  m_list.AddDescriptor(Make("Mouse", cMouse), false, false, nullptr);
  // Starts without a boot descriptor, so the one expected at index 0, with its read-only mark, can
  // only come from the stored bytes.
  ReportDescriptorsList_t restored(&m_host);
  for (int32 i = 0; i < m_list.CountDescriptors(); ++i) {
    const std::string bytes = m_list.DescriptorBytes(i);
    restored.AddStoredDescriptor((const uint8*)bytes.data(), (int32)bytes.size());
  }
  // Garbage and a descriptor that did not parse are no descriptors.
  restored.AddStoredDescriptor((const uint8*)"\x01\x02\x03", 3);
  status_t status = 0;
  // A lone END_COLLECTION closes nothing, so parsing fails, yet the object exists and holds its
  // first reference. No list takes that one over, so the test releases it.
  ReportDescriptor_t* bad = new ReportDescriptor_t("Bad", (const uint8*)"\xC0", 1, &status);
  EXPECT_EQ(status, eSTAT_unbalanced_report_descriptor);
  restored.AddStoredDescriptor(bad->Data(), bad->DataSize());
  bad->ReleaseReference();
  ASSERT_EQ(restored.CountDescriptors(), 2);
  EXPECT_TRUE(restored.DescriptorAt(0)->IsReadOnly());
  EXPECT_FALSE(restored.DescriptorAt(1)->IsReadOnly());
  int32 size = 0, begin = 0, end = 0;
  // An ID of -1 asks for the report of a descriptor without report IDs and gives the whole range,
  // here 0 to 27. Asking the same descriptor for ID 1 finds nothing.
  EXPECT_NE(restored.DescriptorAt(1)->FindReport(-1, &size, &begin, &end), nullptr);
  EXPECT_EQ(begin, 0);
  EXPECT_EQ(end, (int32)cMouse.size() - 1);
  EXPECT_EQ(restored.DescriptorAt(1)->FindReport(1, &size, &begin, &end), nullptr);
}

}  // namespace
