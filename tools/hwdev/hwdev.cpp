// hwdev: a command line over the core services, for quick checks from a shell
// and for the command-line tests. Not installed for users.
//
// Every subcommand exits 0 on success and non-zero on failure, printing the
// status text of the failure.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "hcidefdb/codec/hcicommandencoder.h"
#include "hcidefdb/codec/hcidecoder.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidefdbparser.h"
#include "hcidefdb/hcidocgenerator.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "platform/namedlock.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/bufferedfile.h"
#include "win32support/bytedataparser.h"
#include "win32support/debuglog.h"
#include "win32support/supportdefs.h"
#include "win32support/usererrorsupport.h"

namespace {

// Runs one subcommand per process: main takes the first word as the command, checks it against
// this usage text, keeps the command and its arguments in two globals for the messages, and
// returns the handler's result as exit code. The usage text is also data: CommandUsage and
// CommandNames parse it, so a command line must start with exactly two blanks, a continuation line
// with more, and each line must end in a newline. Commands that read definition files swap in a
// local box presenter, a scratch trace log and a program folder for the load, and undo these
// before they return.
const char* const c_usage =
    "usage: hwdev <command> ...\n"
    "  status <hex> [--prefix TEXT]        the text of a status code\n"
    "  bytes <text>                        parse byte data; prints the bytes as hex pairs\n"
    "  u32 <text> | i32 <text>             text-to-number conversions\n"
    "  store set <machine|user> <key> <value-name> <data> [sz|dword|binary]\n"
    "  store get <machine|user> <key> <value-name>\n"
    "  store has|create <machine|user> <key>\n"
    "  store delete <machine|user> <key> [<value-name>]\n"
    "  scramble <in> <out>                 write <in> scrambled with the scramble key\n"
    "  readfile <path> [--scrambled]       read a file through the buffered file\n"
    "  assert <expression> [--quit] [--reason TEXT]\n"
    "  crash segv|stack|badalloc|throw\n"
    "  lock hold <name> <seconds>          take the lock owned, print \"held\", keep it\n"
    "  lock exists <name>                  exit 0 when the lock exists, 1 when not\n"
    "  lock create <name>                  create it owned; \"already exists\" when it did\n"
    "  lock wait <name> <ms>               \"acquired\" or \"timeout\"\n"
    "  lex <definition file>               the token stream: line, token number, value\n"
    "  parse <definition file>             load it as the program does from its folder; list\n"
    "                                      sections, commands, parameters and events\n"
    "  doc <definition file> --chip <name> <out.html>   its HTML documentation for the chip\n"
    "  encode <definition file> name=value ...   the HCI command packet of a request (\"opcode\"\n"
    "                                      and one value per parameter) as hex pairs\n"
    "  decode <definition file> event|command <hex>   the named fields of the packet, in order\n"
    "  image load|flatten|write <file> ...   firmware image files (hwdev image for more)\n"
    "  hcd show|ram|patch <file> ...       HCD files (hwdev hcd for more)\n"
    "  cfg parse|map|release <source> ...  configuration-data sources (hwdev cfg for more)\n"
    "  burn [--defs DIR] name=value ...    a burn image from a request's named parameters\n";

// The command being run and its arguments, for the usage messages.
std::string g_command;
// Filled by main with the words as typed. Handlers that use TakeOption work on their own copy, so
// Usage can still show the options they have removed.
std::vector<std::string> g_arguments;

// The usage lines of one command (a line naming it and the lines that go on
// from it); empty for a name that is no command.
std::string CommandUsage(const std::string& command) {
  // Walks the text line by line. The in_command flag carries over from a command line to the
  // deeper-indented lines below it, and is decided anew at the next line that starts a command, so
  // the four "store" lines are all collected.
  std::string out;
  bool in_command = false;
  // Skips the heading line, which describes no command.
  const char* line = std::strchr(c_usage, '\n') + 1;
  while (*line != 0) {
    const char* end = std::strchr(line, '\n');
    const std::string text(line, end);
    const size_t name_at = text.find_first_not_of(' ');
    // Two blanks mark a line that starts a command. Deeper lines leave in_command as it is and so
    // belong to the command above them.
    if (name_at == 2) {
      // "  u32 <text> | i32 <text>" names two commands.
      std::string names = " " + text.substr(2) + " ";
      // The blanks added around both texts make whole words match: "i32" is found within "u32
      // <text> | i32 <text>", while "stat" is not found in "status <hex>".
      in_command = names.find(" " + command + " ") != std::string::npos;
    }
    if (in_command) out += text + "\n";
    line = end + 1;
  }
  return out;
}

// Every command name of the usage text.
std::vector<std::string> CommandNames() {
  // A command with several usage lines, such as "lock", is listed once per line. UnknownCommand
  // takes a name only when it is strictly nearer, so the repeats change nothing.
  std::vector<std::string> names;
  for (const char* line = std::strchr(c_usage, '\n') + 1; *line != 0; line = std::strchr(line, '\n') + 1) {
    // Keeps only lines with exactly two leading blanks; the third-character test drops the
    // continuation lines. The tests stop at the first that fails, so a short line is not read past
    // its end.
    if (line[0] != ' ' || line[1] != ' ' || line[2] == ' ') continue;
    const char* end = line + 2;
    while (*end != ' ' && *end != '\n') end++;
    names.emplace_back(line + 2, end);
    // The first word of this line is "u32"; its second command has to be added by hand. The
    // compared 16 characters must stay equal to the usage line, or "i32" is no longer offered as a
    // nearest command.
    if (std::strncmp(line + 2, "u32 <text> | i32", 16) == 0) names.emplace_back("i32");
  }
  return names;
}

// Levenshtein distance: the fewest insertions, deletions and replacements of one character that
// turn a into b. One row of the table is kept and overwritten for each character of a. "stat" to
// "status" gives 2, for two insertions. Case counts as a difference, and an empty text gives the
// length of the other.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  // The row for an empty a: reaching the first j characters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      // The old row[j] is saved before it is overwritten, because the next column needs it as its
      // diagonal. While column j is computed, row[j] still belongs to the previous character of a
      // and row[j - 1] already to the current one.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Arguments that do not fit the command: they are named, with the command's
// usage. Exit code 2.
int Usage() {
  const std::string usage = CommandUsage(g_command);
  // The command is empty when the program was started without one; then the whole text is printed
  // instead of one command's lines.
  if (g_command.empty() || usage.empty()) {
    std::fputs(c_usage, stderr);
    return 2;
  }
  std::string given;
  for (const std::string& argument : g_arguments) given += " '" + argument + "'";
  std::fprintf(stderr, "hwdev %s: these arguments do not fit:%s\nusage:\n%s", g_command.c_str(),
               given.empty() ? " none" : given.c_str(), usage.c_str());
  return 2;
}

// One argument that is wrong, named with what is wrong with it. Exit code 2.
int BadArgument(const char* what, const std::string& argument, const char* why) {
  std::fprintf(stderr, "hwdev %s: %s '%s' %s\nusage:\n%s", g_command.c_str(), what, argument.c_str(), why,
               CommandUsage(g_command).c_str());
  return 2;
}

// A command that does not exist: its name and the usage of the nearest one.
int UnknownCommand(const std::string& command) {
  std::string nearest;
  // The largest size_t, so the first name compared always becomes the nearest. On a tie the name
  // that comes first in the usage text stays.
  size_t best = std::string::npos;
  for (const std::string& name : CommandNames()) {
    const size_t distance = EditDistance(command, name);
    if (distance < best) {
      best = distance;
      nearest = name;
    }
  }
  std::fprintf(stderr, "hwdev: unknown command %s\nthe nearest command, %s:\n%s(hwdev --help lists them all)\n",
               command.c_str(), nearest.c_str(), CommandUsage(nearest).c_str());
  return 2;
}

// For an operation that was tried and failed: the text goes to standard output and the exit code
// is 1, which scripts can tell from the 2 of wrong arguments. The prefix is handed to StatusText
// together with the code.
int Fail(status_t status, const char* prefix = nullptr) {
  std::printf("%s\n", StatusText(status, prefix).c_str());
  return 1;
}

// Finds "--name VALUE" in args and removes both; false when absent.
bool TakeOption(std::vector<std::string>& args, const char* name, std::string* value) {
  for (size_t i = 0; i < args.size(); i++) {
    // The option may stand anywhere among the arguments, and only its first occurrence is taken.
    // What remains are the positional arguments, which callers then count.
    if (args[i] == name) {
      if (value != nullptr) {
        // An option that is the last word has no value to take. It stays in args and so counts as
        // one more argument in the caller's check.
        if (i + 1 >= args.size()) return false;
        *value = args[i + 1];
        args.erase(args.begin() + i, args.begin() + i + 2);
      } else {
        args.erase(args.begin() + i);
      }
      return true;
    }
  }
  return false;
}

// Takes the code in hexadecimal with or without the prefix: "80004005", "0x80004005" and
// "0X80004005" all reach the converter as "0x80004005". Without --prefix a null pointer is passed,
// which keeps an absent prefix apart from an empty one.
int CmdStatus(std::vector<std::string> args) {
  std::string prefix;
  bool has_prefix = TakeOption(args, "--prefix", &prefix);
  if (args.size() != 1) return Usage();
  std::string text = args[0];
  if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0) text = "0x" + text;
  uint32 code = 0;
  // Turns an upper-case "0X" into "0x". The text has at least two characters here, since the
  // prefix was either found or just added.
  text[1] = 'x';
  if (!ConvertStringToUINT32(text.c_str(), code)) {
    std::fprintf(stderr, "not a hexadecimal status code: %s\n", args[0].c_str());
    return 2;
  }
  std::printf("%s\n", StatusText((status_t)code, has_prefix ? prefix.c_str() : nullptr).c_str());
  return 0;
}

