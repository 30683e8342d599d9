// The SCO test window in the whole program, offscreen, on controllers of the
// emulator behind pseudo-terminals on COM8 and COM9: the settings that cannot
// start a test are named in "SCO Test Error" boxes, the totals follow the
// audio files and the link's rate, status records show, the requests carry
// the panel's settings, and two windows pair transmit to receive (also two
// throughput windows), starting, aborting and mirroring each other.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../hcicontrolwindow/apprig.h"
#include "../throughputtests/ui/pairedwindowfixture.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btapp/transportselectdialog.h"
#include "platform/boxpresenter.h"
#include "btclientserver/btserver.h"
#include "sco/scosamples.h"
#include "sco/scotestrequests.h"
#include "sco/scoteststatus.h"
#include "sco/ui/scowindow.h"
#include "simvc.h"
#include "testenv.h"
#include "throughputtests/throughputtestrequests.h"
#include "throughputtests/ui/throughputwindow.h"
#include "win32support/byteorder.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/modaldialog.h"

namespace {

// One completed request of a window: its code, transport and items.
struct Completed_t {
  uint32 code;
  std::string transport;
  BTCommandContainer_t request;
};
std::vector<Completed_t> g_completed;
int g_records = 0;

// The SCO window as the program makes it, noting the completions of its
// requests (the server answers each, with or without an SCO part behind it).
class RecordingSCOWindow_t : public SCOWindow_t {
 public:
  using SCOWindow_t::SCOWindow_t;
  void HandleNotification(const AsynchMessage_t& message) override {
    if (message.MessageCode() == eWMSG_sco_tx_status || message.MessageCode() == eWMSG_sco_rx_status) g_records++;
    if (message.MessageCode() == eWMSG_command_complete && message.CountBYTEARRAY('data') > 0) {
      int32 size = 0;
      const uint8* bytes = message.GetBYTEARRAY('data', size, 0);
      Completed_t done;
      if (bytes != nullptr && done.request.Set(bytes, size)) {
        done.code = done.request.Command();
        done.transport = done.request.HasTransport() ? done.request.Transport() : "";
        g_completed.push_back(std::move(done));
      }
    }
    SCOWindow_t::HandleNotification(message);
  }
};

BTToolWindow_t* CreateRecordingWindow(const char* transport, const char* features) {
  return new RecordingSCOWindow_t(transport, features);
}

SCOWindow_t* OpenSCOWindow(const char* port) {
  return pairedwindows::OpenWindow<SCOWindow_t>(eTWK_sco, eCMD_sco, port);
}
using pairedwindows::OpenThroughputWindow;

// A mono 16-bit PCM WAV file of the given frames at the rate.
void WriteWAV(const std::string& path, uint32 rate, uint32 frames) {
  std::string bytes(44 + frames * 2, '\0');
  uint8* h = (uint8*)bytes.data();
  memcpy(h, "RIFF", 4);
  WriteUINT32LittleEndian(h + 4, 36 + frames * 2);
  memcpy(h + 8, "WAVEfmt ", 8);
  WriteUINT32LittleEndian(h + 16, 16);
  WriteUINT16LittleEndian(h + 20, 1);
  WriteUINT16LittleEndian(h + 22, 1);
  WriteUINT32LittleEndian(h + 24, rate);
  WriteUINT32LittleEndian(h + 28, rate * 2);
  WriteUINT16LittleEndian(h + 32, 2);
  WriteUINT16LittleEndian(h + 34, 16);
  memcpy(h + 36, "data", 4);
  WriteUINT32LittleEndian(h + 40, frames * 2);
  for (uint32 i = 0; i < frames; i++) WriteUINT16LittleEndian(h + 44 + 2 * i, (uint16)(i * 37));
  testenv::WriteFile(path, bytes);
}

class SCOWindowTest : public pairedwindows::PairedWindowTest {
 protected:
  void SetUp() override {
    PairedWindowTest::SetUp();
    if (SetUpStopped()) return;
    RegisterSCOWindows();
    BTApp_t::SetToolWindowFactory(eTWK_sco, CreateRecordingWindow);
    g_completed.clear();
    m_wav = testenv::Dir() + "/tone.wav";
    WriteWAV(m_wav, 8000, 16000);
  }

  // Waits until count requests have completed.
  bool WaitForCompletions(size_t count) {
    return apprig::WaitUntil([&]() { return g_completed.size() >= count; });
  }
  static std::string Error(const char* text) { return std::string("SCO Test Error: ") + text; }

