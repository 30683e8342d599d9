// The preset dialogs and the export and import flows, run offscreen: the
// boxes and results of the save dialog, the selection dialog's buttons, and
// presets exported then imported into a fresh store.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "platform/boxpresenter.h"
#include "platform/registry.h"
#include "prefs/btprefs.h"
#include "prefs/ui/commandparametersprefs.h"
#include "prefs/ui/presetdialogs.h"
#include "qtfixture.h"
#include "testenv.h"
#include "win32support/ui/controlhelper.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/filedialogs.h"

using namespace ControlCalls;

namespace {

// What the file dialog hook hands back and what it was asked for. Both are globals because the
// hook is a plain function with no object to keep them in, and SetUp clears them because they
// outlive a test. An empty answer plays the user cancelling.
std::string g_file_answer;
std::vector<FileDialogRequest_t> g_file_requests;
// The request is recorded before the answer is looked at, so a cancelled dialog is counted too. On
// false, out is left as it was.
bool AnswerFileDialog(const FileDialogRequest_t& request, std::string& out) {
  g_file_requests.push_back(request);
  if (g_file_answer.empty()) return false;
  out = g_file_answer;
  return true;
}

// The modal dialog open now (the last one opened), or null.
ModalDialog_t* OpenDialog() {
  const int32 count = ModalDialog_t::ms_open_dialogs.CountItems();
  return count > 0 ? ModalDialog_t::ms_open_dialogs.ItemAt(count - 1) : nullptr;
}

// An ended dialog stays listed until its loop returns, but is hidden at once.
bool IsOpen(ModalDialog_t& d) { return d.WindowHandle() != nullptr && d.WindowHandle()->isVisible(); }

// Runs the steps inside the next modal dialog's loop, then cancels it if it
// is still open, so that nothing hangs.
void WhenDialogOpens(std::vector<std::function<void(ModalDialog_t&)>> steps) {
  // The timer fires only once an event loop runs, so this must be called before the blocking Run()
  // or export call. The lambda holds its own copy of the steps, but whatever they capture by
  // reference must live until the dialog has returned.
  QTimer::singleShot(0, [steps]() {
    qttest::ProcessEventsUntil([]() { return OpenDialog() != nullptr && OpenDialog()->WindowHandle() != nullptr; });
    ModalDialog_t* dialog = OpenDialog();
    if (dialog == nullptr) return;
    // Openness is checked before each step, so once a step closes the dialog the remaining ones
    // are skipped.
    for (const auto& step : steps)
      if (IsOpen(*dialog)) step(*dialog);
    if (IsOpen(*dialog)) EndDialog(dialog->WindowHandle(), 2);
  });
}

// click() runs the button's handler before it returns, including any box the presenter answers, so
// results can be read on the next line. The id must belong to a push button, as the cast yields
// null for anything else. Ids 1 and 2 are used below for accepting and cancelling.
void Click(ModalDialog_t& d, int id) { qobject_cast<QPushButton*>(GetDlgItem(d.WindowHandle(), id))->click(); }
QListWidget* List(ModalDialog_t& d) { return qobject_cast<QListWidget*>(GetDlgItem(d.WindowHandle(), cPresetSelectListId)); }
// Counts through the list calls; a negative answer for a row counts as not selected.
int SelectedCount(ModalDialog_t& d) {
  WindowHandle_t list = GetDlgItem(d.WindowHandle(), cPresetSelectListId);
  int selected = 0;
  for (int i = 0; i < ListGetCount(list); ++i) selected += ListGetSel(list, i) > 0 ? 1 : 0;
  return selected;
}
// Adds to the selection without clearing it first. Names that match no row are passed over, and
// the order of the names has no effect because the rows are walked in list order.
void SelectByText(ModalDialog_t& d, const std::vector<std::string>& names) {
  WindowHandle_t list = GetDlgItem(d.WindowHandle(), cPresetSelectListId);
  for (int i = 0; i < ListGetCount(list); ++i) {
    std::string text;
    ListGetText(list, i, text);
    for (const std::string& n : names)
      if (n == text) ListSetSel(list, true, i);
  }
}

class PresetDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops what an earlier test may have stored, as the preset counts and positions expected
    // below depend on starting without it.
    RegDeleteKey(eREG_user, cPrefsRegistryKey);
    SetTextMetrics(&m_metrics);
    SetBoxPresenter(&m_boxes);
    SetFileDialogHook(AnswerFileDialog);
    g_file_answer.clear();
    g_file_requests.clear();
  }
  void TearDown() override {
    // The presenter and the metrics are members of this fixture, so they are unhooked here, before
    // they are destroyed.
    SetFileDialogHook(nullptr);
    SetBoxPresenter(nullptr);
    SetTextMetrics(nullptr);
  }
  ReferenceTextMetrics_t m_metrics;
  ScriptedBoxPresenter_t m_boxes;
};