int CmdBytes(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage();
  int length = 0;
  int line = 0;
  std::string error;
  // Failure is told by a negative length, not by the pointer. On success the array belongs to this
  // function, which frees it with delete[] after printing; a length of 0 prints an empty line.
  uint8* bytes = ParseByteData(args[0].c_str(), length, nullptr, &line, &error);
  if (length < 0) {
    std::printf("%s (line %d)\n", error.c_str(), line);
    return 1;
  }
  std::string out;
  for (int i = 0; i < length; i++) {
    char pair[3] = {0, 0, 0};
    FormatHexByte(pair, bytes[i]);
    if (i) out += ' ';
    out += pair;
  }
  delete[] bytes;
  std::printf("%s\n", out.c_str());
  return 0;
}

// Prints the number on success; on failure, what the converter left in value, as the point where
// it stopped. Each of the two format strings takes exactly that one argument, so they can be
// chosen in the call.
int CmdConvert(const std::string& which, const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage();
  // A text that is a number, only too large for 32 bits, is said to be so.
  int64 wide = 0;
  // Tried at 64 bits first, only to explain a failure. 4294967296 fails as u32 but converts here,
  // so the range is printed; a text that is no number at all fails both and gets only the
  // "invalid" line.
  const bool number = ConvertStringToINT64(args[0].c_str(), wide);
  if (which == "u32") {
    uint32 value = 0;
    bool ok = ConvertStringToUINT32(args[0].c_str(), value);
    std::printf(ok ? "%u\n" : "invalid (stopped at %u)\n", value);
    if (!ok && number) {
      std::fprintf(stderr, "hwdev u32: %s is out of range (0 to 4294967295, 0xFFFFFFFF)\n", args[0].c_str());
    }
    return ok ? 0 : 1;
  }
  int32 value = 0;
  bool ok = ConvertStringToINT32(args[0].c_str(), value);
  std::printf(ok ? "%d\n" : "invalid (stopped at %d)\n", value);
  if (!ok && number) {
    std::fprintf(stderr, "hwdev i32: %s is out of range (-2147483648 to 2147483647, or 0x0 to 0xFFFFFFFF)\n",
                 args[0].c_str());
  }
  return ok ? 0 : 1;
}

