#pragma once
// The value rules of the command parameters dialog that need no widgets:
// which control a parameter gets, its labels and text limits, how numbers are
// shown and read back, the escapes of texts, the byte pairs of arrays and
// addresses with their messages, the checks of every value on OK (range, baud
// rate, text length, hex pairs) with the box text and selection they give, the
// first value from the parameter memory, the baud rate of a transport, and the
// pieces of the layout (bitmap boxes, scrolling) that are pure arithmetic.
// Built without Qt (library hcidefdb_values).
#include <string>
#include <vector>

#include "hcidefdb/hciparaminfo.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

// The control a parameter is shown with.
enum ParamControlKind_t : uint8 {
  ePCK_none = 0,       // no control (opcodes, aggregates but the HID report)
  ePCK_check_box,      // boolean types
  ePCK_numeric_edit,   // numbers without enumeration or bitmap: main box and companion
  ePCK_enum_combo,     // numbers with an enumeration
  ePCK_bitmap,         // numbers with a bitmap: one check box per value
  ePCK_bdaddr_combo,   // device address
  ePCK_connhandle_combo,
  ePCK_errorcode_combo,
  ePCK_baudrate_combo,
  ePCK_text_edit,      // texts (escapes) and byte arrays (hex pairs)
};

ParamControlKind_t ParamControlKind(const HCIParamInfo_t& param);
// The number types (unsigned and signed groups).
bool IsNumberType(int32 type);
// The text types (27, 31) and the byte-array types (28, 29, 30, 37).
bool IsTextType(int32 type);
bool IsByteArrayType(int32 type);

// "%s (%d to %d" for the signed types, "%s (%u-%u" for the others, then
// "; " and the note when there is one, then "):".
std::string FormatRangeLabel(const HCIParamInfo_t& param, uint32 min, uint32 max);
// The character limit of a numeric main box: 2 + the hexadecimal digits of the
// maximum; for the signed types at least 1 + the decimal digits of -minimum
// (whose minimum must be negative, asserted).
int32 NumericTextLimit(const HCIParamInfo_t& param);
// The character limit of a text or byte-array box: the maximum, or three
// characters per byte less one; 0 (after an assertion) for other types.
int32 TextBoxLimit(const HCIParamInfo_t& param);

// "0x%X" of the value (8 bits of an int8, 16 of an int16) and "%d" (signed
// types) or "%u".
void FormatNumericValue(int32 type, uint32 value, std::string& hex_text, std::string& decimal_text);
// Converts a numeric box's text by the type: int8 and int16 must lie in their
// signed ranges; false for an empty or unconvertible text.
bool ConvertNumericText(int32 type, const char* text, uint32& value);
// What the companion box shows for the main box's text: the decimal form of a
// text beginning with "0x" (longer than 2 characters), the hexadecimal form of
// any other valid text, "<INVALID>" for an invalid one.
std::string CompanionText(int32 type, const char* text);

// The name up to its first "[" (the whole name without one).
std::string ParameterNamePrefix(const char* name);
// Whether the name begins with the prefix.
bool NameHasPrefix(const char* name, const std::string& prefix);

// The first value of a number: the remembered value when found, else the
// default, clamped into the absolute bounds (signed comparison for the signed
// types) and replaced by the default when it is not one of the enumeration's
// values (enum_values may be null).
uint32 ChooseFirstValue(const HCIParamInfo_t& param, bool found, uint32 remembered,
                        const List_t<HCIEnumValue_t>* enum_values);
// The index of the first value equal to value, or -1.
int32 FindEnumValueIndex(const List_t<HCIEnumValue_t>* values, uint32 value);

// The baud rate shown first: the transport name when it begins with "com",
// else the first used transport that does; the digits after its "@"; 115200
// without such a transport or without "@".
uint32 DefaultBaudRate(const char* transport, const std::vector<std::string>& used_transports);
// The rate that the encoder is asked about: rates above 1,500,000 are sent at
// half the value.
uint32 BaudRateToEncode(uint32 rate);

// ---- Numbers read back ---------------------------------------------------------
// The message of a number outside minimum .. maximum.
std::string OutOfRangeMessage(int32 type, uint32 min, uint32 max);
// Inside minimum .. maximum, compared signed for the signed types.
bool NumberInRange(int32 type, uint32 value, uint32 min, uint32 max);

// ---- Texts ----------------------------------------------------------------------
extern const char* const cBadEscapeMessage;
// Replaces "\\" by "\" and "\xNN" (NN not 00) by that byte. False at a bad
// escape, bad_at then being the index of its backslash. source_index[i] is
// the index in the entered text where output character i began.
bool ReplaceTextEscapes(const std::string& text, std::string& out, std::vector<int32>& source_index,
                        int32& bad_at);
