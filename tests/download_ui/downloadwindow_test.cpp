// The download window in the whole program, offscreen, with a link that
// records what the window asks of the server: the controls a read/write mode
// sets and enables, a preset shown and collected again, the boxes of bad
// values and missing files with the focus on the field, Save and Export after
// a save, the remembered folders, the status texts with the final result kept,
// the download protocol the window asks for and the download it hands over,
// the manual window and the auto-close record.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>

#include <string>
#include <vector>

#include "../hcicontrolwindow/apprig.h"
#include "downloadwindowtest.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btapp/transportselectdialog.h"
#include "download/burnimagegenerator.h"
#include "download/configfileparser.h"
#include "download/hexfile.h"
#include "download/hexrecord.h"
#include "download/releaseconfigstatemachine.h"
#include "download/ui/downloadrequest.h"
#include "download/ui/downloadwindow.h"
#include "download/ui/manualdownloadwindow.h"
#include "hcidefdb/ui/commandparametersdialog.h"
#include "platform/boxpresenter.h"
#include "prefs/ui/presetdialogs.h"
#include "testenv.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/ui/modaldialog.h"

namespace {

// Unpacks a message code from its top byte down, so that the log holds readable four-character
// names. For example, 0x7271646C gives "rqdl", the download request that the tests below look for,
// and the abort reads "abtd" in the same way.
std::string Code(uint32 code) {
  std::string text;
  // The shift runs 24, 16, 8, 0 and ends at -8, so it has to be a signed type; an unsigned one
  // would stay at or above 0 for ever.
  for (int shift = 24; shift >= 0; shift -= 8) text += (char)((code >> shift) & 0xFF);
  return text;
}

// Opens succeed at once with the transport idle; protocol requests are
// recorded and answered only when the test says so.
class RecordingLink_t : public NullAppLink_t {
 public:
  // Reports the idle protocol before returning, so a window that opens its transport already has
  // its answer when the call comes back. AnsweringLink_t below replaces this with a later answer,
  // for the path where the window has to wait.
  void OpenTransport(const char* transport) override {
    log.push_back(std::string("open ") + transport);
    AsynchMessage_t message(eWMSG_transport_state);
    g_app.TransportSharingRegistrar_t::ProtocolChanged(transport, TranProtocol_t(eBTTP_idle), 0, false, true);
  }
  // Only recorded: no protocol change is reported back, so whatever the window shows after a close
  // is its own doing.
  void CloseTransport(const char* transport) override { log.push_back(std::string("close ") + transport); }
  // Writes the requested protocol as text, for example "Download@115200nfc", and gives no answer.
  // The window's download therefore stays pending until the test calls TransportProtocolChanged
  // itself, which lets a test look at the state in between.
  void SetProtocol(const char* transport, const TranProtocol_t& protocol, const char* features) override {
    char text[TranProtocol_t::cTextBufferSize];
    protocol.WriteText(text);
    log.push_back(std::string("setP ") + transport + " " + text);
  }
  // A request may carry no transport; it is then logged with an empty name, because building a
  // string from a null pointer is undefined.
  void PostRequest(BTCommandContainer_t& request) override {
    log.push_back(Code(request.Command()) + " " + (request.Transport() ? request.Transport() : ""));
  }
  // Logs the code, the transport and, for a download request, the parts it carries, always in the
  // order mini, firmware, config, standby. A manual standby with a minidriver gives "rqdl
  // com8@115200 mini standby". Expected strings in the tests depend on this order.
  void PostDownloadMessage(const char* transport, AsynchMessage_t* message) override {
    std::string line = Code(message->MessageCode()) + " " + transport;
    // Other messages, such as the abort, come through here too; for them the cast gives null and
    // the line ends after the transport.
    if (auto* request = dynamic_cast<DownloadRequest_t*>(message)) {
      if (request->m_minidriver) line += " mini";
      if (request->m_firmware) line += " firmware";
      if (request->m_config) line += " config";
      // The standby mark is taken from the preset inside the request, not from a flag of the
      // request, and a request without a preset is logged without it.
      if (request->m_preset && request->m_preset->DLManualStandby()) line += " standby";
    }
    log.push_back(line);
    // The message belongs to this method once it is posted, so it is freed here, after the log
    // line has taken what it needs from it.
    delete message;
  }
  void RequestDownloadStatus(const char* transport) override { log.push_back(std::string("rdls ") + transport); }
  // Everything asked of the server, in order of the calls. Tests clear it just before an action
  // and then compare the whole vector, so an extra request fails a test as surely as a lacking
  // one.
  std::vector<std::string> log;
};

// Gives each test its own recording link, scripted message boxes and folder. A test body runs
// inside Run, drives the window through the helpers below as a user would, and then reads the
// outcome from the controls, m_link.log and OnlyBox.
class DownloadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apprig::App();
    ASSERT_TRUE(apprig::InstallDefinitions());
    // The presenter is installed as a global pointer to a member of this fixture, so TearDown has
    // to take it out again before the member is destroyed.
    SetBoxPresenter(&m_boxes);
    m_folder = testenv::MakeSubdir("files");
  }
  void TearDown() override {
    SetBoxPresenter(nullptr);
    SetFileDialogHook(nullptr);
    // The auto-close option outlives a test, and a test that failed half-way could leave it on;
    // the next one would then start with windows being recorded for closing.
    g_download_autoclose = false;
  }
  // The windows are registered through the function passed along, and body runs while m_link
  // stands in for the server. State that a test wants to check after the program has ended must be
  // kept outside body.
  void Run(const std::function<void()>& body) {
    downloadwindowtest::RunWithLink(m_link, body, RegisterDownloadWindows);
  }
  // A window made as the menu command makes it (listed by the application).
  static DownloadWindow_t* Open(const char* transport) {
    return static_cast<DownloadWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_download, transport, nullptr));
  }
  // A Qt button handles click() before it returns; Settle then lets the work queued by the handler
  // run. A click on a disabled button does nothing, so a test must first bring the window into a
  // state where the button is enabled.
  static void Click(DownloadWindow_t* w, int position) {
    qobject_cast<QAbstractButton*>(w->Control(position))->click();
    apprig::Settle();
  }
  // A user's choice in a drop-down list.
  static void Choose(DownloadWindow_t* w, int position, int row) {
    auto* combo = qobject_cast<QComboBox*>(w->Control(position));
    combo->setCurrentIndex(row);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex. Without this
    // line the row would change but handlers bound to the user's choice would not run.
    emit combo->activated(row);
    apprig::Settle();
  }
  static void Type(DownloadWindow_t* w, int position, const std::string& text) {
    w->SetControlText(w->Control(position), text.c_str());
    apprig::Settle();
  }
  // A click toggles, so it is made only when the state differs. When the box is already as wanted,
  // its handler does not run and dependent controls stay as they are. On a disabled box the click
  // has no effect and the old state remains.
  static void Check(DownloadWindow_t* w, int position, bool on) {
    if (w->GetButtonCheck(w->Control(position)) != on) Click(w, position);
  }
  static bool Checked(DownloadWindow_t* w, int position) { return w->GetButtonCheck(w->Control(position)); }
  // Qt's effective state: a control inside a disabled parent counts as disabled too.
  static bool Enabled(DownloadWindow_t* w, int position) { return w->Control(position)->isEnabled(); }
  // Rows count from 0, and CB_ERR (-1) means that no row is selected.
  static int Row(DownloadWindow_t* w, int position) { return w->ComboBoxGetCurSel(w->Control(position)); }
  // Every field a preset's collection reads, set to values that pass.
  static void FillValid(DownloadWindow_t* w, int mode) {
    // The mode comes first because choosing it sets and disables other controls, as the first test
    // below shows; chosen later, it could overwrite values filled in here.
    Choose(w, eDLC_read_write_list, mode);
    // Modes 0, 1, 2, 4 and 6 get row 0 and the others row 1. Row 1 is also what the window picks
    // by itself for modes 3 and 5.
    Choose(w, eDLC_write_verify_list, mode <= 2 || mode == 4 || mode == 6 ? 0 : 1);
    Choose(w, eDLC_sector_erase_list, 0);
    Choose(w, eDLC_config_targeting, 0);
    Type(w, eDLC_max_write_edit, "128");
    Check(w, eDLC_dtr_reset, false);
    Check(w, eDLC_autobaud, false);
    Check(w, eDLC_autobaud_repeat, false);
    Check(w, eDLC_static_check, false);
    Type(w, eDLC_post_reset_edit, "100");
    Type(w, eDLC_repeat_delay_edit, "100");
    // The fields a collection of everything reads, whatever the boxes say.
    Choose(w, eDLC_crystal_combo, 0);
    Type(w, eDLC_error_edit, "0");
    Type(w, eDLC_fs_edit, "0x100");
    // Up to mode 2 the field is an offset, which must lie between 0x1E and 0x7FF0, and 0x40 also
    // stays below the file system at 0x100. The other modes take a location instead.
    Type(w, eDLC_vs_edit, mode <= 2 ? "0x40" : "0x1000");
    Type(w, eDLC_vs_length_edit, "0");
    Type(w, eDLC_ds_edit, "0x2000");
    Type(w, eDLC_ss_edit, "0");
    Type(w, eDLC_remote_count_edit, "4");
    Type(w, eDLC_bd_addr_edit, "001122334455");
    Type(w, eDLC_power_edit, "10");
    Type(w, eDLC_impedance_edit, "0");
    Type(w, eDLC_baud_combo, "115200");
    // All three file boxes end up off, so a collection with files_required passes without a path.
    // A test ticks the one it is about and can tell that a box it sees comes from there.
    Check(w, eDLC_minidriver_check, false);
    Check(w, eDLC_firmware_check, false);
    Check(w, eDLC_config_check, false);
  }
  std::string File(const char* name, const std::string& text) {
    const std::string path = m_folder + "/" + name;
    testenv::WriteFile(path, text);
    return path;
  }
  // The one box shown since the last Clear, as "caption|text".
  std::string OnlyBox() {
    // Reading also empties the presenter, so a second call without a new box gives "boxes: 0".
    // Tests expect that very string where no box may appear; two or more boxes give their count
    // instead of a text.
    std::vector<MessageBoxRequest_t> shown = m_boxes.Shown();
    m_boxes.Clear();
    if (shown.size() != 1) return "boxes: " + std::to_string(shown.size());
    return shown[0].caption + "|" + shown[0].text;
  }

  RecordingLink_t m_link;
  // Records the boxes and answers them from a queue, so a box that asks something gets its answer
  // from QueueAnswer, called before the action.
  ScriptedBoxPresenter_t m_boxes;
  std::string m_folder;
};