// Prints its own message for a word that is no scope, so the caller only has to return 2. The
// scope is left unset in that case.
bool ParseScope(const std::string& text, RegScope_t& scope) {
  if (text == "machine") {
    scope = eREG_machine;
    return true;
  }
  if (text == "user") {
    scope = eREG_user;
    return true;
  }
  std::fprintf(stderr, "scope must be machine or user: %s\n", text.c_str());
  return false;
}

std::string HexOf(const std::vector<uint8_t>& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i++) {
    char pair[3] = {0, 0, 0};
    FormatHexByte(pair, data[i]);
    if (i) out += ' ';
    out += pair;
  }
  return out;
}

// The verb decides how many words are allowed, counting the verb itself: three for "has" and
// "create", three or four for "delete", four for "get", five or six for "set". The check for three
// at the top makes args[1] and args[2] valid for all verbs.
int CmdStore(std::vector<std::string> args) {
  if (args.size() < 3) return Usage();
  std::string verb = args[0];
  RegScope_t scope;
  if (!ParseScope(args[1], scope)) return 2;
  // Points into args, which must not be changed from here on.
  const char* key = args[2].c_str();

  if (verb == "has") {
    if (args.size() != 3) return Usage();
    bool exists = RegKeyExists(scope, key);
    std::printf("%s\n", exists ? "present" : "absent");
    return exists ? 0 : 1;
  }
  if (verb == "create") {
    if (args.size() != 3) return Usage();
    status_t status = RegCreateKey(scope, key);
    if (!success(status)) return Fail(status);
    std::printf("created\n");
    return 0;
  }
  if (verb == "delete") {
    status_t status;
    // Without a value name the key itself is deleted; with one, only that value of it.
    if (args.size() == 3) {
      status = RegDeleteKey(scope, key);
    } else if (args.size() == 4) {
      status = RegDeleteValue(scope, key, args[3].c_str());
    } else {
      return Usage();
    }
    if (!success(status)) return Fail(status);
    std::printf("deleted\n");
    return 0;
  }
  if (verb == "get") {
    if (args.size() != 4) return Usage();
    RegValue_t value;
    status_t status = RegGetValue(scope, key, args[3].c_str(), value);
    if (!success(status)) {
      // The names go to standard error and the status text to standard output, so a script reading
      // the output still gets the plain status.
      std::fprintf(stderr, "hwdev store: no value %s of %s (%s scope)\n", args[3].c_str(), key, args[1].c_str());
      return Fail(status);
    }
    switch (value.type) {
      case eREGT_sz:
        std::printf("sz %s\n", std::string(value.data.begin(), value.data.end()).c_str());
        break;
      case eREGT_dword: {
        uint32 v = 0;
        // Puts the number together from the lowest byte up: 01 02 00 00 gives 513, printed as
        // "dword 513 (0x00000201)". Data shorter than four bytes leaves the missing upper bytes
        // zero, and longer data is cut off at four.
        for (size_t i = 0; i < 4 && i < value.data.size(); i++) v |= (uint32)value.data[i] << (8 * i);
        std::printf("dword %u (0x%08X)\n", v, v);
        break;
      }
      case eREGT_qword: {
        uint64 v = 0;
        for (size_t i = 0; i < 8 && i < value.data.size(); i++) v |= (uint64)value.data[i] << (8 * i);
        std::printf("qword %llu\n", (unsigned long long)v);
        break;
      }
      default:
        std::printf("binary %s\n", HexOf(value.data).c_str());
        break;
    }
    return 0;
  }
  if (verb == "set") {
    if (args.size() != 5 && args.size() != 6) return Usage();
    // A value given without a type is stored as text.
    std::string type = args.size() == 6 ? args[5] : "sz";
    const std::string& data = args[4];
    RegValue_t value;
    if (type == "sz") {
      value.type = eREGT_sz;
      // The characters are stored with no terminator after them; "get" makes its text from the
      // byte count.
      value.data.assign(data.begin(), data.end());
    } else if (type == "dword") {
      uint32 v = 0;
      if (!ConvertStringToUINT32(data.c_str(), v)) {
        std::fprintf(stderr, "not a 32-bit number: %s\n", data.c_str());
        return 2;
      }
      value.type = eREGT_dword;
      // Lowest byte first, the order in which "get" reads it: 513 is stored as 01 02 00 00. Both
      // loops must change together.
      for (int i = 0; i < 4; i++) value.data.push_back((uint8_t)(v >> (8 * i)));
    } else if (type == "binary") {
      int length = 0;
      std::string error;
      // The tags tell ParseByteData to read the text as hex pairs, so the user types only the
      // pairs.
      std::string text = "<hex>" + data + "</hex>";
      uint8* bytes = ParseByteData(text.c_str(), length, nullptr, nullptr, &error);
      if (length < 0) {
        std::fprintf(stderr, "binary data must be hex pairs separated by one blank: %s\n", error.c_str());
        return 2;
      }
      value.type = eREGT_binary;
      value.data.assign(bytes, bytes + length);
      delete[] bytes;
    } else {
      return Usage();
    }
    status_t status = RegSetValue(scope, key, args[3].c_str(), value);
    if (!success(status)) return Fail(status);
    std::printf("stored\n");
    return 0;
  }
  return Usage();
}

