// Small services every part of the system uses: the program's path and folder,
// message boxes with a portable answer code, text-to-number conversions, and
// hexadecimal and bit helpers.
#include "win32support/supportdefs.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

void* g_message_box_owner = nullptr;
bool* g_message_drain_flag = nullptr;

// Win32-style error numbers the folder operations report in.
static const uint32 cErrorPathNotFound = 3;
static const uint32 cErrorModNotFound = 126;

// ---- Program path and folders --------------------------------------------

// The whole path, however long: a cut one would name the wrong file.
status_t GetApplicationPath(std::string& out) {
  std::string path;
  if (!PlatformGetProgramPath(path)) return ConvertLastErrorToStatus();
  out = path;
  return eSTAT_ok;
}

status_t GetApplicationFolder(std::string& out) {
  std::string path;
  status_t status = GetApplicationPath(path);
  if (!success(status)) return status;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ConvertCertainErrorToStatus(cErrorModNotFound);
  out = path.substr(0, slash);
  return eSTAT_ok;
}

static bool IsExistingDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

status_t FindExistingFolder(const char* path, std::string& out) {
  out = path ? path : "";
  if (out.empty()) return ConvertCertainErrorToStatus(cErrorPathNotFound);
  // A drive-qualified name is a bad path here, not a relative one.
  if (out.size() >= 2 && out[1] == ':' &&
      ((out[0] >= 'A' && out[0] <= 'Z') || (out[0] >= 'a' && out[0] <= 'z')))
    return ConvertCertainErrorToStatus(cErrorPathNotFound);
  if (out.back() == '/') out.pop_back();
  for (;;) {
    if (!out.empty() && out.back() == '/') return ConvertCertainErrorToStatus(cErrorPathNotFound);
    if (IsExistingDirectory(out)) return eSTAT_ok;
    size_t slash = out.rfind('/');
    // A name without a folder part, or one right below the root, has no
    // shorter folder left to offer.
    if (slash == std::string::npos || slash == 0) return ConvertCertainErrorToStatus(cErrorPathNotFound);
    out.resize(slash);
  }
}

// ---- Message boxes -------------------------------------------------------

uint32 ShowMessageBox(void* owner, const char* caption, const char* text, int icon_kind, uint32 buttons) {
  if (caption == nullptr) caption = "";
  if (text == nullptr) text = "";

  if (owner == nullptr) owner = g_message_box_owner;
  // The assertion boxes must come up even while the main window is unusable.
  if (strcmp(caption, "Assert failed") == 0 || strcmp(caption, "Ignore Asserts") == 0) owner = nullptr;

  switch (buttons) {
    case eMBB_ok:
    case eMBB_ok_cancel:
    case eMBB_abort_retry_ignore:
    case eMBB_yes_no:
    case eMBB_yes_no_cancel:
      break;
    default:
      ASSERT_FAILED("Invalid button response combination");
      buttons = eMBB_ok;
      break;
  }
  if (icon_kind < eMBI_question || icon_kind > eMBI_error) {
    ASSERT_FAILED("Invalid message box type");
    icon_kind = -1;  // no icon
  }

  // Queued asynchronous messages keep flowing while the box is open.
  if (g_message_drain_flag != nullptr && *g_message_drain_flag) *g_message_drain_flag = false;

  MessageBoxRequest_t request;
  request.owner = owner;
  request.caption = caption;
  request.text = text;
  request.icon_kind = icon_kind;
  request.buttons = buttons;
  uint32 answer = GetBoxPresenter()->Present(request);

  bool single_bit = answer != 0 && (answer & (answer - 1)) == 0;
  if (single_bit && (answer & buttons) != 0) return answer;
  // An answer that is none of the box's buttons (a box closed without one)
  // takes the harmless default; Abort would end the program on its own.
  LogDebugText("Invalid button response\n");
  return SanitizeBoxAnswer(buttons, answer);
}

// ---- Texts ---------------------------------------------------------------

static inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

const char* FindSubstringNoCase(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  for (const char* start = text; *start != 0; ++start) {
    const char* t = start;
    const char* p = pattern;
    while (*p != 0 && *t != 0 && LowerAscii(*t) == LowerAscii(*p)) {
      ++t;
      ++p;
    }
    if (*p == 0) return start;
    if (*t == 0) break;  // the rest of the text is shorter than the pattern
  }
  return nullptr;
}

char* DuplicateString(const char* text) {
  if (text == nullptr) {
    ASSERT_FAILED("string");
    return nullptr;
  }
  size_t size = strlen(text) + 1;
  char* copy = new char[size];
  memcpy(copy, text, size);
  return copy;
}