TEST_F(PresetDialogsTest, SaveRefusesAnEmptyNameAndAsksBeforeOverwritingInAnyCase) {
  BTPrefs_t prefs;
  prefs.Load();
  std::string name;
  prefs.GetDeviceConfigPresetName(3, name);
  std::string lower = name;
  // tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : lower) c = (char)tolower((unsigned char)c);
  bool open_after_empty = false, open_after_no = false, open_after_quote = false, text_selected = false;
  std::string caption, shown;
  // One answer per box, in order: the two refusals, then No and Yes.
  m_boxes.QueueAnswer(eMBA_ok);
  m_boxes.QueueAnswer(eMBA_ok);
  m_boxes.QueueAnswer(eMBA_no);
  m_boxes.QueueAnswer(eMBA_yes);
  SaveDevicePresetDialog_t dialog(prefs);
  WhenDialogOpens({
      [&](ModalDialog_t& d) {
        caption = d.WindowHandle()->windowTitle().toStdString();
        QLineEdit* edit = qobject_cast<QLineEdit*>(GetDlgItem(d.WindowHandle(), cSaveDevicePresetNameId));
        shown = edit->text().toStdString();
        // Equal texts mean the whole proposal is selected, so typing replaces it; the check of
        // shown rules out two empty strings.
        text_selected = edit->selectedText() == edit->text();
        edit->setText("");
        Click(d, 1);
        open_after_empty = IsOpen(d);
        edit->setText("Say \"hi\"");
        Click(d, 1);
        open_after_quote = IsOpen(d);
        // A stored name in lower case, so the question appears only if the lookup ignores case.
        edit->setText(lower.c_str());
        Click(d, 1);  // No
        open_after_no = IsOpen(d);
        Click(d, 1);  // Yes
      },
  });
  const char* result = dialog.Run("Proposed");
  EXPECT_EQ("Save Device Preset", caption);
  EXPECT_EQ("Proposed", shown);
  EXPECT_TRUE(text_selected);
  EXPECT_TRUE(open_after_empty);
  EXPECT_TRUE(open_after_quote);
  EXPECT_TRUE(open_after_no);
  ASSERT_NE(nullptr, result);
  // The name comes back as typed, not in the stored preset's spelling.
  EXPECT_EQ(lower, result);
  const std::vector<MessageBoxRequest_t> boxes = m_boxes.Shown();
  ASSERT_EQ(4u, boxes.size());
  EXPECT_EQ("Invalid Preset Name", boxes[0].caption);
  EXPECT_EQ("No device configuration preset name has been entered.", boxes[0].text);
  EXPECT_EQ(3, boxes[0].icon_kind);
  EXPECT_EQ(1u, boxes[0].buttons);
  EXPECT_EQ(nullptr, boxes[0].owner);
  EXPECT_EQ("Invalid Preset Name", boxes[1].caption);
  EXPECT_EQ("Preset Already Exists", boxes[2].caption);
  EXPECT_EQ("A preset named \"" + lower + "\" already exists.  Overwrite it?", boxes[2].text);
  EXPECT_EQ(2, boxes[2].icon_kind);
  EXPECT_EQ(96u, boxes[2].buttons);
  EXPECT_EQ(boxes[2].text, boxes[3].text);
}