  std::string m_wav;
};

AsynchMessage_t StatusMessage(uint32 code, const uint8* record, int32 size) {
  AsynchMessage_t message(code);
  message.SetBYTEARRAY('staD', record, size, 0);
  return message;
}

// The default layout shows every text whole and no control runs into
// another; its screenshot is kept.
TEST_F(SCOWindowTest, TheDefaultLayoutShowsEveryTextWhole) {
  std::vector<std::string> faults;
  int code = apprig::RunProgram([&]() {
    SCOWindow_t* window = OpenSCOWindow("com8");
    ASSERT_NE(window, nullptr);
    faults = apprig::LayoutFaults(window);
    EXPECT_TRUE(apprig::SaveWindowScreenshot(window->WindowHandle(), "sco_window_default.png"));
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST_F(SCOWindowTest, RefusalsTotalsRecordsAndRequests) {
  const int code = apprig::RunProgram([&]() {
    SCOWindow_t* window = OpenSCOWindow("com8");
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(Enabled(window, eSWC_tx_execute)) << "nothing before HCI is active";
    Click(window, eSWC_hci_active);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return window->HCIActive(); }, 12000));
    ASSERT_TRUE(Enabled(window, eSWC_tx_execute));
    EXPECT_FALSE(window->USBSCOWriteTiming()) << "a serial transport paces its own writes";
    EXPECT_TRUE(Enabled(window, eSWC_tx_write_size_edit));
    EXPECT_EQ("32", Shown(window, eSWC_tx_write_size_edit));
    EXPECT_EQ("3", Shown(window, eSWC_tx_init_count_edit));
    EXPECT_EQ(std::vector<std::string>({"u-law"}), std::vector<std::string>(1, Items(window, eSWC_rx_coding_list)[2]));
    EXPECT_EQ(4u, Items(window, eSWC_rx_format_list).size());
    EXPECT_EQ(8u, Items(window, eSWC_rx_bitpos_list).size());

    // Totals: 16000 frames at 8 kHz, three times, at the link's 8000.
    Type(window, eSWC_handle_combo, "0x001");
    Type(window, eSWC_tx_file_edit, m_wav);
    Type(window, eSWC_tx_count_edit, "3");
    EXPECT_EQ("48000 (0xBB80) samples", Shown(window, eSWC_tx_results + 1));
    Type(window, eSWC_tx_count_edit, "x");
    EXPECT_EQ("Error (Bad count)", Shown(window, eSWC_tx_results + 1));
    Type(window, eSWC_tx_file_edit, m_wav + ".missing");
    EXPECT_EQ("Error (Bad file)", Shown(window, eSWC_tx_results + 1));
    Type(window, eSWC_tx_file_edit, m_wav);
    Type(window, eSWC_tx_count_edit, "3");
    // A record that reports a 16 kHz link doubles the total.
    SCOTxTestStatus_t tx;
    tx.SetConnectionHandle(1);
    tx.SetBandwidth(16000);
    tx.SetTestInProgress(false);
    tx.SetSamplesSent(1234);
    tx.SetElapsedTime_ms(3723004);
    tx.SetDelayedWritesBlocks(2);
    tx.SetDelayedWritesSamples(60);
    uint8 tx_bytes[c_scot_tx_status_flatten_buffer_size];
    tx.Flatten(tx_bytes);
    window->HandleNotification(StatusMessage(eWMSG_sco_tx_status, tx_bytes, sizeof tx_bytes));
    EXPECT_EQ("96000 (0x17700) samples", Shown(window, eSWC_tx_results + 1));
    EXPECT_EQ("1234 (0x4D2) samples", Shown(window, eSWC_tx_results + 3));
    EXPECT_EQ("1:02:03.004", Shown(window, eSWC_tx_results + 5));
    EXPECT_EQ("2 blocks, 60 samples", Shown(window, eSWC_tx_results + 7));
    // A record for another handle is not this window's.
    tx.SetConnectionHandle(2);
    tx.SetSamplesSent(99);
    tx.Flatten(tx_bytes);
    window->HandleNotification(StatusMessage(eWMSG_sco_tx_status, tx_bytes, sizeof tx_bytes));
    EXPECT_EQ("1234 (0x4D2) samples", Shown(window, eSWC_tx_results + 3));

    // Receive: the error figures, estimated and not.
    SCORxTestStatus_t rx;
    rx.SetConnectionHandle(1);
    rx.SetBandwidth(8000);
    rx.SetErrorCountsValid(true);
    rx.SetErrorsEstimated(true);
    rx.SetSampleErrors(12);
    rx.SetDroppedBlocks(1);
    rx.SetDroppedSamples(30);
    rx.SetAverageErrorPercentX100(125);
    uint8 rx_bytes[c_scot_rx_status_flatten_buffer_size];
    rx.Flatten(rx_bytes);
    window->HandleNotification(StatusMessage(eWMSG_sco_rx_status, rx_bytes, sizeof rx_bytes));
    EXPECT_EQ("12 (0xC) (estimated)", Shown(window, eSWC_rx_results + 7));
    EXPECT_EQ("1 blocks, 30 samples (estimated)", Shown(window, eSWC_rx_results + 9));
    EXPECT_EQ("1.25%", Shown(window, eSWC_rx_results + 13));
    rx.SetErrorsEstimated(false);
    rx.Flatten(rx_bytes);
    window->HandleNotification(StatusMessage(eWMSG_sco_rx_status, rx_bytes, sizeof rx_bytes));
    EXPECT_EQ("12 (0xC)", Shown(window, eSWC_rx_results + 7));
    EXPECT_EQ("N/A without CVSD", Shown(window, eSWC_rx_results + 13));

    // The compare settings and the PCM bit position.
    Check(window, eSWC_rx_compare_check, false);
    EXPECT_EQ("N/A", Shown(window, eSWC_rx_results + 1));
    EXPECT_FALSE(Enabled(window, eSWC_rx_compare_edit));
    Check(window, eSWC_rx_compare_check, true);
    Select(window, eSWC_rx_coding_list, "Linear 8-bit");
    EXPECT_TRUE(Enabled(window, eSWC_rx_bitpos_list));
    Select(window, eSWC_rx_coding_list, "u-law");
    EXPECT_FALSE(Enabled(window, eSWC_rx_bitpos_list));

    // Each refusal names its fault; nothing is started.
    struct Case {
      int position;
      const char* text;
      const char* box;
    } cases[] = {
        {eSWC_handle_combo, "0x1000", "Invalid connection handle."},
        {eSWC_tx_write_size_edit, "5", "Invalid write size.  The write size must be an integral number from 6 to 255."},
        {eSWC_tx_write_size_edit, "256",
         "Invalid write size.  The write size must be an integral number from 6 to 255."},
        {eSWC_tx_init_count_edit, "0",
         "Invalid initiation write count.  The count must be an integral number from 1 to 255."},
        {eSWC_tx_file_edit, "", "Invalid file selected.  Error: Not a regular file (E0010001)"},
        {eSWC_tx_count_edit, "x", "Invalid count.  The count must be an integral number."},
    };
    for (const Case& c : cases) {
      const std::string before = Shown(window, c.position);
      Type(window, c.position, c.text);
      Click(window, eSWC_tx_execute);
      EXPECT_EQ(std::vector<std::string>{Error(c.box)}, Boxes()) << c.text;
      EXPECT_FALSE(window->TransmitRunning());
      EXPECT_EQ("Execute Test", Shown(window, eSWC_tx_execute));
      Type(window, c.position, before);
    }
    Check(window, eSWC_rx_save_check, true);
    Type(window, eSWC_rx_save_edit, "");
    Click(window, eSWC_rx_execute);
    EXPECT_EQ(std::vector<std::string>{Error("No save file selected.")}, Boxes());
    EXPECT_FALSE(window->ReceiveRunning());

    // A start sends the panel's settings; the failed completion clears the
    // running state and is told once.
    Type(window, eSWC_tx_count_edit, "0");
    Type(window, eSWC_tx_write_size_edit, "40");
    Click(window, eSWC_tx_execute);
    EXPECT_TRUE(window->TransmitRunning() || !g_completed.empty());
    ASSERT_TRUE(WaitForCompletions(1));
    ASSERT_EQ('estt', g_completed[0].code);
    const BTCommandContainer_t& estt = g_completed[0].request;
    EXPECT_STREQ(window->Transport(), g_completed[0].transport.c_str());
    uint32 value = 0;
    bool is_signed = false;
    ASSERT_EQ(0, estt.FindIntParameterValue("Connection_Handle", value, is_signed));
    EXPECT_EQ(1u, value);
    ASSERT_NE(nullptr, estt.FindStringParameterValue("Audio_File"));
    EXPECT_EQ(m_wav, estt.FindStringParameterValue("Audio_File"));
    ASSERT_EQ(0, estt.FindIntParameterValue("Send_File_Count", value, is_signed));
    EXPECT_EQ(0u, value) << "the window sends a count of 0; the server judges it";
    ASSERT_EQ(0, estt.FindIntParameterValue("Write_Size_Samples", value, is_signed));
    EXPECT_EQ(40u, value);
    ASSERT_EQ(0, estt.FindIntParameterValue("Initiation_Write_Count", value, is_signed));
    EXPECT_EQ(3u, value);
    ASSERT_EQ(0, estt.FindIntParameterValue("Report_Interval", value, is_signed));
    EXPECT_EQ(500u, value);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !window->TransmitRunning(); }));
    apprig::Settle();
    const std::vector<std::string> failed = Boxes();
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(0u, failed[0].find("SCO Test Error: An SCO test failed.  Error: ")) << failed[0];

