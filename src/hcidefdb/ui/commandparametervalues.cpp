// The widget-free value rules of the command parameters dialog.
#include "hcidefdb/ui/commandparametervalues.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "btprotocol/transportidentifier.h"
#include "hcidefdb/baudrate.h"
#include "win32support/assertsupport.h"
#include "win32support/stringformat.h"

namespace {

bool IsHexDigit(char c) {
  uint8 nibble;
  return GetHexNibble(c, &nibble);
}

// Digits of a value in a base, at least one.
int32 CountDigits(uint32 value, uint32 base) {
  // For 255 in base 16 one division leaves 15, which gives 2 digits; 0 skips the loop and still
  // counts as 1.
  int32 digits = 1;
  while (value >= base) {
    value /= base;
    digits++;
  }
  return digits;
}

// Negative values are held sign-extended to 32 bits, so an int8 of -1 is 0xFFFFFFFF; the mask cuts
// it to 0xFF, the width of the parameter. An int32 already fills all 32 bits and passes through.
uint32 MaskForDisplay(int32 type, uint32 value) {
  if (type == eHCIPT_int8) return value & 0xFF;
  if (type == eHCIPT_int16) return value & 0xFFFF;
  return value;
}

}  // namespace

// Connection handles, error codes and baud rates are left out on purpose of the list:
// ParamControlKind gives them boxes of their own, and adding one here would divert it to the plain
// number controls.
bool IsNumberType(int32 type) {
  switch (type) {
    case eHCIPT_uint8:
    case eHCIPT_uint16:
    case eHCIPT_uint16_big_endian:
    case eHCIPT_uint24:
    case eHCIPT_uint32:
    case eHCIPT_uint32_big_endian:
    case eHCIPT_int8:
    case eHCIPT_int16:
    case eHCIPT_int32:
    case eHCIPT_bitfield_in_uint8:
    case eHCIPT_bitfield_in_uint16:
    case eHCIPT_bitfield_in_uint32:
    case eHCIPT_bitfield_in_uint16_big_endian:
    case eHCIPT_bitfield_in_uint32_big_endian:
      return true;
    default:
      return false;
  }
}

bool IsTextType(int32 type) { return type == eHCIPT_utf8_array || type == eHCIPT_utf8_array_omit_pad_bytes; }

bool IsByteArrayType(int32 type) {
  return type == eHCIPT_uint8_array || type == eHCIPT_uint8_array_little_endian ||
         type == eHCIPT_uint8_array_omit_pad_bytes || type == eHCIPT_aggregate_HID_REPORT;
}

ParamControlKind_t ParamControlKind(const HCIParamInfo_t& param) {
  const int32 type = param.Type();
  // The order of the tests decides the control. Booleans come first, and a number with both an
  // enumeration and a bitmap gets the enumeration's combo box. A type that no test matches gets
  // ePCK_none.
  if (type == eHCIPT_bool8 || IsBoolbitType(type)) return ePCK_check_box;
  if (IsNumberType(type)) {
    if (param.Enum() != nullptr) return ePCK_enum_combo;
    if (param.Bitmap() != nullptr) return ePCK_bitmap;
    return ePCK_numeric_edit;
  }
  switch (type) {
    case eHCIPT_bdaddr: return ePCK_bdaddr_combo;
    case eHCIPT_connhandle16: return ePCK_connhandle_combo;
    case eHCIPT_errorcode8: return ePCK_errorcode_combo;
    case eHCIPT_baudrate32: return ePCK_baudrate_combo;
    default: break;
  }
  if (IsTextType(type) || IsByteArrayType(type)) return ePCK_text_edit;
  return ePCK_none;
}

std::string FormatRangeLabel(const HCIParamInfo_t& param, uint32 min, uint32 max) {
  const char* name = param.Name() ? param.Name() : "";
  // Signed bounds are joined with "to", as in "(-128 to 127", so that no dash meets a minus sign.
  // The bracket stays open here because the note, if there is one, goes inside it: "Name (0-255;
  // note):".
  std::string label = IsSignedType(param.Type()) ? Format("%s (%d to %d", name, (int32)min, (int32)max)
                                                 : Format("%s (%u-%u", name, min, max);
  if (param.Note() != nullptr) {
    label += "; ";
    label += param.Note();
  }
  label += "):";
  return label;
}

