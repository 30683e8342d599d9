// The developer's trace of the whole program. Every line goes to the debugger
// output (in pieces of at most 1000 characters) and to standard output, and to
// the debug log file while one is set, or only to that file when it was set as
// exclusive.
#include "win32support/debuglog.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <new>

#include "platform/diagnostics.h"
#include "win32support/assertsupport.h"
#include "win32support/bufferedfile.h"
#include "win32support/mutex.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr int cRenderedSize = 16384;  // a rendered line: at most 16,383 characters
constexpr int cDebuggerPieceSize = 1000;
constexpr uint32 cDebuggerPauseMs = 3;
constexpr int32 cLogFileBufferSize = 256 * 1024;
constexpr int32 cLogFileAsynchWaterline = 128 * 1024;

// The debug-log lock guards the file pointer and the exclusive flag. Static
// constructors log, so it is built on first use, and it is never destroyed:
// lines logged by static destructors still find it.
Mutex_t& DebugLogLock() {
  alignas(Mutex_t) static unsigned char storage[sizeof(Mutex_t)];
  static Mutex_t* const lock = new (storage) Mutex_t();
  return *lock;
}

std::atomic<BufferedFile_t*> g_debug_log_file{nullptr};
std::atomic<bool> g_debug_log_exclusive{false};

// Set while this thread holds the debug-log lock. An assertion raised by the
// file code under the lock logs its record; that nested line then skips the
// file instead of waiting for the lock its own thread holds.
thread_local bool t_holding_debug_log_lock = false;

class DebugLogLockHolder_t {
 public:
  DebugLogLockHolder_t() {
    DebugLogLock().Lock();
    t_holding_debug_log_lock = true;
  }
  ~DebugLogLockHolder_t() {
    t_holding_debug_log_lock = false;
    DebugLogLock().Unlock();
  }
  DebugLogLockHolder_t(const DebugLogLockHolder_t&) = delete;
  DebugLogLockHolder_t& operator=(const DebugLogLockHolder_t&) = delete;
};

// Writes what the log file holds in its buffer to the disk: when the process
// is ended at once (TerminateApplication) and at a normal exit.
void FlushDebugLogFile(void*) {
  if (t_holding_debug_log_lock) {
    // Ended from inside the file code on this thread: flush as it stands.
    BufferedFile_t* file = g_debug_log_file.load();
    if (file != nullptr) file->Flush();
    return;
  }
  DebugLogLockHolder_t hold;
  BufferedFile_t* file = g_debug_log_file.load();
  if (file != nullptr) file->Flush();
}

void FlushDebugLogFileAtExit() { FlushDebugLogFile(nullptr); }

void RegisterDebugLogFlushes() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterTerminateFlush(FlushDebugLogFile, nullptr);
    std::atexit(FlushDebugLogFileAtExit);
  });
}

// Gives every line feed that does not directly follow a carriage return a
// carriage return before it, in place. Returns the new length.
int ConvertLineEnds(char* text, int length) {
  int lone_line_feeds = 0;
  for (int i = 0; i < length; i++) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lone_line_feeds++;
  }
  if (lone_line_feeds == 0) return length;

  // Each insertion must leave the text below cRenderedSize characters; the
  // conversion stops at the first one that would not.
  int insertions = lone_line_feeds;
  const int room = cRenderedSize - 1 - length;
  if (insertions > room) {
    insertions = room > 0 ? room : 0;
    ASSERT_FAILED("length < sizeof(rendered_string)");
  }
  if (insertions == 0) return length;

  // Find the end of the part whose line feeds get their carriage returns.
  int converted_end = length;
  int seen = 0;
  for (int i = 0; i < length; i++) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      if (seen == insertions) {
        converted_end = i;
        break;
      }
      seen++;
    }
  }

  // Move from the end backwards, so nothing is overwritten before it is read.
  const int new_length = length + insertions;
  int write = new_length - 1;
  for (int read = length - 1; read >= 0; read--) {
    const char c = text[read];
    text[write--] = c;
    if (read < converted_end && c == '\n' && (read == 0 || text[read - 1] != '\r')) text[write--] = '\r';
  }
  text[new_length] = 0;
  return new_length;
}

// Whether a debugger listens, asked at most once a second: the question reads
// a file of the process's status, too slow for every trace line.
bool DebuggerListening() {
  static std::atomic<int64_t> next_check_ms{0};
  static std::atomic<bool> attached{false};
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t now_ms = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
  if (now_ms >= next_check_ms.load(std::memory_order_relaxed)) {
    attached.store(PlatformIsDebuggerAttached(), std::memory_order_relaxed);
    next_check_ms.store(now_ms + 1000, std::memory_order_relaxed);
  }
  return attached.load(std::memory_order_relaxed);
}