// Walks from mode 0 with every box ticked into each mode in turn, and checks what the mode alone
// changed.
TEST_F(DownloadWindowTest, EachReadWriteModeSetsAndEnablesTheDependentControls) {
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    struct {
      int mode;
      int write_verify;  // -1: as the user left it
      bool write_verify_enabled, firmware_enabled, fs_enabled, ds_enabled;
      const char* vs_label;
    } cases[] = {
        {0, -1, true, true, true, false, "VS offset:"},
        {2, 1, false, false, true, false, "VS offset:"},  // 8051 RAM runtime
        {3, 1, false, true, false, true, "VS location:"},
        {4, -1, true, true, false, true, "VS location:"},
        {5, 1, false, false, false, false, "VS location:"},  // ARM RAM runtime
    };
    for (const auto& c : cases) {
      // Back to mode 0 before the boxes are ticked: modes 2 and 5 disable the firmware box, and a
      // click on it would be lost. This way no case depends on the one before it.
      Choose(w, eDLC_read_write_list, 0);
      Check(w, eDLC_firmware_check, true);
      Check(w, eDLC_config_check, true);
      Check(w, eDLC_static_check, true);
      Choose(w, eDLC_config_targeting, 0);
      // Row 0 is chosen on purpose: finding row 1 after modes 2, 3 and 5 then proves that the
      // window moved the selection.
      Choose(w, eDLC_write_verify_list, 0);
      Choose(w, eDLC_read_write_list, c.mode);
      if (c.write_verify >= 0) {
        EXPECT_EQ(c.write_verify, Row(w, eDLC_write_verify_list)) << c.mode;
      }
      EXPECT_EQ(c.write_verify_enabled, Enabled(w, eDLC_write_verify_list)) << c.mode;
      EXPECT_EQ(c.firmware_enabled, Enabled(w, eDLC_firmware_check)) << c.mode;
      EXPECT_EQ(c.fs_enabled, Enabled(w, eDLC_fs_edit)) << c.mode;
      EXPECT_EQ(c.ds_enabled, Enabled(w, eDLC_ds_edit)) << c.mode;
      EXPECT_EQ(c.vs_label, w->Text(eDLC_vs_label)) << c.mode;
      if (c.mode == 2 || c.mode == 5) {
        // The RAM runtime modes: no firmware, the configuration with its
        // RAM runtime targeting.
        EXPECT_FALSE(Checked(w, eDLC_firmware_check));
        EXPECT_FALSE(Enabled(w, eDLC_firmware_edit));
        EXPECT_TRUE(Checked(w, eDLC_config_check));
        // Compares a row with an enum value, so the list has to keep its rows in the order of the
        // targeting constants.
        EXPECT_EQ(eDLCT_ram_runtime, Row(w, eDLC_config_targeting));
        EXPECT_FALSE(Enabled(w, eDLC_sector_erase_list));
      }
    }
    // The serial-only settings follow the boxes.
    Check(w, eDLC_dtr_reset, false);
    EXPECT_FALSE(Enabled(w, eDLC_post_reset_edit));
    Check(w, eDLC_dtr_reset, true);
    EXPECT_TRUE(Enabled(w, eDLC_post_reset_edit));
    Check(w, eDLC_autobaud, true);
    // With both autobaud boxes ticked the delay can be edited, while waiting for the launch
    // announcement is no longer offered.
    Check(w, eDLC_autobaud_repeat, true);
    EXPECT_TRUE(Enabled(w, eDLC_repeat_delay_edit));
    EXPECT_FALSE(Enabled(w, eDLC_wait_launch));
    EXPECT_FALSE(Enabled(w, eDLC_usb_bulk));
    w->Close();
    // A USB transport turns the picture round: the bulk option is offered, while DTR reset and
    // autobaud, which belong to a serial line, are disabled.
    auto* usb = Open("usb0");
    apprig::Settle();
    EXPECT_TRUE(Enabled(usb, eDLC_usb_bulk));
    EXPECT_FALSE(Enabled(usb, eDLC_dtr_reset));
    EXPECT_FALSE(Enabled(usb, eDLC_autobaud));
    usb->Close();
  });
}