int32 NumericTextLimit(const HCIParamInfo_t& param) {
  // Room for "0x" and the hexadecimal digits of the maximum: 255 needs 4 characters. For unsigned
  // values this also holds the decimal form, since even 4294967295 has 10 digits and its limit is
  // 2 + 8.
  int32 limit = 2 + CountDigits(param.MaxAbsolute(), 16);
  if (IsSignedType(param.Type())) {
    const uint32 min = param.MinAbsolute();
    ASSERT_TEXT(((int32)min) < 0, "( (int32)min ) < 0");
    // Unsigned negation gives the magnitude without overflow, even for the lowest int32:
    // 2147483648 has 10 digits, so with the minus sign the limit becomes 11 instead of 10.
    const int32 decimal = 1 + CountDigits(0u - min, 10);
    if (decimal > limit) limit = decimal;
  }
  return limit;
}

int32 TextBoxLimit(const HCIParamInfo_t& param) {
  if (IsTextType(param.Type())) return (int32)param.MaxAbsolute();
  // Each byte takes two digits and a blank, except the last, which has no blank: 6 bytes need 17
  // characters.
  if (IsByteArrayType(param.Type())) return (int32)(param.MaxAbsolute() * 3 - 1);
  ASSERT_FAILED("Unhandled parameter type in CommandParametersDialog_t::CreateEditBox");
  return 0;
}

// Both texts describe the same value: an int8 of -1 gives "0xFF" and "-1".
void FormatNumericValue(int32 type, uint32 value, std::string& hex_text, std::string& decimal_text) {
  hex_text = Format("0x%X", MaskForDisplay(type, value));
  decimal_text = IsSignedType(type) ? Format("%d", (int32)value) : Format("%u", value);
}

// Empty or null text fails. The signed 8-bit and 16-bit types are held to their width here, while
// unsigned types are only converted to 32 bits, and the parameter's own range is left to
// CheckNumericValue. When a width test fails, the caller's value is untouched.
bool ConvertNumericText(int32 type, const char* text, uint32& value) {
  if (text == nullptr || *text == 0) return false;
  if (IsSignedType(type)) {
    int32 number = 0;
    if (!ConvertStringToINT32(text, number)) return false;
    if (type == eHCIPT_int8 && (number < -128 || number > 127)) return false;
    if (type == eHCIPT_int16 && (number < -32768 || number > 32767)) return false;
    value = (uint32)number;
    return true;
  }
  return ConvertStringToUINT32(text, value);
}

std::string CompanionText(int32 type, const char* text) {
  uint32 value = 0;
  if (!ConvertNumericText(type, text, value)) return "<INVALID>";
  std::string hex_text, decimal_text;
  FormatNumericValue(type, value, hex_text, decimal_text);
  // The companion shows the notation the user did not type: "16" gives "0x10", and "0x10" gives
  // "16".
  if (std::strlen(text) <= 2 || std::strncmp(text, "0x", 2) != 0) return hex_text;
  return decimal_text;
}

// Cuts the name at its first bracket, so "Handle[2]" gives "Handle"; a name without a bracket is
// returned whole, and null gives an empty prefix.
std::string ParameterNamePrefix(const char* name) {
  if (name == nullptr) return std::string();
  const char* bracket = std::strchr(name, '[');
  return bracket ? std::string(name, (size_t)(bracket - name)) : std::string(name);
}

bool NameHasPrefix(const char* name, const std::string& prefix) {
  // Only the leading characters are compared. A null name never matches, while an empty prefix
  // matches every other name.
  return name != nullptr && std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
}

// Returns the position in the list, not the value; if two entries share a value, the first one
// wins. A null list is treated like a value that is not found.
int32 FindEnumValueIndex(const List_t<HCIEnumValue_t>* values, uint32 value) {
  if (values == nullptr) return -1;
  for (int32 i = 0; i < values->CountItems(); ++i) {
    if (values->ItemAt(i)->Value() == value) return i;
  }
  return -1;
}

uint32 ChooseFirstValue(const HCIParamInfo_t& param, bool found, uint32 remembered,
                        const List_t<HCIEnumValue_t>* enum_values) {
  // A remembered value may lie outside this parameter's limits, so it is clamped: 20 with a range
  // of 1 to 10 becomes 10. The default goes through the same clamp.
  uint32 value = found ? remembered : param.DefaultValue();
  const uint32 min = param.MinAbsolute();
  const uint32 max = param.MaxAbsolute();
  // Signed bounds must be compared as signed numbers; as unsigned ones, a minimum of -128 would be
  // larger than a maximum of 127.
  if (IsSignedType(param.Type())) {
    if ((int32)value < (int32)min) value = min;
    if ((int32)value > (int32)max) value = max;
  } else {
    if (value < min) value = min;
    if (value > max) value = max;
  }
  // A value within the range may still be missing from the enumeration, which would leave no entry
  // to select, so the default replaces it. The assertions state that a definition's default must
  // itself be a listed value.
  if (enum_values != nullptr && FindEnumValueIndex(enum_values, value) < 0) {
    ASSERT_TEXT(value != param.DefaultValue(), "value != param_info->DefaultValue()");
    value = param.DefaultValue();
    ASSERT_TEXT(FindEnumValueIndex(enum_values, value) >= 0, "valid");
  }
  return value;
}

