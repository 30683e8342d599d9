// Window rectangles: the one-window cascade that stays inside the main
// window's client area, and the per-transport rectangles.
#include <gtest/gtest.h>

#include "prefs/btprefs.h"

namespace {

int g_frame;
Rect_t g_client = {0, 0, 999, 699};
bool Interior(void*, Rect_t* out) {
  *out = g_client;
  return true;
}

class WindowRectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gPRIVATE_prefs_interior_window_handle = &g_frame;
    SetPrefsInteriorRectGetter(Interior);
  }
  void TearDown() override {
    SetPrefsInteriorRectGetter(nullptr);
    gPRIVATE_prefs_interior_window_handle = nullptr;
  }
};

TEST_F(WindowRectsTest, TheLogWindowCascadesAndRestartsInsideTheClientArea) {
  BTPrefs_t p;
  EXPECT_EQ((Rect_t{10, 10, 345, 515}), p.GetLogWindowRect());
  EXPECT_EQ((Rect_t{35, 35, 370, 540}), p.GetLogWindowRect());
  // A top at or below the client bottom minus 50 moves to 10 below the top, keeping the left.
  p.SetLogWindowRect(Rect_t{100, 649, 300, 800});
  EXPECT_EQ((Rect_t{100, 10, 300, 161}), p.GetLogWindowRect());
  p.SetLogWindowRect(Rect_t{100, 648, 300, 800});
  EXPECT_EQ((Rect_t{100, 648, 300, 800}), p.GetLogWindowRect()) << "one pixel above the margin stays";
  // A left at or beyond the client right minus 50 moves to 10, 10.
  p.SetLogWindowRect(Rect_t{949, 200, 1100, 300});
  EXPECT_EQ((Rect_t{10, 10, 161, 110}), p.GetLogWindowRect());
}

TEST_F(WindowRectsTest, ToolWindowsRememberTheirTransportAndCascadeTheRest) {
  struct Case {
    Rect_t (BTPrefs_t::*get)(const char*);
    void (BTPrefs_t::*set)(const char*, const Rect_t&);
    Rect_t first;
  } cases[] = {
      {&BTPrefs_t::GetHCIControlWindowRect, &BTPrefs_t::SetHCIControlWindowRect, {355, 10, 763, 515}},
      {&BTPrefs_t::GetInquiryResultsWindowRect, &BTPrefs_t::SetInquiryResultsWindowRect, {405, 60, 690, 360}},
      {&BTPrefs_t::GetDiagnosticsWindowRect, &BTPrefs_t::SetDiagnosticsWindowRect, {315, 65, 588, 403}},
      {&BTPrefs_t::GetThroughputWindowRect, &BTPrefs_t::SetThroughputWindowRect, {4, 4, 849, 421}},
      {&BTPrefs_t::GetSCOWindowRect, &BTPrefs_t::SetSCOWindowRect, {4, 4, 751, 527}},
      {&BTPrefs_t::GetHIDProfileWindowRect, &BTPrefs_t::SetHIDProfileWindowRect, {248, 90, 572, 476}},
      {&BTPrefs_t::GetOTAFWUProfileWindowRect, &BTPrefs_t::SetOTAFWUProfileWindowRect, {220, 114, 768, 466}},
      {&BTPrefs_t::GetDownloadWindowRect, &BTPrefs_t::SetDownloadWindowRect, {4, 4, 790, 541}},
  };
  for (const Case& c : cases) {
    BTPrefs_t p;
    EXPECT_EQ(c.first, (p.*c.get)("usb0"));
    Rect_t second = c.first;
    second += Point_t{25, 25};
    EXPECT_EQ(second, (p.*c.get)("sdio0"));
    // A stored rectangle far outside comes back as stored for its transport.
    (p.*c.set)("usb0", Rect_t{2000, 2000, 2100, 2100});
    EXPECT_EQ((Rect_t{2000, 2000, 2100, 2100}), (p.*c.get)("usb0"));
    // ... and the next new one cascades from it, back inside.
    EXPECT_EQ((Rect_t{10, 10, 110, 110}), (p.*c.get)("com1@115200"));
  }
}

}  // namespace