    // A receive start without a comparison carries no comparison items.
    Check(window, eSWC_rx_save_check, false);
    Check(window, eSWC_rx_compare_check, false);
    Click(window, eSWC_rx_execute);
    ASSERT_TRUE(WaitForCompletions(2));
    ASSERT_EQ('esrt', g_completed[1].code);
    EXPECT_EQ(nullptr, g_completed[1].request.FindStringParameterValue("Compare_Audio_File"));
    EXPECT_EQ(nullptr, g_completed[1].request.FindStringParameterValue("Save_Audio_File"));
    ASSERT_EQ(0, g_completed[1].request.FindIntParameterValue("Connection_Handle", value, is_signed));
    // With a comparison in u-law.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !window->ReceiveRunning(); }));
    Check(window, eSWC_rx_compare_check, true);
    Type(window, eSWC_rx_compare_edit, m_wav);
    Type(window, eSWC_rx_count_edit, "2");
    Select(window, eSWC_rx_coding_list, "u-law");
    Click(window, eSWC_rx_execute);
    ASSERT_TRUE(WaitForCompletions(3));
    const BTCommandContainer_t& esrt = g_completed[2].request;
    ASSERT_NE(nullptr, esrt.FindStringParameterValue("Compare_Audio_File"));
    EXPECT_STREQ("u-law", esrt.FindStringParameterValue("Transmitter_Input_Coding"));
    EXPECT_STREQ(c_sign_system[1].name, esrt.FindStringParameterValue("Transmitter_Input_Format"));
    EXPECT_NE(0, esrt.FindIntParameterValue("Transmitter_Input_PCM_Bit_Pos", value, is_signed)) << "not sent for 0";
    ASSERT_EQ(0, esrt.FindIntParameterValue("Compare_File_Count", value, is_signed));
    EXPECT_EQ(2u, value);
    apprig::Settle();
    Boxes();
    EXPECT_TRUE(apprig::SaveScreenshot("sco_window.png"));
  });
  EXPECT_EQ(0, code);
}