uint32 DefaultBaudRate(const char* transport, const std::vector<std::string>& used_transports) {
  // The given transport counts first if it is serial, otherwise the first serial one in the used
  // list, which is the most recent. The pointer may refer into that list's strings, so the list
  // must not change while it is in use.
  const char* chosen = IsSerialIdentifier(transport) ? transport : nullptr;
  for (size_t i = 0; chosen == nullptr && i < used_transports.size(); ++i)
    if (IsSerialIdentifier(used_transports[i].c_str())) chosen = used_transports[i].c_str();
  const char* rate_text = SerialRateText(chosen);
  if (rate_text == nullptr) return 115200;
  uint64 rate = 0;
  ReadIdentifierDecimal(rate_text, 0xFFFFFFFFull, rate);
  // A rate too large for 32 bits is capped at the highest uint32 rather than cut to its low bits.
  return rate > 0xFFFFFFFFull ? 0xFFFFFFFF : (uint32)rate;
}

// Rates above 1500000 are halved before encoding, so 3000000 is tested as 1500000, while 1500000
// itself is unchanged. CheckNumericValue uses the result only for that test and does not alter the
// user's value.
uint32 BaudRateToEncode(uint32 rate) { return rate > 1500000 ? rate >> 1 : rate; }

std::string OutOfRangeMessage(int32 type, uint32 min, uint32 max) {
  if (IsSignedType(type)) return Format("Numeric value out of range (%d-%d allowed)", (int32)min, (int32)max);
  return Format("Numeric value out of range (%u-%u allowed)", min, max);
}

bool NumberInRange(int32 type, uint32 value, uint32 min, uint32 max) {
  // The casts matter: -1 is stored as 0xFFFFFFFF, which lies within -128 to 127 only when compared
  // as signed.
  if (IsSignedType(type)) return (int32)value >= (int32)min && (int32)value <= (int32)max;
  return value >= min && value <= max;
}

const char* const cBadEscapeMessage =
    "UTF-8 string contains a bad escape sequence.  UTF-8\n"
    "string parameters support escape sequences to allow non-ASCII strings to be entered.  The supported escape\n"
    "sequences are \\\\ and \\xNN where NN is a hexadecimal\n"
    "number from 1 to FF.";

// Each output byte has an entry in source_index that tells where it began in the typed text, so
// that a later length error can be shown at the right place. The text a\x41b becomes aAb with the
// indices 0, 1 and 5. On failure, bad_at is the position of the offending backslash and out holds
// only what came before it.
bool ReplaceTextEscapes(const std::string& text, std::string& out, std::vector<int32>& source_index,
                        int32& bad_at) {
  out.clear();
  source_index.clear();
  bad_at = -1;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i];
      source_index.push_back((int32)i);
      i++;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      source_index.push_back((int32)i);
      i += 2;
      continue;
    }
    uint8 byte = 0;
    // The length test makes sure both digits exist before they are read. A zero byte is refused,
    // in line with the range given in cBadEscapeMessage.
    if (i + 3 < text.size() && text[i + 1] == 'x' && GetHexByte(text.c_str() + i + 2, &byte) && byte != 0) {
      out += (char)byte;
      source_index.push_back((int32)i);
      i += 4;
      continue;
    }
    bad_at = (int32)i;
    return false;
  }
  return true;
}

std::string StringLengthMessage(uint32 min, uint32 max) {
  return Format("String length is limited to %d\nto %d characters in length.", (int32)min, (int32)max);
}

std::string ByteLengthMessage(const char* name, uint32 min, uint32 max, bool address) {
  const char* separator = address ? "each byte being back-to-back without\na 0x prefix."
                                  : "each byte being separated by a space,\nand should not have a 0x prefix.";
  const char* shown = name ? name : "";
  std::string message = min == max ? Format("\"%s\" must be %d bytes long, with\n", shown, (int32)min)
                                   : Format("\"%s\" must be %d to %d bytes long, with\n", shown, (int32)min,
                                            (int32)max);
  return message + separator;
}

