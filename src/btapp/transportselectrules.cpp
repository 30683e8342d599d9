// The transport select dialog's rules.
#include "btapp/transportselectrules.h"

#include <cstring>

#include "btprotocol/transportidentifier.h"

namespace {

// Chooses the transport to propose, reads and rewrites the texts that go with one, and turns a
// dialog entry into a checked identifier, working only on its arguments and without shared state.
// ProposeTransport falls back on SuccessorTransportIdentifier when every remembered identifier is
// open. CheckTransportEntry composes identifiers and feature texts, while FindSerialSettings and
// TakeSLIPWord take them apart again, so a change of format on one side needs the same change on
// the other.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}
// Only ASCII letters change, so comparisons do not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Digits only (empty counts as 0); the value saturates above limit so that a
// long run of digits cannot wrap into an accepted number.
bool ParseDecimal(const std::string& text, size_t from, uint32 limit, uint32& value) {
  uint64 read = 0;
  // The reader returns where it stopped; only a stop at the very end means that nothing but digits
  // followed, so "12x" fails.
  const bool digits_only = ReadIdentifierDecimal(text.c_str() + from, limit, read) == text.c_str() + text.size();
  value = (uint32)read;
  return digits_only;
}

}  // namespace

// The length test comes first so that text[i] stays in range; an empty prefix matches any text.
bool BeginsWithNoCase(const std::string& text, const char* prefix) {
  size_t length = strlen(prefix);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

// Works on a copy and writes out only on success. "com9@115200" becomes "com10@115200": the search
// stays in front of the "@", so the rate is not touched.
bool SuccessorTransportIdentifier(const std::string& identifier, std::string& out) {
  std::string id = identifier;
  size_t end = id.find('@');
  if (end == std::string::npos) end = id.size();
  // The last digit before the "@".
  size_t last = end;
  while (last > 0 && !IsDigit(id[last - 1])) last--;
  if (last == 0) return false;
  size_t pos = last - 1;  // the digit to raise
  while (true) {
    if (id[pos] != '9') {
      id[pos]++;
      break;
    }
    // A nine turns to 0 and the carry moves left: "usb199" passes through "usb190" and "usb100" to
    // "usb200".
    id[pos] = '0';
    if (pos == 0) return false;
    if (!IsDigit(id[pos - 1])) {
      // The carry has run out of digits, so a "1" goes in front of the zeros, as in "sdio99" to
      // "sdio100", but only after one of these four characters.
      char in_front = id[pos - 1];
      if (in_front != 'm' && in_front != 'b' && in_front != 'o' && in_front != '.') return false;
      id.insert(pos, "1");
      break;
    }
    pos--;
  }
  out = id;
  return true;
}

// List order decides: with "usb0" open and "usb3" free, "usb3" is returned as it stands and
// successor_out stays false.
std::string ProposeTransport(const std::vector<std::string>& used,
                             const std::function<bool(const std::string&)>& is_open, bool* successor_out) {
  if (successor_out != nullptr) *successor_out = false;
  for (const std::string& id : used)
    if (!is_open(id)) return id;
  for (const std::string& id : used) {
    if (id.size() < 30) {
      std::string next;
      if (SuccessorTransportIdentifier(id, next)) {
        if (successor_out != nullptr) *successor_out = true;
        return next;
      }
      // Only the first identifier under 30 characters is tried; if it has no successor, the later
      // ones are not looked at.
      return std::string();
    }
  }
  return std::string();
}

std::vector<std::string> FeatureWords(const std::string& features) {
  std::vector<std::string> words;
  std::string word;
  for (char c : features) {
    if (IsWordChar(c)) {
      word += c;
    } else if (c == ',' || c == ' ') {
      // The test for an empty word lets ", " act as one separator.
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      break;
    }
  }
  // Saves the word in progress when the text ends or another character stops the loop: "A, B;C"
  // gives "A" and "B".
  if (!word.empty()) words.push_back(word);
  return words;
}

bool TakeSLIPWord(std::string& features) {
  std::vector<std::string> words = FeatureWords(features);
  bool found = false;
  std::string joined;
  for (const std::string& word : words) {
    // Whole words are compared with case, so "slip" or "SLIPX" stays. "A SLIP B" becomes "A, B"
    // and the answer is true.
    if (word == "SLIP") {
      found = true;
      continue;
    }
    if (!joined.empty()) joined += ", ";
    joined += word;
  }
  if (found) features = joined;
  return found;
}

std::string AdjustSUNegFeatures(const std::string& features, bool download_window) {
  if (features.find("SUNeg") == std::string::npos) return features;
  std::string text = features;
  const char* from = download_window ? "NokDeferSUNeg" : "NokSUNeg";
  const char* to = download_window ? "NokSUNeg" : "NokDeferSUNeg";
  // Neither word contains the other, so a text that already has the wanted form is not found here
  // and stays as it is.
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, strlen(from), to);
  return text;
}