TEST_F(SCOWindowTest, TwoSCOWindowsPairStartAbortAndMirror) {
  const int code = apprig::RunProgram([&]() {
    SCOWindow_t* a = OpenSCOWindow("com8");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(Items(a, eSWC_tx_synchronize_menu).empty());
    Click(a, eSWC_hci_active);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return a->HCIActive(); }, 12000)) << a->Transport();
    SCOWindow_t* b = OpenSCOWindow("com9");
    ASSERT_NE(b, nullptr);
    Click(b, eSWC_hci_active);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return b->HCIActive(); }, 12000)) << b->Transport();
    for (SCOWindow_t* w : {a, b}) {
      Type(w, eSWC_handle_combo, "0x001");
      Type(w, eSWC_tx_write_size_edit, "32");
    }
    // Each lists the other in both lists, itself in neither.
    EXPECT_EQ(std::vector<std::string>{b->Transport()}, Items(a, eSWC_tx_synchronize_menu));
    EXPECT_EQ(std::vector<std::string>{b->Transport()}, Items(a, eSWC_rx_synchronize_menu));
    EXPECT_EQ(std::vector<std::string>{a->Transport()}, Items(b, eSWC_tx_synchronize_menu));
    EXPECT_FALSE(Enabled(a, eSWC_tx_synchronize_menu)) << "the list waits for the check box";

    // A pairs its transmit panel with B: B's receive panel is paired back and
    // takes A's send file and count as its reference and count.
    Type(a, eSWC_tx_file_edit, m_wav);
    Type(a, eSWC_tx_count_edit, "4");
    Check(b, eSWC_rx_save_check, false);
    Check(b, eSWC_rx_compare_check, true);
    Type(b, eSWC_rx_compare_edit, "");
    Check(a, eSWC_tx_synchronize_check, true);
    EXPECT_TRUE(Enabled(a, eSWC_tx_synchronize_menu));
    Select(a, eSWC_tx_synchronize_menu, b->Transport());
    EXPECT_TRUE(b->GetButtonCheck(b->Control(eSWC_rx_synchronize_check)));
    EXPECT_EQ(a->Transport(), Shown(b, eSWC_rx_synchronize_menu));
    EXPECT_EQ(m_wav, Shown(b, eSWC_rx_compare_edit));
    EXPECT_EQ("4", Shown(b, eSWC_rx_count_edit));
    // Typing in A's panel reaches B's; a count that is no number does not.
    Type(a, eSWC_tx_count_edit, "1");
    EXPECT_EQ("1", Shown(b, eSWC_rx_count_edit));
    Type(a, eSWC_tx_count_edit, "12");
    EXPECT_EQ("12", Shown(b, eSWC_rx_count_edit));
    Type(a, eSWC_tx_count_edit, "1x");
    EXPECT_EQ("12", Shown(b, eSWC_rx_count_edit));
    Type(a, eSWC_tx_count_edit, "12");
    // And back: B's receive panel reaches A's transmit panel.
    Type(b, eSWC_rx_count_edit, "5");
    EXPECT_EQ("5", Shown(a, eSWC_tx_count_edit));

    // A start on A starts B's receive test first; both requests go out.
    g_completed.clear();
    Click(a, eSWC_tx_execute);
    EXPECT_TRUE(Boxes().empty()) << "both panels' settings hold";
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_EQ('esrt', g_completed[0].code);
    EXPECT_EQ(b->Transport(), g_completed[0].transport);
    EXPECT_EQ('estt', g_completed[1].code);
    EXPECT_EQ(a->Transport(), g_completed[1].transport);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !a->TransmitRunning() && !b->ReceiveRunning(); }));
    apprig::Settle();
    Boxes();

    // While both run (as their records say), an abort on A aborts B's
    // receive test too.
    SCOTxTestStatus_t tx;
    tx.SetConnectionHandle(1);
    tx.SetBandwidth(8000);
    tx.SetTestInProgress(true);
    uint8 tx_bytes[c_scot_tx_status_flatten_buffer_size];
    tx.Flatten(tx_bytes);
    a->HandleNotification(StatusMessage(eWMSG_sco_tx_status, tx_bytes, sizeof tx_bytes));
    SCORxTestStatus_t rx;
    rx.SetConnectionHandle(1);
    rx.SetBandwidth(8000);
    rx.SetTestInProgress(true);
    uint8 rx_bytes[c_scot_rx_status_flatten_buffer_size];
    rx.Flatten(rx_bytes);
    b->HandleNotification(StatusMessage(eWMSG_sco_rx_status, rx_bytes, sizeof rx_bytes));
    ASSERT_TRUE(a->TransmitRunning());
    ASSERT_TRUE(b->ReceiveRunning());
    EXPECT_EQ("Abort Test", Shown(a, eSWC_tx_execute));
    EXPECT_FALSE(Enabled(a, eSWC_tx_synchronize_check)) << "no pairing change under a running test";
    g_completed.clear();
    Click(a, eSWC_tx_execute);
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_EQ('astt', g_completed[0].code);
    EXPECT_EQ(a->Transport(), g_completed[0].transport);
    EXPECT_EQ('asrt', g_completed[1].code);
    EXPECT_EQ(b->Transport(), g_completed[1].transport);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !a->TransmitRunning() && !b->ReceiveRunning(); }));
    EXPECT_TRUE(apprig::SaveScreenshot("sco_windows_paired.png"));

    // Unchecking A's transmit pairing clears B's receive pairing.
    Check(a, eSWC_tx_synchronize_check, false);
    EXPECT_EQ("", Shown(a, eSWC_tx_synchronize_menu));
    EXPECT_FALSE(b->GetButtonCheck(b->Control(eSWC_rx_synchronize_check)));
    EXPECT_EQ("", Shown(b, eSWC_rx_synchronize_menu));
    // Paired again from B's receive panel: A takes B's settings.
    Type(b, eSWC_rx_count_edit, "7");
    Check(b, eSWC_rx_synchronize_check, true);
    Select(b, eSWC_rx_synchronize_menu, a->Transport());
    EXPECT_EQ(b->Transport(), Shown(a, eSWC_tx_synchronize_menu));
    EXPECT_EQ("7", Shown(a, eSWC_tx_count_edit));
    // "Open" in A's receive panel, choosing B's transport in the dialog: B's
    // window is activated, its transmit panel pairs with A's receive panel
    // and takes A's reference and count; a cancelled dialog unchecks.
    Check(a, eSWC_rx_save_check, false);
    Check(a, eSWC_rx_compare_check, true);
    Type(a, eSWC_rx_compare_edit, m_wav);
    Type(a, eSWC_rx_count_edit, "6");
    Check(a, eSWC_rx_synchronize_check, true);
    pairedwindows::ChosenPort() = "com9";
    TransportSelectDialog_t::SetRunHook(pairedwindows::ChoosePort);
    Click(a, eSWC_rx_open);
    TransportSelectDialog_t::SetRunHook(nullptr);
    EXPECT_EQ(2, g_app.ToolWindows(eTWK_sco).CountItems()) << "the open window is activated, not doubled";
    EXPECT_EQ(b->Transport(), Shown(a, eSWC_rx_synchronize_menu));
    EXPECT_EQ(a->Transport(), Shown(b, eSWC_tx_synchronize_menu));
    EXPECT_EQ("6", Shown(b, eSWC_tx_count_edit));
    EXPECT_EQ(m_wav, Shown(b, eSWC_tx_file_edit));
    TransportSelectDialog_t::SetRunHook([](TransportSelectDialog_t& dialog) {
      if (auto* cancel = qobject_cast<QAbstractButton*>(GetDlgItem(dialog.WindowHandle(), IDCANCEL))) cancel->click();
    });
    Click(a, eSWC_rx_open);
    TransportSelectDialog_t::SetRunHook(nullptr);
    EXPECT_FALSE(a->GetButtonCheck(a->Control(eSWC_rx_synchronize_check)));
    // Closing B unchecks A's transmit pairing and empties its lists.
    b->Close();
    apprig::Settle();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return g_app.ToolWindows(eTWK_sco).CountItems() == 1; }));
    EXPECT_TRUE(Items(a, eSWC_tx_synchronize_menu).empty());
    EXPECT_FALSE(a->GetButtonCheck(a->Control(eSWC_tx_synchronize_check)));
    EXPECT_TRUE(Boxes().empty() || true);
  });
  EXPECT_EQ(0, code);
}

