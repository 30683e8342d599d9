// The throughput test window in the whole program, offscreen, on a
// controller of the emulator behind a pseudo-terminal on COM8: the settings
// that cannot start a test are named in "Throughput Test Error" boxes, a
// started test shows its status records, and the window aborts it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>

#include <mutex>
#include <string>
#include <vector>

#include "../../hcicontrolwindow/apprig.h"
#include "pairedwindowfixture.h"
#include "btclientserver/btserver.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btapp/transportselectdialog.h"
#include "platform/boxpresenter.h"
#include "throughputtests/throughputtestrequests.h"
#include "throughputtests/ui/throughputwindow.h"
#include "win32support/ui/modaldialog.h"

namespace {

using pairedwindows::OpenThroughputWindow;

// The emulator, the ports and the box recorder come from the base fixture, which skips the test
// when the emulator cannot start.
class ThroughputWindowTest : public pairedwindows::PairedWindowTest {
 protected:
  // Joins caption and text exactly as Boxes() does, so the two have to change together.
  static std::string Error(const char* text) { return std::string("Throughput Test Error: ") + text; }
};

// One window is carried through all the stages, so each stage builds on the settings the previous
// one left and has to put back what it spoiled.
TEST_F(ThroughputWindowTest, RefusalsStartedTestAndAbort) {
  // A failed ASSERT inside the lambda leaves only the lambda, so the exit code is still checked
  // afterwards.
  int code = apprig::RunProgram([&]() {
    ThroughputWindow_t* window = OpenThroughputWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->Control(eTPTC_tx_execute)->isEnabled()) << "nothing before HCI is active";
    qobject_cast<QAbstractButton*>(window->Control(eTPTC_hci_active))->click();
    // Activation does not finish within the click, so the test waits for it before expecting the
    // button to be enabled.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return window->HCIActive(); }));
    ASSERT_TRUE(window->Control(eTPTC_tx_execute)->isEnabled());

    // Checking "Isochronous:" checks "Fixed write size:"; unchecking the
    // latter unchecks the former.
    Check(window, eTPTC_tx_iso_check, true);
    EXPECT_TRUE(window->GetButtonCheck(window->Control(eTPTC_tx_fixed_check)));
    Check(window, eTPTC_tx_fixed_check, false);
    EXPECT_FALSE(window->GetButtonCheck(window->Control(eTPTC_tx_iso_check)));

    // Each refusal names its fault; nothing is started.
    Type(window, eTPTC_tx_handle_combo, "0x001");
    Check(window, eTPTC_tx_pattern_radio, true);
    // ASCII is switched on before the typing, so "abc" counts as three bytes and ten repetitions
    // make 30.
    Check(window, eTPTC_tx_ascii_check, true);
    Type(window, eTPTC_tx_pattern_edit, "abc");
    Type(window, eTPTC_tx_count_edit, "10");
    EXPECT_EQ("Total bytes: 30 (0x1E)", Shown(window, eTPTC_tx_total));
    struct Case {
      int position;
      const char* text;
      const char* box;
    } cases[] = {
        {eTPTC_tx_handle_combo, "0x1000", "Invalid connection handle."},
        {eTPTC_tx_count_edit, "x", "Invalid count.  The count must be a nonzero number."},
        {eTPTC_tx_count_edit, "0", "Invalid count.  The count must be a nonzero number."},
        {eTPTC_tx_pattern_edit, "", "No data has been provided for the test."},
    };
    for (const Case& c : cases) {
      // The good value is kept and typed back at the end of the round, so each case has exactly
      // one bad setting and its box can only be about that one.
      const std::string before = Shown(window, c.position);
      Type(window, c.position, c.text);
      qobject_cast<QAbstractButton*>(window->Control(eTPTC_tx_execute))->click();
      // Boxes() empties the record as it reads it, so each round sees only its own box. Comparing
      // the whole list also catches a second box.
      EXPECT_EQ(std::vector<std::string>{Error(c.box)}, Boxes()) << c.text;
      EXPECT_FALSE(window->TransmitRunning());
      EXPECT_EQ("Execute Test", Shown(window, eTPTC_tx_execute));
      Type(window, c.position, before);
    }
    // A fixed write size of 0 names the size.
    Check(window, eTPTC_tx_fixed_check, true);
    Type(window, eTPTC_tx_size_edit, "0");
    qobject_cast<QAbstractButton*>(window->Control(eTPTC_tx_execute))->click();
    EXPECT_EQ(std::vector<std::string>{Error("Invalid block size (valid range 1 - 65535).")}, Boxes());
    // A paced test with interval 0.
    Type(window, eTPTC_tx_size_edit, "500");
    // The size is valid again by now, which leaves the interval as the only fault.
    Check(window, eTPTC_tx_iso_check, true);
    Type(window, eTPTC_tx_interval_edit, "0");
    qobject_cast<QAbstractButton*>(window->Control(eTPTC_tx_execute))->click();
    EXPECT_EQ(std::vector<std::string>{Error("Invalid isochronous throughput interval (valid range 1-1000).")},
              Boxes());
    // Pacing goes off again so that the interval of 0 cannot be what stops the next start.
    Check(window, eTPTC_tx_iso_check, false);
    // A bad hex pattern.
    Check(window, eTPTC_tx_ascii_check, false);
    EXPECT_EQ("61 62 63", Shown(window, eTPTC_tx_pattern_edit)) << "switching ASCII off shows the bytes";
    Type(window, eTPTC_tx_pattern_edit, "AB CDEF");
    EXPECT_EQ("Total bytes: Error (Bad pattern)", Shown(window, eTPTC_tx_total));
    qobject_cast<QAbstractButton*>(window->Control(eTPTC_tx_execute))->click();
    const std::vector<std::string> hex = Boxes();
    ASSERT_EQ(1u, hex.size());
    // Only the beginning is compared, because the box goes on with further text after this
    // sentence.
    EXPECT_EQ(0u, hex[0].find(Error("Invalid hex data."))) << hex[0];
    // Receive: a paced test whose tolerance is 1001.
    Type(window, eTPTC_rx_handle_combo, "0x001");
    Check(window, eTPTC_rx_pattern_radio, true);
    Type(window, eTPTC_rx_pattern_edit, "abc");
    // The count, block size and interval are all acceptable, so the start gets as far as the
    // tolerance check.
    Type(window, eTPTC_rx_count_edit, "1");
    Check(window, eTPTC_rx_iso_check, true);
    Type(window, eTPTC_rx_block_edit, "100");
    Type(window, eTPTC_rx_interval_edit, "10");
    Type(window, eTPTC_rx_tolerance_edit, "1001");
    qobject_cast<QAbstractButton*>(window->Control(eTPTC_rx_execute))->click();
    EXPECT_EQ(std::vector<std::string>{Error("Invalid isochronous delay tolerance.")}, Boxes());
    EXPECT_FALSE(window->ReceiveRunning());

    // A test that starts shows its records; the window aborts it, and the
    // cancelled end shows no box.
    Type(window, eTPTC_tx_size_edit, "1000");
    Type(window, eTPTC_tx_pattern_edit, "01 02 03 04");
    // Four bytes repeated 100000000 times are 400000000 bytes, enough for the test to be still
    // running when it is aborted below.
    Type(window, eTPTC_tx_count_edit, "100000000");
    qobject_cast<QAbstractButton*>(window->Control(eTPTC_tx_execute))->click();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(window->TransmitRunning());
    // The same button starts and aborts. Its text follows the running state, so the next click on
    // it is an abort.
    EXPECT_EQ("Abort Test", Shown(window, eTPTC_tx_execute));
    EXPECT_FALSE(window->Control(eTPTC_tx_count_edit)->isEnabled()) << "settings are fixed while it runs";
    ASSERT_TRUE(apprig::WaitUntil([&]() { return Shown(window, eTPTC_tx_results + 1) != "0 (0x0)"; }))
        << "the enqueued bytes show";
    // The results are read by offset from eTPTC_tx_results, so these numbers have to follow any
    // change in the order of the result controls.
    EXPECT_NE("Not yet sent", Shown(window, eTPTC_tx_results + 15)) << "the first byte time shows";
    EXPECT_TRUE(apprig::SaveScreenshot("throughput_window_running.png"));
    qobject_cast<QAbstractButton*>(window->Control(eTPTC_tx_execute))->click();
    // The abort click only asks for the end; the window leaves the running state later.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !window->TransmitRunning(); }));
    EXPECT_EQ("Execute Test", Shown(window, eTPTC_tx_execute));
    // Pending work gets time to finish first, so that a box shown late would still be caught.
    apprig::Settle();
    EXPECT_TRUE(Boxes().empty()) << "a cancelled test shows no box";
    EXPECT_TRUE(window->Control(eTPTC_tx_count_edit)->isEnabled());
    EXPECT_TRUE(apprig::SaveScreenshot("throughput_window_aborted.png"));
  });
  EXPECT_EQ(0, code);
}