// Shows a preset in the controls and reads it back, which catches a field whose formatting and
// parsing disagree.
TEST_F(DownloadWindowTest, APresetShownInTheControlsIsCollectedAgainUnchanged) {
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    DevicePreset_t preset;
    preset.Apply8051Template();
    preset.SetName("");
    preset.SetDLReadWriteMode(eDLRW_8051_ascii);
    preset.SetDLMinidriver(true);
    // Minidriver paths are kept per transport, so the name here must be the one the window was
    // opened on; the check near the end asks under the same name.
    preset.SetDLMinidriverPath("com8@115200", "/x/mini.hex");
    preset.SetDLFirmware(true);
    preset.SetFirmwarePath("/x/fw.hex");
    preset.SetDLConfig(true);
    preset.SetConfigPath("/x/cfg.cgs");
    preset.SetDLConfigFixedHeader(true);
    // Code 10 marks a custom crystal, whose frequency is held in units of 1/10000 MHz: 192000 is
    // shown as "19.2".
    preset.SetDLConfigCrystalpll_sel(10);
    preset.SetDLConfigCrystalFreqMHzX10000(192000);
    preset.SetConfigFSOffset(0x100);
    preset.SetDLConfigVSOffset(0x40);
    preset.SetDLConfigVSLength(0x20);
    // The address is stored with its last byte first, so these bytes appear in the field as
    // 112233445566.
    const uint8 address[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    preset.SetDLConfigBD_ADDRBase(address);
    w->ComboBoxSetCurSel(w->Control(eDLC_preset_list), CB_ERR);
    w->ShowPreset(preset);
    apprig::Settle();
    EXPECT_EQ("19.2", w->Text(eDLC_crystal_combo));
    EXPECT_EQ("0x0040", w->Text(eDLC_vs_edit));
    EXPECT_EQ("0x0100", w->Text(eDLC_fs_edit));
    EXPECT_EQ("112233445566", w->Text(eDLC_bd_addr_edit));
    // Starts as a copy of the preset shown, so settings that the collection does not write compare
    // as equal. A difference found below therefore comes from a value that the collection itself
    // wrote.
    DevicePreset_t collected = preset;
    m_boxes.Clear();
    // The paths under /x are not created by the test, so files_required asks for a path in the
    // field and not for a file on disk. OnlyBox is evaluated only on failure, where it tells which
    // field was refused.
    ASSERT_TRUE(w->CollectDeviceConfig(collected, {.report = true, .files_required = true})) << OnlyBox();
    std::string shown_text, collected_text;
    preset.FormatText(shown_text);
    collected.FormatText(collected_text);
    // Both presets are printed as text on failure, since the comparison itself gives only yes or
    // no.
    EXPECT_TRUE(w->PresetsEqual(collected, preset)) << shown_text << "\n----\n" << collected_text;
    EXPECT_EQ(10, collected.DLConfigCrystalpll_sel());
    EXPECT_EQ(192000u, collected.DLConfigCrystalFreqMHzX10000());
    EXPECT_STREQ("/x/mini.hex", collected.DLMinidriverPath("com8@115200"));
    EXPECT_EQ(0, std::memcmp(address, collected.DLConfigBD_ADDRBase(), 6));
    // A preset crystal shows its label.
    preset.SetDLConfigCrystalpll_sel(8);
    // Code 8 is one of the listed crystals and is shown by its label, unlike the custom code 10
    // above, which shows its number.
    w->ShowPreset(preset);
    EXPECT_EQ("26 MHz preset", w->Text(eDLC_crystal_combo));
    w->Close();
  });
}

TEST_F(DownloadWindowTest, BadValuesAndMissingFilesAreToldInTheirBoxAndFocusTheirField) {
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    // One bad setting on top of valid ones. The function in set brings it about, box is the
    // expected "caption|text" and focus the control that must hold the focus; an empty box
    // together with -1 means that the collection must succeed.
    struct Case {
      int mode;
      std::function<void()> set;
      const char* box;
      int focus;
    };
    // The first two cases enter the same 252 under different modes: mode 3 accepts it and mode 4
    // refuses it, so the limit depends on the mode.
    const Case cases[] = {
        {3, [&]() { Type(w, eDLC_max_write_edit, "252"); }, "", -1},  // mode 3 takes up to 255
        {4, [&]() { Type(w, eDLC_max_write_edit, "252"); }, "Invalid Parameter|Invalid Max write size.",
         eDLC_max_write_edit},
        {3, [&]() { Choose(w, eDLC_sector_erase_list, 1); },
         "Invalid Parameter|Auto erase XOR A17 is specific to the JQN2091.", eDLC_sector_erase_list},
        {0, [&]() { Check(w, eDLC_minidriver_check, true), Type(w, eDLC_minidriver_edit, ""); },
         "Invalid Parameter|No minidriver file has been selected.", eDLC_minidriver_edit},
        {0, [&]() { Check(w, eDLC_firmware_check, true), Type(w, eDLC_firmware_edit, ""); },
         "Invalid Parameter|No firmware file has been selected.", eDLC_firmware_edit},
        {0, [&]() { Check(w, eDLC_config_check, true), Type(w, eDLC_config_edit, ""); },
         "Invalid Parameter|No configuration data set has been selected.", eDLC_config_edit},
        {0,
         [&]() {
           // Both autobaud boxes are ticked first, which is the state that enables the delay
           // field; its bad text is then part of what gets collected.
           Check(w, eDLC_autobaud, true), Check(w, eDLC_autobaud_repeat, true), Type(w, eDLC_repeat_delay_edit, "x");
         },
         "Invalid Parameter|Invalid autobaud repeat delay.", eDLC_repeat_delay_edit},
    };
    for (const Case& c : cases) {
      // Puts back valid values before every case. Otherwise the bad value of the case before could
      // be the one reported.
      FillValid(w, c.mode);
      c.set();
      DevicePreset_t preset;
      // Drops boxes that came up while the fields were being set, so that OnlyBox counts those of
      // the collection alone.
      m_boxes.Clear();
      const bool valid = w->CollectDeviceConfig(preset, {.report = true, .files_required = true});
      EXPECT_EQ(c.focus < 0, valid) << c.box;
      if (c.focus < 0) {
        EXPECT_EQ("boxes: 0", OnlyBox());
        continue;
      }
      EXPECT_EQ(c.box, OnlyBox());
      EXPECT_EQ(w->Control(c.focus), QApplication::focusWidget()) << c.box;
    }

    // The static section's fields (configuration with static section, 8051
    // then ARM).
    struct Field {
      // Most refused values lie just outside their range: 7.6799 is one ten-thousandth below 7.68,
      // 0x7FF1 one above 0x7FF0, 65 one above 64 and 0x800000 one above 0x007FFFFF. 19.12345 is
      // within the range but has five decimals. An empty box again means accepted.
      int mode, position;
      const char* text;
      const char* box;
    } fields[] = {
        {0, eDLC_crystal_combo, "26", ""},
        {0, eDLC_crystal_combo, "7.6799",
         "Crystal frequency error must be an integer or fractional number between\nbetween 7.68 and 80, with up to "
         "four "
         "digits after the decimal point."},
        {0, eDLC_crystal_combo, "19.12345",
         "Crystal frequency error must be an integer or fractional number between\nbetween 7.68 and 80, with up to "
         "four "
         "digits after the decimal point."},
        {0, eDLC_error_edit, "51", "Crystal frequency error must be an integer\nbetween -50 and 50."},
        {0, eDLC_remote_count_edit, "9", "Remote device count must be an integer\nbetween 0 and 8."},
        {0, eDLC_vs_edit, "0x7FF1", "Volatile section offset must be an integer\nbetween 0x1E and 0x7FF0."},
        {0, eDLC_bd_addr_edit, "12345", "Invalid BD_ADDR."},
        {3, eDLC_power_edit, "64", ""},
        {3, eDLC_power_edit, "65", "Output power adjust must be an integer\nbetween 0 and 64."},
        {3, eDLC_vs_length_edit, "0x40001", "Volatile section length must be an integer\nbetween 0 and 0x40000."},
        {3, eDLC_ds_edit, "0x800000",
         "Dynamic section location must be an integer\nbetween 0x00000000 and 0x007FFFFF."},
    };
    for (const Field& f : fields) {
      FillValid(w, f.mode);
      Check(w, eDLC_config_check, true);
      Type(w, eDLC_config_edit, "/x/c.cgs");
      Check(w, eDLC_static_check, true);
      Choose(w, eDLC_config_targeting, 0);
      // FillValid typed these fields while the static section box was off. They are set again with
      // it on, so that whatever ticking the boxes did to them is overwritten, and the field under
      // test is typed last.
      Choose(w, eDLC_crystal_combo, 0);
      Type(w, eDLC_error_edit, "0");
      Type(w, eDLC_fs_edit, "0x100");
      Type(w, eDLC_vs_edit, f.mode == 0 ? "0x40" : "0x1000");
      Type(w, eDLC_vs_length_edit, "0");
      Type(w, eDLC_ds_edit, "0x2000");
      Type(w, eDLC_remote_count_edit, "4");
      Type(w, eDLC_bd_addr_edit, "001122334455");
      Type(w, eDLC_power_edit, "10");
      Type(w, eDLC_impedance_edit, "0");
      Type(w, eDLC_baud_combo, "115200");
      Type(w, f.position, f.text);
      DevicePreset_t preset;
      m_boxes.Clear();
      const bool valid = w->CollectDeviceConfig(preset, {.report = true, .files_required = true});
      if (*f.box == 0) {
        EXPECT_TRUE(valid) << f.text;
        EXPECT_EQ("boxes: 0", OnlyBox()) << f.text;
        // A typed number is taken as a custom crystal even though 26 MHz also exists as a listed
        // one: code 10 with 26 x 10000 = 260000, not code 8.
        if (std::string(f.text) == "26") {
          EXPECT_EQ(10, preset.DLConfigCrystalpll_sel());
          EXPECT_EQ(260000u, preset.DLConfigCrystalFreqMHzX10000());
        }
        continue;
      }
      EXPECT_FALSE(valid) << f.text;
      EXPECT_EQ(std::string("Invalid Parameter|") + f.box, OnlyBox());
      // For the crystal and baud combos the condition holds whatever has the focus, so for them
      // only the box is checked. For the other fields the focus must be on the very control.
      EXPECT_EQ(w->Control(f.position) == QApplication::focusWidget() ||
                    (f.position == eDLC_crystal_combo || f.position == eDLC_baud_combo),
                true)
          << f.text;
    }

    // Overlapping sections in an 8051 configuration.
    FillValid(w, 0);
    Check(w, eDLC_config_check, true);
    Type(w, eDLC_config_edit, "/x/c.cgs");
    Check(w, eDLC_static_check, true);
    // 0x7F00 + 0x200 - 1 = 0x80FF, which is beyond the last usable offset 0x7FFF.
    Type(w, eDLC_vs_edit, "0x7F00");
    Type(w, eDLC_vs_length_edit, "0x200");
    DevicePreset_t preset;
    m_boxes.Clear();
    EXPECT_FALSE(w->CollectDeviceConfig(preset, {.report = true, .files_required = true}));
    EXPECT_EQ(
        "Invalid Parameter|The volatile section spans from 0x7F00 to 0x80FF.\nConfiguration data may not go beyond "
        "0x7FFF.",
        OnlyBox());
    // Now the section ends at 0x80 + 0x100 - 1 = 0x17F, well below the limit but past the start of
    // the file system at 0x100. The two fields are valid singly; only the comparison between them
    // fails.
    Type(w, eDLC_vs_edit, "0x80");
    Type(w, eDLC_vs_length_edit, "0x100");
    Type(w, eDLC_fs_edit, "0x100");
    EXPECT_FALSE(w->CollectDeviceConfig(preset, {.report = true, .files_required = true}));
    EXPECT_EQ(
        "Invalid Parameter|The volatile section spans from 0x0080 to 0x017F.\nIt encroaches into the file system, "
        "which\nbegins at 0x0100.",
        OnlyBox());
    EXPECT_EQ(w->Control(eDLC_fs_edit), QApplication::focusWidget());

    // Execute with a missing file names it and starts nothing.
    FillValid(w, 0);
    Check(w, eDLC_firmware_check, true);
    Type(w, eDLC_firmware_edit, "");
    // Cleared right before the click, so an empty log afterwards shows that the refused download
    // did not even open the transport.
    m_link.log.clear();
    Click(w, eDLC_execute);
    EXPECT_EQ("Invalid Parameter|No firmware file has been selected.", OnlyBox());
    EXPECT_EQ(w->Control(eDLC_firmware_edit), QApplication::focusWidget());
    EXPECT_EQ(std::vector<std::string>{}, m_link.log);
    EXPECT_EQ("Execute", w->Text(eDLC_execute));
    w->Close();
  });
}