// "String length is limited to %d\nto %d characters in length."
std::string StringLengthMessage(uint32 min, uint32 max);

// ---- Byte arrays and device addresses ------------------------------------------
// The length message: fixed (min == max) or variable form, with the
// separator text of byte arrays or of the address.
std::string ByteLengthMessage(const char* name, uint32 min, uint32 max, bool address);
// Reads the text as hexadecimal pairs, separated by one blank (byte arrays)
// or back to back (address). True with the number of pairs; false at the
// first break of the rule with the selection to show (first .. last - 1):
// the separator after a valid pair, else the two characters of the bad pair.
bool ScanBytePairs(const std::string& text, bool address, int32& pairs, int32& select_first, int32& select_last);
// "Only %d of required %d bytes specified. Fill remaining %d byte%s with zero%s?"
std::string NotEnoughBytesQuestion(int32 pairs, int32 min);
// Whether too few pairs are offered to be filled with zeros.
inline bool OffersZeroFill(int32 pairs, uint32 min) { return pairs > 0 && (uint32)pairs < min && min > 10; }

// ---- Checks of the values read back on OK --------------------------------------
// The verdict on a value read back from its box: accepted (no message), or the
// text of the "Invalid Parameter" box and the part of the box's text to select
// (first .. last as the edit box takes them: 0, -1 is all of it, -1, 0 the end).
struct ValueCheck_t {
  std::string message;
  int32 select_first = 0;
  int32 select_last = -1;
  bool Accepted() const { return message.empty(); }
};
extern const char* const cInvalidNumberMessage;
extern const char* const cBaudRateNotEncodableMessage;
// Whether a number was entered in hexadecimal (it begins with "0x"): the
// parameter is then shown in hexadecimal next time.
bool WrittenInHex(const std::string& text);
// The number of a box's text: the signed conversion for the signed types
// (without the int8 and int16 bounds of ConvertNumericText: the range check
// names the bounds), else the unsigned one. An empty or unconvertible text is
// refused with "Invalid numeric value".
ValueCheck_t CheckNumericText(int32 type, const std::string& text, uint32& value);
// A number against minimum .. maximum (the out-of-range message), and a baud
// rate against what the rate register can hold, unless the command carries
// the rate as it is (plain_rate_allowed).
ValueCheck_t CheckNumericValue(int32 type, uint32 value, uint32 min, uint32 max, bool plain_rate_allowed);
// A text parameter: escapes replaced into value, then its length against
// minimum .. maximum; a text that is too long is selected from its first
// character beyond the maximum.
ValueCheck_t CheckTextValue(const std::string& text, uint32 min, uint32 max, std::string& value);
// The hexadecimal pairs of a byte array or an address, with the length
// message of the parameter when they break the rule.
ValueCheck_t CheckBytePairs(const char* name, const std::string& text, bool address, uint32 min, uint32 max,
                            int32& pairs);
// The number of pairs against minimum .. maximum; too many are selected from
// the first pair beyond the maximum.
ValueCheck_t CheckByteCount(const char* name, int32 pairs, uint32 min, uint32 max, bool address);
// The text with zero bytes added until it holds the minimum number of pairs.
std::string ZeroFilled(const std::string& text, int32 pairs, uint32 min, bool address);

// ---- Layout ---------------------------------------------------------------------
// Places the check boxes of a bitmap: frames (at 0, 0) of each box in order,
// moved to their places below `top`. One row when they fit in 500 pixels, else
// two columns (even and odd values) when those fit, else one column.
std::vector<Rect_t> LayoutBitmapBoxes(const std::vector<Rect_t>& frames, int32 top);
// The window scroll bar's codes (the low word of a WM_VSCROLL's wParam).
enum : uint16 {
  SB_LINEUP = 0,
  SB_LINEDOWN = 1,
  SB_PAGEUP = 2,
  SB_PAGEDOWN = 3,
  SB_THUMBPOSITION = 4,
  SB_THUMBTRACK = 5,
  SB_TOP = 6,
  SB_BOTTOM = 7,
  SB_ENDSCROLL = 8,
};
// The amount by which the content moves (positive: down) for a scroll code;
// false for the codes that do nothing. The amount is limited so that the new
// position (position - amount) stays within 0 .. range.
bool ScrollAmount(uint16 code, int32 position, int32 thumb_position, int32 range, int32& amount);