// Combines each byte with the key by exclusive or, starting the key over when it is used up. The
// operation undoes itself, so running the command on its own output with the same key gives the
// input back.
int CmdScramble(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage();
  std::string key = GetScrambleKeyBytes();
  if (key.empty()) {
    std::fprintf(stderr, "no scramble key\n");
    // An empty key must stop here: the loop below takes the position modulo the key's size, and
    // that would divide by zero.
    return 1;
  }
  BufferedFile_t in;
  status_t status = in.Open(args[0].c_str(), eFM_read);
  if (!success(status)) return Fail(status, "Open input failed: ");
  BufferedFile_t out;
  status = out.Open(args[1].c_str(), eFM_write);
  if (!success(status)) return Fail(status, "Open output failed: ");
  uint8 block[4096];
  // Counts over the whole file, not per block, so the key runs on across the 4096-byte reads. With
  // a key of 5 bytes the second block starts at key byte 4096 % 5 = 1.
  uint64 position = 0;
  for (;;) {
    // A read gives the number of bytes, 0 at the end of the file, or a negative status, which goes
    // to Fail as it is.
    int32 n = in.Read(block, sizeof block);
    if (n < 0) {
      out.Close();
      return Fail(n, "Read failed: ");
    }
    if (n == 0) break;
    for (int32 i = 0; i < n; i++, position++) block[i] ^= (uint8)key[position % key.size()];
    status = out.Write(block, n);
    if (!success(status)) {
      out.Close();
      return Fail(status, "Write failed: ");
    }
  }
  // The result of closing is checked too: a write error that shows only at the close must not end
  // in exit code 0.
  status = out.Close();
  if (!success(status)) return Fail(status, "Close failed: ");
  return 0;
}

int CmdReadFile(std::vector<std::string> args) {
  bool scrambled = TakeOption(args, "--scrambled", nullptr);
  if (args.size() != 1) return Usage();
  BufferedFile_t file;
  std::string key = GetScrambleKeyText();
  // A null key reads the file as it is; the key is passed only with --scrambled.
  status_t status = file.Open(args[0].c_str(), eFM_read, scrambled ? key.c_str() : nullptr);
  if (!success(status)) return Fail(status, "Open failed: ");
  uint8 block[4096];
  for (;;) {
    int32 n = file.Read(block, sizeof block);
    if (n < 0) return Fail(n, "Read failed: ");
    if (n == 0) break;
    // Written by count and not as text, so bytes of value zero come through unchanged.
    std::fwrite(block, 1, (size_t)n, stdout);
  }
  return 0;
}

int CmdAssert(std::vector<std::string> args) {
  std::string reason;
  bool quit = TakeOption(args, "--quit", nullptr);
  bool has_reason = TakeOption(args, "--reason", &reason);
  if (args.size() != 1) return Usage();
  // The quit flag and the reason must be in place before AssertFailed runs. The line naming the
  // log is printed only if that call returns.
  if (quit) g_assert_quit = true;
  if (has_reason) AppendAssertReason(reason.c_str());
  AssertFailed(args[0].c_str(), __FILE__, __LINE__, false);
  std::printf("logged to %s/AssertLog.txt\n", PlatformWritableProgramFolder().c_str());
  return 0;
}

// Recursion that the compiler cannot turn into a loop; the limit is never
// reached before the stack runs out.
volatile int g_depth_limit = 1 << 30;
// Each call holds at least the 256 bytes of pad, so a stack of 8 MiB is used up after at most
// 32768 calls, far below the limit of 1073741824. The addition after the inner call keeps the
// frame in use until that call returns.
int Overflow(int depth) {
  volatile char pad[256];
  pad[0] = (char)depth;
  if (depth >= g_depth_limit) return pad[0];
  return Overflow(depth + 1) + pad[0];
}

// Apart from wrong arguments, each kind is meant to end the process inside its branch. Nothing
// here catches the exceptions of "badalloc" and "throw", so they leave main and end in
// std::terminate.
int CmdCrash(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage();
  const std::string& kind = args[0];
  if (kind == "segv") {
    volatile int* null_pointer = nullptr;
    *null_pointer = 1;
  } else if (kind == "stack") {
    return Overflow(0);
  } else if (kind == "badalloc") {
    // An allocation no machine can satisfy; kept where the compiler cannot
    // prove it unused and drop it.
    volatile size_t huge = (size_t)1 << 62;
    // Static and volatile, so storing the pointer counts as a visible effect.
    static char* volatile kept;
    kept = new char[huge];
    kept[0] = 1;
  } else if (kind == "throw") {
    throw std::runtime_error("hwdev crash throw");
  } else {
    return Usage();
  }
  return 1;
}

