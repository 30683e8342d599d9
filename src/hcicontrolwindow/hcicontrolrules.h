#pragma once
// The rules of the HCI control window and its inquiry results window that
// need no window: command sections and their shortcut digits, type-to-search,
// which controller events open a reply dialog, and the inquiry result lines.
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

class HCIDefDB_t;

// At most this many sections get a shortcut and a "(%c key)" title; further
// sections are listed by their name alone.
inline constexpr int cMaxShortcutSections = 20;

struct CommandSection_t {
  std::string name;
  char shortcut = 0;  // a digit, or 0 for none
  std::vector<int32> commands;  // indexes into the database, in opcode order
};

// The last decimal digit before the first ":" of the name, or 0.
char SectionShortcut(const char* name);
// "%s (%c key)" or the name alone.
std::string SectionTitle(const CommandSection_t& section);
// A new section starts whenever a command's section name differs from the
// previous command's.
std::vector<CommandSection_t> BuildCommandSections(const HCIDefDB_t& database);
// A list item with DISPLAYOPCODES on: the name, four blanks and [%04X]; and back.
std::string CommandListText(const char* name, uint16 opcode, bool display_opcodes);
std::string CommandNameFromListText(const std::string& text);

// The search of the command list: from the selected item (or the first),
// wrapping, the item whose earliest matching position is smallest (the first
// visited wins ties); each search character matches the next item character
// that is not an underscore, letters compared in upper case. -1 when none.
int32 FindSearchMatch(const std::vector<std::string>& items, int32 selected, const std::string& search);

// Kinds of events that want a user's answer ('atod' types).
enum : uint32 {
  kAutoPINCode = 'PINR',
  kAutoLinkKey = 'LnKR',
  kAutoIOCapability = 'IOCP',
  kAutoUserConfirmation = 'UCNF',
  kAutoUserPasskey = 'UPSK',
  kAutoRemoteOOB = 'OOBD',
  kAutoConnectionRequest = 'ConR',
  kAutoInquiryResult = 'InqR',
};
// Whether the raw event (from its event code on) is well formed for the kind.
bool AcceptAutoDialogEvent(uint32 kind, const uint8* event, int32 length);

// One response of an inquiry result event.
struct InquiryResponse_t {
  uint8 bd_addr[6];  // least significant byte first
  uint8 cod[3];      // least significant byte first
};
// The responses of an Inquiry Result (0x02), Inquiry Result with RSSI (0x22)
// or Extended Inquiry Result (0x2F) event, its arrayed parameters read
// parameter by parameter as the HCI lays them out. Nothing for a short or
// unknown event.
std::vector<InquiryResponse_t> ParseInquiryResponses(const uint8* event, int32 length);
// "%02X...\t(COD=0x%02X%02X%02X, " (the text up to column 28).
std::string InquiryLinePrefix(const InquiryResponse_t& response);
// The full line with the response count.
std::string InquiryLine(const InquiryResponse_t& response, int count);
// The count read back from column 28 of a line; 0 when it does not parse.
int InquiryLineCount(const std::string& line);
// Where a new line goes among the present ones (sorted by class of device,
// then BD_ADDR text), or the index of the line with the same BD_ADDR with
// *same set.
int32 InquiryLinePlace(const std::vector<std::string>& lines, const std::string& prefix, bool* same);
// A line turned back into an Inquiry Result with RSSI event of one response
// (17 bytes from the event code on); false
// when its address or class of device does not parse.
bool InquiryLineToEvent(const std::string& line, uint8 event[17]);
// 12 hexadecimal digits.
bool IsBDAddrText(const std::string& text);
// "%02X%02X%02X%02X%02X%02X", most significant byte first.
std::string BDAddrText(const uint8* bd_addr);