// Hands the text to the debugger in pieces of at most 1000 characters. A piece
// that has to be cut short of the rest of the text ends after its last line
// end when it has one, so that lines are not split between pieces.
void WriteToDebugger(const char* text, int length) {
  // The pause lets a debugger's output window keep up; with nobody listening
  // it would only slow every trace line down.
  const bool pause = DebuggerListening();
  char piece[cDebuggerPieceSize + 1];
  while (length > 0) {
    int size = length;
    if (size > cDebuggerPieceSize) {
      size = cDebuggerPieceSize;
      if (text[size - 1] != '\r' && text[size - 1] != '\n') {
        for (int i = size - 1; i >= 0; i--) {
          if (text[i] == '\r' || text[i] == '\n') {
            size = i + 1;
            break;
          }
        }
      }
    }
    memcpy(piece, text, size);
    piece[size] = 0;
    PlatformOutputDebugString(piece);
    if (pause) PlatformSleepMs(cDebuggerPauseMs);
    text += size;
    length -= size;
  }
}

// Writes a rendered text (its terminator at text[length]) everywhere it goes.
void WriteRenderedText(char* text, int length) {
  length = ConvertLineEnds(text, length);

  bool written_exclusively = false;
  if (g_debug_log_file.load() != nullptr && !t_holding_debug_log_lock) {
    DebugLogLockHolder_t hold;
    BufferedFile_t* file = g_debug_log_file.load();
    if (file != nullptr) {
      const status_t status = file->Write(text, length);
      if (success(status)) {
        written_exclusively = g_debug_log_exclusive.load();
      } else {
        // Back to the debugger and standard output, for this line and all later ones.
        g_debug_log_file.store(nullptr);
        g_debug_log_exclusive.store(false);
        delete file;
      }
    }
  }
  if (written_exclusively) return;

  WriteToDebugger(text, length);
  // Flushed line by line: the program may end at once (_exit) after any line.
  fwrite(text, 1, (size_t)length, stdout);
  fflush(stdout);
}

// ---- Window-message trace ------------------------------------------------------

std::atomic<FocusWindowQuery_t> g_focus_window_query{nullptr};
std::atomic<int> g_longest_trace_text{0};

struct MessageName_t {
  uint32 message;
  const char* name;
};

