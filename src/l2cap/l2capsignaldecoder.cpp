// Decoding of signalling commands for the packet log, and the PSM names.
#include "l2cap/l2capsignaldecoder.h"

#include <cstring>
#include <string>

#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

namespace {

// One row of a lookup table. A null text is legal and marks a value that is recognised but has
// nothing to say, which differs from a value with no row at all.
struct ValueText_t {
  uint32 value;
  const char* text;
};

const ValueText_t c_command_names[] = {
    {1, "Command reject"},         {2, "Connection request"},    {3, "Connection response"},
    {4, "Configuration request"},  {5, "Configure response"},    {6, "Disconnection request"},
    {7, "Disconnection response"}, {8, "Echo request"},          {9, "Echo response"},
    {10, "Information request"},   {11, "Information response"},
};
const ValueText_t c_reject_reasons[] = {
    {0, "Command not understood"}, {1, "Signalling MTU exceeded"}, {2, "Invalid CID in request"}};
const ValueText_t c_connect_results[] = {{0, "Connection successful"},
                                         {1, "Connection pending"},
                                         {2, "Connection refused - PSM not supported"},
                                         {3, "Connection refused - security block"},
                                         {4, "Connection refused - no resources available"}};
const ValueText_t c_connect_statuses[] = {
    {0, "No further information available"}, {1, "Authentication pending"}, {2, "Authorization pending"}};
// Flags are matched as a whole 16-bit value, not bit by bit: 0 is accepted without text, 1 is a
// continuation, and 2 or 3 makes the Enum call fail.
const ValueText_t c_config_flags[] = {{0, nullptr}, {1, "Continuation"}};
const ValueText_t c_config_results[] = {{0, "Success"},
                                        {1, "Failure - unacceptable parameters"},
                                        {2, "Failure - rejected (no reason provided)"},
                                        {3, "Failure - unknown options)"}};
const ValueText_t c_info_types[] = {{1, "Connectionless MTU"}};
const ValueText_t c_info_results[] = {{0, "Success"}, {1, "Not supported"}};
const ValueText_t c_option_types[] = {
    {1, "Maximum Transmission Unit"}, {2, "Flush Timeout"}, {3, "Quality of Service"}};
const ValueText_t c_service_types[] = {{0, "No traffic"}, {1, "Best effort"}, {2, "Guaranteed"}};

// Linear search, with the row count deduced from the array so that a table can grow without other
// edits. Success is told by the return value, not by the text, which may be null; on failure *text
// is left untouched.
template <size_t N>
bool FindText(const ValueText_t (&table)[N], uint32 value, const char** text) {
  for (const ValueText_t& row : table) {
    if (row.value == value) {
      *text = row.text;
      return true;
    }
  }
  return false;
}

// Reads fields of one command's data, within its remaining length.
class Reader_t {
 public:
  Reader_t(L2CAPSignalDecoder_t* decoder, const uint8* bytes, int32 remaining)
      : m_decoder(decoder), m_bytes(bytes), m_remaining(remaining) {}
  int32 Remaining() const { return m_remaining; }
  const uint8* Position() const { return m_bytes; }
  // Does no bounds check, so the caller must already have compared count with Remaining().
  void Skip(int32 count) {
    m_bytes += count;
    m_remaining -= count;
  }

  // Assembles a little-endian value of up to 4 bytes by starting at the last one: bytes 34 12 give
  // 0x12, then 0x1234. When too few bytes are left, nothing is consumed and *value is unchanged.
  status_t Read(int32 size, uint32* value) {
    if (m_remaining < size) return eSTAT_missing_parameter;
    uint32 v = 0;
    for (int32 i = size - 1; i >= 0; i--) v = (v << 8) | m_bytes[i];
    Skip(size);
    *value = v;
    return eSTAT_ok;
  }
  status_t Field(const char* name, int32 size, const char* note = nullptr, uint32* out = nullptr) {
    uint32 value = 0;
    const status_t status = Read(size, &value);
    if (status != eSTAT_ok) return status;
    m_decoder->L2CAPFieldDecoded(name, value, true, nullptr, note);
    if (out != nullptr) *out = value;
    return eSTAT_ok;
  }
  // Like Field, but the value must have a row in the table. An unlisted value is reported only
  // through the status: its bytes are consumed, yet the decoder gets no field for it.
  template <size_t N>
  status_t Enum(const char* name, int32 size, const ValueText_t (&table)[N], uint32* out = nullptr) {
    uint32 value = 0;
    const status_t status = Read(size, &value);
    if (status != eSTAT_ok) return status;
    const char* text = nullptr;
    if (!FindText(table, value, &text)) return eSTAT_unrecognized_enum_name;
    m_decoder->L2CAPFieldDecoded(name, value, true, text, nullptr);
    if (out != nullptr) *out = value;
    return eSTAT_ok;
  }

