#pragma once
// The rules of the transport select dialog that need no window: which
// transport it proposes, the successor of an identifier that is open
// everywhere, the serial settings remembered for a port, the feature-text
// rewrites, and the check of an entry that builds the transport identifier.
//
// Identifiers: "usb<n>", "sdio<n>", "net<IPv4 address>", "com<n>@<rate>" with
// an optional "nfc" (no CTS flow control) or "slip" (Three-Wire framing).
#include <functional>
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

// The dialog's contexts are the tool window kinds.
enum ToolWindowKind_t : int {
  eTWK_hci_control = 0,
  eTWK_diagnostics = 1,
  eTWK_throughput = 2,
  eTWK_sco = 3,
  eTWK_hid = 4,
  eTWK_otafwu = 5,
  eTWK_hci_download = 6,
  eTWK_download = 7,
  eTWK_count = 8,
};

// Longest identifier (the dialog's buffer holds 30 characters with the terminator).
inline constexpr size_t cMaxTransportIdentifierLength = 29;

// The successor of an identifier: the decimal number that ends before the
// "@" (or at the end) raised by one, with a carry through nines that inserts a
// "1" in front. False when there is no such number or the character in front
// of it is not the "m" of "com", the "b" of "usb", the "o" of "sdio" or a ".".
bool SuccessorTransportIdentifier(const std::string& identifier, std::string& out);

// The proposal: the first used identifier without an open window of the
// context; when every one has such a window, the successor of the first one
// shorter than 30 characters. Empty when nothing can be proposed.
// successor_out tells whether the proposal is a successor (not in the list).
std::string ProposeTransport(const std::vector<std::string>& used,
                             const std::function<bool(const std::string&)>& is_open, bool* successor_out);

// Case-insensitive prefix test.
bool BeginsWithNoCase(const std::string& text, const char* prefix);

// The words of a feature text: letters, digits, "-" and "_", separated by
// commas and blanks; reading ends at any other character.
std::vector<std::string> FeatureWords(const std::string& features);
// Removes the word "SLIP" from the text; when it was there the remaining words
// are joined again with ", " and the answer is true. Otherwise the text stays.
bool TakeSLIPWord(std::string& features);
// A text containing "SUNeg" is adjusted to the kind of window it is for: for a
// download window the first "NokDeferSUNeg" becomes "NokSUNeg", for any other
// the first "NokSUNeg" becomes "NokDeferSUNeg".
std::string AdjustSUNegFeatures(const std::string& features, bool download_window);

// The settings remembered for a serial port ("com7"): from the first used
// identifier that begins with the port text (case-insensitive) directly
// followed by "@". False when none does (nothing is filled in).
struct SerialSettings_t {
  uint32 baud_rate = 0;
  bool flow_control = true;
  bool slip = false;
};
bool FindSerialSettings(const std::vector<std::string>& used, const std::string& port, int context,
                        SerialSettings_t& out);
// The port text of an edit change is looked at when it is shorter than 8
// characters, begins with "com" (any case) and has only digits after it.
bool IsSerialPortEditText(const std::string& text);

// ---- The check of an entry ----------------------------------------------------
enum TransportChoice_t : int { eTC_usb = 0, eTC_net = 1, eTC_sdio = 2, eTC_uart = 3 };

enum TransportEntryError_t : int {
  eTEE_none = 0,
  eTEE_usb_device,
  eTEE_net_address,
  eTEE_sdio_device,
  eTEE_com_port,
  eTEE_baud_rate,
  eTEE_slip_with_flow_control,
};

struct TransportEntry_t {
  TransportChoice_t choice = eTC_usb;
  std::string text;       // the edit text of the chosen kind's combo box
  std::string baud_text;  // UART only
  bool flow_control = false;
  bool slip = false;      // the SLIP box is checked (and enabled)
  std::string features;   // NET and UART only
};

struct TransportEntryResult_t {
  std::string identifier;
  std::string features;  // the dialog's features text; empty for none
  uint32 baud_rate = 0;  // UART: the rate to add to the preferred list
};

// Checks the entry and builds the identifier and features text.
TransportEntryError_t CheckTransportEntry(const TransportEntry_t& entry, TransportEntryResult_t& out);
// The address check of a NET entry: digits and dots, every dot between two
// digits, exactly three dots, no part above 255; and short enough for the
// identifier buffer (leading zeros may make it too long).
bool IsValidNetAddress(const std::string& text);
// The title and text of the box for an error (the SLIP one is an error box
// over the main window, the others warnings over the dialog).
void TransportEntryErrorText(TransportEntryError_t error, const char** title, const char** text);

// The title of the dialog for a context; null for another context.
const char* TransportSelectTitle(int context);
