// The inquiry results window of an HCI control window, offscreen against an
// emulated controller: it opens wide enough for its lines, in the list's
// font, beside the list's scroll bar.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QMdiSubWindow>
#include <QScrollBar>

#include <string>
#include <vector>

#include "apprig.h"
#include "btapp/btapp.h"
#include "hcicontrolwindow/hcicontrolrules.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "hcicontrolwindow/inquiryresultswindow.h"

namespace {

constexpr int cComPort = 8;
const char* const cTransport = "com8@115200nfc";

// An Inquiry Result event (code on) of one response.
std::vector<uint8> InquiryResult(uint8 address_byte, uint8 class_byte) {
  std::vector<uint8> event = {0x02, 15, 1};
  for (int i = 0; i < 6; ++i) event.push_back(address_byte);
  event.insert(event.end(), {0x01, 0x00, 0x00});  // page scan repetition mode, reserved
  for (int i = 0; i < 3; ++i) event.push_back(class_byte);
  event.insert(event.end(), {0x00, 0x00});  // clock offset
  return event;
}

// Lines that do not show whole in the list: wider than its viewport, or a
// list that scrolls sideways.
std::vector<std::string> CutLines(InquiryResultsWindow_t* results) {
  std::vector<std::string> cut;
  auto* list = qobject_cast<QListWidget*>(results->List());
  if (list == nullptr) return {"no list"};
  const int viewport = list->viewport()->width();
  for (int row = 0; row < list->count(); ++row) {
    const QRect item = list->visualItemRect(list->item(row));
    if (item.left() < 0 || item.right() >= viewport || list->sizeHintForRow(row) < 0)
      cut.push_back(list->item(row)->text().toStdString() + ": " + std::to_string(item.width()) + " in " +
                    std::to_string(viewport));
  }
  if (list->horizontalScrollBar()->maximum() > 0) cut.push_back("the list scrolls sideways");
  return cut;
}

class InquiryResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(m_rig.BridgeToPty(cComPort).empty()) << m_rig.Log();
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    RegisterHCIControlWindows();
  }
  testenv::BtVirt m_rig;
};

// From the default frame (286 pixels wide, which cut every line) and from a
// saved narrow one, the window opens wide enough; its height stays.
TEST_F(InquiryResultsTest, TheWindowOpensWideEnoughForItsLines) {
  struct Seen {
    Rect_t before{}, frame{};
    int lines = 0;
    std::vector<std::string> cut;
  } seen[2];
  int code = apprig::RunProgram([&]() {
    auto* window =
        static_cast<HCIControlWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_hci_control, cTransport, nullptr));
    ASSERT_NE(window, nullptr);
    for (int round = 0; round < 2; ++round) {
      // The second time from a narrow frame the user saved.
      if (round == 1) g_app.Prefs().SetInquiryResultsWindowRect(cTransport, Rect_t{30, 40, 129, 239});
      seen[round].before = g_app.Prefs().GetInquiryResultsWindowRect(cTransport);
      // Devices of the widest digits, one of them seen many times.
      const std::vector<uint8> wide = InquiryResult(0xDD, 0xDD);
      for (int i = 0; i < 12; ++i) window->ShowAutoDialog(kAutoInquiryResult, wide.data(), (int32)wide.size());
      const std::vector<uint8> other = InquiryResult(0x80, 0x08);
      window->ShowAutoDialog(kAutoInquiryResult, other.data(), (int32)other.size());
      apprig::Settle();
      InquiryResultsWindow_t* results = window->InquiryResults();
      ASSERT_NE(results, nullptr);
      seen[round].lines = qobject_cast<QListWidget*>(results->List())->count();
      seen[round].frame = results->GetFrame();
      seen[round].cut = CutLines(results);
      EXPECT_TRUE(apprig::SaveWindowScreenshot(
          results->SubWindow(), round == 0 ? "inquiry_results_default.png" : "inquiry_results_narrow.png"));
      results->Close();
      apprig::Settle();
      ASSERT_EQ(window->InquiryResults(), nullptr);
    }
  });
  EXPECT_EQ(code, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "default frame" : "saved narrow frame");
    EXPECT_EQ(seen[round].lines, 2);
    EXPECT_TRUE(seen[round].cut.empty()) << ::testing::PrintToString(seen[round].cut);
    EXPECT_GT(seen[round].frame.Width(), seen[round].before.Width());
    EXPECT_EQ(seen[round].frame.Height(), seen[round].before.Height());
  }
}

}  // namespace