// The modal dialog open now, or null.
ModalDialog_t* OpenDialog() {
  // Takes the last entry of the list, after checking the count so that index -1 is not asked for.
  const int32 count = ModalDialog_t::ms_open_dialogs.CountItems();
  return count > 0 ? ModalDialog_t::ms_open_dialogs.ItemAt(count - 1) : nullptr;
}

// Names the preset in the save dialog when it opens and presses OK.
void NameInSaveDialog(const std::string& name) {
  // Has to be called before the click on Save: that click does not return while the dialog is
  // open, so the answer must already be queued to run in the dialog's event loop. The name is
  // captured by value because the caller's string may be gone by then.
  QTimer::singleShot(0, [name]() {
    apprig::WaitUntil([]() { return OpenDialog() != nullptr && OpenDialog()->WindowHandle() != nullptr; });
    ModalDialog_t* dialog = OpenDialog();
    // The wait can run out without a dialog. The function then leaves quietly and the test fails
    // on its own checks of the stored preset.
    if (dialog == nullptr) return;
    auto* edit = qobject_cast<QLineEdit*>(GetDlgItem(dialog->WindowHandle(), cSaveDevicePresetNameId));
    if (edit != nullptr) edit->setText(QString::fromStdString(name));
    if (auto* ok = qobject_cast<QAbstractButton*>(GetDlgItem(dialog->WindowHandle(), IDOK))) ok->click();
  });
}

TEST_F(DownloadWindowTest, AfterASaveSaveIsDisabledAndExportEnabledUntilAComparedSettingChanges) {
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    // With no preset selected there is nothing to compare the controls with, which gives the
    // starting state checked below: Save enabled, Export and Remove disabled.
    w->ComboBoxSetCurSel(w->Control(eDLC_preset_list), CB_ERR);
    FillValid(w, 4);
    EXPECT_TRUE(Enabled(w, eDLC_save));
    EXPECT_FALSE(Enabled(w, eDLC_export));
    EXPECT_FALSE(Enabled(w, eDLC_remove));
    // Without a name the folders are remembered under the transport.
    EXPECT_EQ("#!#!dl#!#!com8@115200", w->WindowKey());

    // The call only queues the answer; the dialog itself is opened by the click two lines further
    // down.
    NameInSaveDialog("Bench board");
    m_boxes.Clear();
    Click(w, eDLC_save);
    EXPECT_EQ("boxes: 0", OnlyBox());
    EXPECT_EQ("Bench board", w->Text(eDLC_preset_list));
    DevicePreset_t stored;
    ASSERT_TRUE(g_app.Prefs().GetDeviceConfigPreset("Bench board", stored));
    EXPECT_EQ(4, stored.DLReadWriteMode());
    EXPECT_EQ(128, stored.DLMaxWriteSize());
    EXPECT_FALSE(Enabled(w, eDLC_save));
    EXPECT_TRUE(Enabled(w, eDLC_export));
    EXPECT_TRUE(Enabled(w, eDLC_remove));
    // Once a preset is selected, its name replaces the transport as the key under which folders
    // are remembered.
    EXPECT_EQ("Bench board", w->WindowKey());

    Type(w, eDLC_max_write_edit, "100");
    EXPECT_TRUE(Enabled(w, eDLC_save));
    EXPECT_FALSE(Enabled(w, eDLC_export));
    // Typing the stored value back disables Save again, so the buttons follow a comparison with
    // the stored preset and not a mark that something was edited.
    Type(w, eDLC_max_write_edit, "128");
    EXPECT_FALSE(Enabled(w, eDLC_save));

    // Remove asks first; OK removes it.
    m_boxes.QueueAnswer(eMBA_ok);
    Click(w, eDLC_remove);
    std::vector<MessageBoxRequest_t> shown = m_boxes.Shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("Remove Device Configuration Preset", shown[0].caption);
    EXPECT_EQ("The device configuration preset named \"Bench board\" will be permanently removed.", shown[0].text);
    EXPECT_FALSE(g_app.Prefs().DeviceConfigPresetExists("Bench board"));
    EXPECT_EQ("", w->Text(eDLC_preset_list));
    w->Close();
  });
}

