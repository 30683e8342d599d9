/*
 * Converts between Perl values and the named parameters of the client protocol, and builds the
 * results that functions hand back to a script. Towards the server, ConvertHashToParameters passes
 * each hash entry to ConvertValue, which picks a parameter form from the value's flags and spreads
 * an array over parameters named "key[0]", "key[1]" and so on. Towards the script,
 * ConvertParametersToHash gathers such elements into an array under the base name again. The first
 * direction reports failure as a status, the second as a text from MakeScriptResult. While
 * g_script_debug is on, both directions print what they convert, with secret values masked.
 */
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "kessa/btclient.h"
#include "kessa/datastring.h"
#include "win32support/usererrorsupport.h"
#include "kessa/scriptvalues.h"

bool g_script_debug = false;

namespace {

// The limits lie 0.001 outside the 32-bit range, the same tolerance ConvertValue allows around a
// whole number, so a value such as 4294967295.0005 is still accepted and becomes 0xFFFFFFFF.
constexpr double cLowestNumber = -2147483648.001;
constexpr double cHighestNumber = 4294967295.001;
// "%s[%d]" names of array elements are built in a buffer of 90 characters.
constexpr I32 cMaxArrayKeyLength = 86;

// The mask has a fixed length, so a trace does not even show how long a PIN or key is.
const char* const c_masked = "********";

// SvROK has to come first: SvRV has a meaning only for a reference. A blessed array passes as
// well, because the type of the referent is tested and not its class.
bool IsArrayRef(SV* value) { return SvROK(value) && SvTYPE(SvRV(value)) == SVt_PVAV; }

// A magical value is read through its magic when it is a magical scalar; any
// other magical value is refused.
enum Magic_t { eMG_none, eMG_read, eMG_refused };
Magic_t ReadMagic(pTHX_ SV* value) {
  if (!SvGMAGICAL(value)) return eMG_none;
  if (SvTYPE(value) != SVt_PVMG) return eMG_refused;
  // mg_get refreshes the value and its flags, so callers run this before they test SvPOK, SvIOK or
  // SvNOK; flags read earlier could describe the previous content.
  mg_get(value);
  return eMG_read;
}

const char* StringOf(pTHX_ SV* value) {
  // A value can be flagged as text and still have no buffer; it then counts as the empty text, so
  // callers can print and send the result without a null test.
  if (SvPVX(value) == nullptr) return "";
  return SvPVX(value);
}

// The printed name and the name that decides about masking are separate arguments, since
// IsSecretParameter compares whole names and would not recognise an element name such as
// "Link_Key[0]".
void TraceValue(pTHX_ const char* name, const char* secret_base, uint32 value, bool is_signed) {
  if (!g_script_debug) return;
  if (IsSecretParameter(secret_base)) {
    KessaPrintf(aTHX_ "   \"%s\" => %s\n", name, c_masked);
  } else if (is_signed) {
    KessaPrintf(aTHX_ "   \"%s\" => %d\n", name, (int)(int32)value);
  } else {
    KessaPrintf(aTHX_ "   \"%s\" => %u\n", name, (unsigned)value);
  }
}

void TraceText(pTHX_ const char* name, const char* secret_base, const char* text) {
  if (!g_script_debug) return;
  KessaPrintf(aTHX_ "   \"%s\" => \"%s\"\n", name, IsSecretParameter(secret_base) ? c_masked : text);
}

// Prints the flag word instead of the value, which tells what kind of value was refused without
// showing its content.
void PrintIllegalMember(pTHX_ const char* key, SV* value) {
  KessaPrintf(aTHX_ "Kessa USAGE ERROR: Illegal hash member type (key \"%s\")\n", key);
  KessaPrintf(aTHX_ "                  SvFLAGS(value) = %08X\n", (unsigned)SvFLAGS(value));
  KessaPrintf(aTHX_ "                  See Perl\\lib\\core\\sv.h define of SVf_IOK and relatives\n");
}

// An integer value as a parameter: its low 32 bits, signed when negative.
void IntegerOf(pTHX_ SV* value, uint32& bits, bool& is_signed) {
  // Perl marks integers it holds as unsigned with SvIsUV, and these must be read through SvUVX.
  // For the others the sign decides: -5 gives bits 0xFFFFFFFB with is_signed true, while 5 gives
  // bits 5 with is_signed false.
  if (SvIsUV(value)) {
    bits = (uint32)SvUVX(value);
    is_signed = false;
  } else {
    IV number = SvIVX(value);
    bits = (uint32)number;
    is_signed = number < 0;
  }
}

// One array element: integers and texts only.
status_t ConvertArrayElement(pTHX_ const char* key, I32 index, SV* element, BTProtocolContainer_t& parameters) {
  // ConvertArray has limited the key to 86 characters, so the two brackets and the terminator
  // leave room for an index of 7 digits: 86 + 2 + 7 + 1 = 96.
  char name[96];
  std::snprintf(name, sizeof name, "%s[%d]", key, (int)index);
  Magic_t magic = ReadMagic(aTHX_ element);
  if (magic == eMG_refused) return eSTAT_invalid_parameter;
  // A value fetched through magic is sent as text when it has one, even if it also has an integer
  // form. Without magic the integer test below comes first.
  if (magic == eMG_read && SvPOK(element)) {
    parameters.AddStringParameter(name, StringOf(aTHX_ element));
    if (g_script_debug) {
      KessaPrintf(aTHX_ "      [%d] => \"%s\"\n", (int)index,
                  IsSecretParameter(key) ? c_masked : StringOf(aTHX_ element));
    }
    return eSTAT_ok;
  }
  if (SvIOK(element)) {
    uint32 bits = 0;
    bool is_signed = false;
    IntegerOf(aTHX_ element, bits, is_signed);
    parameters.AddIntParameter(name, bits, is_signed);
    if (g_script_debug) {
      // Masking goes by the key of the whole array, not by the element name built above.
      if (IsSecretParameter(key)) {
        KessaPrintf(aTHX_ "      [%d] => %s\n", (int)index, c_masked);
      } else if (is_signed) {
        KessaPrintf(aTHX_ "      [%d] => %d\n", (int)index, (int)(int32)bits);
      } else {
        KessaPrintf(aTHX_ "      [%d] => %u\n", (int)index, (unsigned)bits);
      }
    }
    return eSTAT_ok;
  }
  if (SvPOK(element)) {
    parameters.AddStringParameter(name, StringOf(aTHX_ element));
    if (g_script_debug) {
      KessaPrintf(aTHX_ "      [%d] => \"%s\"\n", (int)index,
                  IsSecretParameter(key) ? c_masked : StringOf(aTHX_ element));
    }
    return eSTAT_ok;
  }
  // A number that is not an integer, a reference or an undefined value has no
  // parameter form; skipping it would renumber nothing and lose the value.
  PrintIllegalMember(aTHX_ name, element);
  return eSTAT_invalid_parameter;
}

status_t ConvertArray(pTHX_ const char* key, I32 key_length, AV* array, BTProtocolContainer_t& parameters) {
  if (key_length > cMaxArrayKeyLength) {
    KessaPrintf(aTHX_ "Kessa INTERNAL ERROR: insufficient array parameter name buffer\n");
    return eSTAT_max_parameter_length;
  }
  if (g_script_debug) KessaPrintf(aTHX_ "   \"%s\" => Reference to array:\n", key);
  // av_top_index gives the last index, which is -1 for an empty array; the loop then does not run
  // and the key adds no parameter at all.
  SSize_t last = av_top_index(array);
  for (SSize_t index = 0; index <= last; index++) {
    SV** element = av_fetch(array, index, 0);
    // With a last argument of 0, av_fetch creates nothing and returns null for a hole in a sparse
    // array. A hole is refused like an undefined element, so the server does not receive an array
    // with a gap in its numbering.
    if (element == nullptr || *element == nullptr) {
      char name[96];
      std::snprintf(name, sizeof name, "%s[%d]", key, (int)index);
      PrintIllegalMember(aTHX_ name, &PL_sv_undef);
      return eSTAT_invalid_parameter;
    }
    status_t status = ConvertArrayElement(aTHX_ key, (I32)index, *element, parameters);
    // Elements converted before the bad one stay in the container, so a caller must not send it
    // after a failure.
    if (!success(status)) return status;
  }
  return eSTAT_ok;
}

// The order of the tests is the rule: text from magic, integer, floating point, text, array
// reference. A Perl scalar can carry several forms at once, and moving a test changes which one is
// sent; a scalar with both integer and text flags goes out as an integer here.
status_t ConvertValue(pTHX_ const char* key, I32 key_length, SV* value, BTProtocolContainer_t& parameters) {
  Magic_t magic = ReadMagic(aTHX_ value);
  if (magic == eMG_refused) return eSTAT_invalid_parameter;
  if (magic == eMG_read && SvPOK(value)) {
    parameters.AddStringParameter(key, StringOf(aTHX_ value));
    TraceText(aTHX_ key, key, StringOf(aTHX_ value));
    return eSTAT_ok;
  }
  if (SvIOK(value)) {
    uint32 bits = 0;
    bool is_signed = false;
    IntegerOf(aTHX_ value, bits, is_signed);
    parameters.AddIntParameter(key, bits, is_signed);
    TraceValue(aTHX_ key, key, bits, is_signed);
    return eSTAT_ok;
  }
  if (SvNOK(value)) {
    double number = SvNVX(value);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(number >= cLowestNumber && number <= cHighestNumber)) {
      KessaPrintf(aTHX_ "Kessa USAGE ERROR: Illegal hash member type (key \"%s\")\n", key);
      KessaPrintf(aTHX_
                  "                  Value is floating point, out of the negative\n"
                  "                  0x80000000 to positive 0xFFFFFFFF range: %e.\n",
                  number);
      return eSTAT_invalid_parameter;
    }
    double magnitude = std::fabs(number);
    double whole = std::floor(magnitude + 0.001);
    // Both sums fall in the same unit only close to a whole number. 4.9995 gives floor(5.0005) = 5
    // and floor(5.9985) = 5 and is sent as 5; 5.5 gives 5 and 6 and is refused.
    if (whole != std::floor(magnitude + 0.999)) {
      KessaPrintf(aTHX_ "Kessa USAGE ERROR: Illegal hash member type (key \"%s\")\n", key);
      KessaPrintf(aTHX_ "                  Value is non-integral floating point: %e.\n", number);
      return eSTAT_invalid_parameter;
    }
    // A tiny negative number such as -0.0005 rounds to 0 and is sent as an unsigned zero.
    bool negative = number < 0 && whole != 0;
    // The negation is done in 64 bits because 2147483648 has no positive 32-bit signed form;
    // -2147483648 becomes bits 0x80000000.
    uint32 bits = negative ? (uint32)(-(int64)whole) : (uint32)(int64)whole;
    parameters.AddIntParameter(key, bits, negative);
    TraceValue(aTHX_ key, key, bits, negative);
    return eSTAT_ok;
  }
  if (SvPOK(value)) {
    parameters.AddStringParameter(key, StringOf(aTHX_ value));
    TraceText(aTHX_ key, key, StringOf(aTHX_ value));
    return eSTAT_ok;
  }
  // Tested after the scalar forms. The elements go through ConvertArrayElement, which has no case
  // for references, so a nested array is refused.
  if (IsArrayRef(value)) return ConvertArray(aTHX_ key, key_length, (AV*)SvRV(value), parameters);
  if (SvROK(value)) {
    KessaPrintf(aTHX_ "Kessa USAGE ERROR: key \"%s\" => ILLEGAL\n", key);
    return eSTAT_invalid_parameter;
  }
  PrintIllegalMember(aTHX_ key, value);
  return eSTAT_invalid_parameter;
}