int CmdLock(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const std::string& verb = args[0];
  const char* name = args[1].c_str();
  if (verb == "exists" && args.size() == 2) {
    // Only asks whether the name exists; no lock is created, so the question does not change the
    // answer of a later one.
    bool exists = NamedLock_t::Exists(name);
    std::printf("%s\n", exists ? "exists" : "absent");
    return exists ? 0 : 1;
  }
  NamedLock_t lock;
  if (verb == "create" && args.size() == 2) {
    bool existed = false;
    // Asks for ownership at creation. An existing lock is no failure here: the exit code is 0
    // either way and only the printed word differs.
    status_t status = lock.Create(name, true, &existed);
    if (!success(status)) return Fail(status);
    std::printf("%s\n", existed ? "already exists" : "created");
    return 0;
  }
  if (verb == "hold" && args.size() == 3) {
    uint32 seconds = 0;
    if (!ConvertStringToUINT32(args[2].c_str(), seconds)) return BadArgument("<seconds>", args[2], "is not a number");
    bool existed = false;
    status_t status = lock.Create(name, true, &existed);
    if (!success(status)) return Fail(status);
    // When creation did not give ownership, waits without limit for the present holder. The
    // comparison relies on the order of the enum: values up to eNLW_abandoned mean the lock is now
    // held, those above it mean it is not.
    if (!lock.IsOwned() && lock.Wait(NamedLock_t::cINFINITE) > eNLW_abandoned) {
      std::printf("not held\n");
      return 1;
    }
    std::printf("held\n");
    // Output to a pipe is buffered, so without the flush a script waiting for "held" would not see
    // it until the sleep is over. The lock object lives to the return, so the lock is kept for the
    // whole sleep.
    std::fflush(stdout);
    ::sleep(seconds);
    return 0;
  }
  if (verb == "wait" && args.size() == 3) {
    uint32 ms = 0;
    if (!ConvertStringToUINT32(args[2].c_str(), ms)) return BadArgument("<ms>", args[2], "is not a number");
    // Opened without asking for ownership, so that the lock is taken by the Wait below and the
    // time limit applies to it.
    status_t status = lock.Create(name, false, nullptr);
    if (!success(status)) return Fail(status);
    NamedLockWait_t result = lock.Wait(ms);
    // An abandoned lock counts as acquired, as it does for "hold".
    if (result == eNLW_acquired || result == eNLW_abandoned) {
      std::printf("acquired\n");
      return 0;
    }
    std::printf("%s\n", result == eNLW_timeout ? "timeout" : "failed");
    return 1;
  }
  return Usage();
}

// ---- Definition files ------------------------------------------------------

// The parser's report goes to stderr once, from the command itself; any other
// box (an assertion) is shown as without a user.
class DefinitionBoxPresenter_t : public BoxPresenter_t {
 public:
  // The parser's box is recognised by its exact caption and answered at once without being shown,
  // since DefinitionFailure prints the same report. If the caption changes in the parser, its box
  // goes to m_no_user like the others.
  uint32_t Present(const MessageBoxRequest_t& request) override {
    if (request.caption == "HCIDef Parser Error") return NoUserDefaultAnswer(request.buttons);
    return m_no_user.Present(request);
  }

 private:
  NoUserBoxPresenter_t m_no_user;
};

// The reader's trace lines would mix with the listing on standard output: while
// a definition command runs they go to a scratch file that is removed after.
class QuietDebugLog_t {
 public:
  // An unset or empty TMPDIR means /tmp. mkstemp replaces the X characters in place and creates
  // the file, so the name is unique to this process. If that fails, m_path stays empty, the log
  // setting is left alone and the destructor has nothing to undo.
  QuietDebugLog_t() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/hwdev-log-XXXXXX";
    int fd = ::mkstemp(templ.data());
    if (fd < 0) return;
    ::close(fd);
    m_path = templ;
    SetDebugLogFile(m_path.c_str(), true);
  }
  ~QuietDebugLog_t() {
    if (m_path.empty()) return;
    // The log is taken off the file before the file is removed.
    SetDebugLogFile(nullptr, false);
    ::unlink(m_path.c_str());
  }
  // A copy would remove the file and reset the log when the first of the two objects ends, while
  // the other is still in use.
  QuietDebugLog_t(const QuietDebugLog_t&) = delete;
  QuietDebugLog_t& operator=(const QuietDebugLog_t&) = delete;

 private:
  std::string m_path;
};

// Does not resolve links or ".." and does not check that the file exists; a relative path is
// simply put behind the current folder. If that folder cannot be read, the path comes back
// unchanged.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char folder[4096];
  if (::getcwd(folder, sizeof folder) == nullptr) return path;
  return std::string(folder) + "/" + path;
}

// The parse's report text, or the status text when nothing was reported.
int DefinitionFailure(status_t status, const char* prefix) {
  // Must be read before another parse can replace it. The report is printed as it stands; only the
  // status text gets a newline added.
  std::string report = HCIDefDBParser_t::LastError();
  if (report.empty()) report = StatusText(status, prefix) + "\n";
  std::fputs(report.c_str(), stderr);
  return 1;
}