bool FindSerialSettings(const std::vector<std::string>& used, const std::string& port, int context,
                        SerialSettings_t& out) {
  for (const std::string& id : used) {
    // The "@" directly after the port keeps "com1" from matching "com10@9600"; the size test
    // before it keeps the index in range.
    if (!BeginsWithNoCase(id, port.c_str()) || id.size() <= port.size() || id[port.size()] != '@') continue;
    uint64 rate = 0;
    // Starts behind the "@"; "com7@115200slip" gives the rate 115200 and leaves "slip" as the
    // suffix.
    const char* suffix = ReadIdentifierDecimal(id.c_str() + port.size() + 1, 100000000, rate);
    out.baud_rate = (uint32)rate;
    // A download window runs no Three-Wire link: a "slip" port comes back
    // with flow control there, as any suffix but "nfc" does.
    bool flow_control = true, slip = false;
    // SerialSuffixSettings has to be called first, because the test after it reads the slip value
    // it sets.
    if (!SerialSuffixSettings(suffix, flow_control, slip) || (slip && context == eTWK_download)) {
      flow_control = true;
      slip = false;
    }
    out.flow_control = flow_control;
    out.slip = slip;
    return true;
  }
  return false;
}

bool IsSerialPortEditText(const std::string& text) {
  // Fewer than 8 characters leaves room for up to four digits after "com"; "com" alone passes too.
  if (text.size() >= 8 || !BeginsWithNoCase(text, "com")) return false;
  for (size_t i = 3; i < text.size(); ++i)
    if (!IsDigit(text[i])) return false;
  return true;
}

bool IsValidNetAddress(const std::string& text) {
  // The 3 characters taken off are the "net" prefix, which leaves 26 for the address.
  if (text.empty() || text.size() > cMaxTransportIdentifierLength - 3) return false;
  int dots = 0;
  uint32 part = 0;
  bool part_has_digit = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsDigit(c)) {
      // Adding stops once the part exceeds 255, so a long run of digits cannot overflow; "99999"
      // stops at 999 and is still rejected.
      if (part <= 255) part = part * 10 + (uint32)(c - '0');
      part_has_digit = true;
    } else if (c == '.') {
      // Rejects a dot at the start, at the end or next to another dot.
      if (!part_has_digit || i + 1 >= text.size() || !IsDigit(text[i + 1])) return false;
      if (part > 255) return false;
      dots++;
      part = 0;
      part_has_digit = false;
    } else {
      return false;
    }
  }
  return dots == 3 && part_has_digit && part <= 255;
}