// A parameter value as a script value.
SV* ValueOf(pTHX_ const char* text, bool has_int, uint32 value, bool is_signed) {
  // The caller owns the returned value. Text alone gives a string, a number alone an integer, and
  // both together the double form below unless the text merely spells the number.
  if (text != nullptr && !has_int) return newSVpv(text, 0);
  if (text == nullptr) {
    // From 0x80000000 up an unsigned value is made as a UV, so it stays positive even where an IV
    // has 32 bits.
    if (!is_signed && value >= 0x80000000u) return newSVuv(value);
    return newSViv(is_signed ? (IV)(int32)value : (IV)value);
  }
  uint32 parsed = 0;
  // With text "5" and value 5 a plain string is enough, since Perl converts it to the same number
  // when needed.
  if (ConvertStringToUINT32(text, parsed) && parsed == value) return newSVpv(text, 0);
  // Both forms at once: an enumerated value keeps its name and its code.
  SV* dual = newSVpv(text, 0);
  (void)SvUPGRADE(dual, SVt_PVNV);
  // newSVpv has already set the text flag; adding the integer flag makes both forms valid. In the
  // script the value then compares as its name with eq and as its code with ==.
  if (!is_signed && value >= 0x80000000u) {
    SvUV_set(dual, value);
    SvIOK_on(dual);
    SvIsUV_on(dual);
  } else {
    SvIV_set(dual, is_signed ? (IV)(int32)value : (IV)value);
    SvIOK_on(dual);
  }
  return dual;
}