// Checks the form only and counts the pairs; empty text passes with 0 pairs. On failure, pairs
// holds the number accepted before the fault, and the two select values enclose the characters to
// mark, the last one exclusive.
bool ScanBytePairs(const std::string& text, bool address, int32& pairs, int32& select_first, int32& select_last) {
  pairs = 0;
  select_first = select_last = 0;
  const int32 length = (int32)text.size();
  int32 at = 0;
  while (at < length) {
    if (at + 1 >= length || !IsHexDigit(text[(size_t)at]) || !IsHexDigit(text[(size_t)at + 1])) {
      select_first = at;
      // The marked part is two characters, cut short at the end of the text: "01 2" marks from 3
      // to 4.
      select_last = at + 2 <= length ? at + 2 : length;
      return false;
    }
    pairs++;
    at += 2;
    // Address pairs follow each other directly, so no separator is looked for; neither is one
    // expected after the last pair.
    if (address || at == length) continue;
    // One blank, then more text.
    if (text[(size_t)at] != ' ' || at + 1 == length) {
      select_first = at;
      select_last = at + 1;
      return false;
    }
    at++;
  }
  return true;
}

std::string NotEnoughBytesQuestion(int32 pairs, int32 min) {
  const int32 missing = min - pairs;
  // One suffix serves both nouns, because each missing byte is filled by one zero byte: 4 of 6
  // gives "2 bytes with zeros".
  const char* plural = missing == 1 ? "" : "s";
  return Format("Only %d of required %d bytes specified. Fill remaining %d byte%s with zero%s?", pairs, min, missing,
                plural, plural);
}

// ---- Checks of the values read back on OK ------------------------------------

const char* const cInvalidNumberMessage = "Invalid numeric value";
const char* const cBaudRateNotEncodableMessage = "Unable to encode that baud rate.  Use a more standardized rate.";

namespace {

// Builds a failed check; success is returned as a default-constructed ValueCheck_t. By the rules
// of Windows edit controls, 0 and -1 select the whole text, n and -1 everything from n on, and a
// start of -1 selects nothing.
ValueCheck_t Refused(std::string message, int32 select_first, int32 select_last) {
  ValueCheck_t check;
  check.message = std::move(message);
  check.select_first = select_first;
  check.select_last = select_last;
  return check;
}

}  // namespace

// Text shorter than two characters compares unequal without an error. An upper-case "0X" does not
// count.
bool WrittenInHex(const std::string& text) { return text.compare(0, 2, "0x") == 0; }

// Unlike ConvertNumericText, this does not test the 8-bit and 16-bit widths, so 200 for an int8
// passes here and CheckNumericValue can answer with the allowed range. Use value only when the
// check succeeds, because a failed signed conversion may still write to it.
ValueCheck_t CheckNumericText(int32 type, const std::string& text, uint32& value) {
  bool converted = false;
  if (!text.empty()) {
    if (IsSignedType(type)) {
      int32 number = 0;
      converted = ConvertStringToINT32(text.c_str(), number);
      value = (uint32)number;
    } else {
      converted = ConvertStringToUINT32(text.c_str(), value);
    }
  }
  if (!converted) return Refused(cInvalidNumberMessage, 0, -1);
  return ValueCheck_t();
}

ValueCheck_t CheckNumericValue(int32 type, uint32 value, uint32 min, uint32 max, bool plain_rate_allowed) {
  if (!NumberInRange(type, value, min, max)) return Refused(OutOfRangeMessage(type, min, max), 0, -1);
  // Encoding is tried only to learn whether it works; the register value is dropped. With
  // plain_rate_allowed the range alone decides.
  if (type == eHCIPT_baudrate32 && !plain_rate_allowed) {
    uint16 register_value = 0;
    if (!EncodeBaudRate(BaudRateToEncode(value), &register_value)) return Refused(cBaudRateNotEncodableMessage, 0, -1);
  }
  return ValueCheck_t();
}