// The answer to the next file dialog. A test sets it before the action that opens the dialog, for
// opening and saving alike.
std::string g_chosen_file;
// The folder each dialog was asked to start in, oldest first.
std::vector<std::string> g_dialog_folders;
// Stands in for the file dialog: notes the folder it would have started in and returns the
// prepared path. True means that a file was chosen, so the caller goes on as after OK.
bool ChooseFile(const FileDialogRequest_t& request, std::string& out) {
  g_dialog_folders.push_back(request.initial_folder);
  out = g_chosen_file;
  return true;
}

TEST_F(DownloadWindowTest, LocateRemembersTheFolderUnderTheWindowKeyAndStartsThereNextTime) {
  const std::string firmware = File("fw.hex", ":00000001FF\n");
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    w->ComboBoxSetCurSel(w->Control(eDLC_preset_list), CB_ERR);
    Check(w, eDLC_firmware_check, true);
    Type(w, eDLC_firmware_edit, "");
    g_chosen_file = firmware;
    g_dialog_folders.clear();
    SetFileDialogHook(ChooseFile);
    Click(w, eDLC_firmware_locate);
    EXPECT_EQ(firmware, w->Text(eDLC_firmware_edit));
    // No preset is selected, so the folder is looked up under the key made from the transport, the
    // same one that WindowKey gives in that state.
    const char* remembered = g_app.Prefs().GetLastFirmwarePath("#!#!dl#!#!com8@115200");
    ASSERT_NE(nullptr, remembered);
    EXPECT_EQ(m_folder, remembered);
    // The field is emptied, so the second dialog cannot take its folder from a path shown there;
    // it has to come from the remembered one.
    Type(w, eDLC_firmware_edit, "");
    Click(w, eDLC_firmware_locate);
    ASSERT_EQ(2u, g_dialog_folders.size());
    EXPECT_EQ(m_folder, g_dialog_folders[1]);
    w->Close();
  });
}

// The steps form one sequence and must stay in this order: state 0 shows "Idle" on a fresh window,
// but after a final result such as 27 or 26 it leaves that result's text in place.
TEST_F(DownloadWindowTest, StatusTextsKeepAFinalResultAndCancelAbortsTheDownload) {
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    EXPECT_EQ("Idle", w->Text(eDLC_status));
    // A percent of 255 goes with texts that show no percentage, while 30 in state 7 gives
    // "Downloading minidriver, 30% completed". The execute text is "Cancel" while the download is
    // under way and "Execute" from a final state on.
    struct {
      uint32 state;
      int32 attempts;
      uint8 percent;
      const char *text, *execute;
    } steps[] = {
        {2, 0, 255, "Post reset delay", "Cancel"},
        {3, 4, 255, "Autobaud, 4 attempts", "Cancel"},
        {7, 0, 30, "Downloading minidriver, 30% completed", "Cancel"},
        {15, 0, 42, "Downloading firmware, 42% completed", "Cancel"},
        {23, 0, 99, "Verifying config, 99% completed", "Cancel"},
        {25, 0, 255, "Download completed, resetting device", "Cancel"},
        {27, 0, 255, "Cancelled by client or user", "Execute"},
        {0, 0, 255, "Cancelled by client or user", "Execute"},
        {31, 0, 17, "Error downloading firmware at 17%", "Execute"},
        {26, 0, 100, "Download completed", "Execute"},
        {0, 0, 255, "Download completed", "Execute"},
    };
    for (const auto& s : steps) {
      w->HandleDownloadStatus(s.state, eSTAT_ok, s.attempts, s.percent);
      EXPECT_EQ(s.text, w->Text(eDLC_status)) << s.state;
      EXPECT_EQ(s.execute, w->Text(eDLC_execute)) << s.state;
    }
    // A running state turns the button back into "Cancel", so the click below must send an abort
    // instead of starting a new download.
    w->HandleDownloadStatus(19, eSTAT_ok, 0, 5);
    m_link.log.clear();
    Click(w, eDLC_execute);
    EXPECT_EQ(m_link.log, (std::vector<std::string>{"abtd com8@115200"}));
    w->Close();
  });
}

// Opens answer later, as the server does.
class AnsweringLink_t : public RecordingLink_t {
 public:
  // Returns before anything is reported, so the window has to keep the download pending across the
  // open and ask for the protocol only once the idle report has come.
  void OpenTransport(const char* transport) override {
    log.push_back(std::string("open ") + transport);
    const std::string name = transport;
    // The timer runs after this call has returned, when the caller's pointer may no longer be
    // valid, so the lambda holds its own copy of the name.
    QTimer::singleShot(0, [name]() {
      g_app.TransportSharingRegistrar_t::ProtocolChanged(name.c_str(), TranProtocol_t(eBTTP_idle), 0, false, true);
    });
  }
};

// Follows one Execute through its stages: open the transport, ask for the download protocol, and
// post the download once that protocol is reported.
TEST_F(DownloadWindowTest, ExecuteAsksForTheProtocolTheDownloadNeedsAndSendsTheDownloadWhenItIsReported) {
  // A data record of four bytes and the end record. The checksum makes the record's bytes add up
  // to 0: 04 + 01 + 02 + 03 + 04 = 0x0E, and 0x0E + 0xF2 = 0x100.
  const std::string firmware = File("fw.hex", ":0400000001020304F2\n:00000001FF\n");
  AnsweringLink_t link;
  Run([&]() {
    // Replaces the link installed by Run before the window is opened, so that all its requests go
    // to this one.
    SetAppLink(&link);
    auto* w = Open("com1@115200slip");
    apprig::Settle();
    FillValid(w, 3);
    Check(w, eDLC_dtr_reset, false);
    Check(w, eDLC_autobaud, true);
    Check(w, eDLC_autobaud_repeat, false);
    Check(w, eDLC_firmware_check, true);
    Type(w, eDLC_firmware_edit, firmware);
    m_boxes.Clear();
    Click(w, eDLC_execute);
    EXPECT_EQ("boxes: 0", OnlyBox());
    EXPECT_TRUE(w->DownloadPending());
    EXPECT_EQ("Cancel", w->Text(eDLC_execute));
    // The idle report comes through a timer and the protocol request follows it, hence the wait.
    // The log was not cleared before Execute, so the exact comparison also shows that merely
    // opening the window asked nothing of the server.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return link.log.size() >= 2; }));
    // Autobaud over a SLIP line: the boot code speaks plain bytes.
    EXPECT_EQ(link.log, (std::vector<std::string>{"open com1@115200slip", "setP com1@115200slip Download@115200nfc"}));
    link.log.clear();
    // The test plays the server's part and reports the protocol. The pending download is posted
    // within this very call, so the log can be compared without waiting.
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_download, 115200, false, false), false);
    EXPECT_EQ(link.log, (std::vector<std::string>{"rqdl com1@115200slip firmware"}));
    EXPECT_FALSE(w->DownloadPending());
    EXPECT_TRUE(Checked(w, eDLC_protocol_active));
    EXPECT_EQ("Requesting", w->Text(eDLC_status));
    // The title tells the line settings in use.
    std::string title;
    w->GetTitle(title);
    EXPECT_EQ(0u, title.find("Download: com1")) << title;

    // On a transport that already runs the protocol the next one goes at once.
    w->HandleDownloadStatus(26, eSTAT_ok, 0, 100);
    link.log.clear();
    Click(w, eDLC_execute);
    // Neither an open nor a protocol request comes first this time.
    EXPECT_EQ(link.log, (std::vector<std::string>{"rqdl com1@115200slip firmware"}));
    w->HandleDownloadStatus(15, eSTAT_ok, 0, 50);
    // Ends the second download with a final result, the text that must still be there after the
    // transport has been closed.
    w->HandleDownloadStatus(26, eSTAT_ok, 0, 100);

    // Unchecking "Download protocol active" gives the transport back.
    w->HandleDownloadStatus(0, eSTAT_ok, 0, 255);
    link.log.clear();
    Click(w, eDLC_protocol_active);
    EXPECT_FALSE(Checked(w, eDLC_protocol_active));
    EXPECT_FALSE(w->Registered());
    EXPECT_EQ(link.log, (std::vector<std::string>{"close com1@115200slip"}));
    EXPECT_EQ("Download completed", w->Text(eDLC_status));  // a final result stays
    w->Close();
    // Puts the fixture's link back before the body ends, so that the program closes down on the
    // link it was started with.
    SetAppLink(&m_link);
  });
}