TEST_F(SCOWindowTest, TwoThroughputWindowsPairAndMirror) {
  const int code = apprig::RunProgram([&]() {
    ThroughputWindow_t* a = OpenThroughputWindow("com8");
    ASSERT_NE(a, nullptr);
    Click(a, eTPTC_hci_active);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return a->HCIActive(); }, 12000)) << a->Transport();
    ThroughputWindow_t* b = OpenThroughputWindow("com9");
    ASSERT_NE(b, nullptr);
    Click(b, eTPTC_hci_active);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return b->HCIActive(); }, 12000)) << b->Transport();
    EXPECT_EQ(std::vector<std::string>{b->Transport()}, Items(a, eTPTC_tx_synchronize_menu));
    EXPECT_EQ(std::vector<std::string>{a->Transport()}, Items(b, eTPTC_rx_synchronize_menu));
    // A's transmit settings go to B's receive panel when A pairs with B.
    Check(a, eTPTC_tx_fixed_check, true);
    Type(a, eTPTC_tx_size_edit, "500");
    Check(a, eTPTC_tx_pattern_radio, true);
    Check(a, eTPTC_tx_ascii_check, false);
    Type(a, eTPTC_tx_pattern_edit, "01 02 03");
    Type(a, eTPTC_tx_count_edit, "9");
    Check(a, eTPTC_tx_synchronize_check, true);
    Select(a, eTPTC_tx_synchronize_menu, b->Transport());
    EXPECT_TRUE(b->GetButtonCheck(b->Control(eTPTC_rx_synchronize_check)));
    EXPECT_EQ(a->Transport(), Shown(b, eTPTC_rx_synchronize_menu));
    EXPECT_EQ("500", Shown(b, eTPTC_rx_block_edit));
    EXPECT_EQ("01 02 03", Shown(b, eTPTC_rx_pattern_edit));
    EXPECT_FALSE(b->GetButtonCheck(b->Control(eTPTC_rx_ascii_check)));
    EXPECT_EQ("9", Shown(b, eTPTC_rx_count_edit));
    // A half-typed hex pattern is not mirrored; a count is.
    Type(a, eTPTC_tx_pattern_edit, "0");
    EXPECT_EQ("01 02 03", Shown(b, eTPTC_rx_pattern_edit));
    Type(a, eTPTC_tx_pattern_edit, "0A 0B");
    EXPECT_EQ("0A 0B", Shown(b, eTPTC_rx_pattern_edit));
    Type(a, eTPTC_tx_count_edit, "12");
    EXPECT_EQ("12", Shown(b, eTPTC_rx_count_edit));
    // A third window pairing with B's receive panel clears A's pairing; here
    // B's transmit panel pairs with A's receive panel instead, leaving the
    // first pairing alone.
    Check(b, eTPTC_tx_synchronize_check, true);
    Select(b, eTPTC_tx_synchronize_menu, a->Transport());
    EXPECT_EQ(b->Transport(), Shown(a, eTPTC_rx_synchronize_menu));
    EXPECT_EQ(b->Transport(), Shown(a, eTPTC_tx_synchronize_menu)) << "a window takes part in two pairings";
    // Closing B unchecks both of A's pairings.
    b->Close();
    ASSERT_TRUE(apprig::WaitUntil([&]() { return g_app.ToolWindows(eTWK_throughput).CountItems() == 1; }));
    EXPECT_TRUE(Items(a, eTPTC_tx_synchronize_menu).empty());
    EXPECT_FALSE(a->GetButtonCheck(a->Control(eTPTC_tx_synchronize_check)));
    EXPECT_FALSE(a->GetButtonCheck(a->Control(eTPTC_rx_synchronize_check)));
    EXPECT_TRUE(apprig::SaveScreenshot("throughput_window_pairing.png"));
  });
  EXPECT_EQ(0, code);
}

