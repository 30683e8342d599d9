// GPIO output lines through libgpiod, and the in-process fake backend.
#include "platform/gpioline.h"

#include <gpiod.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/oserror.h"

namespace {

// The state of one fake line. It lives in the map apart from any handle, so tests can read the
// writes after the line is closed.
struct FakeLine_t {
  std::vector<int> writes;
  bool open = false;
  bool broken = false;
};

// Guards the map and the lines in it; each function that touches them holds it throughout.
std::mutex g_fake_lock;
std::map<std::string, FakeLine_t> g_fake_lines;

const char cConsumer[] = "harpwise";

}  // namespace

class GPIOLine_t {
 public:
  // A non-empty name marks a fake line, whose two pointers below stay null; write and close choose
  // their branch by it.
  std::string fake;  // the fake line's name, or ""
  gpiod_chip* chip = nullptr;
  gpiod_line* line = nullptr;
};

GPIOLine_t* GPIOLineOpen(const char* name) {
  if (name == nullptr) {
    PlatformSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string text = name;
  if (text.compare(0, 5, "fake:") == 0) {
    std::lock_guard<std::mutex> hold(g_fake_lock);
    // Creates the entry on first use. An existing one keeps its earlier writes and its broken
    // state, so reopening continues the same record.
    FakeLine_t& fake = g_fake_lines[text.substr(5)];
    // A fake line has one holder at a time; a second open fails until GPIOLineClose clears the
    // flag.
    if (fake.open) {
      PlatformSetLastError(ERROR_SHARING_VIOLATION);
      return nullptr;
    }
    fake.open = true;
    GPIOLine_t* line = new GPIOLine_t;
    line->fake = text.substr(5);
    return line;
  }
  const size_t colon = text.find(':');
  // Requires a chip name, a colon and then digits only. "gpiochip0:17" means offset 17 on
  // gpiochip0; "gpiochip0:" and "gpiochip0:1a" are refused.
  if (text.compare(0, 8, "gpiochip") != 0 || colon == std::string::npos || colon + 1 >= text.size() ||
      text.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    PlatformSetLastError(ERROR_BAD_PATHNAME);
    return nullptr;
  }
  const unsigned offset = (unsigned)strtoul(text.c_str() + colon + 1, nullptr, 10);
  gpiod_chip* chip = gpiod_chip_open_by_name(text.substr(0, colon).c_str());
  if (chip == nullptr) {
    PlatformSetLastErrorFromErrno(errno);
    return nullptr;
  }
  gpiod_line* line = gpiod_chip_get_line(chip, offset);
  // The request makes the line an output that starts at 0. The error is stored before the chip is
  // closed, since closing may change errno.
  if (line == nullptr || gpiod_line_request_output(line, cConsumer, 0) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    gpiod_chip_close(chip);
    return nullptr;
  }
  GPIOLine_t* result = new GPIOLine_t;
  result->chip = chip;
  result->line = line;
  return result;
}

bool GPIOLineWrite(GPIOLine_t* line, int value) {
  if (line == nullptr) {
    PlatformSetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Any non-zero value becomes 1, so the fake record holds only 0 and 1.
  value = value != 0 ? 1 : 0;
  if (!line->fake.empty()) {
    std::lock_guard<std::mutex> hold(g_fake_lock);
    FakeLine_t& fake = g_fake_lines[line->fake];
    // A failed write is not recorded.
    if (fake.broken) {
      PlatformSetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    fake.writes.push_back(value);
    return true;
  }
  if (gpiod_line_set_value(line->line, value) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

void GPIOLineClose(GPIOLine_t* line) {
  if (line == nullptr) return;
  if (!line->fake.empty()) {
    std::lock_guard<std::mutex> hold(g_fake_lock);
    g_fake_lines[line->fake].open = false;
  } else {
    // The line belongs to the chip, so it is released before the chip is closed.
    gpiod_line_release(line->line);
    gpiod_chip_close(line->chip);
  }
  delete line;
}

std::vector<int> GPIOFakeLineWrites(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_fake_lock);
  // Uses find rather than [], so asking about an unknown name does not create a line. The result
  // is a copy.
  auto it = g_fake_lines.find(name);
  return it != g_fake_lines.end() ? it->second.writes : std::vector<int>();
}

bool GPIOFakeLineOpen(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_fake_lock);
  auto it = g_fake_lines.find(name);
  return it != g_fake_lines.end() && it->second.open;
}

void GPIOFakeLineBreak(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_fake_lock);
  // Creates the entry if needed, so a test can break a line before it is opened. Opening still
  // succeeds; the writes fail until GPIOFakeLinesReset.
  g_fake_lines[name].broken = true;
}

void GPIOFakeLinesReset() {
  std::lock_guard<std::mutex> hold(g_fake_lock);
  // Entries and their open flags stay, because handles may still be in use: a line held open goes
  // on refusing a second open.
  for (auto& entry : g_fake_lines) {
    entry.second.writes.clear();
    entry.second.broken = false;
  }
}
