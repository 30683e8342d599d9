#pragma once
// A user's keyboard on a test's own X server: key presses through the XTEST
// extension, and the top-level windows the server shows. The X libraries are
// loaded at run time (only their run-time packages are needed), and their
// headers stay out of this one: they clash with Qt's.
#include <string>
#include <vector>

namespace programtest {

class XKeyboard {
 public:
  enum Key_t {
    eKey_1,
    eKey_return,
    eKey_control
  };

  XKeyboard();
  ~XKeyboard();
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;

  // Connects to the display; false with the reason when the libraries or
  // the extension are missing.
  bool Open(const std::string& display, std::string* why);
  // The viewable windows directly below the root, in stacking order.
  std::vector<unsigned long> TopLevels();
  // Waits (bounded, about 30 s) until at least count top-level windows show;
  // the topmost, or 0.
  unsigned long WaitForTopLevels(size_t count);
  // The keys go to the window, as after a click into it.
  void Focus(unsigned long window);
  // Presses and releases the key, with the modifier held when one is given.
  void Press(Key_t key);
  void Press(Key_t key, Key_t modifier);
  void Close();

 private:
  struct Library_t;
  Library_t* m_library;
};

}  // namespace programtest