// Called by the parser for each token; the unnamed first argument is the context pointer, null
// here. Numbers below 256 are the characters themselves, so token 123 prints as 123 '{'; higher
// ones are named by the parser, or shown as "?" when it has no name.
void PrintToken(void*, int32 token, const HCIDefTokenValue_t& value, uint32 line) {
  if (token == eHCIDEF_TOKEN_INT_VALUE) {
    std::printf("%u: %d %d\n", line, token, value.number);
  } else if (token == eHCIDEF_TOKEN_QUOTED_STRING) {
    std::printf("%u: %d \"%s\"\n", line, token, value.text ? value.text : "");
  } else if (token == eHCIDEF_TOKEN_NOT_EQUAL) {
    std::printf("%u: %d !=\n", line, token);
  } else if (token < 256) {
    std::printf("%u: %d '%c'\n", line, token, (char)token);
  } else {
    const char* name = HCIDefDBParser_t::TokenName(token);
    std::printf("%u: %d %s\n", line, token, name ? name : "?");
  }
}

int CmdLex(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage();
  DefinitionBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  QuietDebugLog_t quiet;
  HCIDefDBParser_t parser;
  status_t status = parser.Lex(AbsolutePath(args[0]).c_str(), PrintToken, nullptr);
  // The presenter is a local object, so the global pointer to it must be cleared before any
  // return.
  SetBoxPresenter(nullptr);
  if (!success(status)) return DefinitionFailure(status, "Lex failed: ");
  return 0;
}

// Bits 7 to 4 give "{7:4}" and a field of only bit 3 gives "{3}". With one_bit the upper bit alone
// is printed, whatever the lower one says.
std::string BitsText(const HCIParamInfo_t* param, bool one_bit) {
  char text[32];
  if (one_bit || param->BitfieldMSB() == param->BitfieldLSB())
    std::snprintf(text, sizeof text, "{%u}", param->BitfieldMSB());
  else
    std::snprintf(text, sizeof text, "{%u:%u}", param->BitfieldMSB(), param->BitfieldLSB());
  return text;
}

std::string TypeText(const HCIParamInfo_t* param) {
  // Indexed directly by the type number, so the order must be that of the enum from 0 up to
  // eHCIPT_baudrate32, 17 entries in all. A type added in that range without a name here shifts
  // the ones after it.
  static const char* const simple[] = {"bool8",      "uint8",      "uint16",       "uint16 big_endian",
                                       "uint24",     "uint32",     "uint32 big_endian", "int8",
                                       "int16",      "int32",      "bdaddr",       "connhandle16",
                                       "errorcode8", "opcode16",   "lmpopcode8",   "lmpopcode16",
                                       "baudrate32"};
  const int type = param->Type();
  if (type <= eHCIPT_baudrate32) return simple[type];
  const std::string length = "[" + std::to_string(param->ArrayLength()) + "]";
  switch (type) {
    case eHCIPT_bitfield_in_uint8: return "uint8 " + BitsText(param, false);
    case eHCIPT_boolbit_in_uint8: return "bool in uint8 " + BitsText(param, true);
    case eHCIPT_bitfield_in_uint16: return "uint16 " + BitsText(param, false);
    case eHCIPT_boolbit_in_uint16: return "bool in uint16 " + BitsText(param, true);
    case eHCIPT_bitfield_in_uint32: return "uint32 " + BitsText(param, false);
    case eHCIPT_boolbit_in_uint32: return "bool in uint32 " + BitsText(param, true);
    case eHCIPT_bitfield_in_uint16_big_endian: return "uint16 big_endian " + BitsText(param, false);
    case eHCIPT_boolbit_in_uint16_big_endian: return "bool in uint16 big_endian " + BitsText(param, true);
    case eHCIPT_bitfield_in_uint32_big_endian: return "uint32 big_endian " + BitsText(param, false);
    case eHCIPT_boolbit_in_uint32_big_endian: return "bool in uint32 big_endian " + BitsText(param, true);
    case eHCIPT_utf8_array: return "utf8 " + length;
    case eHCIPT_uint8_array: return "uint8 " + length;
    case eHCIPT_uint8_array_little_endian: return "uint8 " + length + " little_endian";
    case eHCIPT_uint8_array_omit_pad_bytes: return "uint8 " + length + " omit_pad_bytes";
    case eHCIPT_utf8_array_omit_pad_bytes: return "utf8 " + length + " omit_pad_bytes";
    case eHCIPT_aggregate_RETURN_PARAMETERS: return "RETURN_PARAMETERS";
    case eHCIPT_aggregate_HCI_COMMAND_PACKET: return "HCI_COMMAND_PACKET";
    case eHCIPT_aggregate_DIAG_HCI_COMMAND_OR_EVENT: return "DIAG_HCI_COMMAND_OR_EVENT";
    case eHCIPT_aggregate_LMP_MESSAGE: return "LMP_MESSAGE";
    case eHCIPT_aggregate_HID_REPORT: return "HID_REPORT";
    case eHCIPT_aggregate_CODE_SEGMENTS: return "CODE_SEGMENTS";
    default: return "type " + std::to_string(type);
  }
}

// A parameter without a name is listed by its type alone, since a null name cannot be printed as
// text.
void PrintParams(const char* kind, const List_t<HCIParamInfo_t>& params) {
  for (int32 i = 0; i < params.CountItems(); i++) {
    const HCIParamInfo_t* param = params.ItemAt(i);
    if (param->Name() != nullptr)
      std::printf("    %s \"%s\" %s\n", kind, param->Name(), TypeText(param).c_str());
    else
      std::printf("    %s %s\n", kind, TypeText(param).c_str());
  }
}

