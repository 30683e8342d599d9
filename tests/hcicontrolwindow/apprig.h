#pragma once
// Runs the whole program in the test process, offscreen: the definition files
// in the program folder, the server on a port of its own, an emulated
// controller behind a pseudo-terminal mapped to a com port. The test's
// script runs inside the program's message loop and drives the windows the
// way a user would; when it returns the program quits as after Exit.
//
// One run per test process (the application object is the program's one
// global); CTest runs every test case as its own process.
#include <QApplication>

#include <functional>
#include <string>
#include <vector>

#include "btvirt.h"
#include "win32support/supportdefs.h"

class HCIControlWindow_t;
class BTLogWindow_t;
class MDIChildWindow_t;
class BTToolWindow_t;
class TransportSelectDialog_t;

namespace apprig {

// The process's QApplication (offscreen unless the environment names a platform).
QApplication* App();
// Processes events until done() holds; false when it did not within about
// `rounds` rounds of event processing with a short sleep between (a bound on
// the wait, not a measurement).
bool WaitUntil(const std::function<bool()>& done, int rounds = 4000);
// Processes the events due now, a few times over.
void Settle();

// Copies the shipped definition files into the program folder.
bool InstallDefinitions();
// A loopback port the kernel has just handed out.
uint16 FreePort();

// Runs the program (BTApp_t::Run through the program's entry) with the
// script inside its message loop; returns the program's exit code.
int RunProgram(const std::function<void()>& script, int show_command = 1 /* SW_SHOWNORMAL */);

// Inside a script: opens an HCI control window through the transport select
// dialog on "com<port>" at the rate, without flow control. listed receives
// whether the port was offered in the port list (and with which tool tip).
HCIControlWindow_t* OpenHCIControlWindow(int port, uint32 baud_rate, bool* listed, std::string* tooltip);
// The transport select dialog answered as a user would: the serial port at
// the rate, flow control off (a pseudo-terminal has no modem lines), OK.
void AnswerSerialPort(TransportSelectDialog_t& dialog, const std::string& port, const std::string& rate = "115200");
// Inside a script: the menu command that opens a tool window of the kind,
// its transport select dialog answered with the port at 115200; the window
// it added, or null.
BTToolWindow_t* OpenToolWindow(int kind, uint16 command, const std::string& port);
// Clicks "HCI protocol active" and waits until the window shows HCI.
bool ActivateHCI(HCIControlWindow_t* window);
// The live log window, or null.
BTLogWindow_t* LiveLogWindow();
// Every heading line of the live log window.
std::vector<std::string> LogLines();
// Whether some line of the live log contains every part.
bool LogHasLine(const std::vector<std::string>& parts);
// Writes a picture of the main window (with its tool windows) into the
// build's screenshot folder; false when it could not.
bool SaveScreenshot(const char* name);
// The window alone (its frame included when it is an MDI child), rendered
// and written to the screenshot folder.
bool SaveWindowScreenshot(QWidget* window, const char* name);
// What a reader of the window would see cut or crowded: every visible
// label, button and combo box (its current text) narrower or lower than its
// size hint asks
// ("clipped: ..."; a height two pixels short of the hint passes, and a check
// box or radio button as high as its mark or text line with a pixel to spare
// above and below), and every
// two visible controls of one parent whose drawings overlap (a label's is
// its text), group boxes aside ("crowded: ... / ..."). Empty when the layout
// is clean.
std::vector<std::string> LayoutFaults(QWidget* window);
// The same for a child window's interior, and "title cut" when its frame is
// narrower than its whole title needs.
std::vector<std::string> LayoutFaults(MDIChildWindow_t* window);

// Sends one H4 packet to a controller over a raw socket and reads the next
// events: a minimal host for the far side.
class RawHost {
 public:
  explicit RawHost(int fd) : m_fd(fd) {}
  ~RawHost();
  bool Valid() const { return m_fd >= 0; }
  bool SendCommand(uint16 opcode, const std::vector<uint8>& parameters);
  // Reads events until one with the code arrives (bounded); false when none
  // came. The event's parameters (without code and length) go to out.
  bool WaitForEvent(uint8 code, std::vector<uint8>* out, int rounds = 2000);
  // Reads events until the Command Complete of the opcode arrives.
  bool WaitForCommandComplete(uint16 opcode, std::vector<uint8>* out, int rounds = 2000);

 private:
  bool ReadEvent(std::vector<uint8>& event, int wait_ms);
  int m_fd;
  std::vector<uint8> m_buffer;
};

}  // namespace apprig
