// libFuzzer target for the byte-data text parser: any bytes, as the
// NUL-terminated text a user could paste into an edit box. The text lives in
// an allocation of exactly its size so that AddressSanitizer reports any read
// past the terminator. Also checks the result contract.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/boxpresenter.h"
#include "win32support/bytedataparser.h"

namespace {
int g_selections = 0;
int g_last_start = 0;
int g_last_count = 0;
void CountSelection(void*, int start, int count) {
  ++g_selections;
  g_last_start = start;
  g_last_count = count;
}

// Answers every box at once and silently.
class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return request.buttons & 1 ? 1 : 2; }
};
QuietBoxPresenter_t g_quiet_boxes;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text ends at its first NUL, as the edit box's text would.
  size_t text_length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> text(new char[text_length + 1]);
  memcpy(text.get(), data, text_length);
  text[text_length] = 0;

  int length = 0;
  int line = -1;
  std::string error;
  uint8* bytes = ParseByteData(text.get(), length, nullptr, &line, &error);
  if (length > 0) {
    if (bytes == nullptr) abort();
    // Every byte comes from at least one character of the text.
    if ((size_t)length > text_length) abort();
    volatile uint8 sink = bytes[length - 1];
    (void)sink;
  } else if (length == 0) {
    if (bytes != nullptr) abort();
  } else {
    if (length != -1 || bytes != nullptr || error.empty() || line < 0) abort();
    if (error.find('\n') != std::string::npos) abort();
  }
  delete[] bytes;

  // With an edit window: one box, and a selection inside the text.
  if (length < 0) {
    static bool installed = false;
    if (!installed) {
      SetBoxPresenter(&g_quiet_boxes);
      SetByteDataErrorSelector(CountSelection);
      installed = true;
    }
    int selections = g_selections;
    int window = 0;
    bytes = ParseByteData(text.get(), length, &window, nullptr, nullptr);
    if (bytes != nullptr || length != -1 || g_selections != selections + 1) abort();
    if (g_last_start < 0 || g_last_count < 0 || g_last_count > 2) abort();
    if ((size_t)g_last_start + (size_t)g_last_count > text_length) abort();
  }
  return 0;
}