ValueCheck_t CheckTextValue(const std::string& text, uint32 min, uint32 max, std::string& value) {
  std::vector<int32> source_index;
  int32 bad_at = -1;
  // Marks the backslash and the character after it.
  if (!ReplaceTextEscapes(text, value, source_index, bad_at)) return Refused(cBadEscapeMessage, bad_at, bad_at + 2);
  // The limits apply to the bytes after the escapes are replaced, so \x41 counts as one.
  const uint32 length = (uint32)value.size();
  if (length < min) return Refused(StringLengthMessage(min, max), -1, 0);
  // source_index[max] is where the first surplus byte was typed, and it exists because length
  // exceeds max. With a maximum of 2, a\x41b is marked from position 5, not 2.
  if (length > max) return Refused(StringLengthMessage(min, max), source_index[(size_t)max], -1);
  return ValueCheck_t();
}

// Tests the form but not the count, which CheckByteCount does from the pairs returned here. This
// split lets a caller offer zero filling for well-formed text that is merely too short.
ValueCheck_t CheckBytePairs(const char* name, const std::string& text, bool address, uint32 min, uint32 max,
                            int32& pairs) {
  int32 select_first = 0, select_last = 0;
  if (!ScanBytePairs(text, address, pairs, select_first, select_last))
    return Refused(ByteLengthMessage(name, min, max, address), select_first, select_last);
  return ValueCheck_t();
}

ValueCheck_t CheckByteCount(const char* name, int32 pairs, uint32 min, uint32 max, bool address) {
  if ((uint32)pairs < min) return Refused(ByteLengthMessage(name, min, max, address), -1, 0);
  // The marked part starts right after the last allowed byte: for 6 bytes that is position 12 in
  // an address and 17, the blank after the sixth byte, in separated text.
  if ((uint32)pairs > max)
    return Refused(ByteLengthMessage(name, min, max, address), address ? (int32)(max * 2) : (int32)(max * 3 - 1), -1);
  return ValueCheck_t();
}

// Pass the pair count of a successful scan. The address text "0102" with 2 pairs and a minimum of
// 4 becomes "01020000"; text that already has enough pairs comes back unchanged.
std::string ZeroFilled(const std::string& text, int32 pairs, uint32 min, bool address) {
  std::string filled = text;
  for (uint32 i = (uint32)pairs; i < min; ++i) filled += address ? "00" : " 00";
  return filled;
}

// ---- Layout -------------------------------------------------------------------

std::vector<Rect_t> LayoutBitmapBoxes(const std::vector<Rect_t>& frames, int32 top) {
  const int32 n = (int32)frames.size();
  std::vector<Rect_t> placed(frames);
  if (n == 0) return placed;
  // Even and odd boxes are measured apart because they form the left and right columns of the
  // two-column layout.
  int32 widest_even = 0, widest_odd = 0;
  for (int32 i = 0; i < n; ++i) {
    int32 width = frames[(size_t)i].Width();
    if (i % 2 == 0) {
      if (width > widest_even) widest_even = width;
    } else if (width > widest_odd) {
      widest_odd = width;
    }
  }
  const int32 widest = widest_even > widest_odd ? widest_even : widest_odd;
  // Every row takes the height of the first box, so the boxes are expected to be equally high.
  const int32 height = frames[0].Height();
  for (int32 i = 0; i < n; ++i) {
    Point_t corner;
    // One row is used if all boxes fit in 500 at the widest width with gaps of 20: three boxes of
    // 100 need 340 and start at 10, 130 and 250.
    if (n * widest + (n - 1) * 20 <= 500) {
      corner = Point_t{(widest + 20) * i + 10, top};
    } else if (widest_even + widest_odd + 20 <= 500) {
      // Two columns come next, filled row by row. Four boxes of 150 would need 660 in one row, so
      // they go in pairs at 10 and 180.
      corner = Point_t{i % 2 == 0 ? 10 : widest_even + 30, top + (i / 2) * height};
    } else {
      corner = Point_t{10, top + i * height};
    }
    placed[(size_t)i].MoveTo(corner);
  }
  return placed;
}

// The amount is the old position minus the new one, so scrolling down gives a negative amount. For
// a code not handled here the result is false and amount stays unset.
bool ScrollAmount(uint16 code, int32 position, int32 thumb_position, int32 range, int32& amount) {
  switch (code) {
    case SB_LINEUP: amount = 20; break;
    case SB_LINEDOWN: amount = -20; break;
    case SB_PAGEUP: amount = 100; break;
    case SB_PAGEDOWN: amount = -100; break;
    case SB_THUMBPOSITION: amount = position - thumb_position; break;
    default: return false;
  }
  // These two steps keep the new position between 0 and range: a line up from 10 gives 10 instead
  // of 20, and a page down from 90 with a range of 100 gives -10.
  if (position - amount < 0) amount = position;
  if (position - amount > range) amount = position - range;
  return true;
}