// The Windows SDK names of the window messages below WM_USER, ascending.
const MessageName_t c_message_names[] = {
    {0x0000, "WM_NULL"},
    {0x0001, "WM_CREATE"},
    {0x0002, "WM_DESTROY"},
    {0x0003, "WM_MOVE"},
    {0x0005, "WM_SIZE"},
    {0x0006, "WM_ACTIVATE"},
    {0x0007, "WM_SETFOCUS"},
    {0x0008, "WM_KILLFOCUS"},
    {0x000A, "WM_ENABLE"},
    {0x000B, "WM_SETREDRAW"},
    {0x000C, "WM_SETTEXT"},
    {0x000D, "WM_GETTEXT"},
    {0x000E, "WM_GETTEXTLENGTH"},
    {0x000F, "WM_PAINT"},
    {0x0010, "WM_CLOSE"},
    {0x0011, "WM_QUERYENDSESSION"},
    {0x0012, "WM_QUIT"},
    {0x0013, "WM_QUERYOPEN"},
    {0x0014, "WM_ERASEBKGND"},
    {0x0015, "WM_SYSCOLORCHANGE"},
    {0x0016, "WM_ENDSESSION"},
    {0x0018, "WM_SHOWWINDOW"},
    {0x001A, "WM_WININICHANGE"},
    {0x001B, "WM_DEVMODECHANGE"},
    {0x001C, "WM_ACTIVATEAPP"},
    {0x001D, "WM_FONTCHANGE"},
    {0x001E, "WM_TIMECHANGE"},
    {0x001F, "WM_CANCELMODE"},
    {0x0020, "WM_SETCURSOR"},
    {0x0021, "WM_MOUSEACTIVATE"},
    {0x0022, "WM_CHILDACTIVATE"},
    {0x0023, "WM_QUEUESYNC"},
    {0x0024, "WM_GETMINMAXINFO"},
    {0x0026, "WM_PAINTICON"},
    {0x0027, "WM_ICONERASEBKGND"},
    {0x0028, "WM_NEXTDLGCTL"},
    {0x002A, "WM_SPOOLERSTATUS"},
    {0x002B, "WM_DRAWITEM"},
    {0x002C, "WM_MEASUREITEM"},
    {0x002D, "WM_DELETEITEM"},
    {0x002E, "WM_VKEYTOITEM"},
    {0x002F, "WM_CHARTOITEM"},
    {0x0030, "WM_SETFONT"},
    {0x0031, "WM_GETFONT"},
    {0x0032, "WM_SETHOTKEY"},
    {0x0033, "WM_GETHOTKEY"},
    {0x0037, "WM_QUERYDRAGICON"},
    {0x0039, "WM_COMPAREITEM"},
    {0x003D, "WM_GETOBJECT"},
    {0x0041, "WM_COMPACTING"},
    {0x0044, "WM_COMMNOTIFY"},
    {0x0046, "WM_WINDOWPOSCHANGING"},
    {0x0047, "WM_WINDOWPOSCHANGED"},
    {0x0048, "WM_POWER"},
    {0x004A, "WM_COPYDATA"},
    {0x004B, "WM_CANCELJOURNAL"},
    {0x004E, "WM_NOTIFY"},
    {0x0050, "WM_INPUTLANGCHANGEREQUEST"},
    {0x0051, "WM_INPUTLANGCHANGE"},
    {0x0052, "WM_TCARD"},
    {0x0053, "WM_HELP"},
    {0x0054, "WM_USERCHANGED"},
    {0x0055, "WM_NOTIFYFORMAT"},
    {0x007B, "WM_CONTEXTMENU"},
    {0x007C, "WM_STYLECHANGING"},
    {0x007D, "WM_STYLECHANGED"},
    {0x007E, "WM_DISPLAYCHANGE"},
    {0x007F, "WM_GETICON"},
    {0x0080, "WM_SETICON"},
    {0x0081, "WM_NCCREATE"},
    {0x0082, "WM_NCDESTROY"},
    {0x0083, "WM_NCCALCSIZE"},
    {0x0084, "WM_NCHITTEST"},
    {0x0085, "WM_NCPAINT"},
    {0x0086, "WM_NCACTIVATE"},
    {0x0087, "WM_GETDLGCODE"},
    {0x0088, "WM_SYNCPAINT"},
    {0x00A0, "WM_NCMOUSEMOVE"},
    {0x00A1, "WM_NCLBUTTONDOWN"},
    {0x00A2, "WM_NCLBUTTONUP"},
    {0x00A3, "WM_NCLBUTTONDBLCLK"},
    {0x00A4, "WM_NCRBUTTONDOWN"},
    {0x00A5, "WM_NCRBUTTONUP"},
    {0x00A6, "WM_NCRBUTTONDBLCLK"},
    {0x00A7, "WM_NCMBUTTONDOWN"},
    {0x00A8, "WM_NCMBUTTONUP"},
    {0x00A9, "WM_NCMBUTTONDBLCLK"},
    {0x00AB, "WM_NCXBUTTONDOWN"},
    {0x00AC, "WM_NCXBUTTONUP"},
    {0x00AD, "WM_NCXBUTTONDBLCLK"},
    {0x00FF, "WM_INPUT"},
    {0x0100, "WM_KEYDOWN"},
    {0x0101, "WM_KEYUP"},
    {0x0102, "WM_CHAR"},
    {0x0103, "WM_DEADCHAR"},
    {0x0104, "WM_SYSKEYDOWN"},
    {0x0105, "WM_SYSKEYUP"},
    {0x0106, "WM_SYSCHAR"},
    {0x0107, "WM_SYSDEADCHAR"},
    {0x0109, "WM_UNICHAR"},
    {0x010D, "WM_IME_STARTCOMPOSITION"},
    {0x010E, "WM_IME_ENDCOMPOSITION"},
    {0x010F, "WM_IME_COMPOSITION"},
    {0x0110, "WM_INITDIALOG"},
    {0x0111, "WM_COMMAND"},
    {0x0112, "WM_SYSCOMMAND"},
    {0x0113, "WM_TIMER"},
    {0x0114, "WM_HSCROLL"},
    {0x0115, "WM_VSCROLL"},
    {0x0116, "WM_INITMENU"},
    {0x0117, "WM_INITMENUPOPUP"},
    {0x011F, "WM_MENUSELECT"},
    {0x0120, "WM_MENUCHAR"},
    {0x0121, "WM_ENTERIDLE"},
    {0x0122, "WM_MENURBUTTONUP"},
    {0x0123, "WM_MENUDRAG"},
    {0x0124, "WM_MENUGETOBJECT"},
    {0x0125, "WM_UNINITMENUPOPUP"},
    {0x0126, "WM_MENUCOMMAND"},
    {0x0127, "WM_CHANGEUISTATE"},
    {0x0128, "WM_UPDATEUISTATE"},
    {0x0129, "WM_QUERYUISTATE"},
    {0x0132, "WM_CTLCOLORMSGBOX"},
    {0x0133, "WM_CTLCOLOREDIT"},
    {0x0134, "WM_CTLCOLORLISTBOX"},
    {0x0135, "WM_CTLCOLORBTN"},
    {0x0136, "WM_CTLCOLORDLG"},
    {0x0137, "WM_CTLCOLORSCROLLBAR"},
    {0x0138, "WM_CTLCOLORSTATIC"},
    {0x0200, "WM_MOUSEMOVE"},
    {0x0201, "WM_LBUTTONDOWN"},
    {0x0202, "WM_LBUTTONUP"},
    {0x0203, "WM_LBUTTONDBLCLK"},
    {0x0204, "WM_RBUTTONDOWN"},
    {0x0205, "WM_RBUTTONUP"},
    {0x0206, "WM_RBUTTONDBLCLK"},
    {0x0207, "WM_MBUTTONDOWN"},
    {0x0208, "WM_MBUTTONUP"},
    {0x0209, "WM_MBUTTONDBLCLK"},
    {0x020A, "WM_MOUSEWHEEL"},
    {0x020B, "WM_XBUTTONDOWN"},
    {0x020C, "WM_XBUTTONUP"},
    {0x020D, "WM_XBUTTONDBLCLK"},
    {0x020E, "WM_MOUSEHWHEEL"},
    {0x0210, "WM_PARENTNOTIFY"},
    {0x0211, "WM_ENTERMENULOOP"},
    {0x0212, "WM_EXITMENULOOP"},
    {0x0213, "WM_NEXTMENU"},
    {0x0214, "WM_SIZING"},
    {0x0215, "WM_CAPTURECHANGED"},
    {0x0216, "WM_MOVING"},
    {0x0218, "WM_POWERBROADCAST"},
    {0x0219, "WM_DEVICECHANGE"},
    {0x0220, "WM_MDICREATE"},
    {0x0221, "WM_MDIDESTROY"},
    {0x0222, "WM_MDIACTIVATE"},
    {0x0223, "WM_MDIRESTORE"},
    {0x0224, "WM_MDINEXT"},
    {0x0225, "WM_MDIMAXIMIZE"},
    {0x0226, "WM_MDITILE"},
    {0x0227, "WM_MDICASCADE"},
    {0x0228, "WM_MDIICONARRANGE"},
    {0x0229, "WM_MDIGETACTIVE"},
    {0x0230, "WM_MDISETMENU"},
    {0x0231, "WM_ENTERSIZEMOVE"},
    {0x0232, "WM_EXITSIZEMOVE"},
    {0x0233, "WM_DROPFILES"},
    {0x0234, "WM_MDIREFRESHMENU"},
    {0x0281, "WM_IME_SETCONTEXT"},
    {0x0282, "WM_IME_NOTIFY"},
    {0x0283, "WM_IME_CONTROL"},
    {0x0284, "WM_IME_COMPOSITIONFULL"},
    {0x0285, "WM_IME_SELECT"},
    {0x0286, "WM_IME_CHAR"},
    {0x0288, "WM_IME_REQUEST"},
    {0x0290, "WM_IME_KEYDOWN"},
    {0x0291, "WM_IME_KEYUP"},
    {0x02A0, "WM_NCMOUSEHOVER"},
    {0x02A1, "WM_MOUSEHOVER"},
    {0x02A2, "WM_NCMOUSELEAVE"},
    {0x02A3, "WM_MOUSELEAVE"},
    {0x02B1, "WM_WTSSESSION_CHANGE"},
    {0x0300, "WM_CUT"},
    {0x0301, "WM_COPY"},
    {0x0302, "WM_PASTE"},
    {0x0303, "WM_CLEAR"},
    {0x0304, "WM_UNDO"},
    {0x0305, "WM_RENDERFORMAT"},
    {0x0306, "WM_RENDERALLFORMATS"},
    {0x0307, "WM_DESTROYCLIPBOARD"},
    {0x0308, "WM_DRAWCLIPBOARD"},
    {0x0309, "WM_PAINTCLIPBOARD"},
    {0x030A, "WM_VSCROLLCLIPBOARD"},
    {0x030B, "WM_SIZECLIPBOARD"},
    {0x030C, "WM_ASKCBFORMATNAME"},
    {0x030D, "WM_CHANGECBCHAIN"},
    {0x030E, "WM_HSCROLLCLIPBOARD"},
    {0x030F, "WM_QUERYNEWPALETTE"},
    {0x0310, "WM_PALETTEISCHANGING"},
    {0x0311, "WM_PALETTECHANGED"},
    {0x0312, "WM_HOTKEY"},
    {0x0317, "WM_PRINT"},
    {0x0318, "WM_PRINTCLIENT"},
    {0x0319, "WM_APPCOMMAND"},
    {0x031A, "WM_THEMECHANGED"},
    {0x031D, "WM_CLIPBOARDUPDATE"},
};