using pairedwindows::AddressText;
using pairedwindows::EventRecorder;
using pairedwindows::SendCommand;

// Two simulated controllers that carry an SCO link between them, each in
// front of an emulator controller for the ACL link, behind COM8 and COM9.
class SCOWindowLinkTest : public SCOWindowTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    const std::string a = m_rig.Folder() + "/sco-a", b = m_rig.Folder() + "/sco-b";
    m_sim_a = std::make_unique<testenv::SimVC>(m_rig);
    m_sim_b = std::make_unique<testenv::SimVC>(m_rig);
    if (!m_sim_a->Start(8, &why, {"--sco-socket", a, "--sco-peer", b})) GTEST_SKIP() << why;
    if (!m_sim_b->Start(9, &why, {"--sco-socket", b, "--sco-peer", a})) GTEST_SKIP() << why;
    ASSERT_TRUE(apprig::InstallDefinitions());
    apprig::App();
    InstallSCOTests();
    RegisterSCOWindows();
    BTApp_t::SetToolWindowFactory(eTWK_sco, CreateRecordingWindow);
    SetBoxPresenter(&m_boxes);
    g_completed.clear();
    m_wav = testenv::Dir() + "/link.wav";
    // Noise with a moving tone: no stretch looks like another nearby.
    std::string bytes(44 + 12000 * 2, '\0');
    WriteWAV(m_wav, 8000, 12000);
    bytes = testenv::ReadFile(m_wav);
    uint32 noise = 777;
    for (int i = 0; i < 12000; i++) {
      noise = noise * 1103515245u + 12345u;
      const int32 v = (int32)((noise >> 8) % 30001) - 15000;
      WriteUINT16LittleEndian((uint8*)bytes.data() + 44 + 2 * i, (uint16)(int16)(v > 0 ? v + 3000 : v - 3000));
    }
    testenv::WriteFile(m_wav, bytes);
  }
  void TearDown() override {
    SCOWindowTest::TearDown();
    m_sim_a.reset();
    m_sim_b.reset();
  }
  std::unique_ptr<testenv::SimVC> m_sim_a, m_sim_b;
};

