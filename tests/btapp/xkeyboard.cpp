/*
 * Plays a user at an X server through synthetic key events and focus changes, calling libX11 and
 * libXtst through pointers that are filled at run time. Open comes first: it loads both libraries,
 * resolves the functions and stores the connection that the other methods share. While that
 * connection is null, those methods do nothing or give an empty result. Window queries go from the
 * root's children through a filter into a list, which the waiting method polls.
 */
#include "xkeyboard.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <unistd.h>

namespace programtest {

struct XKeyboard::Library_t {
  void* x11 = nullptr;
  void* tst = nullptr;
  Display* display = nullptr;
  Display* (*open)(const char*) = nullptr;
  int (*close)(Display*) = nullptr;
  KeyCode (*keycode)(Display*, KeySym) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  Status (*query_tree)(Display*, Window, Window*, Window*, Window**, unsigned int*) = nullptr;
  Status (*attributes)(Display*, Window, XWindowAttributes*) = nullptr;
  int (*free)(void*) = nullptr;
  int (*set_focus)(Display*, Window, int, Time) = nullptr;
  int (*fake_key)(Display*, unsigned int, Bool, unsigned long) = nullptr;
  Bool (*query_extension)(Display*, int*, int*, int*, int*) = nullptr;

  // F is deduced from the member passed in, so the untyped address from dlsym is cast to exactly
  // that member's signature.
  template <typename F>
  static bool Load(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
  }
  KeyCode Code(Key_t key) {
    // A key other than eKey_1 and eKey_return falls through to the left Control key. The server
    // maps the symbol to its own keycode.
    const KeySym symbol = key == eKey_1 ? XK_1 : key == eKey_return ? XK_Return : XK_Control_L;
    return keycode(display, symbol);
  }
};

XKeyboard::XKeyboard() : m_library(new Library_t) {}

XKeyboard::~XKeyboard() {
  // Close calls into libX11, so it has to run before the library is unloaded.
  Close();
  if (m_library->tst != nullptr) ::dlclose(m_library->tst);
  if (m_library->x11 != nullptr) ::dlclose(m_library->x11);
  delete m_library;
}

bool XKeyboard::Open(const std::string& display, std::string* why) {
  Library_t& l = *m_library;
  l.x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  l.tst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (l.x11 == nullptr || l.tst == nullptr) {
    *why = "libX11 or libXtst is not installed";
    return false;
  }
  // The chain stops at the first name that is not found, which leaves the later pointers null.
  const bool all = Library_t::Load(l.x11, "XOpenDisplay", l.open) && Library_t::Load(l.x11, "XCloseDisplay", l.close) &&
                   Library_t::Load(l.x11, "XKeysymToKeycode", l.keycode) && Library_t::Load(l.x11, "XSync", l.sync) &&
                   Library_t::Load(l.x11, "XQueryTree", l.query_tree) &&
                   Library_t::Load(l.x11, "XGetWindowAttributes", l.attributes) &&
                   Library_t::Load(l.x11, "XFree", l.free) && Library_t::Load(l.x11, "XSetInputFocus", l.set_focus) &&
                   Library_t::Load(l.tst, "XTestFakeKeyEvent", l.fake_key) &&
                   Library_t::Load(l.tst, "XTestQueryExtension", l.query_extension);
  if (!all) {
    *why = "libX11 or libXtst lacks a function";
    return false;
  }
  l.display = l.open(display.c_str());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (l.display == nullptr || !l.query_extension(l.display, &event_base, &error_base, &major, &minor)) {
    *why = "the X server takes no XTEST input";
    return false;
  }
  return true;
}

std::vector<unsigned long> XKeyboard::TopLevels() {
  Library_t& l = *m_library;
  std::vector<unsigned long> shown;
  if (l.display == nullptr) return shown;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!l.query_tree(l.display, DefaultRootWindow(l.display), &root, &parent, &children, &count)) return shown;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // Hidden windows and those one pixel wide or high are left out: 1x1 is skipped, 2x2 counts.
    if (l.attributes(l.display, children[i], &attributes) && attributes.map_state == IsViewable &&
        attributes.width > 1 && attributes.height > 1)
      shown.push_back(children[i]);
  }
  // Xlib allocated the child list, so it goes back through XFree.
  if (children != nullptr) l.free(children);
  return shown;
}

unsigned long XKeyboard::WaitForTopLevels(size_t count) {
  // 3000 rounds with a pause of 10 ms make the 30 s; the queries add their own time.
  for (int round = 0; round < 3000; ++round) {
    std::vector<unsigned long> shown = TopLevels();
    if (shown.size() >= count) return shown.back();
    ::usleep(10000);
  }
  return 0;
}

void XKeyboard::Focus(unsigned long window) {
  Library_t& l = *m_library;
  if (l.display == nullptr) return;
  l.set_focus(l.display, window, RevertToParent, CurrentTime);
  // XSync waits until the server has handled the request; False keeps queued events.
  l.sync(l.display, False);
}

void XKeyboard::Press(Key_t key) {
  Library_t& l = *m_library;
  if (l.display == nullptr) return;
  l.fake_key(l.display, l.Code(key), True, CurrentTime);
  l.fake_key(l.display, l.Code(key), False, CurrentTime);
  l.sync(l.display, False);
}

void XKeyboard::Press(Key_t key, Key_t modifier) {
  Library_t& l = *m_library;
  if (l.display == nullptr) return;
  // With eKey_1 and eKey_control the server sees Control down, 1 down, 1 up, Control up.
  l.fake_key(l.display, l.Code(modifier), True, CurrentTime);
  Press(key);
  l.fake_key(l.display, l.Code(modifier), False, CurrentTime);
  l.sync(l.display, False);
}

void XKeyboard::Close() {
  if (m_library->display != nullptr) m_library->close(m_library->display);
  // The null makes a second Close harmless, such as the destructor's after an explicit one.
  m_library->display = nullptr;
}

}  // namespace programtest
