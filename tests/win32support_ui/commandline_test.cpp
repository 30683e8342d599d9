// Command-line words: the quote-aware splitter, and what each recognised word
// does the moment it is collected (assertion switch, the definition-test
// result file, the additional server's port, the multi-server settings).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/appfolder.h"
#include "platform/registry.h"
#include "testenv.h"
#include "win32support/assertsupport.h"
#include "win32support/ui/programentry.h"

namespace {

// Every test starts from the values at load and leaves them so: a set
// assertion switch would end this test process at the next assertion.
class CommandWordsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    g_assert_quit = false;
    g_server_port = -1;
    if (g_last_assert_file != nullptr) fclose(g_last_assert_file);
    g_last_assert_file = nullptr;
  }
  static std::string MultiServerText(const char* name) {
    std::string text = "<absent>";
    RegGetString(eREG_machine, cMultiServerKey, name, text);
    return text;
  }
};

TEST(CommandLineSplitTest, SeparatorsQuotesAndBackslashes) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"one two\tthree\r\nfour", {"one", "two", "three", "four"}},
      // Quotes group characters anywhere in a word and are removed.
      {"a\"b c\"d", {"ab cd"}},
      {"'single quoted' \"double quoted\"", {"single quoted", "double quoted"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      // A backslash before a backslash or a quote stands for that character;
      // before anything else it stays.
      {"a\\\\b a\\\"b a\\'b", {"a\\b", "a\"b", "a'b"}},
      {"C:\\Temp\\new \"x\\ty\"", {"C:\\Temp\\new", "x\\ty"}},
      // An unclosed quote runs to the end of the line.
      {"\"open to the end", {"open to the end"}},
      {"\"\"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
  EXPECT_TRUE(SplitCommandLine(nullptr).empty());
}

TEST(CommandLineSplitTest, CollectWordStopsAtTheSeparatorAndTakesLongWords) {
  std::string long_word(5000, 'x');
  std::string line = long_word + " tail";
  std::string word;
  const char* rest = CollectWord(line.c_str(), word);
  EXPECT_EQ(word, long_word);  // no length limit
  EXPECT_EQ(*rest, ' ');
}

TEST(CommandLineSplitTest, JoinedArgumentsSplitBackUnchanged) {
  std::vector<std::string> words = {"USEPORT_9000", "REGMULTIPORTFILEPATH_/tmp/a b/ports.txt", "q\"uo'te",
                                    "back\\slash\\", "", "\t"};
  std::vector<char*> argv = {(char*)"harpwise"};
  for (std::string& w : words) argv.push_back(w.data());
  std::string line = JoinCommandLine((int)argv.size(), argv.data());
  std::string word;
  std::vector<std::string> back;
  for (const char* p = line.c_str(); *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    p = CollectWord(p, word);
    back.push_back(word);
  }
  EXPECT_EQ(back, words);
}

TEST_F(CommandWordsTest, AssertQuitIgnoresCase) {
  SplitCommandLine("assertQuit");
  EXPECT_TRUE(g_assert_quit);
  Reset();
  SplitCommandLine("ASSERTQUITX ASSERT_QUIT");
  EXPECT_FALSE(g_assert_quit);
}

TEST_F(CommandWordsTest, ServerPortIsReadLikePercentD) {
  struct Case {
    const char* line;
    int32 port;
  } cases[] = {
      {"USEPORT_9000", 9000},
      {"USEPORT_9000x", 9000},   // reading stops at the first non-digit
      {"USEPORT_+77", 77},       // a sign is accepted
      {"USEPORT_0", -1},         // must be above 0
      {"USEPORT_-5", -1},
      {"USEPORT_x9000", -1},     // no number
      {"USEPORT_", -1},
      {"useport_9000", -1},      // the prefixes are case-sensitive
      {"USEPORT_4294967297", -1},  // too large for 32 bits: not a number, not 1
      {"USEPORT_100 USEPORT_200", 200},  // each word acts in turn
  };
  for (const Case& c : cases) {
    Reset();
    SplitCommandLine(c.line);
    EXPECT_EQ(g_server_port, c.port) << c.line;
  }
}

TEST_F(CommandWordsTest, MultiServerWordsStoreTheirValues) {
  SplitCommandLine("REGMULTIBASEPORT_9100 REGMULTINUMPORTS_8 \"REGMULTIPORTFILEPATH_/srv/port files/ports.txt\"");
  EXPECT_EQ(MultiServerText("BASEPORTDECIMAL"), "9100");
  EXPECT_EQ(MultiServerText("MAXPORTS"), "8");
  EXPECT_EQ(MultiServerText("PORTFILENAME"), "/srv/port files/ports.txt");  // spaces kept, quotes gone

  // Numbers that are not above 0 store nothing; the path may be empty, and
  // a backslash before a letter stays.
  SplitCommandLine("REGMULTIBASEPORT_0 REGMULTINUMPORTS_-3 REGMULTINUMPORTS_abc");
  EXPECT_EQ(MultiServerText("BASEPORTDECIMAL"), "9100");
  EXPECT_EQ(MultiServerText("MAXPORTS"), "8");
  SplitCommandLine("REGMULTIPORTFILEPATH_");
  EXPECT_EQ(MultiServerText("PORTFILENAME"), "");
  SplitCommandLine("\"REGMULTIPORTFILEPATH_dir\\file\"");
  EXPECT_EQ(MultiServerText("PORTFILENAME"), "dir\\file");
}

TEST_F(CommandWordsTest, TestHciDefOpensTheResultFileAndSetsTheSwitch) {
  std::string folder = PlatformWritableProgramFolder();
  std::string path = folder + "/LASTASSERT.TXT";
  testenv::WriteFile(path, "left over from an earlier run");
  SplitCommandLine("TestHciDef");
  EXPECT_TRUE(g_assert_quit);
  ASSERT_NE(g_last_assert_file, nullptr);
  fputs("reason", g_last_assert_file);
  fclose(g_last_assert_file);
  g_last_assert_file = nullptr;
  EXPECT_EQ(testenv::ReadFile(path), "reason");  // created or emptied
}

TEST_F(CommandWordsTest, TestHciDefSetsTheSwitchEvenWithoutAResultFile) {
  std::string path = PlatformWritableProgramFolder() + "/LASTASSERT.TXT";
  ::unlink(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // a folder in its place: the file cannot be opened
  SplitCommandLine("TESTHCIDEF");
  EXPECT_TRUE(g_assert_quit);
  EXPECT_EQ(g_last_assert_file, nullptr);
  ::rmdir(path.c_str());
}

TEST(ShowCommandTest, StartedMinimisedComesFromTheEnvironment) {
  unsetenv("HARPWISE_SHOW");
  EXPECT_EQ(ShowCommandFromEnvironment(), 1);  // SW_SHOWNORMAL
  setenv("HARPWISE_SHOW", "minimized", 1);
  EXPECT_EQ(ShowCommandFromEnvironment(), 6);  // SW_MINIMIZE
  setenv("HARPWISE_SHOW", "maximized", 1);
  EXPECT_EQ(ShowCommandFromEnvironment(), 1);
  unsetenv("HARPWISE_SHOW");
}

}  // namespace