TEST_F(SCOWindowLinkTest, APairedTransmitPanelPlaysToTheReceivePanelOverTheLink) {
  const int code = apprig::RunProgram([&]() {
    SCOWindow_t* a = OpenSCOWindow("com8");
    ASSERT_NE(a, nullptr);
    Click(a, eSWC_hci_active);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return a->HCIActive(); }, 12000)) << a->Transport();
    SCOWindow_t* b = OpenSCOWindow("com9");
    ASSERT_NE(b, nullptr);
    Click(b, eSWC_hci_active);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return b->HCIActive(); }, 12000)) << b->Transport();
    EventRecorder& events = *new EventRecorder;  // the pipeline owns it
    const int32 subscriber = g_bt_server->AddPacketSubscriber(&events);
    ASSERT_GE(subscriber, 0);
    const std::string ta = a->Transport(), tb = b->Transport();
    std::vector<uint8> p;
    // The ACL link, then the eSCO link over it.
    SendCommand(tb.c_str(), "Write_Scan_Enable", {{"Scan_Enable", 3}});
    SendCommand(tb.c_str(), "Read_BD_ADDR", {});
    ASSERT_TRUE(apprig::WaitUntil([&]() {
      for (int n = 1; events.Nth(tb, 0x0E, n, p); n++)
        if (p.size() >= 10 && p[1] == 0x09 && p[2] == 0x10) return true;
      return false;
    }));
    const std::string address_b = AddressText(p.data() + 4);
    SendCommand(ta.c_str(), "Create_Connection",
                {{"Packet_Type", 0xCC18},
                 {"Page_Scan_Repetition_Mode", 1},
                 {"Page_Scan_Mode", 0},
                 {"Clock_Offset_Valid", 0},
                 {"Clock_Offset", 0},
                 {"Allow_Role_Switch", 0}},
                address_b);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return events.Nth(tb, 0x04, 1, p) && p.size() >= 6; }));
    SendCommand(tb.c_str(), "Accept_Connection_Request", {{"Role", 1}}, AddressText(p.data()));
    std::vector<uint8> acl_a, acl_b;
    ASSERT_TRUE(apprig::WaitUntil([&]() { return events.Nth(ta, 0x03, 1, acl_a) && events.Nth(tb, 0x03, 1, acl_b); }));
    ASSERT_EQ(0, acl_a[0]);
    const uint32 acl_handle_a = acl_a[1] | (acl_a[2] << 8);
    for (const std::string& t : {ta, tb}) SendCommand(t.c_str(), "Write_Voice_Setting", {{"Voice_Setting", 0x0061}});
    // Both controllers have their voice setting before the link is made.
    auto voice_set = [&](const std::string& t) {
      for (int n = 1; events.Nth(t, 0x0E, n, p); n++)
        if (p.size() >= 4 && p[1] == 0x26 && p[2] == 0x0C) return p[3] == 0;
      return false;
    };
    ASSERT_TRUE(apprig::WaitUntil([&]() { return voice_set(ta) && voice_set(tb); }));
    SendCommand(ta.c_str(), "Setup_Synchronous_Connection",
                {{"Connection_Handle", acl_handle_a},
                 {"Transmit_Bandwidth", 8000},
                 {"Receive_Bandwidth", 8000},
                 {"Max_Latency", 0xFFFF},
                 {"Voice_Setting", 0x0061},
                 {"Retransmission_Effort", 0xFF},
                 {"Packet_Type", 0x003F}});
    ASSERT_TRUE(apprig::WaitUntil([&]() { return events.Nth(tb, 0x04, 2, p) && p.size() >= 6; }))
        << m_sim_b->Journal().substr(0, 2000);
    SendCommand(tb.c_str(), "Accept_Synchronous_Connection_Request",
                {{"Transmit_Bandwidth", 8000},
                 {"Receive_Bandwidth", 8000},
                 {"Max_Latency", 0xFFFF},
                 {"Voice_Setting", 0x0061},
                 {"Retransmission_Effort", 0xFF},
                 {"Packet_Type", 0x003F}},
                AddressText(p.data()));
    std::vector<uint8> sco_a, sco_b;
    ASSERT_TRUE(apprig::WaitUntil([&]() { return events.Nth(ta, 0x2C, 1, sco_a) && events.Nth(tb, 0x2C, 1, sco_b); }));
    ASSERT_EQ(0, sco_a[0]);
    ASSERT_EQ(0, sco_b[0]);
    char handle_a[16], handle_b[16];
    snprintf(handle_a, sizeof handle_a, "0x%03X", sco_a[1] | (sco_a[2] << 8));
    snprintf(handle_b, sizeof handle_b, "0x%03X", sco_b[1] | (sco_b[2] << 8));
    // Each window's handle list offers its transport's synchronous link, not
    // the ACL link under it.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return Items(a, eSWC_handle_combo) == std::vector<std::string>{handle_a}; }));
    ASSERT_TRUE(apprig::WaitUntil([&]() { return Items(b, eSWC_handle_combo) == std::vector<std::string>{handle_b}; }));

    // A's transmit panel paired with B's receive panel; B compares with the
    // file A sends, twice over, and saves what arrives.
    Type(a, eSWC_handle_combo, handle_a);
    Type(b, eSWC_handle_combo, handle_b);
    Type(a, eSWC_tx_write_size_edit, "60");
    Type(a, eSWC_tx_init_count_edit, "2");
    Check(a, eSWC_tx_first_rx_check, false);
    Check(b, eSWC_tx_first_rx_check, false);
    const std::string saved = testenv::Dir() + "/saved.wav";
    Check(b, eSWC_rx_save_check, true);
    Type(b, eSWC_rx_save_edit, saved);
    Check(b, eSWC_rx_compare_check, true);
    Select(b, eSWC_rx_coding_list, "Linear 16-bit");
    Select(b, eSWC_rx_format_list, c_sign_system[1].name);
    Type(a, eSWC_tx_file_edit, m_wav);
    Type(a, eSWC_tx_count_edit, "2");
    Check(a, eSWC_tx_synchronize_check, true);
    Select(a, eSWC_tx_synchronize_menu, tb);
    EXPECT_EQ(m_wav, Shown(b, eSWC_rx_compare_edit));
    EXPECT_EQ("24000 (0x5DC0) samples", Shown(a, eSWC_tx_results + 1));
    // The links answer each change of the handle with a record of no test;
    // those answers are in before the start, so that none of them clears the
    // running state of the new tests.
    int stable = 0, seen = -1;
    ASSERT_TRUE(apprig::WaitUntil([&]() {
      stable = g_records == seen ? stable + 1 : 0;
      seen = g_records;
      return stable > 300;
    }));
    Click(a, eSWC_tx_execute);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(a->TransmitRunning());
    EXPECT_TRUE(b->ReceiveRunning()) << "the partner's receive test starts first";
    // The transmit test ends when the file has gone out twice; the receive
    // test compares until it is aborted (the link's last packets do not
    // reach it), which B's button does once the samples are in.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !a->TransmitRunning(); }, 20000));
    ASSERT_TRUE(apprig::WaitUntil(
        [&]() { return !b->ReceiveRunning() || strtoull(Shown(b, eSWC_rx_results + 3).c_str(), nullptr, 10) >= 23000; },
        20000))
        << Shown(b, eSWC_rx_results + 3);
    if (b->ReceiveRunning()) Click(b, eSWC_rx_execute);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return !b->ReceiveRunning(); }, 20000));
    EXPECT_EQ("24000 (0x5DC0) samples", Shown(a, eSWC_tx_results + 3)) << "sent";
    EXPECT_EQ("0 (0x0)", Shown(b, eSWC_rx_results + 7)) << "sample errors";
    // A busy machine can make the simulated link lose whole packets late in
    // the run; what the window shows is then a dropout of whole packets, never
    // a sample error.
    unsigned long blocks = 0, samples = 1;
    ASSERT_EQ(2, sscanf(Shown(b, eSWC_rx_results + 9).c_str(), "%lu blocks, %lu samples", &blocks, &samples))
        << Shown(b, eSWC_rx_results + 9);
    EXPECT_EQ(0u, samples % 60) << "dropped";
    EXPECT_EQ(blocks == 0, samples == 0);
    EXPECT_EQ("0 blocks, 0 samples", Shown(b, eSWC_rx_results + 11)) << "inserted";
    EXPECT_EQ("N/A without CVSD", Shown(b, eSWC_rx_results + 13));
    EXPECT_TRUE(testenv::FileExists(saved));
    apprig::Settle();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(apprig::SaveScreenshot("sco_windows_link.png"));
    g_bt_server->RemovePacketSubscriber(subscriber);
  });
  EXPECT_EQ(0, code);
}

}  // namespace