TransportEntryError_t CheckTransportEntry(const TransportEntry_t& entry, TransportEntryResult_t& out) {
  // Resetting first means a failed check leaves an empty result, not values from an earlier call.
  out = TransportEntryResult_t();
  if (entry.choice == eTC_net) {
    if (!IsValidNetAddress(entry.text)) return eTEE_net_address;
    out.identifier = TransportKindPrefix(eTK_net) + entry.text;
  } else {
    // One error per kind serves for a wrong prefix, stray characters and a number out of range
    // alike.
    TransportEntryError_t error = entry.choice == eTC_usb    ? eTEE_usb_device
                                  : entry.choice == eTC_sdio ? eTEE_sdio_device
                                                             : eTEE_com_port;
    // The text supplies only the number; the kind written into the identifier comes from
    // entry.choice.
    size_t skip = 0;
    if (BeginsWithNoCase(entry.text, "sdio"))
      skip = 4;
    else if (BeginsWithNoCase(entry.text, "usb") || BeginsWithNoCase(entry.text, "com"))
      skip = 3;
    else
      return error;
    uint32 number = 0;
    // The limit of 1000 lies above 250, so a saturated number still fails the range tests. No
    // digits count as 0: a bare "usb" gives "usb0", but a bare "com" is refused because ports
    // start at 1.
    if (!ParseDecimal(entry.text, skip, 1000, number)) return error;
    if (entry.choice == eTC_uart) {
      if (number < 1 || number > 250) return error;
    } else if (number > 250) {
      return error;
    }
    if (entry.choice == eTC_uart) {
      uint32 rate = 0;
      // An empty rate text reads as 0 and is refused by the lower bound.
      if (!ParseDecimal(entry.baud_text, 0, 100000000, rate) || rate < 75 || rate > 8000000) return eTEE_baud_rate;
      if (entry.slip && entry.flow_control) return eTEE_slip_with_flow_control;
      out.identifier = SerialIdentifier(number, rate, entry.flow_control, entry.slip);
      out.baud_rate = rate;
    } else {
      out.identifier = TransportKindPrefix(entry.choice == eTC_usb ? eTK_usb : eTK_sdio) + std::to_string(number);
    }
  }
  if (entry.choice == eTC_net || entry.choice == eTC_uart) {
    std::string features = entry.features;
    // A NET identifier has no framing suffix, so the choice travels in the features: "A" becomes
    // "A, SLIP", which TakeSLIPWord undoes when the dialog opens again.
    if (entry.choice == eTC_net && entry.slip) features += features.empty() ? "SLIP" : ", SLIP";
    out.features = features;
  }
  return eTEE_none;
}

// Both pointers are set on every path and refer to string literals, so the caller frees nothing.
void TransportEntryErrorText(TransportEntryError_t error, const char** title, const char** text) {
  switch (error) {
    case eTEE_usb_device:
      *title = "Invalid USB Device";
      *text = "Please enter a USB device index between 0 and 250 in \"usb#\"\nform, or select an item from the dropdown list.";
      return;
    case eTEE_net_address:
      *title = "Invalid NET Address";
      *text = "Please enter a valid IP address in, or select an item from the dropdown list.";
      return;
    case eTEE_sdio_device:
      *title = "Invalid SDIO Device";
      *text = "Please enter an SDIO device index between 0 and 250 in \"sdio#\"\nform, or select an item from the dropdown list.";
      return;
    case eTEE_com_port:
      *title = "Invalid COM Port";
      *text = "Please enter a COM port between 1 and 250 in \"com#\"\nform, or select an item from the dropdown list.";
      return;
    case eTEE_baud_rate:
      *title = "Invalid Baud Rate";
      *text = "Please enter a baud rate between 75 and 8000000, or select an item from the dropdown list.";
      return;
    case eTEE_slip_with_flow_control:
      *title = "Invalid Flow Control Selection";
      *text = "CTS flow control and SLIP/three-wire protocol should not be used in conjunction.  SLIP is intended for use with XON/XOFF flow control and is supported by Harpwise in that form.";
      return;
    default:
      *title = "";
      *text = "";
      return;
  }
}

const char* TransportSelectTitle(int context) {
  // Indexed by ToolWindowKind_t, so the strings must keep the order of the enum, and a new kind
  // needs its title at the matching place.
  static const char* const titles[] = {
      "Select HCI Control Window Transport",
      "Select Diagnostics Window Transport",
      "Select Througput Tests Transport",
      "Select SCO Test Transport",
      "Select HID Profile Transport",
      "Select Over-the-air Firmware Update Transport",
      "Select HCI Download Firmware/Config Transport",
      "Select Download Firmware/Config Transport",
  };
  if (context < 0 || context >= eTWK_count) return nullptr;
  return titles[context];
}
