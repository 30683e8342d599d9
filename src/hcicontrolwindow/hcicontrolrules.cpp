// The HCI control window's rules.
#include "hcicontrolwindow/hcicontrolrules.h"

#include <cstdio>
#include <cstring>

#include "hcidefdb/hcidefdb.h"

namespace {
// Converts between the command database, raw HCI events and the text lines of the lists, keeping
// no state between calls. Commands are grouped into sections and searched by name. Inquiry events
// are split into responses, each response becomes a line, and a line can be turned back into an
// event. The line functions share fixed columns: the address at 0, "0x" at 18, the class of device
// at 20 and the response count at 28, so a change to the prefix format has to be made in all of
// them.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// Each digit found replaces the one before, so "12: Name" gives '2'. Digits after the colon do not
// count, and a name without a colon has no shortcut.
char SectionShortcut(const char* name) {
  if (name == nullptr) return 0;
  const char* colon = strchr(name, ':');
  if (colon == nullptr) return 0;
  char digit = 0;
  for (const char* p = name; p < colon; ++p)
    if (*p >= '0' && *p <= '9') digit = *p;
  return digit;
}

std::string SectionTitle(const CommandSection_t& section) {
  if (section.shortcut == 0) return section.name;
  char suffix[16];
  snprintf(suffix, sizeof suffix, " (%c key)", section.shortcut);
  return section.name + suffix;
}

// Commands are compared with the latest section alone, so a section name that returns after
// another one starts a second section. A null section name is treated as empty text.
std::vector<CommandSection_t> BuildCommandSections(const HCIDefDB_t& database) {
  std::vector<CommandSection_t> sections;
  for (int32 i = 0; i < database.CountCommands(); ++i) {
    const char* name = database.CommandAt(i)->SectionName();
    std::string section_name = name ? name : "";
    if (sections.empty() || sections.back().name != section_name) {
      CommandSection_t section;
      section.name = section_name;
      // Beyond the twentieth section there are no more shortcut slots.
      if ((int)sections.size() < cMaxShortcutSections) section.shortcut = SectionShortcut(section_name.c_str());
      sections.push_back(section);
    }
    sections.back().commands.push_back(i);
  }
  return sections;
}

std::string CommandListText(const char* name, uint16 opcode, bool display_opcodes) {
  if (!display_opcodes) return name ? name : "";
  char suffix[16];
  snprintf(suffix, sizeof suffix, "    [%04X]", opcode);
  return std::string(name ? name : "") + suffix;
}

// Cuts at the first " [" and then drops the blanks before it: in "Reset    [0C03]" the match is at
// 8 and the cut moves back to 5. Text without a bracket is returned whole.
std::string CommandNameFromListText(const std::string& text) {
  size_t at = text.find(" [");
  if (at == std::string::npos) return text;
  while (at > 0 && text[at - 1] == ' ') at--;
  return text.substr(0, at);
}

// The search text is compared as given and must already be in upper case. "READL" matches
// "Read_Local" at position 0, because the underscore is stepped over once a match has begun.
int32 FindSearchMatch(const std::vector<std::string>& items, int32 selected, const std::string& search) {
  int32 count = (int32)items.size();
  if (count == 0 || search.empty()) return -1;
  int32 start = (selected >= 0 && selected < count) ? selected : 0;
  int32 best = -1;
  size_t best_position = std::string::npos;
  for (int32 step = 0; step < count; ++step) {
    int32 index = (start + step) % count;
    const std::string& item = items[(size_t)index];
    for (size_t from = 0; from < item.size(); ++from) {
      size_t p = from;
      size_t matched = 0;
      while (matched < search.size() && p < item.size()) {
        if (item[p] == '_' && p != from) {
          p++;
          continue;
        }
        if (Upper(item[p]) != search[matched]) break;
        matched++;
        p++;
      }
      if (matched == search.size()) {
        // A later item replaces the best one when it matches at a strictly smaller position, so on
        // a tie the item nearest after the start stays.
        if (best < 0 || from < best_position) {
          best = index;
          best_position = from;
        }
        break;
      }
    }
  }
  return best;
}

// Lengths count the event code and length bytes. The requests with 8 bytes carry a 6-byte address;
// a confirmation adds a 4-byte number. A connection request adds a 3-byte class of device and a
// link type of 0 to 2.
bool AcceptAutoDialogEvent(uint32 kind, const uint8* event, int32 length) {
  if (event == nullptr || length < 0) return false;
  switch (kind) {
    case kAutoPINCode:
    case kAutoLinkKey:
    case kAutoIOCapability:
    case kAutoUserPasskey:
    case kAutoRemoteOOB:
      return length == 8;
    case kAutoUserConfirmation:
      return length == 12;
    case kAutoConnectionRequest:
      return length == 12 && event[11] <= 2;
    case kAutoInquiryResult:
      if (length >= 1 && event[0] == 0x2F && length == 257) return true;
      // Each response takes 14 bytes after the 3 bytes of code, length and count, so two responses
      // need 31.
      return length > 2 && length == 14 * (int32)event[2] + 3;
    default:
      return false;
  }
}

// Parameters lie in arrays, so the class of device of response i is found after the arrays for all
// responses. With two responses it starts at offset 18 for code 0x02 and at 16 for 0x22.
std::vector<InquiryResponse_t> ParseInquiryResponses(const uint8* event, int32 length) {
  std::vector<InquiryResponse_t> responses;
  if (event == nullptr || length < 3) return responses;
  int32 count = event[2];
  const uint8* p = event + 3;
  int32 available = length - 3;
  // Offsets of the BD_ADDR and class-of-device arrays within the parameters.
  int32 cod_offset = 0;
  int32 record = 14;
  switch (event[0]) {
    case 0x02:  // BD_ADDR[n], page scan repetition mode[n], reserved 2 x [n], COD[n], clock offset[n]
      cod_offset = 9 * count;
      break;
    case 0x22:  // BD_ADDR[n], page scan repetition mode[n], reserved[n], COD[n], clock offset[n], RSSI[n]
      cod_offset = 8 * count;
      break;
    case 0x2F:  // one response followed by the extended inquiry response
      count = count >= 1 ? 1 : 0;
      cod_offset = 8;
      // The 14 bytes of a single response plus 240 bytes of extended inquiry data.
      record = 254;
      break;
    default:
      return responses;
  }
  // An event too short for its count yields no responses at all, not the ones that would fit;
  // surplus bytes are ignored.
  if (count == 0 || available < record * count) return responses;
  for (int32 i = 0; i < count; ++i) {
    InquiryResponse_t response;
    memcpy(response.bd_addr, p + 6 * i, 6);
    memcpy(response.cod, p + cod_offset + 3 * i, 3);
    responses.push_back(response);
  }
  return responses;
}

std::string BDAddrText(const uint8* a) {
  char text[16];
  snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
  return text;
}

// Twelve address digits, a tab, "(COD=0x", six class digits and ", " make exactly 28 characters,
// which is where the count begins.
std::string InquiryLinePrefix(const InquiryResponse_t& r) {
  char text[64];
  snprintf(text, sizeof text, "%s\t(COD=0x%02X%02X%02X, ", BDAddrText(r.bd_addr).c_str(), r.cod[2], r.cod[1],
           r.cod[0]);
  return text;
}

std::string InquiryLine(const InquiryResponse_t& r, int count) {
  char text[32];
  snprintf(text, sizeof text, "%d responses)", count);
  return InquiryLinePrefix(r) + text;
}

int InquiryLineCount(const std::string& line) {
  if (line.size() <= 28) return 0;
  int count = 0;
  if (sscanf(line.c_str() + 28, "%d responses)", &count) != 1) return 0;
  return count;
}

// Lines must already be sorted. The address is searched through the whole list first, because a
// known device may now report another class and would sort elsewhere.
int32 InquiryLinePlace(const std::vector<std::string>& lines, const std::string& prefix, bool* same) {
  *same = false;
  std::string address = prefix.substr(0, 12);
  std::string cod = prefix.size() >= 26 ? prefix.substr(20, 6) : "";
  int32 place = 0;
  for (int32 i = 0; i < (int32)lines.size(); ++i) {
    const std::string& line = lines[(size_t)i];
    if (line.compare(0, 12, address) == 0) {
      *same = true;
      return i;
    }
  }
  for (int32 i = 0; i < (int32)lines.size(); ++i) {
    const std::string& line = lines[(size_t)i];
    std::string line_cod = line.size() >= 26 ? line.substr(20, 6) : "";
    int order = line_cod.compare(cod);
    // Ends up just behind the last line that sorts lower; fixed-width upper case digits make text
    // order equal numeric order.
    if (order < 0 || (order == 0 && line.compare(0, 12, address) < 0)) place = i + 1;
  }
  return place;
}

// Checks the first 12 characters and accepts more after them, so a full inquiry line passes too.
bool IsBDAddrText(const std::string& text) {
  if (text.size() < 12) return false;
  for (size_t i = 0; i < 12; ++i)
    if (!IsHex(text[i])) return false;
  return true;
}

bool InquiryLineToEvent(const std::string& line, uint8 event[17]) {
  if (!IsBDAddrText(line) || line.size() < 26 || line.compare(18, 2, "0x") != 0) return false;
  // Fields the line does not hold, such as clock offset and RSSI, stay zero. A failure after this
  // point leaves the buffer changed.
  memset(event, 0, 17);
  event[0] = 0x22;
  event[1] = 15;
  event[2] = 1;
  for (int i = 0; i < 6; ++i) {
    unsigned value = 0;
    if (sscanf(line.c_str() + 2 * i, "%2x", &value) != 1) return false;
    // The text starts with the most significant byte and the event with the least, so the first
    // pair goes to event[8] and the last to event[3].
    event[3 + 5 - i] = (uint8)value;
  }
  // All six digits are tested first, since sscanf would also accept a shorter number.
  for (int i = 0; i < 6; ++i)
    if (!IsHex(line[20 + (size_t)i])) return false;
  unsigned cod = 0;
  if (sscanf(line.c_str() + 20, "%6x", &cod) != 1) return false;
  // Stored least significant byte first: 0x5A020C becomes 0C, 02, 5A.
  event[11] = (uint8)(cod & 0xFF);
  event[12] = (uint8)((cod >> 8) & 0xFF);
  event[13] = (uint8)((cod >> 16) & 0xFF);
  return true;
}
