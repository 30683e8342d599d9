#pragma once
// The program's entry: prepares the process-wide services of the window
// framework, splits the command line into words and acts on each word the
// moment it has been collected, reads the machine-wide assertion switch, and
// hands control to the one application object (MDIApplication_t::Singleton)
// through its Run.
//
// Words: blanks, tabs, carriage returns and line feeds separate them; single
// or double quotes group characters into one word and are removed; a
// backslash before a backslash or a quote stands for that character.
//   "ASSERTQUIT" (any case)    assertions end the program
//   "TESTHCIDEF" (any case)    as ASSERTQUIT, and "LASTASSERT.TXT" is opened
//                              in the program's writable folder for the reason
//                              of the first failed check
//   "USEPORT_" n               g_server_port = n (n above 0)
//   "REGMULTIBASEPORT_" n      multi-server "BASEPORTDECIMAL" = n (n above 0)
//   "REGMULTINUMPORTS_" n      multi-server "MAXPORTS" = n (n above 0)
//   "REGMULTIPORTFILEPATH_" p  multi-server "PORTFILENAME" = p
// The prefixes are case-sensitive; numbers are read the way "%d" reads them.
//
// The show state: HARPWISE_SHOW=minimized in the environment stands for the
// started-minimised show state (SW_MINIMIZE), anything else for SW_SHOWNORMAL.
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY) and without an
// explicit QT_QPA_PLATFORM the program uses Qt's offscreen platform.
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

// The port of an additional server instance; -1 (the default-port server)
// unless "USEPORT_" gave one above 0.
extern int32 g_server_port;

// The machine-wide key the multi-server words write.
inline constexpr const char* cMultiServerKey = "SOFTWARE\\Corvanta\\Harpwise\\MULTISERVER";
// The machine-wide key whose presence sets the assertion switch.
inline constexpr const char* cAssertQuitKey = "Software\\Corvanta\\Harpwise\\ASSERTQUIT";

// Collects one word starting at p (the first character of a word, not a
// separator) into word, without acting on it; returns the position after the
// word (the separator that ended it, or the terminating NUL).
const char* CollectWord(const char* p, std::string& word);
// Acts on one collected word: every rule it matches (see above).
void ActOnCommandWord(const std::string& word);
// CollectWord followed by ActOnCommandWord.
const char* CollectArg(const char* p, std::string& word);
// Splits a whole command line (null gives no words), acting on each word as
// it is collected.
std::vector<std::string> SplitCommandLine(const char* command_line);
// Quotes one word so that CollectWord gives it back unchanged.
std::string QuoteCommandWord(const std::string& word);
// Joins argv[1..argc-1] into one command line that splits back into exactly
// those words.
std::string JoinCommandLine(int argc, char** argv);

// SW_MINIMIZE when HARPWISE_SHOW is "minimized", else SW_SHOWNORMAL.
int ShowCommandFromEnvironment();
// Sets QT_QPA_PLATFORM=offscreen when it is unset and there is no display.
void ChooseQtPlatform();

// The entry for a launcher that hands over the command line as one string:
// runs the steps above with a QApplication (made here when none exists yet,
// from argc and argv) and returns what the application's Run returned.
int HarpwiseEntry(int argc, char** argv, const char* command_line, int show_command);
// The entry that the program's main calls: the words are argv[1..] as they
// stand (the system has split them already), the show state is taken from
// the environment.
int HarpwiseMain(int argc, char** argv);