void TraceOutValue(pTHX_ const char* prefix, const char* secret_base, const char* text, bool has_int, uint32 value,
                   bool is_signed) {
  if (!g_script_debug) return;
  bool secret = IsSecretParameter(secret_base);
  // Values below 0x80000000 look the same with %d and %u, so the unsigned format is needed just
  // for larger values without the sign flag.
  bool as_signed = is_signed || value < 0x80000000u;
  if (text != nullptr && !has_int) {
    KessaPrintf(aTHX_ "%s\"%s\"\n", prefix, secret ? c_masked : text);
  } else if (secret) {
    KessaPrintf(aTHX_ "%s%s\n", prefix, c_masked);
  } else if (text == nullptr) {
    if (as_signed) {
      KessaPrintf(aTHX_ "%s%d\n", prefix, (int)(int32)value);
    } else {
      KessaPrintf(aTHX_ "%s%u\n", prefix, (unsigned)value);
    }
  } else if (as_signed) {
    KessaPrintf(aTHX_ "%s%d, \"%s\"\n", prefix, (int)(int32)value, text);
  } else {
    KessaPrintf(aTHX_ "%s%u, \"%s\"\n", prefix, (unsigned)value, text);
  }
}

// The base of an array element name ("Handles" of "Handles[2]"), or -1 when
// the name is not one; -2 when it ends in "]" but is malformed.
int ArrayBaseLength(const char* name, size_t length) {
  // For "Handles[2]" the length is 10, the backward scan finds "[" at index 7, the digit check
  // passes and 7 is returned. "Handles[x]" gives -2, and so does a lone "]". The number itself is
  // not returned.
  if (length == 0 || name[length - 1] != ']') return -1;
  const char* open = nullptr;
  for (size_t index = length - 1; index-- > 0;) {
    if (name[index] == '[') {
      open = name + index;
      break;
    }
  }
  if (open == nullptr) return -2;
  for (const char* digit = open + 1; digit < name + length - 1; digit++) {
    if (*digit < '0' || *digit > '9') return -2;
  }
  return (int)(open - name);
}

