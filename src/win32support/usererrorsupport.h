#pragma once
// Status codes and the registered program errors.
#include <string>

#include "win32support/supportdefs.h"

// One registered program error: a static object pairing a code with its message.
class UserError_t {
 public:
  UserError_t(status_t status, const char* message);

  static void Register(UserError_t* error);

  status_t m_status;
  const char* m_message;
  UserError_t* m_next;

  static UserError_t* ms_first_installed;
  static uint32 ms_static_init_magic;
};

// A Win32-style error e becomes (e & 0x0FFFFFFF) | 0xC0000000; 0 low bits give eSTAT_unknown_error.
status_t ConvertCertainErrorToStatus(uint32 error);
// The calling thread's last platform error (PlatformGetLastError) as a status.
status_t ConvertLastErrorToStatus();
// The calling thread's errno, mapped by name to the fixed 0xE00000xx codes.
status_t ConvertErrnoToStatus();
// The same mapping for a given errno value (no assertion for 0).
status_t ConvertErrnoValueToStatus(int error_number);

// The port status block read with the error word (flags lowest bit first, then queue counts).
struct CommStatus_t {
  uint32 flags;  // fCtsHold, fDsrHold, fRlsdHold, fXoffHold, fXoffSent, fEof, fTxim: bits 0..6
  uint32 cbInQue;
  uint32 cbOutQue;
};
// Refines a failed serial-port call's status by the port's error word; the
// port is the open descriptor of the serial device.
status_t ConvertCommErrorToStatus(int port_fd);
// The refinement itself, given the status of the failed call and the error word.
status_t ConvertCommErrorWordToStatus(status_t status, int clear_result, uint32 error_word,
                                      const CommStatus_t& comm_status);

// The message of the registered error with that code; "Unknown application-specific
// error" (after an assertion) when no row has it. Messages are static.
const char* FindRegisteredErrorString(status_t status);
const char* GetUserErrorString(status_t status);
// Whether a row of the program error table has that code; never asserts, for
// a code that comes from outside (a script's argument).
bool IsRegisteredStatus(status_t status);
// The display text of any status: the prefix, the message without its trailing
// full stops and line ends, " (%08X)" with the code, and then " " and the
// detail sentence when one was set for this status (or for any). Every status
// text empties the detail, shown or not: a detail never outlives the next text.
void GetStatusText(const char* prefix, status_t status, std::string& out);
std::string StatusText(status_t status, const char* prefix = nullptr);

// Detail sentence for the next status text of this thread (at most 255 characters).
extern thread_local char g_status_detail[256];
// Writes the detail sentence (cut to 255 characters) for the status about to
// be returned: the next status text shows it only when it is the text of that
// status. A status that is handled without a text so leaves no detail that a
// later, unrelated failure would show.
void SetStatusDetail(status_t status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for whatever status the next text is made of: for a caller that
// makes the text at once.
void SetStatusDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Takes the detail out when it belongs to status (or to any): its text, and
// empty otherwise; the detail is emptied either way. For code that keeps a
// status to hand on later (SetStatusDetail puts it back then).
std::string TakeStatusDetail(status_t status);

// The number of rows in the program error table (each registers once, in
// ascending order of code).
int CountErrorTableRows();