TEST_F(PresetDialogsTest, SelectAllDeselectAllAndOKKeepOnlyTheSelectedNames) {
  // Input and output at once: an accepted Run() cuts this vector down to the selected names.
  std::vector<std::string> names = {"A", "B", "C", "D"};
  int after_select = -1, after_deselect = -1, rows = -1;
  std::string caption;
  PresetSelectDialog_t dialog(names);
  WhenDialogOpens({[&](ModalDialog_t& d) {
    caption = d.WindowHandle()->windowTitle().toStdString();
    rows = List(d)->count();
    EXPECT_EQ(0, SelectedCount(d));
    Click(d, cPresetSelectAllId);
    after_select = SelectedCount(d);
    Click(d, cPresetDeselectAllId);
    after_deselect = SelectedCount(d);
    // Selected as D then B, yet the result expected below is B, D: the original order is kept, not
    // the order of selection.
    SelectByText(d, {"D", "B"});
    Click(d, 1);
  }});
  EXPECT_TRUE(dialog.Run());
  EXPECT_EQ("Select Device Configuration Presets for Export", caption);
  EXPECT_EQ(4, rows);
  EXPECT_EQ(4, after_select);
  EXPECT_EQ(0, after_deselect);
  EXPECT_EQ((std::vector<std::string>{"B", "D"}), names);

  std::vector<std::string> kept = {"A"};
  PresetSelectDialog_t cancelled(kept);
  WhenDialogOpens({[&](ModalDialog_t& d) {
    Click(d, cPresetSelectAllId);
    Click(d, 2);
  }});
  EXPECT_FALSE(cancelled.Run());
  EXPECT_EQ((std::vector<std::string>{"A"}), kept);
}

TEST_F(PresetDialogsTest, ExportWithNothingSelectedWritesNoFile) {
  BTPrefs_t prefs;
  prefs.Load();
  g_file_answer = testenv::Dir() + "/none.hwp";
  // Accepts at once, with no row selected.
  WhenDialogOpens({[](ModalDialog_t& d) { Click(d, 1); }});
  prefs.ExportDeviceConfigPresets();
  EXPECT_FALSE(testenv::FileExists(g_file_answer));
  EXPECT_EQ(nullptr, prefs.GetPresetFolder());
  // The save dialog was asked for once, although nothing was written and no folder was remembered.
  ASSERT_EQ(1u, g_file_requests.size());
  EXPECT_FALSE(g_file_requests[0].open);
  EXPECT_EQ("hwp", g_file_requests[0].default_extension);
}

TEST_F(PresetDialogsTest, ExportedPresetsImportIntoAFreshStoreInOrderWithTheirFolderRebased) {
  const std::string out = testenv::MakeSubdir("out");
  const std::vector<std::string> mine = {"Board Three", "Board One", "Board Two"};
  {
    BTPrefs_t prefs;
    prefs.Load();
    for (const std::string& n : mine) {
      DevicePreset_t p;
      p.ApplyARMTemplate();
      p.SetName(n.c_str());
      // This path lies under the export folder and the firmware path does not, which covers both
      // cases. "out/cfg/Board One.cgs" is written as "[HWP_FOLDER]/cfg/Board One.cgs" and read
      // back as "other/cfg/Board One.cgs", while "/elsewhere/fw.hex" stays the same throughout.
      p.SetConfigPath((out + "/cfg/" + n + ".cgs").c_str());
      p.SetFirmwarePath("/elsewhere/fw.hex");
      prefs.AddDeviceConfigPreset(p, -1);
    }
    g_file_answer = out + "/three.hwp";
    WhenDialogOpens({[&](ModalDialog_t& d) {
      SelectByText(d, mine);
      Click(d, 1);
    }});
    prefs.ExportDeviceConfigPresets();
    EXPECT_STREQ(out.c_str(), prefs.GetPresetFolder());
  }
  const std::string text = testenv::ReadFile(out + "/three.hwp");
  EXPECT_NE(std::string::npos, text.find("\tConfigPath = \"[HWP_FOLDER]/cfg/Board One.cgs\"\r\n"));
  EXPECT_NE(std::string::npos, text.find("\tFirmwarePath = \"/elsewhere/fw.hex\"\r\n"));
  // Only the three selected presets are in the file, none of the built-in ones.
  EXPECT_EQ(3u, testenv::CountOf(text, "DevicePreset \""));

  // Another machine: a fresh store, the file in another folder.
  RegDeleteKey(eREG_user, cPrefsRegistryKey);
  const std::string other = testenv::MakeSubdir("other");
  testenv::WriteFile(other + "/three.hwp", text);
  BTPrefs_t fresh;
  fresh.Load();
  // Only its address matters: a recognisable value to find again in the refresh callback.
  int window = 0;
  std::vector<std::pair<void*, std::string>> refreshed;
  int saves = 0;
  fresh.SetPresetMenuRefresh([&](void* w, const char* n) {
    // Calls without a window are ignored, so the count below covers only refreshes aimed at the
    // importing window.
    if (w != nullptr) refreshed.emplace_back(w, n ? n : "");
  });
  fresh.SetSavePreferences([&]() { ++saves; });
  g_file_answer = other + "/three.hwp";
  fresh.ImportDeviceConfigPresets(&window);
  EXPECT_TRUE(m_boxes.Shown().empty());
  // The 131 presets of an empty store, as the failing import below shows, plus the 3 imported.
  ASSERT_EQ(134, fresh.CountDeviceConfigPresets());
  // The imported presets take positions 0 to 2, ahead of the built-in ones, in file order.
  for (size_t i = 0; i < 3; ++i) {
    std::string name;
    fresh.GetDeviceConfigPresetName((int32)i, name);
    EXPECT_EQ(mine[i], name);
    DevicePreset_t p;
    ASSERT_TRUE(fresh.GetDeviceConfigPreset(name.c_str(), p));
    EXPECT_EQ(other + "/cfg/" + name + ".cgs", p.ConfigPath());
    EXPECT_STREQ("/elsewhere/fw.hex", p.FirmwarePath());
  }
  ASSERT_EQ(1u, refreshed.size());
  EXPECT_EQ((void*)&window, refreshed[0].first);
  EXPECT_EQ(mine[0], refreshed[0].second);
  // One save for the whole import, not one per preset.
  EXPECT_EQ(1, saves);
  EXPECT_STREQ(other.c_str(), fresh.GetPresetFolder());
}