void StoreInHash(pTHX_ HV* hash, const char* key, I32 key_length, SV* value) {
  // hv_store takes over the caller's reference when it succeeds. When it returns null the
  // reference is still ours and has to be given up, or the value would leak.
  if (hv_store(hash, key, key_length, value, 0) == nullptr) SvREFCNT_dec(value);
}

}  // namespace

bool IsSecretParameter(const char* name) {
  // Parameter names are compared without regard to case, so "pin_code" is masked as well.
  return name != nullptr && (strcasecmp(name, "PIN_Code") == 0 || strcasecmp(name, "Link_Key") == 0);
}

void KessaPrintf(pTHX_ const char* format, ...) {
  va_list args;
  va_start(args, format);
  PerlIO_vprintf(PerlIO_stdout(), format, args);
  va_end(args);
}

bool GetScriptBytes(pTHX_ SV* value, std::string& bytes) {
  STRLEN length = 0;
  // The _nomg form reads the value without running its get magic a second time.
  const char* text = SvPV_nomg_const(value, length);
  if (!SvUTF8(value)) {
    bytes.assign(text, length);
    return true;
  }
  // Downgraded on a copy, as SvPVbyte downgrades, but refused where SvPVbyte
  // would die: the caller answers with its status.
  SV* copy = sv_2mortal(newSVpvn_flags(text, length, SVf_UTF8));
  // The TRUE argument makes a failed downgrade return false instead of raising a Perl exception. A
  // character such as U+00E9, two bytes in the UTF-8 form, becomes the single byte 0xE9; U+0100 is
  // refused. The mortal copy leaves the script's own string as it was.
  if (!sv_utf8_downgrade(copy, TRUE)) return false;
  text = SvPV_const(copy, length);
  bytes.assign(text, length);
  return true;
}

