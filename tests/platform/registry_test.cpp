/*
 * Checks a registry kept as a folder tree: a key is a folder, and its values are lines in a
 * .hwreg.values file inside it, with a machine and a user scope under separate roots. Most tests
 * write through the Reg functions, read back through them, and then look at the folders and files
 * directly to see what was really stored. The fixture empties the store before each test, so no
 * test depends on another. Two tests fork, or use a child process, to check locking between
 * writers and refusal by permission bits. One object reads the store before main, and the last
 * test judges its answer.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testenv.h"

namespace fs = std::filesystem;

namespace {

// The low part of each status is the Win32 error number: 0x57 is 87, ERROR_INVALID_PARAMETER, and
// 0x7B is 123, ERROR_INVALID_NAME.
const status_t cNotFound = (status_t)0xC0000002;
const status_t cAccessDenied = (status_t)0xC0000005;
const status_t cInvalidData = (status_t)0xC000000D;
const status_t cInvalidParameter = (status_t)0xC0000057;
const status_t cInvalidName = (status_t)0xC000007B;

// The clock reads its calibration from a static constructor: the store must
// answer then (the test environment is not set up yet, so this only reads).
struct StaticReader_t {
  // Keeps the status instead of checking it here, because no test is running yet;
  // AnswersDuringStaticInitialisation looks at it later.
  StaticReader_t() {
    uint32 mhz = 0;
    status = RegGetDWORD(eREG_machine, "SOFTWARE\\KQ", "real~MHz", mhz);
    ran = true;
  }
  // Default member values are applied before the constructor body, so they cannot overwrite what
  // the body stored.
  bool ran = false;
  status_t status = 0;
};
StaticReader_t g_static_reader;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to be set before any test of this fixture runs, as building a std::string
    // from a null pointer is undefined.
    root_ = std::getenv("HARPWISE_REGISTRY_DIR");
    std::error_code ignored;
    // The error_code overload does not throw, so a root that does not exist yet is no problem.
    fs::remove_all(root_, ignored);
  }
  void TearDown() override {
    // A test that made folders read-only gives them back, so they can be removed.
    std::error_code ignored;
    if (fs::exists(root_, ignored)) {
      // Folders set to 0555 can still be listed, so the walk reaches them all. What is given back
      // is the write permission, which removing their entries needs.
      for (auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
        if (entry.is_directory(ignored)) ::chmod(entry.path().c_str(), 0755);
      }
      ::chmod(root_.c_str(), 0755);
    }
  }
  std::string root_;
};

// Takes a std::string rather than a C string so that the data can hold zero bytes.
RegValue_t Value(RegType_t type, const std::string& bytes) {
  RegValue_t value;
  value.type = type;
  value.data.assign(bytes.begin(), bytes.end());
  return value;
}

// Builds the stored form by hand, lowest byte first: the dword 0x12345678 becomes 78 56 34 12. A
// dword gives 4 bytes, any other type 8.
RegValue_t Number(RegType_t type, uint64_t number) {
  RegValue_t value;
  value.type = type;
  size_t size = type == eREGT_dword ? 4 : 8;
  for (size_t i = 0; i < size; ++i) value.data.push_back((uint8_t)(number >> (8 * i)));
  return value;
}

// Covers the bytes a line-based file finds hard: zero, tab, line feed, carriage return and
// backslash.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += (char)i;
  return bytes;
}

// Sorted because directory iteration has no fixed order. A missing folder gives an empty list, as
// the error is ignored, so an empty result alone does not prove that the folder exists.
std::vector<std::string> Children(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of a folder that are keys (not the store's own files).
std::vector<std::string> KeyFolders(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : Children(folder)) {
    // Searching backwards from position 0 can match only at the start, so a key with ".hwreg."
    // further inside its name is still listed.
    if (name.rfind(".hwreg.", 0) != 0) names.push_back(name);
  }
  return names;
}

// Root ignores permission bits; this drops that power from the calling process
// (used in a child only), so a read-only folder is read-only for it too.
bool DropPermissionOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface uses 64-bit sets split over two elements, so a single struct would
  // be overrun. The three capabilities dropped have numbers below 32 and therefore sit in the
  // first element.
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective set is cleared, which is the one the kernel consults for permission checks.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[0].effective &= ~(1u << cap);
  return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(RegistryTest, ScopeRootsComeFromTheEnvironment) {
  EXPECT_EQ(RegScopeRoot(eREG_machine), root_ + "/machine");
  EXPECT_EQ(RegScopeRoot(eREG_user), root_ + "/user");

  // Copied into a string, because the pointer from getenv may no longer be valid once setenv
  // changes HOME.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HARPWISE_REGISTRY_DIR");
  ::setenv("HOME", "/home/someone", 1);
  // Both roots are fetched while the environment is altered and compared after it is restored, so
  // the checks run with the normal settings back in place.
  std::string machine = RegScopeRoot(eREG_machine);
  std::string user = RegScopeRoot(eREG_user);
  ::setenv("HARPWISE_REGISTRY_DIR", root_.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(machine, "/var/lib/harpwise/registry");
  EXPECT_EQ(user, "/home/someone/.config/harpwise/registry");
}

TEST_F(RegistryTest, ScopesAreSeparate) {
  ASSERT_EQ(RegSetDWORD(eREG_machine, "Software\\Corvanta\\Harpwise", "ALLOWDECODEERR", 1), 0);
  uint32 number = 0;
  EXPECT_EQ(RegGetDWORD(eREG_machine, "Software\\Corvanta\\Harpwise", "ALLOWDECODEERR", number), 0);
  EXPECT_EQ(number, 1u);
  // The same key and name in the other scope are not found: a user lookup does not fall back to
  // the machine scope.
  EXPECT_EQ(RegGetDWORD(eREG_user, "Software\\Corvanta\\Harpwise", "ALLOWDECODEERR", number), cNotFound);
  EXPECT_FALSE(RegKeyExists(eREG_user, "Software\\Corvanta\\Harpwise"));
  EXPECT_TRUE(fs::is_directory(root_ + "/machine/Software/Corvanta/Harpwise"));
  // Asking for a missing user key must not create folders either.
  EXPECT_FALSE(fs::exists(root_ + "/user"));
}

TEST_F(RegistryTest, EveryTypeRoundTripsWithOddNamesAndData) {
  struct Case {
    std::string name;
    RegValue_t value;
  };
  // The length is given because the literal starts with a zero byte; without it the string would
  // be empty.
  std::string zeros("\0\0\x01\0", 4);
  // The names and data hold the characters that could break a line of tab-separated fields. Some
  // literals are split after \x9F because the following "e" is a hex digit and would otherwise
  // become part of the escape.
  const std::vector<Case> cases = {
      {"plain", Value(eREGT_sz, "hello")},
      {"", Value(eREGT_sz, "the default value")},
      {"empty text", Value(eREGT_sz, "")},
      {"lines", Value(eREGT_sz, "line 1\nline 2\r\nline 3\n")},
      {"tabs", Value(eREGT_sz, "a\tb\t\t")},
      {"equals", Value(eREGT_sz, "key=value=more")},
      {"backslashes", Value(eREGT_sz, "C:\\dir\\n\\t\\x41\\")},
      {"non-ASCII", Value(eREGT_sz, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93")},
      {"every byte as text", Value(eREGT_sz, AllBytes())},
      {"binary zeros", Value(eREGT_binary, zeros)},
      {"binary every byte", Value(eREGT_binary, AllBytes())},
      {"binary empty", Value(eREGT_binary, "")},
      {"none", Value(eREGT_none, "\x01\x02")},
      {"dword 0", Number(eREGT_dword, 0)},
      {"dword max", Number(eREGT_dword, 0xFFFFFFFFu)},
      {"dword", Number(eREGT_dword, 0x12345678u)},
      {"qword max", Number(eREGT_qword, ~0ull)},
      {"qword", Number(eREGT_qword, 0x0102030405060708ull)},
      {"tab\tin name", Value(eREGT_sz, "1")},
      {"line\nfeed\rin name", Value(eREGT_sz, "2")},
      {"a=b", Value(eREGT_sz, "3")},
      {"back\\slash\\", Value(eREGT_sz, "4")},
      {"\x01\x7F\xFF", Value(eREGT_sz, "5")},
      {"Gr\xC3\xBC\xC3\x9F" "e", Number(eREGT_dword, 7)},
  };
  const char* key = "Software\\Types";
  // All values are written before the first is read, so a value whose encoding damages a
  // neighbour's line is noticed.
  for (const Case& c : cases) ASSERT_EQ(RegSetValue(eREG_user, key, c.name.c_str(), c.value), 0) << c.name;

  for (const Case& c : cases) {
    RegValue_t back;
    ASSERT_EQ(RegGetValue(eREG_user, key, c.name.c_str(), back), 0) << c.name;
    EXPECT_EQ(back.type, c.value.type) << c.name;
    EXPECT_EQ(back.data, c.value.data) << c.name;
  }
  std::vector<std::string> names;
  ASSERT_EQ(RegEnumValues(eREG_user, key, names), 0);
  ASSERT_EQ(names.size(), cases.size());
  // Values are listed in the order they were created, not sorted.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(names[i], cases[i].name);

  // One line per value after the header line.
  std::string text = testenv::ReadFile(root_ + "/user/Software/Types/.hwreg.values");
  // With 24 cases the file must hold 25 line feeds. Any line feed inside a name or text therefore
  // has to be stored escaped.
  EXPECT_EQ((size_t)std::count(text.begin(), text.end(), '\n'), cases.size() + 1);
}

TEST_F(RegistryTest, TypedAccessorsCheckTheType) {
  const char* key = "Software\\Typed";
  ASSERT_EQ(RegSetDWORD(eREG_user, key, "PrefsSize", 123456), 0);
  ASSERT_EQ(RegSetString(eREG_user, key, "Name", "text"), 0);
  const uint8_t blob[] = {0, 1, 0, 2, 0};
  ASSERT_EQ(RegSetBinary(eREG_user, key, "Prefs", blob, sizeof blob), 0);

  uint32 number = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  EXPECT_EQ(RegGetDWORD(eREG_user, key, "PrefsSize", number), 0);
  EXPECT_EQ(number, 123456u);
  EXPECT_EQ(RegGetString(eREG_user, key, "Name", text), 0);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(RegGetBinary(eREG_user, key, "Prefs", bytes), 0);
  EXPECT_EQ(bytes, std::vector<uint8_t>(blob, blob + sizeof blob));

  // A value of another type is refused, not converted: reading the text "text" as a number reports
  // invalid data, which differs from a missing value.
  EXPECT_EQ(RegGetDWORD(eREG_user, key, "Name", number), cInvalidData);
  EXPECT_EQ(RegGetString(eREG_user, key, "Prefs", text), cInvalidData);
  EXPECT_EQ(RegGetBinary(eREG_user, key, "PrefsSize", bytes), cInvalidData);

  // A dword needs exactly 4 bytes, and this one has 3.
  RegValue_t short_dword = Value(eREGT_dword, "\x01\x02\x03");
  EXPECT_EQ(RegSetValue(eREG_user, key, "bad", short_dword), cInvalidParameter);
  // A null pointer with a nonzero length is refused before anything is read from it.
  EXPECT_EQ(RegSetBinary(eREG_user, key, "bad", nullptr, 4), cInvalidParameter);
  RegValue_t unknown_type = Value((RegType_t)7, "x");
  EXPECT_EQ(RegSetValue(eREG_user, key, "bad", unknown_type), cInvalidParameter);
  RegValue_t ignored;
  // None of the refused writes may leave a value behind, not even an empty one.
  EXPECT_EQ(RegGetValue(eREG_user, key, "bad", ignored), cNotFound);
}

TEST_F(RegistryTest, DefaultValueIsTheEmptyName) {
  const char* key = "Software\\Corvanta\\Harpwise\\MULTISERVER";
  // A null name and an empty name both mean the default value, while "Default" is an ordinary name
  // beside it.
  ASSERT_EQ(RegSetDWORD(eREG_machine, key, nullptr, 3), 0);
  ASSERT_EQ(RegSetDWORD(eREG_machine, key, "Default", 9), 0);
  uint32 number = 0;
  EXPECT_EQ(RegGetDWORD(eREG_machine, key, "", number), 0);
  EXPECT_EQ(number, 3u);
  ASSERT_EQ(RegSetDWORD(eREG_machine, key, "", 4), 0);
  EXPECT_EQ(RegGetDWORD(eREG_machine, key, nullptr, number), 0);
  EXPECT_EQ(number, 4u);
  std::vector<std::string> names;
  ASSERT_EQ(RegEnumValues(eREG_machine, key, names), 0);
  // The default value was set twice but is listed once, still in its first place, so a second
  // write replaces the value.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Default"}));
  ASSERT_EQ(RegDeleteValue(eREG_machine, key, nullptr), 0);
  EXPECT_EQ(RegGetDWORD(eREG_machine, key, "", number), cNotFound);
  EXPECT_EQ(RegGetDWORD(eREG_machine, key, "Default", number), 0);
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCase) {
  ASSERT_EQ(RegSetString(eREG_user, "Software\\Corvanta\\Harpwise", "Name", "first"), 0);
  std::string text;
  EXPECT_EQ(RegGetString(eREG_user, "SOFTWARE\\corvanta\\HARPWISE", "NAME", text), 0);
  EXPECT_EQ(text, "first");
  // Other spellings of key and name must reach the existing value and change its data, not add a
  // second one.
  ASSERT_EQ(RegSetString(eREG_user, "software\\CORVANTA\\harpwise", "nAmE", "second"), 0);
  EXPECT_EQ(RegGetString(eREG_user, "Software\\Corvanta\\Harpwise", "name", text), 0);
  EXPECT_EQ(text, "second");

  std::vector<std::string> names;
  ASSERT_EQ(RegEnumValues(eREG_user, "Software\\Corvanta\\Harpwise", names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"Name"});  // the spelling it was created with

  // New components take the spelling given, below the existing folders.
  ASSERT_EQ(RegCreateKey(eREG_user, "SOFTWARE\\Corvanta\\NewKey"), 0);
  // Although the path was given as SOFTWARE, the existing folder is reused. A second folder
  // differing only in case would make later lookups ambiguous.
  EXPECT_EQ(KeyFolders(root_ + "/user"), std::vector<std::string>{"Software"});
  EXPECT_TRUE(fs::is_directory(root_ + "/user/Software/Corvanta/NewKey"));
  std::vector<std::string> subkeys;
  ASSERT_EQ(RegEnumSubkeys(eREG_user, "software\\corvanta", subkeys), 0);
  EXPECT_EQ(subkeys, (std::vector<std::string>{"Harpwise", "NewKey"}));

  // Only ASCII letters fold: other bytes must match exactly.
  ASSERT_EQ(RegCreateKey(eREG_user, "Software\\\xC3\xA4"), 0);
  EXPECT_TRUE(RegKeyExists(eREG_user, "software\\\xC3\xA4"));
  // The two names differ only in their last byte, 0xA4 against 0x84, the small and capital forms
  // of one letter in UTF-8.
  EXPECT_FALSE(RegKeyExists(eREG_user, "software\\\xC3\x84"));
}

TEST_F(RegistryTest, KeyExistsWithoutValues) {
  const char* key = "Software\\Corvanta\\Harpwise\\ASSERTQUIT";
  EXPECT_FALSE(RegKeyExists(eREG_machine, key));
  std::vector<std::string> names;
  // A missing key is an error here, whereas the existing but empty key below succeeds with an
  // empty list. Callers can tell the two apart.
  EXPECT_EQ(RegEnumValues(eREG_machine, key, names), cNotFound);
  RegValue_t value;
  EXPECT_EQ(RegGetValue(eREG_machine, key, "", value), cNotFound);

  ASSERT_EQ(RegCreateKey(eREG_machine, key), 0);
  EXPECT_TRUE(RegKeyExists(eREG_machine, key));
  // Creating a deep key also creates its parents.
  EXPECT_TRUE(RegKeyExists(eREG_machine, "Software\\Corvanta"));
  EXPECT_EQ(RegEnumValues(eREG_machine, key, names), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(RegGetValue(eREG_machine, key, "", value), cNotFound);
  ASSERT_EQ(RegCreateKey(eREG_machine, key), 0);  // creating again is fine

  std::vector<std::string> subkeys;
  ASSERT_EQ(RegEnumSubkeys(eREG_machine, "Software\\Corvanta\\Harpwise", subkeys), 0);
  EXPECT_EQ(subkeys, std::vector<std::string>{"ASSERTQUIT"});
}

TEST_F(RegistryTest, SubkeysAreListedInOrderWithoutTheStoresFiles) {
  // Created out of order, so the sorted list below cannot simply be the creation order.
  for (const char* key : {"Top\\b", "Top\\A", "Top\\c"}) ASSERT_EQ(RegCreateKey(eREG_user, key), 0);
  ASSERT_EQ(RegSetDWORD(eREG_user, "Top", "value", 1), 0);
  std::vector<std::string> subkeys;
  ASSERT_EQ(RegEnumSubkeys(eREG_user, "Top", subkeys), 0);
  EXPECT_EQ(subkeys, (std::vector<std::string>{"A", "b", "c"}));
  // For listing, an empty path means the root of the scope.
  ASSERT_EQ(RegEnumSubkeys(eREG_user, "", subkeys), 0);
  EXPECT_EQ(subkeys, std::vector<std::string>{"Top"});
}

TEST_F(RegistryTest, DeleteKeyAndValue) {
  ASSERT_EQ(RegSetDWORD(eREG_user, "A", "keep", 1), 0);
  ASSERT_EQ(RegSetDWORD(eREG_user, "A", "drop", 2), 0);
  ASSERT_EQ(RegSetDWORD(eREG_user, "A\\B", "inner", 3), 0);
  // Makes B a key with a value and a subkey of its own, so that deleting it has to remove a whole
  // subtree.
  ASSERT_EQ(RegSetDWORD(eREG_user, "A\\B\\C", "deeper", 4), 0);

  EXPECT_EQ(RegDeleteValue(eREG_user, "A", "DROP"), 0);
  // The first delete used another spelling; finding nothing now proves that it hit the right
  // value.
  EXPECT_EQ(RegDeleteValue(eREG_user, "A", "drop"), cNotFound);
  EXPECT_EQ(RegDeleteValue(eREG_user, "Missing", "drop"), cNotFound);
  uint32 number = 0;
  EXPECT_EQ(RegGetDWORD(eREG_user, "A", "keep", number), 0);
  EXPECT_EQ(RegGetDWORD(eREG_user, "A", "drop", number), cNotFound);

  EXPECT_EQ(RegDeleteKey(eREG_user, "a\\b"), 0);
  EXPECT_FALSE(RegKeyExists(eREG_user, "A\\B"));
  EXPECT_FALSE(RegKeyExists(eREG_user, "A\\B\\C"));
  // The deeper value must be gone with its key and not merely be hidden from RegKeyExists.
  EXPECT_EQ(RegGetDWORD(eREG_user, "A\\B\\C", "deeper", number), cNotFound);
  EXPECT_EQ(RegDeleteKey(eREG_user, "A\\B"), cNotFound);
  EXPECT_EQ(RegGetDWORD(eREG_user, "A", "keep", number), 0);
  // Nothing is left behind in the parent's folder, hidden or not.
  std::vector<std::string> left = Children(root_ + "/user/A");
  // Children also lists hidden entries, so a deleted folder left under a temporary name would fail
  // here. The parent may keep only its values file and its lock file.
  for (const std::string& name : left) EXPECT_TRUE(name == ".hwreg.values" || name == ".hwreg.lock") << name;

  // Listing accepts the empty path, deleting does not; otherwise one call could wipe a whole
  // scope.
  EXPECT_EQ(RegDeleteKey(eREG_user, ""), cInvalidName);  // the root is no key
  EXPECT_TRUE(RegKeyExists(eREG_user, "A"));
}

TEST_F(RegistryTest, NamesThatCouldLeaveTheRootAreRefused) {
  ASSERT_EQ(RegCreateKey(eREG_user, "Inside"), 0);
  // Taken before the refused calls, so that anything created beside the store shows up as a
  // difference afterwards.
  std::vector<std::string> around_before = Children(testenv::Dir());
  // The groups are dot components, empty components from a leading, trailing or doubled backslash,
  // forward slashes, and names with the store's own .hwreg. prefix in any case. The last group
  // would otherwise let a key collide with a values or lock file.
  const char* bad_names[] = {
      "..",           ".",          "Inside\\..",    "..\\outside",  "Inside\\.\\x", "\\Inside",
      "Inside\\",     "a\\\\b",     "a/b",           "../../etc",    "/etc",         "Inside\\..\\..\\x",
      ".hwreg.values", "Inside\\.HWREG.lock", "Inside\\.hwreg.del.x",
  };
  for (const char* name : bad_names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RegCreateKey(eREG_user, name), cInvalidName);
    EXPECT_EQ(RegSetString(eREG_user, name, "v", "x"), cInvalidName);
    RegValue_t value;
    EXPECT_EQ(RegGetValue(eREG_user, name, "v", value), cInvalidName);
    EXPECT_EQ(RegDeleteValue(eREG_user, name, "v"), cInvalidName);
    EXPECT_EQ(RegDeleteKey(eREG_user, name), cInvalidName);
    std::vector<std::string> names;
    EXPECT_EQ(RegEnumSubkeys(eREG_user, name, names), cInvalidName);
    // This function returns only a bool, so a refused name looks the same as a missing key.
    EXPECT_FALSE(RegKeyExists(eREG_user, name));
  }
  EXPECT_EQ(Children(testenv::Dir()), around_before);
  EXPECT_EQ(Children(root_), std::vector<std::string>{"user"});
  EXPECT_EQ(KeyFolders(root_ + "/user"), std::vector<std::string>{"Inside"});
  // Inside holds no files at all: creating a key writes no values file, and the refused calls did
  // not add one.
  EXPECT_TRUE(Children(root_ + "/user/Inside").empty());
}

TEST_F(RegistryTest, ReadOnlyMachineScopeRefusesWritesButReads) {
  ASSERT_EQ(RegSetString(eREG_machine, "Software\\Corvanta\\Harpwise", "Setting", "kept"), 0);
  // Gives the key delete below a real target, so that it fails for lack of permission and not
  // because the key is missing.
  ASSERT_EQ(RegCreateKey(eREG_machine, "Software\\Corvanta\\Harpwise\\Sub"), 0);
  std::string machine = root_ + "/machine";
  std::vector<std::string> folders = {machine};
  // The folders are collected first and changed afterwards, so the walk does not run over a tree
  // whose modes are changing.
  for (auto& entry : fs::recursive_directory_iterator(machine)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  for (const std::string& folder : folders) ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

  // In a child that, even as root, is bound by the permission bits.
  EXPECT_EXIT(
      {
        if (!DropPermissionOverride()) {
          fprintf(stderr, "cannot drop the permission override\n");
          _exit(2);
        }
        const char* key = "Software\\Corvanta\\Harpwise";
        std::string text;
        int failures = 0;
        auto check = [&](bool ok, const char* what) {
          // The child reports through its exit code, so a failed check prints a line and adds to
          // the count instead of stopping. All the failures then appear in one run.
          if (!ok) {
            fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        check(RegGetString(eREG_machine, key, "Setting", text) == 0 && text == "kept", "read works");
        check(RegKeyExists(eREG_machine, "Software\\Corvanta\\Harpwise\\Sub"), "key presence reads");
        check(RegSetString(eREG_machine, key, "Setting", "changed") == cAccessDenied, "change refused");
        check(RegSetString(eREG_machine, key, "Other", "new") == cAccessDenied, "new value refused");
        check(RegCreateKey(eREG_machine, "Software\\Fresh") == cAccessDenied, "new key refused");
        check(RegSetDWORD(eREG_machine, "Fresh", "x", 1) == cAccessDenied, "new top key refused");
        check(RegDeleteValue(eREG_machine, key, "Setting") == cAccessDenied, "value delete refused");
        check(RegDeleteKey(eREG_machine, "Software\\Corvanta\\Harpwise\\Sub") == cAccessDenied,
              "key delete refused");
        check(RegGetString(eREG_machine, key, "Setting", text) == 0 && text == "kept", "value unchanged");
        check(RegSetString(eREG_user, key, "Setting", "user") == 0, "user scope still writes");
        _exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistryTest, WritersInTwoProcessesLoseNothing) {
  const int cPerWriter = 100;
  const char* key = "Software\\Shared";
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    // Both children are started before either is waited for, so their writes overlap. They also
    // race to create the key itself, which does not exist yet.
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    // The child ends through _exit in this branch, so it neither forks a second writer nor goes on
    // to run the parent's checks.
    if (writers[w] == 0) {
      int failures = 0;
      for (int i = 0; i < cPerWriter; ++i) {
        std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        // Each write adds a line to a file the other process is changing as well. Without a lock
        // around reading and rewriting, one writer would overwrite the other's new value.
        if (RegSetDWORD(eREG_user, key, name.c_str(), (uint32)(w * 1000 + i)) != 0) ++failures;
        // Besides adding values, each writer keeps replacing one of its own, so updates in place
        // are tested under the same load.
        if (RegSetDWORD(eREG_user, key, w == 0 ? "last0" : "last1", (uint32)i) != 0) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names;
  ASSERT_EQ(RegEnumValues(eREG_user, key, names), 0);
  // 100 names from each of the two writers and the two last values make 202.
  EXPECT_EQ(names.size(), (size_t)(2 * cPerWriter + 2));
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < cPerWriter; ++i) {
      std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
      uint32 number = 0;
      ASSERT_EQ(RegGetDWORD(eREG_user, key, name.c_str(), number), 0) << name;
      // Writer 1 stores 1005 for i = 5. As i stays below 100, the two writers' numbers never
      // overlap, and a value stored under the wrong name is detected.
      EXPECT_EQ(number, (uint32)(w * 1000 + i));
    }
    uint32 last = 0;
    EXPECT_EQ(RegGetDWORD(eREG_user, key, w == 0 ? "last0" : "last1", last), 0);
    EXPECT_EQ(last, (uint32)(cPerWriter - 1));
  }
  // However the race to create the key ended, there must be just one folder for it.
  EXPECT_EQ(KeyFolders(root_ + "/user/Software"), std::vector<std::string>{"Shared"});
}

TEST_F(RegistryTest, DamagedValuesFileIsReportedAndLeftAlone) {
  // Each entry breaks one rule: a missing or unknown header, missing tabs, a dword beyond 32 bits
  // or negative, a qword without digits, an odd count of hex digits or wrong ones, an unknown or
  // cut escape, an unknown type word, and two names equal but for case.
  const char* contents[] = {
      "garbage\n",
      "HWREG 1\nname without tabs\n",
      "HWREG 1\nname\tdword\t0x1FFFFFFFF\n",
      "HWREG 1\nname\tdword\t-1\n",
      "HWREG 1\nname\tqword\t\n",
      "HWREG 1\nname\tbinary\t0a0\n",
      "HWREG 1\nname\tbinary\tzz\n",
      "HWREG 1\nname\tsz\tbad escape \\q\n",
      "HWREG 1\nname\tsz\tcut escape \\x4\n",
      "HWREG 1\nname\tstring\tx\n",
      "HWREG 1\nName\tsz\ta\nNAME\tsz\tb\n",
      "HWREG 2\n",
  };
  ASSERT_EQ(RegCreateKey(eREG_user, "Damaged"), 0);
  std::string file = root_ + "/user/Damaged/.hwreg.values";
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    testenv::WriteFile(file, content);
    RegValue_t value;
    EXPECT_EQ(RegGetValue(eREG_user, "Damaged", "name", value), cInvalidData);
    // Even adding an unrelated value fails. Writing means rewriting the file, and that would lose
    // the lines that could not be read.
    EXPECT_EQ(RegSetString(eREG_user, "Damaged", "other", "x"), cInvalidData);
    EXPECT_EQ(RegDeleteValue(eREG_user, "Damaged", "name"), cInvalidData);
    EXPECT_EQ(testenv::ReadFile(file), content);
  }

  // Written by hand: decimal numbers, blank lines and an empty file are fine.
  testenv::WriteFile(file, "HWREG 1\n\nmhz\tdword\t2400\nbig\tqword\t18446744073709551615\nraw\tnone\t\n");
  uint32 mhz = 0;
  EXPECT_EQ(RegGetDWORD(eREG_user, "Damaged", "MHz", mhz), 0);
  EXPECT_EQ(mhz, 2400u);
  RegValue_t big;
  EXPECT_EQ(RegGetValue(eREG_user, "Damaged", "big", big), 0);
  // 18446744073709551615 is 2 to the power 64 less 1, the largest qword, so all eight bytes are
  // 0xFF.
  EXPECT_EQ(big.data, Number(eREGT_qword, ~0ull).data);
  testenv::WriteFile(file, "");
  std::vector<std::string> names;
  // An empty file needs no header line and counts as a key without values.
  EXPECT_EQ(RegEnumValues(eREG_user, "Damaged", names), 0);
  EXPECT_TRUE(names.empty());
}

TEST_F(RegistryTest, ModesFollowTheScopeWhateverTheUmask) {
  // The two masks err in opposite ways. Mask 0 would leave too many permissions on anything
  // created with a wide mode, while 077 would cut a requested 0755 down to 0700 and lock other
  // users out of the machine scope.
  for (mode_t mask : {(mode_t)0, (mode_t)077}) {
    SCOPED_TRACE(mask);
    std::error_code ignored;
    // Modes are settled when folders and files are created, so the second round must start without
    // the first round's tree.
    fs::remove_all(root_, ignored);
    mode_t saved = ::umask(mask);
    // The results are kept and checked only after the old mask is back, because a failing ASSERT
    // leaves the test at once and would keep the changed mask for later tests.
    status_t user = RegSetDWORD(eREG_user, "K\\Sub", "v", 1);
    status_t machine = RegSetDWORD(eREG_machine, "K\\Sub", "v", 1);
    ::umask(saved);
    ASSERT_EQ(user, 0);
    ASSERT_EQ(machine, 0);
    struct Expect {
      std::string path;
      mode_t mode;
    };
    // User entries are for the owner alone; machine entries are readable by everyone but writable
    // only by the owner. The lock file follows its scope just as the values file does, and so do
    // the parent folders made on the way.
    const Expect expected[] = {
        {root_ + "/user", 0700},
        {root_ + "/user/K", 0700},
        {root_ + "/user/K/Sub", 0700},
        {root_ + "/user/K/Sub/.hwreg.values", 0600},
        {root_ + "/user/K/Sub/.hwreg.lock", 0600},
        {root_ + "/machine", 0755},
        {root_ + "/machine/K", 0755},
        {root_ + "/machine/K/Sub", 0755},
        {root_ + "/machine/K/Sub/.hwreg.values", 0644},
        {root_ + "/machine/K/Sub/.hwreg.lock", 0644},
    };
    for (const Expect& e : expected) {
      struct stat st;
      ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
      // The mask removes the file type bits but keeps setuid, setgid and sticky, so an unwanted
      // special bit would fail too.
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
  }
}

TEST_F(RegistryTest, AnswersDuringStaticInitialisation) {
  // Checked first, because a status of 0 is also the default and would mean nothing if the
  // constructor had not finished.
  ASSERT_TRUE(g_static_reader.ran);
  // Whatever the machine holds, the answer is a plain status, not a crash.
  EXPECT_TRUE(g_static_reader.status == 0 || g_static_reader.status == cNotFound ||
              g_static_reader.status == cAccessDenied)
      << std::hex << g_static_reader.status;
}

}  // namespace