// ---- Conversions ---------------------------------------------------------

bool GetHexNibble(char c, uint8* out) {
  uint8 value;
  if (c >= '0' && c <= '9')
    value = (uint8)(c - '0');
  else if (c >= 'a' && c <= 'f')
    value = (uint8)(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    value = (uint8)(c - 'A' + 10);
  else
    return false;
  if (out != nullptr) *out = value;
  return true;
}

bool GetHexByte(const char* two_chars, uint8* out) {
  uint8 high, low;
  // The second character is read only when the first is a digit, so a text
  // that ends after one character is never read past its terminator.
  if (!GetHexNibble(two_chars[0], &high) || !GetHexNibble(two_chars[1], &low)) return false;
  if (out != nullptr) *out = (uint8)(high * 16 + low);
  return true;
}

void FormatHexByte(char* two_char_buffer, uint8 value) {
  static const char digits[] = "0123456789ABCDEF";
  two_char_buffer[0] = digits[value >> 4];
  two_char_buffer[1] = digits[value & 0x0F];
}

// The unsigned conversions share one body: "0x" followed by at least one
// character is hexadecimal, anything else decimal. Each accepted digit is
// stored at once, so a refused text leaves the value of its accepted digits.
template <typename T>
static bool ConvertUnsigned(const char* text, T& out) {
  if (text == nullptr || *text == 0) return false;
  out = 0;
  bool hex = text[0] == '0' && text[1] == 'x' && text[2] != 0;
  const char* p = hex ? text + 2 : text;
  const T top_nibble = (T)((T)0xF << (sizeof(T) * 8 - 4));
  const T max = (T)~(T)0;
  for (; *p != 0; ++p) {
    uint8 digit;
    if (!GetHexNibble(*p, &digit)) return false;
    if (hex) {
      if ((out & top_nibble) != 0) return false;
      out = (T)((out << 4) | digit);
    } else {
      if (digit >= 10) return false;
      if (out > (T)(max / 10) || (out == (T)(max / 10) && digit > (T)(max % 10))) return false;
      out = (T)(out * 10 + digit);
    }
  }
  return true;
}

template <typename S, typename U>
static bool ConvertSigned(const char* text, S& out) {
  U value = 0;
  const U sign_bit = (U)1 << (sizeof(U) * 8 - 1);
  if (text != nullptr && text[0] == '0' && text[1] == 'x') {
    bool ok = ConvertUnsigned<U>(text, value);
    out = (S)value;  // the text is the bit pattern
    return ok;
  }
  if (text != nullptr && text[0] == '-') {
    bool ok = ConvertUnsigned<U>(text + 1, value);
    out = (S)(U)(0 - value);
    return ok && value <= sign_bit;
  }
  bool ok = ConvertUnsigned<U>(text, value);
  out = (S)value;
  return ok && value < sign_bit;
}

bool ConvertStringToUINT32(const char* text, uint32& out) { return ConvertUnsigned<uint32>(text, out); }
bool ConvertStringToUINT64(const char* text, uint64& out) { return ConvertUnsigned<uint64>(text, out); }
bool ConvertStringToINT32(const char* text, int32& out) { return ConvertSigned<int32, uint32>(text, out); }
bool ConvertStringToINT64(const char* text, int64& out) { return ConvertSigned<int64, uint64>(text, out); }

// ---- Byte order and bits -------------------------------------------------

void StoreUINT64BigEndian(uint64 value, uint8* buffer) {
  for (int i = 7; i >= 0; --i) {
    buffer[i] = (uint8)(value & 0xFF);
    value >>= 8;
  }
}

uint64 LoadUINT64BigEndian(const uint8* buffer) {
  uint64 value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | buffer[i];
  return value;
}

uint8 ReverseBits8(uint8 value) {
  value = (uint8)(((value & 0xF0) >> 4) | ((value & 0x0F) << 4));
  value = (uint8)(((value & 0xCC) >> 2) | ((value & 0x33) << 2));
  value = (uint8)(((value & 0xAA) >> 1) | ((value & 0x55) << 1));
  return value;
}

uint16 ReverseBits16(uint16 value) {
  return (uint16)(((uint16)ReverseBits8((uint8)(value & 0xFF)) << 8) | ReverseBits8((uint8)(value >> 8)));
}

uint32 ReverseBits32(uint32 value) {
  return ((uint32)ReverseBits16((uint16)(value & 0xFFFF)) << 16) | ReverseBits16((uint16)(value >> 16));
}

uint64 ReverseBits64(uint64 value) {
  return ((uint64)ReverseBits32((uint32)(value & 0xFFFFFFFF)) << 32) | ReverseBits32((uint32)(value >> 32));
}
