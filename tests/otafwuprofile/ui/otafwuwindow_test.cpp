// The over-the-air update window in the whole program, offscreen: its texts
// and checks with a recording link, the preset choices with the enabling of
// Save and Export, the status reports with their one failure box; and an
// update from a preset through the real server against the peer host's
// update target on a second emulated controller, whose memory must then
// equal the images. Screenshots of both.
#include <gtest/gtest.h>

#include <QApplication>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../../hcicontrolwindow/apprig.h"
#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btvirt.h"
#include "l2cap/transportl2capstate.h"
#include "otafwuprofile/otafwulogdecoder.h"
#include "otafwuprofile/ui/otafwuwindow.h"
#include "platform/boxpresenter.h"
#include "prefs/devicepreset.h"
#include "../updatetarget.h"

namespace {

// Records what the window posts.
class RecordingLink_t : public NullAppLink_t {
 public:
  // Nothing is passed on, so a window using this link gets no answers. A request is stored as its
  // code in four characters, followed by a space and the text if it has one: 'l2cn' with the text
  // OTAFWU becomes "l2cn OTAFWU", the form the connect checks below compare with.
  void PostRequest(BTCommandContainer_t& request) override {
    const uint32 code = request.Command();
    std::string line;
    // The highest byte goes first, which gives back the order in which a four-character code is
    // written in the source.
    for (int shift = 24; shift >= 0; shift -= 8) line += (char)((code >> shift) & 0xFF);
    if (request.HasText()) line += std::string(" ") + request.Text();
    requests.push_back(line);
  }
  // The link owns the message it is handed: the code is read out first, then the message is
  // deleted, and nothing may use the pointer afterwards.
  void PostServerMessage(AsynchMessage_t* message) override {
    const uint32 code = message->MessageCode();
    std::string line;
    for (int shift = 24; shift >= 0; shift -= 8) line += (char)((code >> shift) & 0xFF);
    messages.push_back(line);
    delete message;
  }
  std::vector<std::string> requests;
  std::vector<std::string> messages;
};

// One contiguous run of bytes in an image. The bank goes into the type byte of its hex lines; the
// seed shifts the byte pattern, so that two blocks of one image differ even at equal positions.
struct Block_t {
  uint8 bank;
  uint16 address;
  int length;
  int seed;
};

// Builds one record: length, address high byte first, type, data and checksum, all as two-digit
// hex. The length has one byte, so data may hold at most 255 bytes; WriteImage passes up to 32.
std::string HexLine(uint8 type, uint16 address, const std::vector<uint8>& data) {
  std::vector<uint8> raw = {(uint8)data.size(), (uint8)(address >> 8), (uint8)address, type};
  raw.reserve(raw.size() + data.size());
  raw.insert(raw.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8 b : raw) sum += b;
  // The checksum makes the sum of all bytes zero modulo 256. For a sum of 0x01 it is 0xFF; for a
  // low byte of 0 the cast turns 0x100 into 0.
  raw.push_back((uint8)(0x100 - (sum & 0xFF)));
  std::string line = ":";
  char pair[3];
  for (uint8 b : raw) {
    snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
  }
  return line + "\r\n";
}

// Writes the blocks as the maker's banked hex lines (the type byte is the
// bank) and returns the memory the device must end with, "type:offset".
std::map<std::string, int> WriteImage(const std::string& path, bool firmware, const std::vector<Block_t>& blocks) {
  std::map<std::string, int> memory;
  std::ofstream out(path, std::ios::binary);
  for (const Block_t& block : blocks) {
    std::vector<uint8> bytes;
    // 13 is odd, so the pattern repeats only after 256 bytes and a shifted or swapped line shows
    // up in the comparison. Seed 1 gives 1, 14, 27 and so on.
    for (int i = 0; i < block.length; i++) bytes.push_back((uint8)(i * 13 + block.seed));
    // The last line of a block may be shorter: 300 bytes make nine lines of 32 and one of 12.
    for (int at = 0; at < block.length; at += 32) {
      std::vector<uint8> line(bytes.begin() + at, bytes.begin() + std::min(at + 32, block.length));
      // The address is cut to 16 bits, so a block has to end within its bank.
      out << HexLine(block.bank, (uint16)(block.address + at), line);
    }
    // Bank 2 of a firmware image is expected under type 0x82, so its keys start with "130:" while
    // those of a configuration image start with "2:". Both images can then use the same offsets
    // without their entries colliding in one map.
    const int type = firmware && block.bank == 2 ? 0x82 : block.bank;
    for (int i = 0; i < block.length; i++)
      memory[std::to_string(type) + ":" + std::to_string(block.address + i)] = bytes[(size_t)i];
  }
  // The end record, written out whole: no data, address 0, type 1, hence checksum 0xFF.
  out << ":00000001FF\r\n";
  return memory;
}

using updatetarget::AskPeer;
using updatetarget::PeerMemory;

std::string Text(OTAFWUProfileWindow_t* w, int index) {
  std::string text;
  w->GetControlText(w->Control(index), text);
  return text;
}

// Calls the handler directly and does not set a check box itself: a test has to give the box its
// new state with SetButtonCheck before clicking it. The id follows the rule 1000 + index, as in
// the selection calls.
void Click(OTAFWUProfileWindow_t* w, int index) {
  w->OnButtonClicked(w->Control(index), 1000 + index);
  apprig::Settle();
}

// Returns the index of the first item with exactly this name, or -1 when there is none, in which
// case the window is left as it was. Callers assert that the result is not negative.
int SelectPreset(OTAFWUProfileWindow_t* w, const char* name) {
  WindowHandle_t menu = w->Control(eOTWC_preset_menu);
  for (int i = 0; i < w->ComboBoxGetCount(menu); i++) {
    std::string item;
    w->ComboBoxGetItemText(menu, i, item);
    if (item == name) {
      // Selection and text are both in place before the handler runs, so it finds the menu in its
      // final state.
      w->ComboBoxSetCurSel(menu, i);
      w->SetControlText(menu, name);
      w->OnSelectionChanged(menu, 1000 + eOTWC_preset_menu, i);
      return i;
    }
  }
  return -1;
}

class OTAFWUWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apprig::App();
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(apprig::InstallDefinitions());
    RegisterL2CAPLayer();
    RegisterOTAFWUDecoder();
    RegisterOTAFWUWindows();
    // From here on message boxes go to the fixture's presenter, where a test can read them through
    // BoxTexts.
    SetBoxPresenter(&m_boxes);
  }
  // The presenter is a member of the fixture and dies with it, so the global pointer is taken back
  // first.
  void TearDown() override { SetBoxPresenter(nullptr); }
  // Reading also empties the record: each call returns just the boxes shown since the call before.
  // Tests use this to tie a box to one step, and sometimes call it merely to drop old ones.
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : m_boxes.Shown()) texts.push_back(box.caption + ": " + box.text);
    m_boxes.Clear();
    return texts;
  }
  ScriptedBoxPresenter_t m_boxes;
};