bool GetScriptInteger(pTHX_ SV* value, int64& out) {
  // Whenever false is returned, out keeps its old value.
  Magic_t magic = ReadMagic(aTHX_ value);
  if (magic == eMG_refused) return false;
  // An argument is sent as 32 bits: a wider value is no integer of the rule,
  // never its low 32 bits (4294967296 would be 0, a handle 0x100000005 5).
  if (SvIOK(value)) {
    if (SvIsUV(value)) {
      UV number = SvUVX(value);
      if (number > 0xFFFFFFFFu) return false;
      out = (int64)number;
    } else {
      IV number = SvIVX(value);
      // The lower limit is that of a signed and the upper limit that of an unsigned 32-bit
      // integer, hence the 64-bit result: -1 and 4294967295 stay distinct.
      if (number < -(IV)0x80000000LL || number > (IV)0xFFFFFFFFLL) return false;
      out = (int64)number;
    }
    return true;
  }
  if (SvNOK(value)) {
    double number = SvNVX(value);
    if (!(number >= cLowestNumber && number <= cHighestNumber)) return false;
    int64 whole = (int64)std::floor(std::fabs(number) + 0.002);
    out = number < 0 ? -whole : whole;
    return true;
  }
  // SvPOKp is tested too, because a value read through magic may carry just the private text flag.
  if ((SvPOK(value) || SvPOKp(value)) && SvPVX(value) != nullptr) {
    const char* text = SvPVX(value);
    // "5\0junk" is not the text 5.
    if (std::memchr(text, 0, SvCUR(value)) != nullptr) return false;
    uint32 unsigned_value = 0;
    int32 signed_value = 0;
    // The unsigned reading is tried first and covers the range up to 0xFFFFFFFF; the signed one
    // then picks up texts that the first refused.
    if (ConvertStringToUINT32(text, unsigned_value)) {
      out = unsigned_value;
      return true;
    }
    if (ConvertStringToINT32(text, signed_value)) {
      out = signed_value;
      return true;
    }
  }
  return false;
}

status_t ConvertHashToParameters(pTHX_ HV* hash, BTProtocolContainer_t& parameters) {
  // Resets the hash's own iterator, which the script's each and keys share. Entries arrive in
  // Perl's internal order, so the order of the parameters is not that of the script's source.
  hv_iterinit(hash);
  HE* entry;
  while ((entry = hv_iternext(hash)) != nullptr) {
    I32 key_length = 0;
    const char* key = hv_iterkey(entry, &key_length);
    SV* value = hv_iterval(hash, entry);
    // The copy ends at key_length and is terminated, as the C string functions in ConvertValue
    // require.
    std::string key_text(key, (size_t)key_length);
    status_t status = ConvertValue(aTHX_ key_text.c_str(), key_length, value, parameters);
    if (!success(status)) return status;
  }
  if (g_script_debug) KessaPrintf(aTHX_ "\n");
  return eSTAT_ok;
}

