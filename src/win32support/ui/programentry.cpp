// The program's entry and its command-line words.
#include "win32support/ui/programentry.h"

#include <QApplication>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/appfolder.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/systemtime.h"
#include "win32support/ui/guiboxpresenter.h"
#include "win32support/ui/mdiapplication.h"

// Turns the process arguments into one quoted command line, splits that line back into words and
// acts on each word as it is collected. HarpwiseMain joins argv and calls HarpwiseEntry, which
// sets up Qt, the crash handlers and the random seed, then splits the line and passes the words to
// the application's Run. The words leave their effects in process globals and in the machine
// registry, so these are in place before Run starts. The registry's assertion switch is read after
// the words, and only while g_assert_quit is still false.
int32 g_server_port = -1;

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Folds only the ASCII letters a to z, so the result does not depend on the locale. The length
// test comes first and keeps word[i] in range.
bool EqualsNoCase(const std::string& word, const char* text) {
  size_t length = strlen(text);
  if (word.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char a = word[i], b = text[i];
    if (a >= 'a' && a <= 'z') a = (char)(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = (char)(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// compare limits the count to the word's own length, so a word shorter than the prefix compares
// unequal.
bool BeginsWith(const std::string& word, const char* prefix) { return word.compare(0, strlen(prefix), prefix) == 0; }

// Reads a decimal number the way "%d" does: leading white space and a sign
// are accepted and reading stops at the first non-digit. A number that does
// not fit in 32 bits counts as not read, so that it cannot wrap into a
// different, valid one.
bool ReadDecimal(const char* text, int32& out) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) text++;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    text++;
  }
  if (*text < '0' || *text > '9') return false;
  int64 value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Tested after each digit, so value is at most 2147483648 before the next multiplication and
    // the int64 cannot overflow. The one step above INT32_MAX is let through for the sake of
    // -2147483648.
    if (value > (int64)INT32_MAX + 1) return false;
  }
  if (negative) value = -value;
  // Turns away 2147483648 without a minus sign, which the loop let pass. out is written only on
  // success.
  if (value > INT32_MAX || value < INT32_MIN) return false;
  out = (int32)value;
  return true;
}

// Failures are ignored: the words report nothing.
void StoreMultiServerText(const char* value_name, const char* text) {
  if (!success(RegCreateKey(eREG_machine, cMultiServerKey))) return;
  RegSetString(eREG_machine, cMultiServerKey, value_name, text);
}

void StoreMultiServerNumber(const char* value_name, int32 number) {
  // The longest int32, -2147483648, takes 11 characters and the NUL.
  char text[16];
  snprintf(text, sizeof text, "%0d", number);
  StoreMultiServerText(value_name, text);
}

void OpenLastAssertFile() {
  std::string folder = PlatformWritableProgramFolder();
  if (folder.empty()) return;
  if (g_last_assert_file != nullptr) {
    // A second "TESTHCIDEF" empties the file again; the first handle is not leaked.
    fclose(g_last_assert_file);
    g_last_assert_file = nullptr;
  }
  // Null when the file cannot be opened; ActOnCommandWord sets g_assert_quit in either case.
  g_last_assert_file = fopen((folder + "/LASTASSERT.TXT").c_str(), "w");
}

}  // namespace

// Quotes may open and close in the middle of a word: from a"b c"d e it collects ab cd and returns
// the position of the blank before e. An unclosed quote runs to the terminating NUL.
const char* CollectWord(const char* p, std::string& word) {
  word.clear();
  bool in_single = false;
  bool in_double = false;
  while (*p != 0) {
    char c = *p;
    if (c == '\'' && !in_single && !in_double) {
      in_single = true;
    } else if (c == '"' && !in_single && !in_double) {
      in_double = true;
    } else if ((c == '\'' && in_single) || (c == '"' && in_double)) {
      in_single = in_double = false;
    } else if (IsSeparator(c) && !in_single && !in_double) {
      break;  // the separator is not consumed
    } else if (c == '\\' && (p[1] == '\\' || p[1] == '\'' || p[1] == '"')) {
      // The escaped character is added here and stepped over, so it cannot open or close a quote.
      // A backslash before any other character is kept, so C:\dir comes through unchanged.
      word += p[1];
      p++;
    } else {
      word += c;
    }
    p++;
  }
  return p;
}