constexpr uint32 cWM_USER = 0x0400;
constexpr uint32 cWM_SYSCOMMAND = 0x0112;

// The system commands of WM_SYSCOMMAND, named when the first parameter equals one.
const MessageName_t c_system_command_names[] = {
    {0xF000, "SC_SIZE"},       {0xF00F, "SC_SEPARATOR"},    {0xF010, "SC_MOVE"},
    {0xF020, "SC_MINIMIZE"},   {0xF030, "SC_MAXIMIZE"},     {0xF040, "SC_NEXTWINDOW"},
    {0xF050, "SC_PREVWINDOW"}, {0xF060, "SC_CLOSE"},        {0xF070, "SC_VSCROLL"},
    {0xF080, "SC_HSCROLL"},    {0xF090, "SC_MOUSEMENU"},    {0xF100, "SC_KEYMENU"},
    {0xF110, "SC_ARRANGE"},    {0xF120, "SC_RESTORE"},      {0xF130, "SC_TASKLIST"},
    {0xF140, "SC_SCREENSAVE"}, {0xF150, "SC_HOTKEY"},       {0xF160, "SC_DEFAULT"},
    {0xF170, "SC_MONITORPOWER"}, {0xF180, "SC_CONTEXTHELP"},
};

const char* MessageName(uint32 message) {
  if (message >= cWM_USER) return "WM_USER";
  for (const MessageName_t& entry : c_message_names) {
    if (entry.message == message) return entry.name;
  }
  return "";
}