TEST_F(DownloadWindowTest, ManualReadWriteNeedsOnlyTheMinidriverAndOpensTheManualWindowInStandby) {
  const std::string minidriver = File("mini.hex", ":0400000001020304F2\n:00000001FF\n");
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    FillValid(w, 0);
    Check(w, eDLC_minidriver_check, true);
    Type(w, eDLC_minidriver_edit, minidriver);
    // Firmware and configuration are ticked with empty paths, which Execute would refuse. The
    // manual button must ignore them without unticking them.
    Check(w, eDLC_firmware_check, true);
    Type(w, eDLC_firmware_edit, "");
    Check(w, eDLC_config_check, true);
    Type(w, eDLC_config_edit, "");
    // The transport already runs the download protocol, so the click below sends its request at
    // once instead of staying pending.
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_download, 115200, true, false), false);
    m_link.log.clear();
    m_boxes.Clear();
    Click(w, eDLC_manual_button);
    EXPECT_EQ("boxes: 0", OnlyBox());
    EXPECT_EQ(m_link.log, (std::vector<std::string>{"rqdl com8@115200 mini standby"}));
    EXPECT_TRUE(Checked(w, eDLC_firmware_check));
    EXPECT_TRUE(Checked(w, eDLC_config_check));
    EXPECT_TRUE(w->ManualWindowPending());
    EXPECT_EQ("Cancel", w->Text(eDLC_manual_button));
    EXPECT_FALSE(Enabled(w, eDLC_execute));
    // State 7 is still the minidriver's download; the manual window may open only in state 9, when
    // the standby has been reached.
    w->HandleDownloadStatus(7, eSTAT_ok, 0, 50);
    EXPECT_EQ(nullptr, w->ManualWindow());
    w->HandleDownloadStatus(9, eSTAT_ok, 0, 255);
    ASSERT_NE(nullptr, w->ManualWindow());
    EXPECT_EQ("Manual control, standby", w->Text(eDLC_status));
    apprig::SaveScreenshot("download_window_manual.png");
    // The window blocks its owner; the download's end closes it.
    w->HandleDownloadStatus(27, eSTAT_ok, 0, 255);
    // State 27 tells that the download was cancelled, but the window stays until state 0 reports
    // the idle state.
    EXPECT_NE(nullptr, w->ManualWindow());
    w->HandleDownloadStatus(0, eSTAT_ok, 0, 255);
    EXPECT_EQ(nullptr, w->ManualWindow());
    EXPECT_EQ("Cancelled by client or user", w->Text(eDLC_status));
    EXPECT_EQ("Manual read/write", w->Text(eDLC_manual_button));
    // "Cancel" while the standby is still coming aborts it.
    m_link.log.clear();
    Click(w, eDLC_manual_button);
    EXPECT_TRUE(w->ManualWindowPending());
    // Drops the request of the click just made, so that only the abort of the next one is
    // compared.
    m_link.log.clear();
    Click(w, eDLC_manual_button);
    EXPECT_EQ(m_link.log, (std::vector<std::string>{"abtd com8@115200"}));
    EXPECT_FALSE(w->ManualWindowPending());
    EXPECT_EQ("Manual read/write", w->Text(eDLC_manual_button));
    w->Close();
  });
}

// The manual window opened in an HCI read/write mode knows it: its Execute
// is refused at once with a box, and nothing goes to the server.
TEST_F(DownloadWindowTest, InAnHCIReadWriteModeTheManualWindowRefusesItsOperationsAtOnce) {
  const std::string minidriver = File("mini.hex", ":0400000001020304F2\n:00000001FF\n");
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    // Mode 4 is the "ARM HCI" mode named in the box. The standby is reached as in the test above;
    // the refusal comes only from the manual window's own Execute.
    FillValid(w, 4);
    Check(w, eDLC_minidriver_check, true);
    Type(w, eDLC_minidriver_edit, minidriver);
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_download, 115200, true, false), false);
    m_boxes.Clear();
    Click(w, eDLC_manual_button);
    EXPECT_EQ("boxes: 0", OnlyBox());
    w->HandleDownloadStatus(9, eSTAT_ok, 0, 255);
    ASSERT_NE(nullptr, w->ManualWindow());
    m_link.log.clear();
    // Stands for pressing the manual window's Execute button.
    w->ManualWindow()->OnDismiss(0);
    const std::string box = OnlyBox();
    // Position 0 means that the box begins with this text; the rest of the message is left open
    // here.
    EXPECT_EQ(0u, box.find("Manual Read/Write|Manual read/write operations use the serial boot protocol, which the "
                           "\"ARM HCI\" read/write mode"))
        << box;
    EXPECT_EQ(m_link.log, std::vector<std::string>{});
    EXPECT_TRUE(apprig::SaveScreenshot("download_window_manual_hci_refused.png"));
    w->Close();
  });
}

// The refusal names the way out that works: the download window takes no
// clicks while the manual window is open, so the box says to close it first;
// closed, the download window's Cancel ends the standby.
TEST_F(DownloadWindowTest, TheManualWindowsHCIRefusalNamesTheWayOutThatWorks) {
  const std::string minidriver = File("mini.hex", ":0400000001020304F2\n:00000001FF\n");
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    FillValid(w, 4);
    Check(w, eDLC_minidriver_check, true);
    Type(w, eDLC_minidriver_edit, minidriver);
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_download, 115200, true, false), false);
    Click(w, eDLC_manual_button);
    w->HandleDownloadStatus(9, eSTAT_ok, 0, 255);
    ASSERT_NE(nullptr, w->ManualWindow());
    // Drops anything shown while the standby was being set up, because OnlyBox returns a text only
    // when there is exactly one box.
    m_boxes.Clear();
    w->ManualWindow()->OnDismiss(0);
    const std::string box = OnlyBox();
    EXPECT_NE(std::string::npos,
              box.find("To end the manual standby, close this window\n(the download window takes no clicks while it "
                       "is open), then click Cancel in the download window."))
        << box;
    EXPECT_EQ(std::string::npos, box.find("use Cancel")) << box;
    // While the manual window is open the download window is blocked.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // Asks the window directly whether it would swallow a mouse press, so no real event has to be
    // delivered to it.
    EXPECT_TRUE(w->IsBlockedBySemiModalDialog(w->WindowHandle(), &press));
    // Closed as the box says, the download window's Cancel ends the standby.
    w->ManualWindow()->Close();
    apprig::Settle();
    // Closing the manual window does not end the standby: the download window is usable again, but
    // its button still reads "Cancel", and only that click sends the abort.
    EXPECT_EQ(nullptr, w->ManualWindow());
    EXPECT_FALSE(w->IsBlockedBySemiModalDialog(w->WindowHandle(), &press));
    EXPECT_EQ("Cancel", w->Text(eDLC_execute));
    EXPECT_TRUE(Enabled(w, eDLC_execute));
    m_link.log.clear();
    Click(w, eDLC_execute);
    EXPECT_EQ(m_link.log, (std::vector<std::string>{"abtd com8@115200"}));
    w->Close();
  });
}

