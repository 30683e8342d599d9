// The preference store: the blob in the user registry (exact round trip, first
// start, refusal of damaged or foreign blobs), the main window's items, and the
// window-placement memory with its cascade inside the frame interior.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "assertcollector.h"
#include "testenv.h"
#include "win32support/preferences.h"

// Lets GoogleTest print a rectangle as its four edges when a comparison fails. It stands outside
// the unnamed namespace so that argument-dependent lookup can find it from within GoogleTest.
static std::ostream& operator<<(std::ostream& os, const Rect_t& r) {
  return os << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}

namespace {

// The tests share this one key, which is why SetUp deletes it: each starts without stored
// preferences.
const char kKey[] = "Software\\Corvanta\\Harpwise";
typedef std::vector<uint8> Bytes;

// The frame interior the cascade reads.
Rect_t g_interior;
bool g_interior_readable = true;
// Remembers which window the cascade asked about, so a test can compare it with the registered
// one.
void* g_interior_asked_for = nullptr;
// Takes the place of the real client-area query. On failure it leaves the output untouched, as
// there is no rectangle to give.
bool FakeInteriorGetter(void* window, Rect_t* out) {
  g_interior_asked_for = window;
  if (!g_interior_readable) return false;
  *out = g_interior;
  return true;
}
// Only its address is used, as a handle; the value is not read.
int g_frame_window;  // stands for the registered interior window

// Copies the bytes, so a snapshot stays comparable after the container has changed.
Bytes Content(const DataContainer_t& c) { return Bytes(c.Data(), c.Data() + c.DataSize()); }

// Writes blobs by hand, including ones that a container would not produce itself. The calls return
// the builder so that a header and its data can be chained.
struct Builder {
  Bytes b;
  Builder& u32(uint32 v) {
    // The low byte goes first: 0x00414141 becomes 41 41 41 00, three letters and a NUL.
    for (int i = 0; i < 4; i++) b.push_back((uint8)(v >> (8 * i)));
    return *this;
  }
  Builder& header(uint32 name, uint32 type, uint32 num, uint32 data_size, uint32 element_size) {
    // An entry opens with these five numbers in this order, 20 bytes together. data_size counts
    // the bytes after the header, including the length that precedes a text.
    return u32(name).u32(type).u32(num).u32(data_size).u32(element_size);
  }
};

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The right and bottom edges are inclusive, so this interior is 1000 by 800 pixels.
    g_interior = Rect_t{0, 0, 999, 799};
    g_interior_readable = true;
    gPRIVATE_prefs_interior_window_handle = &g_frame_window;
    SetPrefsInteriorRectGetter(FakeInteriorGetter);
    RegDeleteKey(eREG_user, kKey);  // also when every test runs in one process
  }
  void TearDown() override {
    // Getter and handle are global, so they are reset here to keep a later test in the same
    // process from using the fake.
    SetPrefsInteriorRectGetter(nullptr);
    gPRIVATE_prefs_interior_window_handle = nullptr;
  }

  // Some content of every kind the program keeps.
  static void FillSample(Preferences_t& prefs) {
    prefs.SetUINT32('baud', 115200, 0);
    // Index -1 adds another element behind the existing ones, so the sample also has entries with
    // more than one element.
    prefs.AddUINT32('baud', 921600, -1);
    prefs.SetSTRING('used', "COM4", 0);
    prefs.AddSTRING('used', "usb:0", 0, -1);
    prefs.SetMainWindowRect(Rect_t{-4, -4, 1283, 995});
    prefs.SetMainWindowMaximized(true);
    prefs.StoreWindowRect(WindowKey('h', 'c', 'w'), "COM4", Rect_t{355, 10, 763, 515});
    // A zero byte in front and 0xFF behind it would expose a store that treats the data as text.
    uint8 raw[3] = {0x00, 0xFF, 0x7F};
    prefs.SetBYTEARRAY('blob', raw, 3, 0);
  }

  testenv::AssertCollector asserts;
};