 private:
  L2CAPSignalDecoder_t* m_decoder;
  const uint8* m_bytes;
  int32 m_remaining;
};

// Leaves the enclosing function on the first status other than eSTAT_ok, so fields decoded before
// the failure have already been reported. The do/while wrapper makes it act as one statement, also
// under an unbraced if.
#define TRY(expression)                              \
  do {                                               \
    const status_t try_status_ = (expression);       \
    if (try_status_ != eSTAT_ok) return try_status_; \
  } while (0)

// Walks type, length, value options until the data runs out; an empty list is valid. Each option
// type may appear once per command.
status_t DecodeOptions(L2CAPSignalDecoder_t* decoder, Reader_t& in) {
  bool seen[4] = {false, false, false, false};
  while (in.Remaining() > 0) {
    if (in.Remaining() < 2) return eSTAT_missing_parameter;
    const uint8 whole_type = in.Position()[0];
    // The top bit is the hint flag and the low seven bits select the option: 0x81 is an MTU option
    // marked as a hint. The log gets the unmasked byte.
    const uint8 type = whole_type & 0x7F;
    const uint8 length = in.Position()[1];
    const char* name = nullptr;
    // This lookup also protects seen[]: only types 1 to 3 get past it, so the index stays within
    // the four entries. The hint bit does not excuse an unknown type.
    if (!FindText(c_option_types, type, &name)) return eSTAT_unrecognized_enum_name;
    // Quality of Service takes 22 bytes: flags and service type at 1 each, plus five 4-byte
    // fields. The other two options hold a single 16-bit value.
    if (length != (type == 3 ? 22 : 2)) return eSTAT_data_length_mismatch;
    if (seen[type]) return eSTAT_duplicate_option;
    seen[type] = true;
    decoder->L2CAPFieldDecoded("Type", whole_type, true, name, (whole_type & 0x80) ? "hint" : nullptr);
    decoder->L2CAPFieldDecoded("Length", length, true, nullptr, nullptr);
    in.Skip(2);
    if (type == 1) {
      TRY(in.Field("MTU", 2));
    } else if (type == 2) {
      TRY(in.Field("Flush Timeout", 2, "multiples of 1.25 ms, 1=no retransmission, 0xFFFF=infinite"));
    } else {
      TRY(in.Field("Flags", 1));
      TRY(in.Enum("Service type", 1, c_service_types));
      TRY(in.Field("Token Rate", 4, "bytes/sec, 0xFFFFFFFF=max"));
      TRY(in.Field("Token Bucket Size", 4, "0=none, 0xFFFFFFFF=maximum"));
      TRY(in.Field("Peak Bandwidth", 4, "bytes/sec, 0=unknown"));
      TRY(in.Field("Latency", 4, "microsecs; 0xFFFFFFFF=don't care"));
      TRY(in.Field("Delay Variation", 4, "microsecs; 0xFFFFFFFF=don't care"));
    }
  }
  return eSTAT_ok;
}

// Decodes the fields that follow the 4-byte command header. Bytes left over are not an error here;
// they stay in the reader for DecodeSignallingPacket to judge.
status_t DecodeCommandData(L2CAPSignalDecoder_t* decoder, uint8 code, Reader_t& in) {
  switch (code) {
    case 1: {
      uint32 reason = 0;
      TRY(in.Enum("Reason", 2, c_reject_reasons, &reason));
      if (reason == 1) {
        TRY(in.Field("Maximum signalling MTU", 2));
      } else if (reason == 2) {
        TRY(in.Field("Local CID", 2, "CID on sender of reject"));
        TRY(in.Field("Remote CID", 2, "CID on receiver of reject"));
      }
      return eSTAT_ok;
    }
    case 2: {
      uint32 psm = 0;
      // Uses Read instead of Enum so that a PSM without a known name is still logged, as "Unknown"
      // or "Illegal", and decoding goes on.
      TRY(in.Read(2, &psm));
      decoder->L2CAPFieldDecoded("PSM", psm, true, L2CAPPSMName((uint16)psm), nullptr);
      return in.Field("Source CID", 2, "CID on sender of request");
    }
    case 3:
      TRY(in.Field("Destination CID", 2, "CID on sender of response"));
      TRY(in.Field("Source CID", 2, "CID on receiver of response"));
      TRY(in.Enum("Result", 2, c_connect_results));
      return in.Enum("Status", 2, c_connect_statuses);
    case 4:
      TRY(in.Field("Destination CID", 2, "CID on receiver of request"));
      TRY(in.Enum("Flags", 2, c_config_flags));
      return DecodeOptions(decoder, in);
    case 5:
      TRY(in.Field("Source CID", 2, "CID on receiver of response"));
      TRY(in.Enum("Flags", 2, c_config_flags));
      TRY(in.Enum("Result", 2, c_config_results));
      return DecodeOptions(decoder, in);
    case 6:
      TRY(in.Field("Destination CID", 2, "CID on receiver of request"));
      return in.Field("Source CID", 2, "CID on sender of request");
    case 7:
      TRY(in.Field("Destination CID", 2, "CID on sender of response"));
      return in.Field("Source CID", 2, "CID on receiver of response");
    case 8:
    case 9: {
      std::string text;
      for (int32 i = 0; i < in.Remaining(); i++) {
        // Room for a space, two hex digits and the terminator; the first byte is printed without
        // the space.
        char pair[4];
        snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", in.Position()[i]);
        text += pair;
      }
      decoder->L2CAPFieldDecoded("Data", 0, false, text.c_str(), nullptr);
      // The loop only peeked at the bytes. Without this skip the caller would report the echo data
      // as an extra parameter.
      in.Skip(in.Remaining());
      return eSTAT_ok;
    }
    case 10:
      return in.Enum("InfoType", 2, c_info_types);
    case 11:
      TRY(in.Enum("InfoType", 2, c_info_types));
      TRY(in.Enum("Result", 2, c_info_results));
      return in.Field("acceptable connectionless MTU", 2);
    default:
      return eSTAT_l2cap_unknown_signal;
  }
}

}  // namespace