const char* SystemCommandName(uintptr_t command) {
  for (const MessageName_t& entry : c_system_command_names) {
    if (entry.message == command) return entry.name;
  }
  return nullptr;
}

}  // namespace

// ---- Logging -----------------------------------------------------------------------

void VLogDebugMessage(const char* format, va_list args) {
  char rendered_string[cRenderedSize];
  int length = vsnprintf(rendered_string, sizeof rendered_string, format, args);
  if (length < 0) {
    rendered_string[0] = 0;
    length = 0;
  } else if (length >= cRenderedSize) {
    ASSERT_FAILED("rendered_string[sizeof(rendered_string)-1] == 0");
    length = cRenderedSize - 1;
  }
  WriteRenderedText(rendered_string, length);
}

void LogDebugMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLogDebugMessage(format, args);
  va_end(args);
}

void LogDebugText(const char* text) {
  if (text == nullptr) return;
  char rendered_string[cRenderedSize];
  size_t length = strnlen(text, cRenderedSize);
  if (length >= (size_t)cRenderedSize) {
    ASSERT_FAILED("rendered_string[sizeof(rendered_string)-1] == 0");
    length = cRenderedSize - 1;
  }
  memcpy(rendered_string, text, length);
  rendered_string[length] = 0;
  WriteRenderedText(rendered_string, (int)length);
}