// Loads the file as the program loads its definition files: by name from the
// program folder, here the file's own folder; "HCIDef.txt" into the HCI database.
int CmdParse(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage();
  const std::string path = AbsolutePath(args[0]);
  const size_t slash = path.rfind('/');
  // The file's own folder serves as the program folder. For "/HCIDef.txt" the slash is at 0 and
  // the folder would come out empty, so "/" is used.
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  DefinitionBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  QuietDebugLog_t quiet;
  PlatformSetProgramFolderOverride(folder.c_str());
  HCIDefDB_t database_of_file(name.c_str());
  HCIDefDB_t hci_database;
  // Both objects exist but only the chosen one is loaded. The default constructor is used for the
  // HCI database, and any other file is given by its name.
  HCIDefDB_t& database = name == "HCIDef.txt" ? hci_database : database_of_file;
  status_t status = database.Load();
  // Reset before the status is looked at, so the override is gone on the failure path as well.
  PlatformSetProgramFolderOverride(nullptr);
  SetBoxPresenter(nullptr);
  if (!success(status)) return DefinitionFailure(status, "Load failed: ");

  const char* section = nullptr;
  for (int32 i = 0; i < database.CountCommands(); i++) {
    const HCICommandInfo_t* command = database.CommandAt(i);
    // A heading is printed whenever the section differs from that of the command before, so
    // commands are expected grouped; a section that comes up again later gets a second heading.
    // The pointer is into the database, which outlives the loop.
    if (section == nullptr || std::strcmp(section, command->SectionName()) != 0) {
      section = command->SectionName();
      std::printf("section \"%s\"\n", section);
    }
    std::printf("  command 0x%04X \"%s\"\n", command->Opcode(), command->Name());
    PrintParams("param", command->Params());
    PrintParams("cc_param", command->CCParams());
  }
  for (int32 i = 0; i < database.CountEvents(); i++) {
    const HCIEventInfo_t* event = database.EventAt(i);
    std::printf("event 0x%02X \"%s\"\n", event->Code(), event->Name());
    PrintParams("param", event->Params());
  }
  std::printf("%d commands, %d events\n", database.CountCommands(), database.CountEvents());
  return 0;
}

// Writes the HTML documentation of the definition file (loaded as "parse"
// loads it) for the chip, titled as the program titles it.
int CmdDoc(std::vector<std::string> args) {
  std::string chip;
  // The option is taken out first, so the two words left are the definition file and the output
  // file.
  if (!TakeOption(args, "--chip", &chip) || args.size() != 2) return Usage();
  // The chip name is checked before anything is loaded. The function returns the reason for a
  // refusal, or null when the name is accepted.
  if (const char* refusal = HCIDocChipNameRefusal(chip.c_str())) {
    std::printf("%s\n", refusal);
    return 1;
  }
  const std::string path = AbsolutePath(args[0]);
  const std::string out = AbsolutePath(args[1]);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  DefinitionBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  QuietDebugLog_t quiet;
  PlatformSetProgramFolderOverride(folder.c_str());
  HCIDefDB_t database_of_file(name.c_str());
  HCIDefDB_t hci_database;
  HCIDefDB_t& database = name == "HCIDef.txt" ? hci_database : database_of_file;
  status_t status = database.Load();
  PlatformSetProgramFolderOverride(nullptr);
  if (!success(status)) {
    SetBoxPresenter(nullptr);
    return DefinitionFailure(status, "Load failed: ");
  }
  const std::string title = chip + " Commands and Events";
  HCIDocGenerator_t generator;
  // Unlike in CmdParse, the box presenter stays in place after the load, so that a box raised
  // while generating is also answered without a user. It is cleared right after, before the status
  // is checked.
  status = generator.Generate(database, true, chip.c_str(), title.c_str(), out.c_str());
  SetBoxPresenter(nullptr);
  if (!success(status)) return Fail(status, "Creating the documentation file failed: ");
  return 0;
}

// ---- Encoding and decoding -------------------------------------------------

// The codec works with the process-wide HCI database, which reads "HCIDef.txt":
// the given file is offered under that name from a scratch folder.
status_t LoadAsHCIDatabase(const std::string& file) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && *base ? base : "/tmp") + "/hwdev-def-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return eSTAT_unknown_error;
  const std::string link = folder + "/HCIDef.txt";
  // The target has to be absolute, because a relative one would be looked up from the scratch
  // folder. The link is made even when the file does not exist; then it is the load that fails and
  // gives the message.
  if (::symlink(AbsolutePath(file).c_str(), link.c_str()) != 0) {
    ::rmdir(folder.c_str());
    return eSTAT_unknown_error;
  }
  PlatformSetProgramFolderOverride(folder.c_str());
  // Loads the shared database itself, so its content stays after the link and folder are gone. The
  // link is removed before the folder, since rmdir takes only an empty one.
  status_t status = g_hcidef_db.Load();
  PlatformSetProgramFolderOverride(nullptr);
  ::unlink(link.c_str());
  ::rmdir(folder.c_str());
  return status;
}

// Prints the encoder's error texts on standard output, one per line; the command then prints the
// status after them.
class PrintingEncoder_t : public HCICommandEncoder_t {
 public:
  status_t VReportError(const char* format, va_list args) override {
    std::vprintf(format, args);
    std::printf("\n");
    return 0;
  }
};

// Prints each field as soon as the decoder reports it, so the fields before an error are already
// out when the decoding fails.
class PrintingDecoder_t : public HCIDecoder_t {
 public:
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override {
    // A count of 0 marks a field whose value is its text, printed in quotes. Otherwise the number
    // is printed, with the text in brackets if there is one; is_signed decides whether the bits
    // 0xFFFFFFFE show as -2 or 4294967294.
    if (count == 0) {
      std::printf("%s = \"%s\"\n", name, text ? text : "");
    } else if (text != nullptr) {
      std::printf(is_signed ? "%s = %d (%s)\n" : "%s = %u (%s)\n", name, value, text);
    } else {
      std::printf(is_signed ? "%s = %d\n" : "%s = %u\n", name, value);
    }
  }
};