// Decodes one command from its header on. A negative status from the fields takes precedence over
// a length mismatch, and leftover bytes are checked last.
status_t L2CAPSignalDecoder_t::DecodeSignallingPacket(const uint8* bytes, int32 size) {
  if (size < 4) return eSTAT_missing_parameter;
  const uint8 code = bytes[0];
  const char* name = nullptr;
  if (!FindText(c_command_names, code, &name)) return eSTAT_l2cap_unknown_signal;
  const int32 length = ReadUINT16LittleEndian(bytes + 2);
  L2CAPFieldDecoded("Command", code, true, name, nullptr);
  L2CAPFieldDecoded("Identifier", bytes[1], true, nullptr, nullptr);
  L2CAPFieldDecoded("Length", (uint32)length, true, nullptr, nullptr);
  const int32 present = size - 4;
  const bool mismatch = size != length + 4;
  // The reader gets the smaller of the declared and the present length. With size 10 and a
  // declared length of 8, 6 bytes are present, so 6 are readable; fields that fit are still logged
  // before the error is returned.
  Reader_t in(this, bytes + 4, length < present ? length : present);
  const status_t status = DecodeCommandData(this, code, in);
  if (status < 0) return status;
  if (mismatch) return eSTAT_data_length_mismatch;
  if (in.Remaining() != 0) return eSTAT_extra_parameter;
  return eSTAT_ok;
}

const char* L2CAPPSMName(uint16 psm) {
  switch (psm) {
    case 0x0001:
      return "SDP";
    case 0x0011:
      return "HID Control";
    case 0x0013:
      return "HID Interrupt";
    case 0xF20F:
      return "Corvanta Over-the-Air Firmware Update";
    case 0xF30D:
      return "Corvanta Over-the-Air Firmware Update (Legacy PSM)";
    default:
      // A valid PSM has an odd low byte, so an unlisted 0x1001 is "Unknown" while 0x1000 is
      // "Illegal".
      return (psm & 1) ? "Unknown" : "Illegal";
  }
}

// Takes either a full PSM or its low byte as a service code: 0xF20F and 15 both give "OTAFWU". The
// values 1, 17 and 19 are the same in both forms.
const char* L2CAPServiceNameForPSM(uint16 psm_or_code) {
  switch (psm_or_code) {
    case 0x0001:
      return "SDP";
    case 0x0011:
    case 0x0013:
      return "HID";
    case 0xF20F:
    case 0xF30D:
    case 15:
    case 13:
      return "OTAFWU";
    default:
      ASSERT_FAILED("Unhandled PSM to L2CAP service name conversion");
      return "ERROR";
  }
}

// Not an exact inverse of L2CAPServiceNameForPSM: "HID" gives only the control PSM, and the name
// returned for 0xF30D leads back to 0xF20F. Matching is case-sensitive, and a null or unknown name
// gives 0.
uint16 L2CAPPSMForServiceName(const char* name) {
  if (name == nullptr) return 0;
  if (strcmp(name, "SDP") == 0) return 0x0001;
  if (strcmp(name, "HID") == 0) return 0x0011;
  if (strcmp(name, "OTAFWU-Legacy") == 0) return 0xF30D;
  if (strcmp(name, "OTAFWU") == 0) return 0xF20F;
  return 0;
}