SV* ConvertParametersToHash(pTHX_ const char* transport, const BTProtocolContainer_t& parameters, HV* hash) {
  // The content is verified before anything is read, since the loop below relies on the flags,
  // texts and integers of the parameters agreeing with each other.
  if (!parameters.VerifyContent()) return MakeScriptResult(aTHX_ transport, "WaitForEvent", eSTAT_invalid_parameter);
  for (int32 index = 0; index < parameters.CountParams(); index++) {
    const char* name = parameters.ParamName(index);
    size_t length = name != nullptr ? std::strlen(name) : 0;
    int base_length = ArrayBaseLength(name != nullptr ? name : "", length);
    if (length == 0 || base_length == -2) {
      // Entries stored before the bad name remain in the hash; the caller tells failure from
      // success by the non-null result.
      return MakeScriptResult(aTHX_ transport, "WaitForEvent", eSTAT_invalid_parameter);
    }
    uint32 value = 0;
    bool has_int = false;
    bool is_signed = false;
    // The first parameter of a name is what a lookup by name finds; a second
    // one of the same name is read by its position.
    int32 found = -1;
    const char* text = parameters.FindParameter(name, found, value, has_int, is_signed);
    if (found != index) {
      text = nullptr;
      has_int = false;
      // Walk to the parameter itself: its values follow the running counts.
      int32 string_index = 0;
      int32 int_index = 0;
      // Texts and integers are kept in separate lists without gaps, so a parameter's position in
      // each is the number of earlier parameters that have that kind. After one with text and one
      // with both, a third finds its text at position 2 and its integer at position 1.
      for (int32 walk = 0; walk < index; walk++) {
        uint8 flags = parameters.GetUINT8(BTProtocolContainer_t::cItem_param_flags, walk);
        if (flags & BTProtocolContainer_t::cParam_has_string) string_index++;
        if (flags & BTProtocolContainer_t::cParam_has_int) int_index++;
      }
      uint8 flags = parameters.GetUINT8(BTProtocolContainer_t::cItem_param_flags, index);
      if (flags & BTProtocolContainer_t::cParam_has_string) {
        text = parameters.GetSTRING(BTProtocolContainer_t::cItem_param_strings, string_index);
      }
      if (flags & BTProtocolContainer_t::cParam_has_int) {
        has_int = true;
        value = parameters.GetUINT32(BTProtocolContainer_t::cItem_param_ints, int_index);
      }
      is_signed = (flags & BTProtocolContainer_t::cParam_signed) != 0;
    }
    SV* script_value = ValueOf(aTHX_ text, has_int, value, is_signed);
    if (base_length >= 0) {
      std::string base(name, (size_t)base_length);
      SV** existing = hv_fetch(hash, base.c_str(), (I32)base.size(), 0);
      AV* array;
      // The first element of a base name creates the array and later ones find it here. If a plain
      // value already stands under that name, the new array replaces it.
      if (existing != nullptr && IsArrayRef(*existing)) {
        array = (AV*)SvRV(*existing);
      } else {
        array = newAV();
        // newRV_noinc hands the array's single reference to the new reference value, so the hash
        // becomes its owner.
        StoreInHash(aTHX_ hash, base.c_str(), (I32)base.size(), newRV_noinc((SV*)array));
      }
      if (g_script_debug) {
        char prefix[160];
        std::snprintf(prefix, sizeof prefix, "   \"%s\"->[%d] => ", base.c_str(), (int)(av_top_index(array) + 1));
        TraceOutValue(aTHX_ prefix, base.c_str(), text, has_int, value, is_signed);
      }
      // Elements are placed in order of arrival; the number in the parameter's name is not used.
      // av_push takes over the reference to script_value.
      av_push(array, script_value);
    } else {
      if (g_script_debug) {
        char prefix[160];
        std::snprintf(prefix, sizeof prefix, "   \"%s\" => ", name);
        TraceOutValue(aTHX_ prefix, name, text, has_int, value, is_signed);
      }
      // A plain name that occurs twice leaves the later value in the hash.
      StoreInHash(aTHX_ hash, name, (I32)length, script_value);
    }
  }
  if (parameters.CountBYTEARRAY(BTProtocolContainer_t::cItem_data) == 1) {
    int32 size = 0;
    const uint8* bytes = parameters.CountBYTEARRAY(BTProtocolContainer_t::cItem_data) == 1
                             ? parameters.GetBYTEARRAY(BTProtocolContainer_t::cItem_data, size, 0)
                             : nullptr;
    std::string text = FormatDataString(bytes, bytes != nullptr ? (size_t)size : 0);
    if (g_script_debug) KessaPrintf(aTHX_ "   \"data\" => \"%s\"\n", text.c_str());
    // Stored after the parameters, so the data item replaces a parameter that is also named
    // "data".
    StoreInHash(aTHX_ hash, "data", 4, newSVpvn(text.data(), text.size()));
  }
  if (g_script_debug) KessaPrintf(aTHX_ "\n");
  return nullptr;
}

SV* CheckEventHashArgument(pTHX_ SV* argument, HV*& hash, const char* transport, const char* function) {
  hash = nullptr;
  // Magic runs first so that the reference test sees the fetched value.
  if (SvGMAGICAL(argument)) mg_get(argument);
  if (!SvROK(argument) || SvTYPE(SvRV(argument)) != SVt_PVHV) {
    return MakeScriptResult(aTHX_ transport, function, eSTAT_invalid_parameter);
  }
  HV* candidate = (HV*)SvRV(argument);
  if (HvUSEDKEYS(candidate) != 0) return MakeScriptResult(aTHX_ transport, function, eSTAT_invalid_parameter);
  // The hash is borrowed from the argument without raising its reference count, so it must not be
  // used beyond the lifetime of that argument.
  hash = candidate;
  return nullptr;
}

SV* MakeScriptResult(pTHX_ const char* transport, const char* name, status_t status) {
  // Both results are mortal: Perl frees them later, and a caller that wants to keep one has to
  // take its own reference.
  if (success(status)) return sv_newmortal();
  std::string text = "Kessa::";
  text += name;
  text += " failed: ";
  text += StatusText(status);
  // The server's packet log gets the line too; its own failure is not news.
  TheClient().Log(text.c_str(), transport);
  // The detail is emptied after the line has been built and logged, so that it does not linger
  // until the next result.
  g_status_detail[0] = 0;
  return sv_2mortal(newSVpvn(text.data(), text.size()));
}