// The default layout shows every text whole and no control runs into
// another; its screenshot is kept.
TEST_F(OTAFWUWindowTest, TheDefaultLayoutShowsEveryTextWhole) {
  RecordingLink_t link;
  std::vector<std::string> faults;
  const int code = apprig::RunProgram([&]() {
    // The recording link is a local of the test, so the previous link is remembered and put back
    // once the window has closed.
    AppServerLink_t* previous = &AppLink();
    SetAppLink(&link);
    auto* w = static_cast<OTAFWUProfileWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_otafwu, "com9@115200", nullptr));
    ASSERT_NE(w, nullptr);
    faults = apprig::LayoutFaults(w);
    EXPECT_TRUE(apprig::SaveWindowScreenshot(w->WindowHandle(), "otafwu_window_default.png"));
    w->Close();
    apprig::Settle();
    SetAppLink(previous);
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST_F(OTAFWUWindowTest, TextsChecksPresetChoicesAndStatusReports) {
  // The status texts.
  const struct {
    uint32 ms;
    const char* text;
  } times[] = {{0, "0:00.000"}, {3723456, "62:03.456"}, {59999, "0:59.999"}};
  // Minutes are not carried into hours: 3723456 ms are 3723.456 s, which is 62 minutes and 3.456
  // s.
  for (const auto& c : times) EXPECT_EQ(c.text, OTAFWUProfileWindow_t::ElapsedText(c.ms)) << c.ms;
  const struct {
    uint32 rate;
    const char* text;
  } rates[] = {{800, "8.00 KBit/sec (1.00 KByte/sec)"},
               {1, "0.01 KBit/sec (0.00 KByte/sec)"},
               {76000, "760.00 KBit/sec (95.00 KByte/sec)"}};
  // The rate counts in hundredths of a KBit per second, and the byte figure is an eighth of it:
  // 76000 gives 760.00 and 95.00. A rate of 1 gives 0.01, while its 0.00125 KByte rounds to 0.00.
  for (const auto& c : rates) EXPECT_EQ(c.text, OTAFWUProfileWindow_t::RateText(c.rate)) << c.rate;

  RecordingLink_t link;
  // A failed ASSERT inside the lambda leaves only the lambda, so this flag, set on its last line,
  // tells the test that the steps were run to the end.
  bool ran = false;
  const int code = apprig::RunProgram([&]() {
    AppServerLink_t* previous = &AppLink();
    SetAppLink(&link);
    // A preset whose "acknowledge every record" differs from the window.
    DevicePreset_t acking;
    // The template goes first, so that it cannot overwrite the values set after it.
    acking.ApplyOTATemplate();
    acking.SetName("Acking Device");
    acking.SetOTAFWUAckAllRecords(true);
    acking.SetOTAFWUUpdateFirmware(true);
    acking.SetFirmwarePath("/nowhere/fw.hex");
    acking.SetOTAFWUUpdateConfig(false);
    g_app.Prefs().AddDeviceConfigPreset(acking, 0);

    auto* w = static_cast<OTAFWUProfileWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_otafwu, "com9@115200", nullptr));
    ASSERT_NE(w, nullptr);
    apprig::Settle();
    EXPECT_EQ("No test performed yet", Text(w, eOTWC_status));
    EXPECT_EQ("0:00.000", Text(w, eOTWC_elapsed));
    EXPECT_EQ("Not yet measured", Text(w, eOTWC_rate));
    // The menu offers the presets of the list.
    EXPECT_GT(w->ComboBoxGetCount(w->Control(eOTWC_preset_menu)), 1);

    // Choosing the acking preset: its settings are shown, "Ack all records"
    // stays unchecked, so the settings differ from the preset: Save on.
    ASSERT_GE(SelectPreset(w, "Acking Device"), 0);
    EXPECT_TRUE(w->GetButtonCheck(w->Control(eOTWC_update_firmware)));
    EXPECT_EQ("/nowhere/fw.hex", Text(w, eOTWC_firmware_path));
    EXPECT_FALSE(w->GetButtonCheck(w->Control(eOTWC_ack_all)));
    EXPECT_TRUE(w->Control(eOTWC_save)->isEnabled());
    EXPECT_FALSE(w->Control(eOTWC_export)->isEnabled());
    EXPECT_TRUE(w->Control(eOTWC_remove)->isEnabled());
    EXPECT_FALSE(w->Control(eOTWC_offset)->isEnabled()) << "no configuration update";
    // Checked as the preset says: the settings equal it, Export instead.
    w->SetButtonCheck(w->Control(eOTWC_ack_all), true);
    // The click makes the window compare its settings with the preset again, which swaps the
    // enabling of Save and Export.
    Click(w, eOTWC_ack_all);
    EXPECT_FALSE(w->Control(eOTWC_save)->isEnabled());
    EXPECT_TRUE(w->Control(eOTWC_export)->isEnabled());
    apprig::SaveScreenshot("otafwu_window_presets.png");

    // The file system offset: checked only with a configuration update.
    const struct {
      const char* text;
      bool config;
      bool accepted;
    } offsets[] = {{"0x1D", true, false},  {"0x7FFE", true, false}, {"0x1E", true, true}, {"30", true, true},
                   {"0x7FFD", true, true}, {"zz", true, false},     {"0x1D", false, true}};
    // Both limits are inclusive and tried from each side: 0x1D and 0x7FFE lie just outside, 0x1E
    // and 0x7FFD just inside. Decimal "30" is the same value as 0x1E. The last row repeats the
    // refused 0x1D without a configuration update and expects it to pass.
    for (const auto& c : offsets) {
      w->SetButtonCheck(w->Control(eOTWC_update_config), c.config);
      // The path leads nowhere, yet rows are expected to be accepted: collecting the settings does
      // not need the files to exist. They matter at connect time, as the unreadable firmware file
      // further down shows.
      w->SetControlText(w->Control(eOTWC_config_path), "/nowhere/cfg.cgr");
      w->SetControlText(w->Control(eOTWC_offset), c.text);
      DevicePreset_t preset;
      EXPECT_EQ(c.accepted, w->CollectDeviceConfig(preset, {.report = true})) << c.text << " " << c.config;
      // Fetched in accepted rows too, so that an unexpected box is blamed on its own row and not
      // on the next.
      const std::vector<std::string> boxes = BoxTexts();
      if (c.accepted) {
        EXPECT_TRUE(boxes.empty()) << c.text;
      } else {
        ASSERT_EQ(1u, boxes.size()) << c.text;
        EXPECT_EQ("Invalid Parameter: File system offset must be an integer\nbetween 0x1E and 0x7FFD.", boxes[0]);
      }
    }

    // "Connect now" with an empty firmware path: its box, nothing sent.
    w->TransportProtocolChanged(TranProtocol_t(eBTTP_hci, 0, true, false), false);
    apprig::Settle();
    // The offset field still holds 0x1D from the last row. With a configuration update it would be
    // refused, and its box would take the place of the one expected here.
    w->SetButtonCheck(w->Control(eOTWC_update_config), false);
    w->SetControlText(w->Control(eOTWC_firmware_path), "");
    // With entry 0 the device field takes a connection handle such as 0x001; the tests over the
    // air choose entry 1 and give a device address of 12 hex digits.
    w->ComboBoxSetCurSel(w->Control(eL2WC_connect_type), 0);
    w->OnSelectionChanged(w->Control(eL2WC_connect_type), 1000 + eL2WC_connect_type, 0);
    w->SetControlText(w->Control(eL2WC_device), "0x001");
    link.requests.clear();
    Click(w, eL2WC_connect_button);
    EXPECT_EQ(std::vector<std::string>{"Invalid Parameter: No firmware file has been selected."}, BoxTexts());
    // Other requests are tolerated; what must not appear is the one that opens the OTAFWU channel.
    for (const std::string& r : link.requests) EXPECT_NE("l2cn OTAFWU", r);
    EXPECT_FALSE(w->UpdatePending());
    // Neither image.
    w->SetButtonCheck(w->Control(eOTWC_update_firmware), false);
    Click(w, eL2WC_connect_button);
    EXPECT_EQ(std::vector<std::string>{"No Update Specified: Neither update firmware nor update\nconfiguration data is "
                                       "selected."},
              BoxTexts());
    // A file that cannot be read: the loader's message.
    w->SetButtonCheck(w->Control(eOTWC_update_firmware), true);
    w->SetControlText(w->Control(eOTWC_firmware_path), "/nowhere/fw.hex");
    Click(w, eL2WC_connect_button);
    std::vector<std::string> boxes = BoxTexts();
    ASSERT_EQ(1u, boxes.size());
    // Just the start is compared, since the rest of the text comes from the loader.
    EXPECT_EQ(0u, boxes[0].find("Update Failed: ")) << boxes[0];

    // Status reports: only the device shown; one failure box at a time.
    const uint8 address[6] = {1, 2, 3, 4, 5, 6};
    // Reports are matched against this field, so the handle must have survived the refused
    // connects, or the reports below would be ignored for the wrong reason.
    ASSERT_EQ("0x001", Text(w, eL2WC_device));
    w->UpdateStatus(0x002, address, false, 0, 40, 1000, 800);
    EXPECT_EQ("No test performed yet", Text(w, eOTWC_status)) << "another handle";
    // The arguments after the address are the finished flag, the status, the percentage, the
    // elapsed milliseconds and the rate: 1500 ms reads 0:01.500 and 800 reads 8.00 KBit/sec.
    w->UpdateStatus(0x001, address, false, 0, 41, 1500, 800);
    EXPECT_EQ("41% complete", Text(w, eOTWC_status));
    EXPECT_EQ("0:01.500", Text(w, eOTWC_elapsed));
    EXPECT_EQ("8.00 KBit/sec (1.00 KByte/sec)", Text(w, eOTWC_rate));
    w->UpdateStatus(0x001, address, true, 0, 100, 2000, 800);
    EXPECT_EQ("Firmware update successful", Text(w, eOTWC_status));
    w->UpdateStatus(0x001, address, true, (status_t)eSTAT_otafwu_remote_abort, 42, 2000, 800);
    EXPECT_EQ("Error at 42%", Text(w, eOTWC_status));
    boxes = BoxTexts();
    // The boxes were last emptied before the first report, so a single box also proves that the
    // ignored, the running and the successful report raised none.
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(
        "Firmware Update Error: Over-the-air firmware update failed.  Error: Remote device sent FWU_Abort (E00100D3)",
        boxes[0]);
    w->Close();
    apprig::Settle();
    SetAppLink(previous);
    ran = true;
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(ran);
}

// The whole road: a preset's firmware and configuration over the air from
// the window, through the server, to the peer's update target.
TEST_F(OTAFWUWindowTest, AnUpdateFromAPresetGoesOverTheAirToThePeer) {
  testenv::BtVirt rig;
  std::string why;
  // A machine on which the virtual controllers cannot be started skips the test instead of failing
  // it.
  if (!rig.Start(&why)) GTEST_SKIP() << why;
  // Port 7 of the bridge is the one the window opens below as com7.
  ASSERT_FALSE(rig.BridgeToPty(7).empty()) << rig.Log();
  const std::string folder = rig.Folder();
  std::map<std::string, int> expected =
      WriteImage(folder + "/fw.hex", true, {{0, 0x0000, 300, 1}, {0, 0x8000, 40, 2}, {2, 0x8000, 48, 3}});
  const std::map<std::string, int> config = WriteImage(folder + "/cfg.cgr", false, {{2, 0x801E, 100, 5}});
  // Offsets 0x801E to 0x802F occur in both images. insert keeps an existing entry, so without the
  // separate type 0x82 the configuration's bytes there would be lost from the expectation.
  expected.insert(config.begin(), config.end());
  const std::string control = folder + "/peer.sock";
  ASSERT_GT(rig.StartHelper({"/usr/bin/python3", std::string(HARPWISE_PEERS_DIR) + "/otafwutarget.py", "--btvirt",
                             rig.ServerSocketPath(), "--control", control}),
            0);
  std::smatch ready;
  std::string log;
  // Waits up to 10 seconds (500 times 20 ms) for the helper to log its address. The match points
  // into log, so log must stay unchanged from the match until the address is copied out; the loop
  // ends at the match for that reason too.
  for (int i = 0; i < 500 && !std::regex_search(log, ready, std::regex("ready ([0-9A-F]{12})")); i++) {
    usleep(20000);
    log = rig.Log();
  }
  ASSERT_FALSE(ready.empty()) << log;
  const std::string peer = ready[1].str();
  // The control socket is waited for separately, up to 5 seconds, because AskPeer needs it and the
  // ready line alone does not show that it exists.
  for (int i = 0; i < 250 && access(control.c_str(), F_OK) != 0; i++) usleep(20000);

  DevicePreset_t preset;
  preset.ApplyOTATemplate();
  preset.SetName("Window Update Device");
  preset.SetOTAFWUUpdateFirmware(true);
  preset.SetFirmwarePath((folder + "/fw.hex").c_str());
  preset.SetOTAFWUUpdateConfig(true);
  preset.SetConfigPath((folder + "/cfg.cgr").c_str());
  preset.SetConfigFSOffset(0x1E);

  std::string status, memory_answer;
  bool ran = false;
  const int code = apprig::RunProgram([&]() {
    g_app.Prefs().AddDeviceConfigPreset(preset, 0);
    auto* w = static_cast<OTAFWUProfileWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_otafwu, "com7@115200", nullptr));
    ASSERT_NE(w, nullptr);
    w->OnButtonClicked(w->HCICheckBox(), 999);
    // Switching HCI on goes through the real server and takes time; the connect needs it active.
    ASSERT_TRUE(apprig::WaitUntil([&]() { return w->HCIActive(); }));
    w->ComboBoxSetCurSel(w->Control(eL2WC_connect_type), 1);
    w->OnSelectionChanged(w->Control(eL2WC_connect_type), 1000 + eL2WC_connect_type, 1);
    w->SetControlText(w->Control(eL2WC_device), peer.c_str());
    ASSERT_GE(SelectPreset(w, "Window Update Device"), 0);
    EXPECT_EQ(folder + "/cfg.cgr", Text(w, eOTWC_config_path));
    Click(w, eL2WC_connect_button);
    // No box right after the click means that the settings and both files were accepted, so the
    // wait below is for the transfer itself.
    EXPECT_TRUE(BoxTexts().empty());
    // A text beginning with "Error" ends the wait as well, so a failed update need not use up the
    // 40 seconds. The result of the wait is not looked at: status keeps the last text read and is
    // checked after the program has ended.
    apprig::WaitUntil(
        [&]() {
          status = Text(w, eOTWC_status);
          return status == "Firmware update successful" || status.rfind("Error", 0) == 0;
        },
        40000);
    apprig::SaveScreenshot("otafwu_window_updated.png");
    memory_answer = AskPeer(control, "{\"op\": \"otafwu_state\"}");
    w->Close();
    apprig::Settle();
    ran = true;
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(ran);
  EXPECT_EQ("Firmware update successful", status) << BoxTexts().size() << "\n" << rig.Log();
  EXPECT_NE(std::string::npos, memory_answer.find("\"checksum_ok\": true")) << memory_answer;
  EXPECT_NE(std::string::npos, memory_answer.find("\"firmware_config\": 3")) << memory_answer;
  // The maps must be equal in both directions, so a byte written where none belongs fails as much
  // as a missing one. An answer without a memory part gives an empty map and fails too.
  EXPECT_EQ(expected, PeerMemory(memory_answer));
}

// A connect to a device that is not there: the page fails, the channel goes
// down without ever coming up, and the window says so with the status.
TEST_F(OTAFWUWindowTest, AConnectToADeviceThatIsNotThereIsToldWithItsStatus) {
  testenv::BtVirt rig;
  std::string why;
  if (!rig.Start(&why)) GTEST_SKIP() << why;
  ASSERT_FALSE(rig.BridgeToPty(7).empty()) << rig.Log();
  const std::string firmware = rig.Folder() + "/fw.hex";
  // A small but valid image of two lines, so that loading succeeds and the attempt gets as far as
  // the connection.
  WriteImage(firmware, true, {{0, 0x0000, 64, 1}});
  std::vector<std::string> boxes;
  std::string button;
  bool ran = false;
  const int code = apprig::RunProgram([&]() {
    auto* w = static_cast<OTAFWUProfileWindow_t*>(g_app.OpenToolWindowOnTransport(eTWK_otafwu, "com7@115200", nullptr));
    ASSERT_NE(w, nullptr);
    w->OnButtonClicked(w->HCICheckBox(), 999);
    ASSERT_TRUE(apprig::WaitUntil([&]() { return w->HCIActive(); }));
    w->ComboBoxSetCurSel(w->Control(eL2WC_connect_type), 1);
    w->OnSelectionChanged(w->Control(eL2WC_connect_type), 1000 + eL2WC_connect_type, 1);
    // No peer is started in this test, so nothing answers at this address.
    w->SetControlText(w->Control(eL2WC_device), "0A0B0C0D0E0F");
    w->SetButtonCheck(w->Control(eOTWC_update_firmware), true);
    w->SetControlText(w->Control(eOTWC_firmware_path), firmware.c_str());
    w->SetButtonCheck(w->Control(eOTWC_update_config), false);
    // Drops earlier boxes, because the wait below ends at the first box it finds.
    BoxTexts();
    Click(w, eL2WC_connect_button);
    apprig::WaitUntil([&]() { return !m_boxes.Shown().empty(); }, 30000);
    boxes = BoxTexts();
    button = Text(w, eL2WC_connect_button);
    apprig::SaveScreenshot("otafwu_window_connect_failed.png");
    w->Close();
    apprig::Settle();
    ran = true;
  });
  EXPECT_EQ(0, code);
  EXPECT_TRUE(ran);
  // Comparing the whole list also requires that the failed connect is told once, with no second
  // box for the update.
  EXPECT_EQ(std::vector<std::string>{"L2CAP Error: L2CAP connect failed.  Error: Connection failed (E001000A)"}, boxes)
      << rig.Log();
  // The button must offer a connect again, or the user could not retry after the failure.
  EXPECT_EQ("Connect now", button);
}

}  // namespace