TEST_F(PreferencesTest, SaveThenLoadReproducesTheRawBytes) {
  Preferences_t saved;
  FillSample(saved);
  const Bytes raw = Content(saved);
  ASSERT_TRUE(saved.Save(kKey));

  // The store holds exactly those bytes and their count.
  Bytes stored;
  uint32 stored_size = 0;
  // The values are read past the container, so an error that Save and Load share could not cancel
  // itself out.
  ASSERT_TRUE(success(RegGetBinary(eREG_user, kKey, "Prefs", stored)));
  ASSERT_TRUE(success(RegGetDWORD(eREG_user, kKey, "PrefsSize", stored_size)));
  EXPECT_EQ(stored, raw);
  EXPECT_EQ(stored_size, raw.size());

  Preferences_t loaded;
  ASSERT_TRUE(loaded.Load(kKey));
  EXPECT_EQ(Content(loaded), raw);
  // The default given here differs from the stored rectangle, so a failed lookup would show.
  EXPECT_EQ(loaded.RecallWindowRect(WindowKey('h', 'c', 'w'), "COM4", Rect_t{1, 1, 2, 2}),
            (Rect_t{355, 10, 763, 515}));
  EXPECT_TRUE(loaded.MainWindowMaximized());

  // A second save replaces the first blob (smaller now) completely.
  loaded.Clear(true);
  // One small item leaves a shorter blob than before; leftover bytes or an old PrefsSize would
  // make the next Load fail or differ.
  loaded.SetBOOL('only', true, 0);
  ASSERT_TRUE(loaded.Save(kKey));
  Preferences_t again;
  ASSERT_TRUE(again.Load(kKey));
  EXPECT_EQ(Content(again), Content(loaded));
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(PreferencesTest, FirstStartCreatesTheKeyAndKeepsTheContent) {
  ASSERT_FALSE(RegKeyExists(eREG_user, kKey));
  Preferences_t fresh;
  // A missing key is not an error: Load creates it, returns false and asserts nothing.
  EXPECT_FALSE(fresh.Load(kKey));
  EXPECT_TRUE(RegKeyExists(eREG_user, kKey));
  EXPECT_EQ(fresh.DataSize(), 0);

  // An object that already holds defaults keeps them.
  Preferences_t with_defaults;
  with_defaults.SetUINT32('baud', 115200, 0);
  const Bytes before = Content(with_defaults);
  // The key exists by now but holds no values. That too counts as nothing stored, and the defaults
  // set above must survive.
  EXPECT_FALSE(with_defaults.Load(kKey));
  EXPECT_EQ(Content(with_defaults), before);

  // An empty container saved is "no blob" again.
  ASSERT_TRUE(fresh.Save(kKey));
  EXPECT_FALSE(with_defaults.Load(kKey));
  EXPECT_EQ(Content(with_defaults), before);
  EXPECT_TRUE(asserts.texts().empty());
}

// Damaged or foreign blobs are refused with a log line; the content stays and
// nothing is asserted, whatever the file holds.
TEST_F(PreferencesTest, DamagedOrForeignBlobsAreRefused) {
  Preferences_t sample;
  FillSample(sample);
  const Bytes valid = Content(sample);
  const uint32 n = (uint32)valid.size();

  // Size and bytes are written separately so that a case can make them disagree. A failed
  // assertion in here leaves just this lambda, and the case still goes on to its Load.
  auto store = [](const Bytes& prefs, uint32 prefs_size) {
    ASSERT_TRUE(success(RegSetDWORD(eREG_user, kKey, "PrefsSize", prefs_size)));
    ASSERT_TRUE(success(RegSetBinary(eREG_user, kKey, "Prefs", prefs.data(), prefs.size())));
  };
  // Half of the 20 header bytes.
  const Bytes truncated_header(valid.begin(), valid.begin() + 10);
  // The header promises 100 data bytes, but 4 follow.
  const Bytes data_past_end = Builder().header('abcd', 'UI32', 1, 100, 4).u32(5).b;
  // Two elements of 4 bytes need 8, while the header gives 4.
  const Bytes bad_fixed_size = Builder().header('abcd', 'UI32', 2, 4, 4).u32(5).b;
  // The text claims 50 bytes, but its entry has 4 left after the length.
  const Bytes bad_variable_length = Builder().header('name', '_STR', 1, 8, 0).u32(50).u32(0x00414141).b;
  // The length of 4 fits its entry, but all four bytes are letters, so the text has no end.
  const Bytes unterminated_text = Builder().header('name', '_STR', 1, 8, 0).u32(4).u32(0x41414141).b;
  // One element of 8 bytes is consistent in itself; it takes a check of the rectangle's own size
  // to refuse it.
  const Bytes wrong_rect_size = Builder().header('MRCT', 'RECT', 1, 8, 8).u32(1).u32(2).b;

  struct Case {
    const char* what;
    std::function<void()> write;
  } cases[] = {
      {"truncated header", [&] { store(truncated_header, 10); }},
      {"data runs past the blob", [&] { store(data_past_end, (uint32)data_past_end.size()); }},
      {"sizes that do not multiply", [&] { store(bad_fixed_size, (uint32)bad_fixed_size.size()); }},
      {"element length past its entry", [&] { store(bad_variable_length, (uint32)bad_variable_length.size()); }},
      {"text without its NUL", [&] { store(unterminated_text, (uint32)unterminated_text.size()); }},
      {"rectangle of 8 bytes", [&] { store(wrong_rect_size, (uint32)wrong_rect_size.size()); }},
      {"PrefsSize one bigger", [&] { store(valid, n + 1); }},
      {"PrefsSize one smaller", [&] { store(valid, n - 1); }},
      {"PrefsSize huge", [&] { store(valid, 0xFFFFFFFFu); }},
      {"Prefs empty", [&] { store(Bytes(), 20); }},
      {"Prefs absent",
       [&] {
         // The loop has just deleted the key, so the size stands there without any bytes to go
         // with it.
         ASSERT_TRUE(success(RegSetDWORD(eREG_user, kKey, "PrefsSize", n)));
         RegDeleteValue(eREG_user, kKey, "Prefs");
       }},
      {"Prefs is a text",
       [&] {
         // The size agrees with the length of the text, so the wrong value type is the sole reason
         // to refuse.
         ASSERT_TRUE(success(RegSetDWORD(eREG_user, kKey, "PrefsSize", 4)));
         ASSERT_TRUE(success(RegSetString(eREG_user, kKey, "Prefs", "abcd")));
       }},
      {"PrefsSize is a text",
       [&] {
         ASSERT_TRUE(success(RegSetString(eREG_user, kKey, "PrefsSize", "1000")));
         ASSERT_TRUE(success(RegSetBinary(eREG_user, kKey, "Prefs", valid.data(), valid.size())));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case wrote, so a case is refused for its own damage and not for
    // leftovers.
    RegDeleteKey(eREG_user, kKey);
    c.write();
    Preferences_t prefs;
    // Gives the object content of its own, to show that a refused Load changes nothing instead of
    // clearing first.
    prefs.SetUINT32('keep', 7, 0);
    const Bytes before = Content(prefs);
    ::testing::internal::CaptureStdout();
    bool loaded = prefs.Load(kKey);
    // The capture ends before the checks, so that GoogleTest's own failure output is not
    // swallowed.
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(Content(prefs), before);
    EXPECT_NE(log.find("stored preferences ignored"), std::string::npos) << log;
  }
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(asserts.texts().empty()) << asserts.texts().front();

  // The same valid blob with its true size loads: the cases above fail for
  // their damage alone.
  store(valid, n);
  Preferences_t prefs;
  // A false result here would mean that the cases above prove nothing.
  EXPECT_TRUE(prefs.Load(kKey));
  EXPECT_EQ(Content(prefs), valid);
}

TEST_F(PreferencesTest, AnUnreadableValuesFileIsRefusedWithoutAssertion) {
  // The key must exist before its values file can be overwritten with text that the store cannot
  // parse.
  ASSERT_TRUE(success(RegCreateKey(eREG_user, kKey)));
  testenv::WriteFile(RegScopeRoot(eREG_user) + "/Software/Corvanta/Harpwise/.hwreg.values", "not a store\n");
  Preferences_t prefs;
  prefs.SetUINT32('keep', 7, 0);
  const Bytes before = Content(prefs);
  EXPECT_FALSE(prefs.Load(kKey));
  EXPECT_EQ(Content(prefs), before);
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(PreferencesTest, AKeyThatCannotBeCreatedIsAsserted) {
  // A key name with a parent-directory step is rejected by the registry layer, so neither Load nor
  // Save can create it. Both return false and assert once.
  const char* bad_key = "Software\\..\\Harpwise";
  Preferences_t prefs;
  prefs.SetUINT32('keep', 7, 0);
  const Bytes before = Content(prefs);
  EXPECT_FALSE(prefs.Load(bad_key));
  EXPECT_EQ(Content(prefs), before);
  EXPECT_FALSE(prefs.Save(bad_key));
  ASSERT_EQ(asserts.count(), 2u);
  for (const std::string& text : asserts.texts())
    EXPECT_EQ(text, "registry.Create( HKEY_CURRENT_USER, registry_key_name ) == ERROR_SUCCESS");
}

TEST_F(PreferencesTest, MainWindowItemsAreCreatedFromTheirDefaults) {
  Preferences_t prefs;
  EXPECT_FALSE(prefs.MainWindowMaximized());
  // Reading an absent item stores its default, so the count is already 1 here. The later set
  // replaces that element instead of adding a second.
  EXPECT_EQ(prefs.CountBOOL('MFMX'), 1);
  prefs.SetMainWindowMaximized(true);
  EXPECT_TRUE(prefs.MainWindowMaximized());
  EXPECT_EQ(prefs.CountBOOL('MFMX'), 1);

  EXPECT_EQ(prefs.MainWindowRect(Rect_t{0, 0, 799, 599}), (Rect_t{0, 0, 799, 599}));
  EXPECT_EQ(prefs.CountRECT('MRCT'), 1);
  EXPECT_EQ(prefs.MainWindowRect(Rect_t{1, 1, 2, 2}), (Rect_t{0, 0, 799, 599}));  // the default only when absent
  // Negative edges must come back signed.
  prefs.SetMainWindowRect(Rect_t{-8, -8, 1927, 1047});
  EXPECT_EQ(prefs.MainWindowRect(Rect_t{1, 1, 2, 2}), (Rect_t{-8, -8, 1927, 1047}));
  EXPECT_EQ(prefs.CountRECT('MRCT'), 1);
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(PreferencesTest, NewWindowsCascadeFromTheDefault) {
  Preferences_t prefs;
  const uint32 hcw = WindowKey('h', 'c', 'w');
  // The three letters fill the upper bytes and the low byte stays 0. The preferences put a letter
  // there to form the item names: D for the next position, K for the window names, F for their
  // rectangles.
  EXPECT_EQ(hcw, (uint32)'hcw' << 8);
  const Rect_t def = {10, 10, 410, 310};
  EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM1", def), def);
  // The first unknown window gets the default itself, and the place for the next one is stored 25
  // further on all four edges.
  EXPECT_EQ(prefs.GetRECT('hcwD', 0), (Rect_t{35, 35, 435, 335}));
  EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM2", def), (Rect_t{35, 35, 435, 335}));
  EXPECT_EQ(prefs.GetRECT('hcwD', 0), (Rect_t{60, 60, 460, 360}));
  // Recalling does not remember a name; only closing a window does.
  EXPECT_EQ(prefs.CountSTRING('hcwK'), 0);
  EXPECT_EQ(g_interior_asked_for, &g_frame_window);

  // Each key has its own cascade.
  EXPECT_EQ(prefs.RecallWindowRect(WindowKey('i', 'r', 'w'), "COM1", Rect_t{405, 60, 690, 360}),
            (Rect_t{405, 60, 690, 360}));
  EXPECT_EQ(prefs.GetRECT('hcwD', 0), (Rect_t{60, 60, 460, 360}));

  // The log window's cascade is a whole code of its own.
  EXPECT_EQ(prefs.NextWindowRect('lgwr', Rect_t{10, 10, 345, 515}), (Rect_t{10, 10, 345, 515}));
  EXPECT_EQ(prefs.NextWindowRect('lgwr', Rect_t{10, 10, 345, 515}), (Rect_t{35, 35, 370, 540}));
  EXPECT_TRUE(asserts.texts().empty());
}

// The interior is offset from the origin so that "10 below its top" cannot be
// mistaken for "at 10".
TEST_F(PreferencesTest, CascadeRestartsInsideTheInterior) {
  // The limits are 50 before the edges: a top of 606 - 50 = 556 or more restarts at 7 + 10 = 17, a
  // left of 804 - 50 = 754 or more restarts at 5 + 10 = 15. Passing the right limit also restarts
  // the top, while passing the bottom limit leaves the left alone. Width and height are kept.
  g_interior = Rect_t{5, 7, 804, 606};
  struct Case {
    const char* what;
    Rect_t next, placed;
  } cases[] = {
      {"top 51 above the bottom", {100, 555, 300, 655}, {100, 555, 300, 655}},
      {"top 50 above the bottom", {100, 556, 300, 656}, {100, 17, 300, 117}},
      {"top below the interior", {100, 900, 300, 1000}, {100, 17, 300, 117}},
      {"left 51 before the right", {753, 100, 853, 200}, {753, 100, 853, 200}},
      {"left 50 before the right", {754, 100, 854, 200}, {15, 17, 115, 117}},
      {"both edges", {800, 600, 900, 650}, {15, 17, 115, 67}},
      {"far outside", {INT32_MAX - 10, INT32_MAX - 10, INT32_MAX, INT32_MAX}, {15, 17, 25, 27}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Preferences_t prefs;
    // Stores the next position beforehand, so the default handed to NextWindowRect must not appear
    // in the result.
    prefs.SetRECT('lgwr', c.next);
    EXPECT_EQ(prefs.NextWindowRect('lgwr', Rect_t{1, 1, 2, 2}), c.placed);
    // The advance starts from the corrected place and not from the stored one; adding 25 to the
    // far outside case before its restart would overflow.
    EXPECT_EQ(prefs.GetRECT('lgwr', 0), (c.placed + Point_t{25, 25}));
    EXPECT_EQ(prefs.CountRECT('lgwr'), 1);
  }

  // The same rule for tool windows: a window closed near the bottom sends the
  // next new one back up.
  Preferences_t prefs;
  const uint32 dgw = WindowKey('d', 'g', 'w');
  // Closing stores (125,585,325,725) as the next position. 585 is past the limit of 556, so the
  // new window's top becomes 17 and its bottom 17 + 140 = 157.
  prefs.StoreWindowRect(dgw, "COM1", Rect_t{100, 560, 300, 700});
  EXPECT_EQ(prefs.RecallWindowRect(dgw, "COM2", Rect_t{315, 65, 588, 403}), (Rect_t{125, 17, 325, 157}));
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(PreferencesTest, StoredWindowsReopenWhereTheyWereClosed) {
  Preferences_t prefs;
  const uint32 hcw = WindowKey('h', 'c', 'w');
  const Rect_t def = {355, 10, 763, 515};
  const Rect_t a1 = {2000, 2000, 2100, 2100};  // outside the interior: still returned as it is
  const Rect_t b = {50, 60, 70, 80};
  const Rect_t a2 = {1, 2, 3, 4};

  prefs.StoreWindowRect(hcw, "COM1", a1);
  // The stored position is the plain sum, even though 2025 lies outside the interior; the limits
  // are applied when a new window is placed.
  EXPECT_EQ(prefs.GetRECT('hcwD', 0), (a1 + Point_t{25, 25}));
  prefs.StoreWindowRect(hcw, "COM2", b);
  EXPECT_EQ(prefs.GetRECT('hcwD', 0), (b + Point_t{25, 25}));
  // Names and rectangles are two parallel lists: the name at index i belongs to the rectangle at
  // index i, so both counts must stay equal.
  ASSERT_EQ(prefs.CountSTRING('hcwK'), 2);
  ASSERT_EQ(prefs.CountRECT('hcwF'), 2);
  EXPECT_STREQ(prefs.GetSTRING('hcwK', 0), "COM1");
  EXPECT_STREQ(prefs.GetSTRING('hcwK', 1), "COM2");

  EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM1", def), a1);
  EXPECT_EQ(prefs.GetRECT('hcwD', 0), (b + Point_t{25, 25}));  // a known window leaves the cascade alone

  // A known name is replaced in place; the other pair is untouched.
  prefs.StoreWindowRect(hcw, "COM1", a2);
  ASSERT_EQ(prefs.CountSTRING('hcwK'), 2);
  ASSERT_EQ(prefs.CountRECT('hcwF'), 2);
  EXPECT_STREQ(prefs.GetSTRING('hcwK', 0), "COM1");
  EXPECT_EQ(prefs.GetRECT('hcwF', 0), a2);
  EXPECT_EQ(prefs.GetRECT('hcwF', 1), b);
  // Closing a known window moves the cascade too, although its name and rectangle are replaced in
  // place.
  EXPECT_EQ(prefs.GetRECT('hcwD', 0), (a2 + Point_t{25, 25}));
  EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM1", def), a2);
  EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM2", def), b);

  // Names compare exactly: another spelling is a new window, placed by the cascade.
  EXPECT_EQ(prefs.RecallWindowRect(hcw, "com1", def), (a2 + Point_t{25, 25}));
  // The same name under another key is another window.
  EXPECT_EQ(prefs.RecallWindowRect(WindowKey('i', 'r', 'w'), "COM1", Rect_t{405, 60, 690, 360}),
            (Rect_t{405, 60, 690, 360}));
  EXPECT_TRUE(asserts.texts().empty());
}

// A stored blob may be well formed and still pair names and rectangles badly;
// that never reads a rectangle that is not there and never asserts.
TEST_F(PreferencesTest, UnpairedNamesAndRectanglesFromABlob) {
  const uint32 hcw = WindowKey('h', 'c', 'w');
  const Rect_t def = {10, 10, 410, 310};
  {
    Preferences_t prefs;  // two names, one rectangle
    prefs.AddSTRING('hcwK', "COM1", 0, -1);
    prefs.AddSTRING('hcwK', "COM2", 0, -1);
    prefs.AddRECT('hcwF', Rect_t{1, 1, 5, 5}, -1);
    // COM2 is at index 1 but there is just one rectangle, so it is placed like an unknown window.
    EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM2", def), def);
    // Appending to both lists as they stand would put the name at index 2 and the rectangle at
    // index 1. The store has to even out the lists first, keeping the sound pair of COM1.
    prefs.StoreWindowRect(hcw, "COM3", Rect_t{7, 7, 9, 9});
    EXPECT_EQ(prefs.CountSTRING('hcwK'), prefs.CountRECT('hcwF'));
    EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM3", def), (Rect_t{7, 7, 9, 9}));
    EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM1", def), (Rect_t{1, 1, 5, 5}));
  }
  {
    Preferences_t prefs;  // one name, two rectangles
    prefs.AddSTRING('hcwK', "COM1", 0, -1);
    prefs.AddRECT('hcwF', Rect_t{1, 1, 5, 5}, -1);
    prefs.AddRECT('hcwF', Rect_t{2, 2, 6, 6}, -1);
    // A name appended at index 1 would meet the leftover rectangle (2,2,6,6), so the surplus has
    // to go before the new pair is added.
    prefs.StoreWindowRect(hcw, "COM2", Rect_t{7, 7, 9, 9});
    EXPECT_EQ(prefs.CountSTRING('hcwK'), prefs.CountRECT('hcwF'));
    EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM2", def), (Rect_t{7, 7, 9, 9}));
    EXPECT_EQ(prefs.RecallWindowRect(hcw, "COM1", def), (Rect_t{1, 1, 5, 5}));
  }
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(PreferencesTest, AWindowKeyMustEndInAZeroByte) {
  Preferences_t prefs;
  // The low byte is taken by the x, leaving no room for the letter of the item name. Both calls
  // report it.
  prefs.RecallWindowRect('hcwx', "COM1", Rect_t{10, 10, 410, 310});
  prefs.StoreWindowRect('hcwx', "COM1", Rect_t{10, 10, 410, 310});
  ASSERT_EQ(asserts.count(), 2u);
  EXPECT_EQ(asserts.texts()[0], "(key_name & 0xFF) == 0");
  EXPECT_EQ(asserts.texts()[1], "(key_name & 0xFF) == 0");
}

// Without a usable interior the cascade asserts and does not restart; the
// position still advances.
TEST_F(PreferencesTest, AMissingOrTooSmallInteriorIsAsserted) {
  struct Case {
    const char* what;
    bool registered, readable;
    Rect_t interior;
    const char* assertion;
  } cases[] = {
      {"no interior window", false, true, {0, 0, 999, 799}, "gPRIVATE_prefs_interior_window_handle"},
      {"client area unreadable", true, false, {0, 0, 999, 799},
       "GetClientRect( gPRIVATE_prefs_interior_window_handle, &parent_frame )"},
      {"one pixel wide", true, true, {10, 0, 10, 799}, "parent_frame.right-1 > parent_frame.left"},
      {"one pixel high", true, true, {0, 10, 999, 10}, "parent_frame.bottom-1 > parent_frame.top"},
      {"two pixels each way", true, true, {0, 0, 1, 1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asserts.clear();
    // All three conditions are set anew in each round, so a case does not inherit the broken
    // interior of the one before.
    gPRIVATE_prefs_interior_window_handle = c.registered ? &g_frame_window : nullptr;
    g_interior_readable = c.readable;
    g_interior = c.interior;
    Preferences_t prefs;
    const Rect_t placed = prefs.NextWindowRect('lgwr', Rect_t{10, 10, 345, 515});
    // A null text marks the smallest interior that is accepted. Edges are inclusive, so 10 to 10
    // is one pixel and refused, while 0 to 1 is two and passes. Its placement is not compared.
    if (c.assertion == nullptr) {
      EXPECT_TRUE(asserts.texts().empty());
      continue;
    }
    EXPECT_EQ(placed, (Rect_t{10, 10, 345, 515}));
    EXPECT_EQ(prefs.GetRECT('lgwr', 0), (Rect_t{35, 35, 370, 540}));
    ASSERT_EQ(asserts.count(), 1u);
    EXPECT_EQ(asserts.texts()[0], c.assertion);
  }
}

TEST_F(PreferencesTest, SetRectReplacesElementZero) {
  Preferences_t prefs;
  prefs.SetRECT('lgwr', Rect_t{1, 2, 3, 4});
  // Without an index SetRECT writes element 0, creating it if absent, so a second call leaves the
  // count at 1.
  prefs.SetRECT('lgwr', Rect_t{5, 6, 7, 8});
  EXPECT_EQ(prefs.CountRECT('lgwr'), 1);
  EXPECT_EQ(prefs.GetRECT('lgwr', 0), (Rect_t{5, 6, 7, 8}));
  prefs.SetRECT('lgwr', Rect_t{9, 9, 9, 9}, -1);  // the container's own form stays reachable
  EXPECT_EQ(prefs.CountRECT('lgwr'), 2);
  EXPECT_TRUE(asserts.texts().empty());
}

}  // namespace