TEST_F(DownloadWindowTest, ExecuteRecordsTheWindowForAutoCloseOnlyWithTheOptionOnAndAFailedLoadIsTold) {
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    FillValid(w, 0);
    Check(w, eDLC_firmware_check, true);
    // The field is filled in, so the collection passes and the failure comes from loading the
    // file. That is why the caption is "Download Failed" and not "Invalid Parameter".
    Type(w, eDLC_firmware_edit, m_folder + "/missing.hex");
    // The record is a global, so it is reset here in case an earlier test left something in it.
    g_hDLWindowToClose = nullptr;
    g_download_autoclose = false;
    m_boxes.Clear();
    Click(w, eDLC_execute);
    EXPECT_EQ(nullptr, g_hDLWindowToClose);
    std::vector<MessageBoxRequest_t> shown = m_boxes.Shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("Download Failed", shown[0].caption);
    // After the failed load the window is neither waiting for a download nor registered on the
    // transport, so Execute can be pressed again.
    EXPECT_FALSE(w->DownloadPending());
    EXPECT_FALSE(w->Registered());
    // The command toggles the option: this call switches it on, and the one at the end of the test
    // switches it off again.
    g_app.OnCommand(eCMD_download_autoclose);
    EXPECT_TRUE(g_download_autoclose.load());
    // The same download fails again, and the window is recorded all the same: the record goes with
    // pressing Execute, not with a successful start.
    Click(w, eDLC_execute);
    EXPECT_EQ(w->WindowHandle(), g_hDLWindowToClose);
    EXPECT_EQ("com8@115200", g_sDLWindowTran);
    // A completion on another transport leaves the window alone.
    g_app.AutoCloseDownloadWindow("com9@115200");
    EXPECT_EQ(1, g_app.ToolWindows(eTWK_download).CountItems());
    // Closing the window forgets the record.
    w->Close();
    EXPECT_EQ(nullptr, g_hDLWindowToClose);
    g_app.OnCommand(eCMD_download_autoclose);
  });
}

using downloadwindowtest::ChooseCom8;

// The transport select dialog's default layout shows every text whole and no
// control runs into another; its screenshot is kept.
std::vector<std::string> g_select_dialog_faults;
bool g_select_dialog_saved = false;
// Looks at the dialog while it is open and then passes it to ChooseCom8, so that the menu command
// goes on and opens its window as in the other tests.
void LookAtTheDialogThenChooseCom8(TransportSelectDialog_t& dialog) {
  g_select_dialog_faults = apprig::LayoutFaults(dialog.WindowHandle());
  g_select_dialog_saved = apprig::SaveWindowScreenshot(dialog.WindowHandle(), "transport_select_dialog_default.png");
  ChooseCom8(dialog);
}

TEST_F(DownloadWindowTest, TheTransportSelectDialogShowsEveryTextWhole) {
  // Filled in advance, so that the test fails with this text if the hook is not called. The hook
  // overwrites it with the faults it finds.
  g_select_dialog_faults = {"the dialog did not run"};
  Run([&]() {
    TransportSelectDialog_t::SetRunHook(LookAtTheDialogThenChooseCom8);
    g_app.OnCommand(eCMD_download);
    // The hook is global; it is taken out right after the command so that it does not answer later
    // dialogs.
    TransportSelectDialog_t::SetRunHook(nullptr);
    ASSERT_EQ(1, g_app.ToolWindows(eTWK_download).CountItems());
    g_app.ToolWindows(eTWK_download).ItemAt(0)->Close();
    apprig::Settle();
  });
  EXPECT_TRUE(g_select_dialog_faults.empty()) << ::testing::PrintToString(g_select_dialog_faults);
  EXPECT_TRUE(g_select_dialog_saved);
}

TEST_F(DownloadWindowTest, TheMenuCommandOpensOneWindowPerTransportAndTheFileCommandsFollowIt) {
  Run([&]() {
    TransportSelectDialog_t::SetRunHook(ChooseCom8);
    // A reference to the application's own list, so the counts below follow each window that is
    // opened.
    List_t<BTToolWindow_t>& windows = g_app.ToolWindows(eTWK_download);
    g_app.OnCommand(eCMD_download);
    ASSERT_EQ(1, windows.CountItems());
    // The same transport again activates the window it has.
    g_app.OnCommand(eCMD_download);
    TransportSelectDialog_t::SetRunHook(nullptr);
    ASSERT_EQ(1, windows.CountItems());
    auto* w = static_cast<DownloadWindow_t*>(windows.ItemAt(0));
    EXPECT_STREQ("com8@115200", w->Transport());
    apprig::Settle();
    // The two file commands work on a download window, so they are enabled while it is there and
    // disabled again once it has closed.
    EXPECT_TRUE(g_app.IsMenuItemEnabled(eCMD_release_config));
    EXPECT_TRUE(g_app.IsMenuItemEnabled(eCMD_burn_image));
    apprig::SaveScreenshot("download_window.png");
    w->Close();
    apprig::Settle();
    EXPECT_FALSE(g_app.IsMenuItemEnabled(eCMD_release_config));
    EXPECT_FALSE(g_app.IsMenuItemEnabled(eCMD_burn_image));
  });
}