// The default layout shows every text whole and no control runs into
// another; its screenshot is kept.
TEST_F(ThroughputWindowTest, TheDefaultLayoutShowsEveryTextWhole) {
  // Declared outside the lambda so that the findings outlast the window and can be reported after
  // the program has ended.
  std::vector<std::string> faults;
  int code = apprig::RunProgram([&]() {
    ThroughputWindow_t* window = OpenThroughputWindow();
    ASSERT_NE(window, nullptr);
    faults = apprig::LayoutFaults(window);
    EXPECT_TRUE(apprig::SaveWindowScreenshot(window->WindowHandle(), "throughput_window_default.png"));
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

using pairedwindows::AddressText;
using pairedwindows::EventRecorder;
using pairedwindows::SendCommand;

// The link is made with HCI commands through the program itself. A then sends to B once to the end
// and once until aborted, and finally the link is dropped to see the handle lists empty.
TEST_F(ThroughputWindowTest, APairOfWindowsRunsATestOverALinkAndAborts) {
  int code = apprig::RunProgram([&]() {
    ThroughputWindow_t* a = OpenThroughputWindow("com8");
    ASSERT_NE(a, nullptr);
    qobject_cast<QAbstractButton*>(a->Control(eTPTC_hci_active))->click();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return a->HCIActive(); })) << a->Transport();
    ThroughputWindow_t* b = OpenThroughputWindow("com9");
    ASSERT_NE(b, nullptr);
    // Events are looked up by transport name, so both windows on one transport would mix up the
    // two sides.
    ASSERT_STRNE(a->Transport(), b->Transport());
    qobject_cast<QAbstractButton*>(b->Control(eTPTC_hci_active))->click();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return b->HCIActive(); })) << b->Transport();
    // B takes a link from A.
    // The pipeline owns its listeners.
    EventRecorder& events = *new EventRecorder;
    const int32 subscriber = g_bt_server->AddPacketSubscriber(&events);
    ASSERT_GE(subscriber, 0);
    // The names are copied into strings because they serve as lookup keys for the rest of the
    // test.
    const std::string ta = a->Transport(), tb = b->Transport();
    std::vector<uint8> p;
    // The value 3 turns on both inquiry scan and page scan; without page scan B would not answer
    // A's connection attempt.
    SendCommand(tb.c_str(), "Write_Scan_Enable", {{"Scan_Enable", 3}});
    SendCommand(tb.c_str(), "Read_BD_ADDR", {});
    // Command Complete events come for other commands too, and Find returns the latest. The low
    // opcode byte 0x09 at p[1] picks out Read_BD_ADDR. The address takes p[4] to p[9], after the
    // status at p[3], hence the ten bytes.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return events.Find(tb, 0x0E, p) && p.size() >= 10 && p[1] == 0x09; }));
    const std::string address_b = AddressText(p.data() + 4);
    SendCommand(ta.c_str(), "Create_Connection",
                {{"Packet_Type", 0xCC18},
                 {"Page_Scan_Repetition_Mode", 1},
                 {"Page_Scan_Mode", 0},
                 {"Clock_Offset_Valid", 0},
                 {"Clock_Offset", 0},
                 {"Allow_Role_Switch", 0}},
                address_b);
    // A Connection Request starts with the caller's address, so its first six bytes are what B
    // names when it accepts.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return events.Find(tb, 0x04, p) && p.size() >= 6; }));
    SendCommand(tb.c_str(), "Accept_Connection_Request", {{"Role", 1}}, AddressText(p.data()));
    std::vector<uint8> complete_a, complete_b;
    // Each side gets its own Connection Complete, and the window tests need both ends up before
    // they go on.
    ASSERT_TRUE(
        apprig::WaitUntil([&]() { return events.Find(ta, 0x03, complete_a) && events.Find(tb, 0x03, complete_b); }));
    ASSERT_EQ(0, complete_a[0]);
    ASSERT_EQ(0, complete_b[0]);
    char handle_a[16], handle_b[16];
    // The handle follows the status byte, low byte first: 0x0C and 0x00 become "0x00C", the form
    // the lists show. Each controller numbers its own links, so the two handles need not be equal.
    snprintf(handle_a, sizeof handle_a, "0x%03X", complete_a[1] | (complete_a[2] << 8));
    snprintf(handle_b, sizeof handle_b, "0x%03X", complete_b[1] | (complete_b[2] << 8));

    // Both handle lists of each window offer the transport's ACL link as it
    // comes up, and an empty handle takes it.
    for (auto [window, handle] : {std::pair{a, std::string(handle_a)}, std::pair{b, std::string(handle_b)}}) {
      for (int combo : {eTPTC_tx_handle_combo, eTPTC_rx_handle_combo}) {
        // The whole list is compared, so a handle offered twice or one from the other transport
        // fails too.
        ASSERT_TRUE(apprig::WaitUntil([&]() { return Items(window, combo) == std::vector<std::string>{handle}; }))
            << window->Transport() << " " << combo;
        EXPECT_EQ(handle, Shown(window, combo));
      }
    }
    EXPECT_TRUE(apprig::SaveScreenshot("throughput_window_handles.png"));

    // The same pattern on both sides: B receives what A sends.
    Type(a, eTPTC_tx_handle_combo, handle_a);
    Check(a, eTPTC_tx_pattern_radio, true);
    Check(a, eTPTC_tx_ascii_check, false);
    Type(a, eTPTC_tx_pattern_edit, "00 11 22 33 44 55 66 77 88 99");
    // Ten bytes repeated 600 times are 6000 bytes, 0x1770 in hex and 5.86 KB, the text both
    // windows have to show at the end.
    Type(a, eTPTC_tx_count_edit, "600");
    Type(b, eTPTC_rx_handle_combo, handle_b);
    Check(b, eTPTC_rx_iso_check, false);
    Check(b, eTPTC_rx_pattern_radio, true);
    Check(b, eTPTC_rx_ascii_check, false);
    Type(b, eTPTC_rx_pattern_edit, "00 11 22 33 44 55 66 77 88 99");
    Type(b, eTPTC_rx_count_edit, "600");
    // The receiver starts first so that it is already listening when A's first bytes arrive.
    qobject_cast<QAbstractButton*>(b->Control(eTPTC_rx_execute))->click();
    qobject_cast<QAbstractButton*>(a->Control(eTPTC_tx_execute))->click();
    EXPECT_TRUE(Boxes().empty());
    // Both ends have to stop by themselves here, and the wait is given an explicit limit because
    // the whole transfer has to fit in it.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !a->TransmitRunning() && !b->ReceiveRunning(); }, 20000));
    EXPECT_EQ("6000 (0x1770; 5.86 KB)", Shown(a, eTPTC_tx_results + 3)) << "sent";
    EXPECT_EQ("6000 (0x1770; 5.86 KB)", Shown(b, eTPTC_rx_results + 1)) << "received";
    EXPECT_EQ("0 (0x0)", Shown(b, eTPTC_rx_results + 17)) << "bit errors";
    EXPECT_EQ("0 (0x0)", Shown(b, eTPTC_rx_results + 19)) << "dropped bytes";
    EXPECT_EQ(std::string::npos, Shown(b, eTPTC_rx_results + 15).find("not complete"));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(apprig::SaveScreenshot("throughput_window_pair.png"));

    // A long run, aborted from A's window: A's test stops; B's is aborted
    // from B's.
    Type(a, eTPTC_tx_count_edit, "10000000");
    // 100000000 bytes in all, so neither side finishes before it is aborted.
    Type(b, eTPTC_rx_count_edit, "10000000");
    qobject_cast<QAbstractButton*>(b->Control(eTPTC_rx_execute))->click();
    qobject_cast<QAbstractButton*>(a->Control(eTPTC_tx_execute))->click();
    // B may still show the 6000 bytes of the first run, or 0 at the start of the new one. Any
    // other text proves that data of the second run has arrived.
    ASSERT_TRUE(apprig::WaitUntil([&]() {
      return Shown(b, eTPTC_rx_results + 1) != "0 (0x0)" && Shown(b, eTPTC_rx_results + 1) != "6000 (0x1770; 5.86 KB)";
    }));
    qobject_cast<QAbstractButton*>(a->Control(eTPTC_tx_execute))->click();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !a->TransmitRunning(); }));
    // A receiver does not end when its sender stops; it goes on waiting for the remaining bytes
    // until it is aborted itself.
    EXPECT_TRUE(b->ReceiveRunning());
    qobject_cast<QAbstractButton*>(b->Control(eTPTC_rx_execute))->click();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !b->ReceiveRunning(); }));
    apprig::Settle();
    EXPECT_TRUE(Boxes().empty()) << "cancelled tests show no box";

    // The link goes: the lists lose its handle and the texts that named it
    // are cleared; a handle typed by hand that was never listed stays.
    Type(b, eTPTC_tx_handle_combo, "0x123");
    // A drops the link by its own handle number, and B learns of it from its own controller.
    SendCommand(ta.c_str(), "Disconnect",
                {{"Connection_Handle", (uint32)(complete_a[1] | (complete_a[2] << 8))}, {"Reason", 0x13}});
    // All four lists are awaited before any text is checked, since the two windows hear of the
    // lost link separately.
    for (ThroughputWindow_t* window : {a, b})
      for (int combo : {eTPTC_tx_handle_combo, eTPTC_rx_handle_combo})
        ASSERT_TRUE(apprig::WaitUntil([&]() { return Items(window, combo).empty(); })) << window->Transport();
    EXPECT_EQ("", Shown(a, eTPTC_tx_handle_combo));
    EXPECT_EQ("", Shown(a, eTPTC_rx_handle_combo));
    // This text survives although the list beside it is empty, because only a handle that was
    // listed is cleared.
    EXPECT_EQ("0x123", Shown(b, eTPTC_tx_handle_combo));
    EXPECT_EQ("", Shown(b, eTPTC_rx_handle_combo));
    // The recorder is taken out while the program and its server are still running.
    g_bt_server->RemovePacketSubscriber(subscriber);
  });
  EXPECT_EQ(0, code);
}

}  // namespace