int CmdEncode(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  DefinitionBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  QuietDebugLog_t quiet;
  status_t status = LoadAsHCIDatabase(args[0]);
  if (!success(status)) {
    SetBoxPresenter(nullptr);
    return DefinitionFailure(status, "Load failed: ");
  }
  BTProtocolContainer_t request;
  for (size_t i = 1; i < args.size(); i++) {
    // Splits at the first equals sign, so a value may contain more of them: "a=b=c" gives the name
    // "a" and the value "b=c". An empty value is accepted, an empty name is not.
    const size_t equals = args[i].find('=');
    if (equals == std::string::npos || equals == 0) {
      SetBoxPresenter(nullptr);
      return Usage();
    }
    request.AddStringParameter(args[i].substr(0, equals).c_str(), args[i].substr(equals + 1).c_str());
  }
  uint8 packet[HCICommandEncoder_t::cMaxPacketSize];
  PrintingEncoder_t encoder;
  status = encoder.EncodeCommand(request, packet);
  SetBoxPresenter(nullptr);
  if (!success(status)) return Fail(status);
  // A command packet is a two-byte opcode, a length byte and that many parameter bytes, so its
  // size comes from the packet itself: 03 0C 00 is 3 bytes, and a length byte of 2 gives 5.
  for (int32 i = 0; i < 3 + packet[2]; i++) std::printf(i ? " %02X" : "%02X", packet[i]);
  std::printf("\n");
  return 0;
}

int CmdDecode(const std::vector<std::string>& args) {
  if (args.size() < 3 || (args[1] != "event" && args[1] != "command")) return Usage();
  // The words are joined and blanks dropped before pairing, so 0E04, "0E 04" and 0E 04 as two
  // arguments mean the same.
  std::string hex;
  for (size_t i = 2; i < args.size(); i++)
    for (char c : args[i])
      if (c != ' ') hex.push_back(c);
  std::vector<uint8> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint8 byte = 0;
    // An odd number of digits leaves a last one without a partner; the size test catches it before
    // GetHexByte would look at the missing digit. This happens before the load, so nothing has to
    // be undone.
    if (i + 1 >= hex.size() || !GetHexByte(hex.c_str() + i, &byte)) {
      std::printf("malformed hex bytes\n");
      return 1;
    }
    bytes.push_back(byte);
  }
  DefinitionBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  QuietDebugLog_t quiet;
  status_t status = LoadAsHCIDatabase(args[0]);
  if (!success(status)) {
    SetBoxPresenter(nullptr);
    return DefinitionFailure(status, "Load failed: ");
  }
  // Leftover bytes are reported, as a strict reader of one packet expects.
  g_allow_decode_errors = false;
  PrintingDecoder_t decoder;
  const uint8* data = bytes.empty() ? nullptr : bytes.data();
  status = args[1] == "event" ? decoder.DecodeEvent(data, (int32)bytes.size())
                              : decoder.DecodeCommand(data, (int32)bytes.size());
  SetBoxPresenter(nullptr);
  if (!success(status)) return Fail(status);
  return 0;
}

}  // namespace

// Firmware image files (hwdev_image.cpp).
int CmdImage(const std::vector<std::string>& args);
// This and its neighbours stand outside the unnamed namespace because they are defined in other
// source files; inside it they would name different functions and fail to link.
int CmdHCD(const std::vector<std::string>& args);
// Configuration-data sources (hwdev_config.cpp).
int CmdConfig(const std::vector<std::string>& args);
// Burn images (hwdev_burn.cpp).
int CmdBurn(const std::vector<std::string>& args);

int main(int argc, char** argv) {
  // Comes before everything else, so the handlers are in place for any command, including the
  // deliberate failures of "crash".
  InstallCrashHandlers();
  // No command is recorded yet, so Usage prints the full text and the exit code is 2. An explicit
  // request for help prints the same text on standard output with exit code 0.
  if (argc < 2) return Usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(c_usage, stdout);
    return 0;
  }
  // The usage text serves as the list of known commands, so a command missing there is refused
  // before the branches below are tried.
  if (CommandUsage(command).empty()) return UnknownCommand(command);
  g_command = command;
  g_arguments = args;
  if (command == "status") return CmdStatus(args);
  if (command == "bytes") return CmdBytes(args);
  if (command == "u32" || command == "i32") return CmdConvert(command, args);
  if (command == "store") return CmdStore(args);
  if (command == "scramble") return CmdScramble(args);
  if (command == "readfile") return CmdReadFile(args);
  if (command == "assert") return CmdAssert(args);
  if (command == "crash") return CmdCrash(args);
  if (command == "lock") return CmdLock(args);
  if (command == "lex") return CmdLex(args);
  if (command == "parse") return CmdParse(args);
  if (command == "encode") return CmdEncode(args);
  if (command == "decode") return CmdDecode(args);
  if (command == "doc") return CmdDoc(args);
  if (command == "image") return CmdImage(args);
  if (command == "hcd") return CmdHCD(args);
  if (command == "cfg") return CmdConfig(args);
  if (command == "burn") return CmdBurn(args);
  // Reached by a name that the usage text contains but no branch above takes. A new command
  // therefore needs both its usage line and its branch.
  return UnknownCommand(command);
}