// The download window's default layout shows every text and its title
// whole and no control runs into another; its screenshot is kept.
TEST_F(DownloadWindowTest, TheDefaultLayoutShowsEveryTextWhole) {
  // Starts with a fault, so a body that stops early at an ASSERT does not pass as a clean layout.
  std::vector<std::string> faults = {"the window did not open"};
  Run([&]() {
    TransportSelectDialog_t::SetRunHook(ChooseCom8);
    g_app.OnCommand(eCMD_download);
    TransportSelectDialog_t::SetRunHook(nullptr);
    ASSERT_EQ(1, g_app.ToolWindows(eTWK_download).CountItems());
    auto* w = static_cast<DownloadWindow_t*>(g_app.ToolWindows(eTWK_download).ItemAt(0));
    faults = apprig::LayoutFaults(w);
    EXPECT_TRUE(apprig::SaveWindowScreenshot(w->WindowHandle(), "download_window_default.png"));
    w->Close();
    apprig::Settle();
  });
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// A script's release: no user, every path given.
class ScriptRelease_t : public ReleaseConfigController_t {
 public:
  // Saying no here makes the release take everything from its parameters; this is also why
  // SelectReleaseSavePath can stay empty.
  bool UserInteractive() override { return false; }
  // A failure without a text is kept as "?", so message is not left empty and the assertion on
  // completed has something to print.
  void ReleaseFailed(status_t status, const char* text) override { message = text != nullptr ? text : "?"; }
  void ReleaseCancelled() override { message = "cancelled"; }
  void ReleaseComplete() override { completed = true; }
  const char* ReleaseTransport() override { return "none"; }
  void* ReleaseWindow() override { return nullptr; }
  void SelectReleaseSavePath() override {}
  bool completed = false;
  std::string message;
};

// Makes a release and a burn image from the window, makes both again through the classes behind
// the script requests, and compares the files byte for byte.
TEST_F(DownloadWindowTest, ReleaseAndBurnImageFromTheWindowWriteWhatTheScriptRequestsWrite) {
  // The source names its definition file in angle brackets; this is the folder where such names
  // are looked up, so it has to be set before the release runs.
  SetConfigDefsFolder(HARPWISE_CONFIGDEFS_DIR);
  const std::string source =
      File("release.cgs", "DEFINITION <demo8051_current.txt>\nENTRY \"Patch Call\" { \"Target\" = 5 }\n");
  // A firmware image of 600 bytes in records of 200 at an ARM address.
  HexRecordList_t records;
  // Gives three records at offsets 0, 200 and 400. The values wrap at 256, for example 200 + 20 x
  // 3 = 260 is stored as 4.
  for (uint32 at = 0; at < 600; at += 200) {
    std::vector<uint8> data(200);
    for (uint32 i = 0; i < 200; ++i) data[i] = (uint8)(at + i * 3);
    records.AddItem(new HexRecord_t(0x00200000 + at, 200, data.data()));
  }
  const std::string firmware = m_folder + "/firmware.hex";
  ASSERT_EQ(0, WriteHexImageFile(firmware.c_str(), records, eHFF_intel_hex));
  // Frees the records allocated in the loop; the file is already written and nothing below uses
  // the list.
  DeleteAllRecords(records);
  const std::string window_release = m_folder + "/window.cgr";
  const std::string window_burn = m_folder + "/window.hex";
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    SetFileDialogHook(ChooseFile);

    // The release of the configuration source named in the window.
    FillValid(w, 0);
    Check(w, eDLC_config_check, true);
    Type(w, eDLC_config_edit, source);
    g_chosen_file = window_release;
    m_boxes.Clear();
    g_app.OnCommand(eCMD_release_config);
    EXPECT_EQ("boxes: 0", OnlyBox());
    // With nothing to ask the user, the release has finished by the time the command returns. The
    // test with release parameters below shows the other course.
    EXPECT_FALSE(w->ReleaseRunning());
    EXPECT_TRUE(g_app.IsMenuItemEnabled(eCMD_release_config));

    // The burn image of the window's firmware.
    FillValid(w, 3);
    Check(w, eDLC_firmware_check, true);
    Type(w, eDLC_firmware_edit, firmware);
    // The same limit as the script's Max_Record_Size of 32; mode 3 likewise matches "ARM ASCII".
    // Change one side and the files no longer have to agree.
    Type(w, eDLC_max_write_edit, "32");
    g_chosen_file = window_burn;
    g_app.OnCommand(eCMD_burn_image);
    EXPECT_EQ("boxes: 0", OnlyBox());

    // A release that fails is told in its box and frees the run.
    Type(w, eDLC_config_edit, m_folder + "/release.txt");
    // FillValid left the configuration box off, so the release goes by the path field alone. It is
    // refused for its extension.
    g_app.OnCommand(eCMD_release_config);
    EXPECT_EQ("Configuration Release Failed|Only Config Data Source (.cgs) files can be used for release.", OnlyBox());
    EXPECT_FALSE(w->ReleaseRunning());
    w->Close();
  });
  ASSERT_TRUE(testenv::FileExists(window_release));
  ASSERT_TRUE(testenv::FileExists(window_burn));

  // The same through the script requests' paths.
  const std::string script_release = m_folder + "/script.cgr";
  ScriptRelease_t owner;
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("Source_Image", source.c_str());
  parameters.AddStringParameter("Architecture", "8051");
  parameters.AddStringParameter("Release_Image", script_release.c_str());
  ReleaseConfigStateMachine_t run(&owner);
  run.Start(parameters);
  // The run has finished when Start returns, so the result can be read without an event loop.
  ASSERT_TRUE(owner.completed) << owner.message;
  EXPECT_EQ(testenv::ReadFile(script_release), testenv::ReadFile(window_release));

  const std::string script_burn = m_folder + "/script.hex";
  BTCommandContainer_t command;
  command.AddStringParameter("Read_Write_Mode", "ARM ASCII");
  command.AddStringParameter("Firmware_Image", firmware.c_str());
  command.AddIntParameter("Max_Record_Size", 32, false);
  command.AddStringParameter("Burn_Image", script_burn.c_str());
  BurnImageGenerator_t generator;
  std::string error_text;
  ASSERT_EQ(0, generator.GenerateBurnImageFromCommand(command, &error_text)) << error_text;
  EXPECT_EQ(testenv::ReadFile(script_burn), testenv::ReadFile(window_burn));
  // Rules out that the comparison above held merely because both files were empty.
  EXPECT_FALSE(testenv::ReadFile(window_burn).empty());
}

// The source leaves a value open, so the release stops to ask for it and stays running after the
// menu command has returned. The test checks the window in that state, answers, and then compares
// the file with a script's release given the same value.
TEST_F(DownloadWindowTest, AReleaseWithReleaseParametersAsksForThemAndKeepsItsMenuItemGreyedUntilSaved) {
  SetConfigDefsFolder(HARPWISE_CONFIGDEFS_DIR);
  const std::string source = File("serial.cgs", "DEFINITION <demo8051_current.txt>\nENTRY \"Serial Number\" { }\n");
  const std::string window_release = m_folder + "/serial_window.cgr";
  // Set inside the body and checked after it, so that a body which stops early leaves them false
  // and fails the test.
  bool greyed_while_asking = false, enabled_after = false, released_after = false;
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    SetFileDialogHook(ChooseFile);
    FillValid(w, 0);
    Check(w, eDLC_config_check, true);
    Type(w, eDLC_config_edit, source);
    g_chosen_file = window_release;
    m_boxes.Clear();
    g_app.OnCommand(eCMD_release_config);
    // Unlike the plain release above, the run is still open here, because it waits for the
    // parameters dialog.
    ASSERT_TRUE(w->ReleaseRunning()) << OnlyBox();
    greyed_while_asking = !g_app.IsMenuItemEnabled(eCMD_release_config);
    ASSERT_EQ(1, w->CountSemiModalDialogs());
    auto* dialog = dynamic_cast<CommandParametersDialog_t*>(w->SemiModalDialogAt(0));
    ASSERT_NE(nullptr, dialog);
    ASSERT_EQ(1, dialog->CountEntries());
    // The same number goes to the script below as the integer parameter "Serial"; the two files
    // can be compared only if both values agree.
    dialog->SetControlText(dialog->EntryAt(0)->Control(), "0x123456");
    dialog->OnDismiss(0);
    // The save comes through the application's queue.
    released_after = apprig::WaitUntil([&]() { return !w->ReleaseRunning(); });
    // Read only after the wait, because the menu item stays greyed until the save has run.
    enabled_after = g_app.IsMenuItemEnabled(eCMD_release_config);
    EXPECT_EQ("boxes: 0", OnlyBox());
    w->Close();
  });
  EXPECT_TRUE(greyed_while_asking);
  EXPECT_TRUE(released_after);
  EXPECT_TRUE(enabled_after);
  ASSERT_TRUE(testenv::FileExists(window_release));
  ScriptRelease_t owner;
  BTProtocolContainer_t parameters;
  const std::string script_release = m_folder + "/serial_script.cgr";
  parameters.AddStringParameter("Source_Image", source.c_str());
  parameters.AddStringParameter("Architecture", "8051");
  parameters.AddStringParameter("Release_Image", script_release.c_str());
  parameters.AddIntParameter("Serial", 0x123456, false);
  ReleaseConfigStateMachine_t run(&owner);
  run.Start(parameters);
  ASSERT_TRUE(owner.completed) << owner.message;
  // The same records; a release saved inside its start (every script's) ends
  // with one more empty line than one saved after the parameters dialog.
  EXPECT_EQ(testenv::ReadFile(script_release), testenv::ReadFile(window_release) + "\r\n");
}

// The body returns without closing the window, so the preset checked afterwards was stored by the
// program's own ending.
TEST_F(DownloadWindowTest, AWindowLeftOpenWhenTheProgramEndsStoresItsPresetForItsTransport) {
  const std::string firmware = File("kept.hex", ":00000001FF\n");
  Run([&]() {
    auto* w = Open("com8@115200");
    apprig::Settle();
    FillValid(w, 4);
    // 77 differs from the 128 that FillValid types, so finding it later proves that the stored
    // preset was read from the controls as they last stood.
    Type(w, eDLC_max_write_edit, "77");
    Check(w, eDLC_firmware_check, true);
    Type(w, eDLC_firmware_edit, firmware);
  });
  DevicePreset_t stored;
  g_app.Prefs().GetDownloadWindowPreset("com8@115200", stored);
  EXPECT_EQ(77, stored.DLMaxWriteSize());
  EXPECT_EQ(4, stored.DLReadWriteMode());
  // Checked first because the comparison below builds a string from this pointer.
  ASSERT_NE(nullptr, stored.FirmwarePath());
  EXPECT_EQ(firmware, stored.FirmwarePath());
}

}  // namespace