TEST_F(PresetDialogsTest, AnImportThatFailsShowsItsBoxesAndAddsNothing) {
  const std::string path = testenv::Dir() + "/bad.hwp";
  // The block is well formed, but its frequency value is not accepted, so the failure comes from
  // the value.
  testenv::WriteFile(path, "DevicePreset \"X\"\r\n{\r\n\tDLConfigCrystalpll_sel = \"31 MHz preset\"\r\n}\r\n\r\n");
  BTPrefs_t prefs;
  prefs.Load();
  g_file_answer = path;
  prefs.ImportDeviceConfigPresets(nullptr);
  EXPECT_EQ(131, prefs.CountDeviceConfigPresets());
  const std::vector<MessageBoxRequest_t> boxes = m_boxes.Shown();
  // The specific reason comes first, then the box that names the file and the error code.
  ASSERT_EQ(2u, boxes.size());
  EXPECT_EQ("Import File Error", boxes[0].caption);
  EXPECT_EQ("Invalid DLConfigCrystalpll_sel frequency in the HWP file: 31 MHz preset", boxes[0].text);
  EXPECT_EQ("Import File Error", boxes[1].caption);
  EXPECT_EQ("Reading the device configuration preset file\"" + path + "\" failed.  Error: Parse error (E0010003)",
            boxes[1].text);
  EXPECT_EQ(3, boxes[1].icon_kind);

  // Without this the two earlier boxes would still be counted below.
  m_boxes.Clear();
  testenv::WriteFile(path, "0123456789012345678");  // 19 bytes
  prefs.ImportDeviceConfigPresets(nullptr);
  // This content is refused as a whole, so there is a single box and no message about a value.
  ASSERT_EQ(1u, m_boxes.Shown().size());
  EXPECT_NE(std::string::npos, m_boxes.Shown()[0].text.find("Incorrect file type (E0010018)"));
}

TEST_F(PresetDialogsTest, TheCommandParametersDialogReadsTheSameItems) {
  BTPrefs_t prefs;
  prefs.Load();
  BTPrefsCommandParameters_t view(prefs);
  view.AddBaudRate(1000000);
  view.SetParameterShownInHex("Connection_Handle", true);
  // Written through the view and read from the preferences; the used transport below goes the
  // opposite way.
  EXPECT_EQ(1000000u, prefs.GetBaudRate(8));
  EXPECT_TRUE(prefs.IsParameterShownInHex("Connection_Handle"));
  prefs.AddUsedTransport("com3@921600", nullptr);
  EXPECT_EQ("com3@921600", view.UsedTransports()[0]);
  EXPECT_EQ(prefs.CountBaudRates(), view.CountBaudRates());
  EXPECT_EQ(&view, &GetCommandParametersPrefs()) << "the dialog asks this one while it lives";
}

TEST_F(PresetDialogsTest, TheCommandParametersDialogFallsBackWhenTheViewGoes) {
  BTPrefs_t prefs;
  { BTPrefsCommandParameters_t view(prefs); }
  // The view was destroyed at the end of its block, so this call must reach another object, not
  // the dead view.
  GetCommandParametersPrefs().AddBaudRate(1000000);
  EXPECT_EQ(0, prefs.CountUINT32('ubrt')) << "the built-in preferences took it";
}

}  // namespace