// The rules are tried one after the other without an early return. A repeated word acts again, so
// the last valid USEPORT_ wins.
void ActOnCommandWord(const std::string& word) {
  int32 number = 0;
  if (EqualsNoCase(word, "ASSERTQUIT")) g_assert_quit = true;
  if (EqualsNoCase(word, "TESTHCIDEF")) {
    OpenLastAssertFile();
    g_assert_quit = true;
  }
  // 8 is the length of the prefix and must change with it, as must 17 and 21 below. USEPORT_8100x
  // gives 8100; USEPORT_0 and USEPORT_-5 leave the port as it was.
  if (BeginsWith(word, "USEPORT_") && ReadDecimal(word.c_str() + 8, number) && number > 0) g_server_port = number;
  if (BeginsWith(word, "REGMULTIBASEPORT_") && ReadDecimal(word.c_str() + 17, number) && number > 0)
    StoreMultiServerNumber("BASEPORTDECIMAL", number);
  if (BeginsWith(word, "REGMULTINUMPORTS_") && ReadDecimal(word.c_str() + 17, number) && number > 0)
    StoreMultiServerNumber("MAXPORTS", number);
  // The rest of the word is passed on unchecked, even when it is empty.
  if (BeginsWith(word, "REGMULTIPORTFILEPATH_")) StoreMultiServerText("PORTFILENAME", word.c_str() + 21);
}

const char* CollectArg(const char* p, std::string& word) {
  const char* next = CollectWord(p, word);
  ActOnCommandWord(word);
  return next;
}

std::vector<std::string> SplitCommandLine(const char* command_line) {
  std::vector<std::string> words;
  if (command_line == nullptr) return words;
  const char* p = command_line;
  while (*p != 0) {
    if (IsSeparator(*p)) {
      p++;
      continue;
    }
    std::string word;
    // p stands on a non-separator here, so CollectWord consumes at least one character and the
    // loop moves on. A pair of quotes with nothing between them still adds an empty word.
    p = CollectArg(p, word);
    words.push_back(std::move(word));
  }
  return words;
}

// The quotes are added to every word, so blanks stay inside it and an empty argument survives the
// round trip. For example, a"b becomes "a\"b".
std::string QuoteCommandWord(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    // Inside double quotes only a backslash and the double quote need one.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    // A quoted word has at least two characters, so line is empty only before the first one.
    if (!line.empty()) line += ' ';
    line += QuoteCommandWord(argv[i]);
  }
  return line;
}

int ShowCommandFromEnvironment() {
  const char* show = getenv("HARPWISE_SHOW");
  // The comparison is exact: "Minimized" gives SW_SHOWNORMAL.
  return (show != nullptr && strcmp(show, "minimized") == 0) ? SW_MINIMIZE : SW_SHOWNORMAL;
}

void ChooseQtPlatform() {
  const char* platform = getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != 0) return;
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  bool has_display = (x11 != nullptr && *x11 != 0) || (wayland != nullptr && *wayland != 0);
  // The overwrite flag is needed because a variable that is set but empty counts as unset above.
  // This must happen before the QApplication is constructed, which is when Qt picks its platform.
  if (!has_display) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

int HarpwiseEntry(int argc, char** argv, const char* command_line, int show_command) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  ASSERT_TEXT(app != nullptr, "MDIApplication_t::Singleton()");

  // The instance handle first: the QApplication, made once per process.
  ChooseQtPlatform();
  static int s_argc = 0;
  static char* s_argv[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> own_application;
  QApplication* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application == nullptr) {
    // QApplication keeps a reference to argc and the argv array for its lifetime.
    static char s_name[] = "harpwise";
    if (argc > 0 && argv != nullptr) {
      // Qt is given the program name alone, so it does not interpret the command-line words
      // itself.
      s_argc = 1;
      s_argv[0] = argv[0];
    } else {
      s_argc = 1;
      s_argv[0] = s_name;
    }
    own_application = std::make_unique<QApplication>(s_argc, s_argv);
    application = own_application.get();
  }
  if (app != nullptr) app->SetInstanceHandle(application);
  InstallGuiBoxPresenterUnlessOffscreen();

  // Failed allocations and unhandled exceptions end in the assertion report.
  InstallCrashHandlers();
  srand((unsigned)GetSystemTimeMs());

  std::vector<std::string> words = SplitCommandLine(command_line);

  if (!g_assert_quit && RegKeyExists(eREG_machine, cAssertQuitKey)) g_assert_quit = true;

  std::vector<char*> word_pointers;
  word_pointers.reserve(words.size() + 1);
  // The pointers lead into the strings of words, which must not be changed or destroyed until Run
  // has returned.
  for (std::string& word : words) word_pointers.push_back(word.data());
  // Ends the array as argv ends; the count given to Run leaves this entry out.
  word_pointers.push_back(nullptr);
  int result = 0;
  if (app != nullptr) result = app->Run(command_line, (int32)words.size(), word_pointers.data(), show_command);
  // own_application is destroyed on return, so the application object must not keep its address. A
  // QApplication that existed before stays registered.
  if (app != nullptr && own_application) app->SetInstanceHandle(nullptr);
  return result;
}

int HarpwiseMain(int argc, char** argv) {
  std::string command_line = JoinCommandLine(argc, argv);
  return HarpwiseEntry(argc, argv, command_line.c_str(), ShowCommandFromEnvironment());
}