void SetDebugLogFile(const char* path, bool exclusive) {
  if (path != nullptr) RegisterDebugLogFlushes();

  bool exclusive_without_file = false;
  status_t status = eSTAT_ok;
  {
    DebugLogLockHolder_t hold;
    g_debug_log_exclusive.store(exclusive);
    BufferedFile_t* file = g_debug_log_file.load();
    if (path == nullptr) {
      exclusive_without_file = exclusive;
      if (file != nullptr) {
        g_debug_log_file.store(nullptr);
        file->Close();
        delete file;
      }
    } else {
      if (file != nullptr && (file->Name() == nullptr || strcmp(file->Name(), path) != 0)) {
        g_debug_log_file.store(nullptr);
        file->Close();
        delete file;
        file = nullptr;
      }
      if (file == nullptr) {
        file = new BufferedFile_t(cLogFileBufferSize, true, cLogFileAsynchWaterline, BufferedFile_t::cINFINITE);
        // The debug log can hold hex dumps of traffic: its owner's only.
        file->SetOwnerOnly(true);
        status = file->Open(path, eFM_write);
        if (success(status)) {
          g_debug_log_file.store(file);
        } else {
          delete file;
          g_debug_log_exclusive.store(false);
        }
      }
    }
  }
  // Reported after the lock is released: the assertion's record is itself logged.
  if (exclusive_without_file) ASSERT_FAILED("!exclusive");
  ASSERT_UNDER_DEBUGGER(success(status));
}

void LogHexDump(const char* title, const void* data, int count) {
  if (count < 0 || data == nullptr) count = 0;
  LogDebugMessage("%s (0x%X bytes)\n", title != nullptr ? title : "", (unsigned)count);

  static const char c_hex_digits[] = "0123456789ABCDEF";
  const uint8* bytes = (const uint8*)data;
  for (int offset = 0; offset < count; offset += 16) {
    const int in_line = count - offset < 16 ? count - offset : 16;
    char line[80];
    char* out = line;
    for (int column = 0; column < 16; column++) {
      if (column < in_line) {
        *out++ = c_hex_digits[bytes[offset + column] >> 4];
        *out++ = c_hex_digits[bytes[offset + column] & 0x0F];
      } else {
        *out++ = ' ';
        *out++ = ' ';
      }
      // Six blanks after the sixteenth column set the characters apart.
      const int blanks = column == 15 ? 6 : 1;
      for (int i = 0; i < blanks; i++) *out++ = ' ';
    }
    for (int column = 0; column < in_line; column++) {
      const uint8 c = bytes[offset + column];
      *out++ = (c >= 0x20 && c <= 0x7E) ? (char)c : '.';
    }
    *out = 0;
    LogDebugMessage("%s\n", line);
  }
}

void LogErrorStatus(status_t status, const char* file, int line) {
  if (success(status)) return;
  LogDebugMessage("Error file=%s, line=%d: %s\n", file != nullptr ? file : "", line, StatusText(status).c_str());
}

void SetTraceFocusWindowQuery(FocusWindowQuery_t query) { g_focus_window_query.store(query); }

void TraceWindowMessage(const char* text, uintptr_t window, uint32 message, uintptr_t wparam, intptr_t lparam) {
  if (text == nullptr) text = "";
  const FocusWindowQuery_t focus_query = g_focus_window_query.load();
  const uintptr_t focus = focus_query != nullptr ? focus_query() : 0;

  char tail[256];
  const char* command_name = message == cWM_SYSCOMMAND ? SystemCommandName(wparam) : nullptr;
  snprintf(tail, sizeof tail, "HWND=%08llX, msg=%08X, wpm=%08llX, lpm=%08llX, focus=%08llX %s%s%s\n",
           (unsigned long long)window, message, (unsigned long long)wparam, (unsigned long long)(uintptr_t)lparam,
           (unsigned long long)focus, MessageName(message), command_name != nullptr ? "; wpm=" : "",
           command_name != nullptr ? command_name : "");

  // The text column is as wide as the longest text seen so far, plus two.
  const int text_length = (int)strlen(text);
  int longest = g_longest_trace_text.load();
  while (text_length > longest && !g_longest_trace_text.compare_exchange_weak(longest, text_length)) {
  }
  if (text_length > longest) longest = text_length;

  char line[1024];
  int length = snprintf(line, sizeof line, "%-20" PRId64, (int64)GetSystemTimeUs());
  const int tail_length = (int)strlen(tail);
  // The line is built in 1,024 bytes: a text too long for it is cut, keeping
  // two blanks before the message's numbers.
  int room = (int)sizeof line - 1 - length - tail_length;
  if (room < 0) room = 0;
  const int shown = text_length <= room - 2 ? text_length : (room > 2 ? room - 2 : 0);
  memcpy(line + length, text, shown);
  length += shown;
  int padding = longest + 2 - shown;
  if (padding > room - shown) padding = room - shown;
  if (padding > 0) {
    memset(line + length, ' ', padding);
    length += padding;
  }
  memcpy(line + length, tail, tail_length + 1);
  LogDebugText(line);
}
