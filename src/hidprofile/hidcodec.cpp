// The HID encoder and decoder over the HID definitions, and the hooks through
// which the definition codec reaches them.
#include "hidprofile/hidcodec.h"

#include <cstring>

#include "btprotocol/btprotocolcontainer.h"
#include "hcidefdb/codec/codechooks.h"
#include "hcidefdb/hcidefdb.h"
#include "hidprofile/reportdescriptor.h"
#include "hidprofile/reportparser.h"
#include "prefs/btprefs.h"
#include "win32support/assertsupport.h"

namespace {

// Every report field becomes one field of the decoder.
class HIDDecoderReportParser_t : public ReportParser_t {
 public:
  // The parser is borrowed for one DecodeHIDReport call, so the decoder it points to outlives it.
  explicit HIDDecoderReportParser_t(HIDDecoder_t* decoder) : m_decoder(decoder) {}
  void ReportItemDecoded(const char* field_name, int32 value, bool relative, const char* value_name) override {
    // The signed value travels as its 32-bit pattern and the relative flag fills the value_signed
    // argument: a relative movement of -1 arrives as 0xFFFFFFFF marked signed, and a receiver
    // needs that mark to show it as -1.
    m_decoder->HIDFieldDecoded(field_name, (uint32)value, true, relative, value_name, nullptr);
  }

 private:
  HIDDecoder_t* m_decoder;
};

// Lets a caller decode without deriving from HIDDecoder_t: fields go to the sink and the
// descriptor is the one given. Both pointers are borrowed and must stay valid while the decoder is
// in use; the descriptor may be null, the sink may not.
class SinkDecoder_t : public HIDDecoder_t {
 public:
  SinkDecoder_t(HIDFieldSink_t* sink, ReportDescriptor_t* descriptor) : m_sink(sink), m_descriptor(descriptor) {}
  void HIDFieldDecoded(const char* name, uint32 value, bool value_valid, bool value_signed, const char* text,
                       const char* extra) override {
    m_sink->HIDFieldDecoded(name, value, value_valid, value_signed, text, extra);
  }
  ReportDescriptor_t* ActiveReportDescriptor() override { return m_descriptor; }

 private:
  HIDFieldSink_t* m_sink;
  ReportDescriptor_t* m_descriptor;
};

}  // namespace

// ---- encoder ----------------------------------------------------------------------------
status_t HIDCommandEncoder_t::ReportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const status_t status = VReportError(format, args);
  va_end(args);
  return status;
}

status_t HIDCommandEncoder_t::EncodeHIDTransaction(const BTProtocolContainer_t& container, uint8* buffer, int32* length,
                                                   int32 capacity) {
  *length = 0;
  // The length is already 0 here and is set again only at the very end, so each failure leaves 0
  // even when bytes were written to the buffer.
  if (!container.VerifyContent()) return eSTAT_invalid_command;
  if (capacity > c_hid_max_transaction_size) capacity = c_hid_max_transaction_size;
  // One flag per parameter the container can hold, so no count of
  // parameters overruns the table.
  uint8 used[BTProtocolContainer_t::cMaxParams];
  // An entry that stays 0 marks a parameter nobody has claimed, which the last loop refuses.
  memset(used, 0, sizeof used);

  const int32 index = container.FindParameterIndex("Transaction Type");
  uint32 value = 0;
  bool has_int = false;
  bool is_signed = false;
  const char* text = index < 0 ? nullptr : container.FindParameterValue("Transaction Type", value, has_int, is_signed);
  // The type may be given as a number or as a name. A parameter that is present but holds neither
  // counts as missing.
  if (index < 0 || (!has_int && text == nullptr)) {
    ReportError("Missing parameter \"Transaction Type\"");
    return eSTAT_missing_parameter;
  }
  used[index] = 1;
  const HCICommandInfo_t* transaction = nullptr;
  if (has_int) {
    transaction = g_hiddef_db.FindCommand((uint16)(value & 0xFFFF));
    if (transaction == nullptr) {
      ReportError("Invalid parameter \"Transaction Type\" value 0x%X", value);
      return eSTAT_invalid_command_code;
    }
  } else {
    transaction = g_hiddef_db.FindCommandByName(text);
    if (transaction == nullptr) {
      ReportError("Invalid parameter \"Transaction Type\" string value \"%s\"", text);
      return eSTAT_invalid_command_code;
    }
  }
  int32 count = 0;
  // The used table is shared with this call: the parameters it encodes must be marked there, or
  // the loop below would refuse them as extra. The type was marked before, as it has already
  // selected the definition.
  const status_t status =
      AddParamsToCommandBuffer(transaction, container, buffer, capacity, used, &count, nullptr, nullptr);
  if (!success(status)) return status;
  // The link's address is no part of the transaction.
  for (const char* name : {"Connection_Handle", "BD_ADDR"}) {
    const int32 at = container.FindParameterIndex(name);
    if (at >= 0) used[at] = 1;
  }
  // Runs last because only now is it known what the definition consumed. A misspelled name
  // therefore gives an error instead of being dropped silently; the first leftover is the one
  // reported.
  for (int32 i = 0; i < container.CountParams(); i++) {
    if (used[i] == 0) {
      ReportError("Extra parameter \"%s\"", container.ParamName(i));
      return eSTAT_extra_parameter;
    }
  }
  *length = count;
  return eSTAT_ok;
}

// ---- decoder ----------------------------------------------------------------------------
void HIDDecoder_t::ParameterDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                                    const char* note) {
  // A count of 0 or less marks a field without a value. It is still passed on, but must not change
  // the remembered ID or type.
  HIDFieldDecoded(name, value, count > 0, is_signed, text, note);
  if (name == nullptr || count <= 0) return;
  // Remembered for DecodeHIDReport, which has no arguments for them. The definition must therefore
  // place both fields before the report data.
  if (strcmp(name, "Report ID") == 0) m_report_id = (int32)value;
  if (strcmp(name, "Report Type") == 0) m_report_type = (int32)value;
}

status_t HIDDecoder_t::DecodeHIDTransaction(const uint8* bytes, int32 length) {
  if (bytes == nullptr || length < 1) return eSTAT_data_length_mismatch;
  // The upper four bits of the header select the definition: 0xA3 looks up command 0xA. The header
  // itself is not skipped, so the parameters start with it and remaining counts it.
  const HCICommandInfo_t* transaction = g_hiddef_db.FindCommand((uint16)(bytes[0] >> 4));
  if (transaction == nullptr) return eSTAT_invalid_command_code;
  HIDFieldDecoded("event", 0, false, false, "hid", nullptr);
  // Clears what an earlier transaction on this instance left behind. An ID of -1 means that no
  // report ID was decoded, as with devices that declare none.
  m_report_id = -1;
  m_report_type = 0;
  int32 remaining = length;
  const status_t status = DecodeCommandParams(transaction, bytes, &remaining);
  if (!success(status)) return status;
  // Leftover bytes are an error, though the fields decoded so far have already been delivered to
  // HIDFieldDecoded.
  return remaining > 0 ? (status_t)eSTAT_extra_parameter : (status_t)eSTAT_ok;
}

status_t HIDDecoder_t::DecodeHIDReport(int32* length, const uint8* bytes) {
  ReportDescriptor_t* descriptor = ActiveReportDescriptor();
  if (descriptor == nullptr) return eSTAT_missing_report_descriptor;
  int32 size = 0;
  // Besides the descriptor bytes and their size, this fills the begin and end of the report inside
  // them, which the parser needs below. It depends on the ID that ParameterDecoded stored.
  const uint8* data = descriptor->FindReport(m_report_id, &size, &m_report_begin, &m_report_end);
  if (data == nullptr || size == 0) return eSTAT_missing_report_descriptor;
  const char* name = descriptor->Name();
  // The name alone is not enough for boot mode: the descriptor must also be read-only and the ID 1
  // or 2, so an editable descriptor that carries the same name is parsed normally.
  const bool boot_mode = (m_report_id == 1 || m_report_id == 2) && descriptor->IsReadOnly() && name != nullptr &&
                         strcmp(name, cBootReportDescriptorName) == 0;
  HIDDecoderReportParser_t parser(this);
  const status_t status = parser.Parse(data, size, nullptr, bytes, *length, m_report_type, m_report_begin, m_report_end,
                                       m_report_id, boot_mode);
  // The report takes the whole rest of the transaction, so success leaves nothing for the
  // extra-bytes check in DecodeHIDTransaction. On failure the length stays as it was.
  if (success(status)) *length = 0;
  return status;
}

status_t DecodeHIDTransactionInto(HIDFieldSink_t* sink, ReportDescriptor_t* descriptor, const uint8* bytes,
                                  int32 length) {
  // A fresh decoder for each call, so no report ID or type carries over between transactions.
  SinkDecoder_t decoder(sink, descriptor);
  return decoder.DecodeHIDTransaction(bytes, length);
}

// ---- what the definition codec calls ---------------------------------------------------------
bool HIDEncoderCurrentRepDescHasIDs(bool* has_ids, const void* extract_info) {
  const EncoderExtractInfo_t* info = (const EncoderExtractInfo_t*)extract_info;
  // The encoder base also serves encoders that are not for HID; the dynamic cast turns those into
  // null, which is handled like an absent descriptor.
  HIDCommandEncoder_t* encoder = info != nullptr ? dynamic_cast<HIDCommandEncoder_t*>(info->instance) : nullptr;
  ReportDescriptor_t* descriptor = encoder != nullptr ? encoder->ReportDescriptor() : nullptr;
  if (descriptor == nullptr) {
    // Only a HID encoder with a descriptor attached encodes HID transactions.
    ASSERT_FAILED(
        "dynamic_cast<const HIDCommandEncoder_t*>(info->instance) != NULL && ( (HIDCommandEncoder_t*)info->instance "
        ")->ReportDescriptor()");
    return false;
  }
  *has_ids = descriptor->HasReportIDs();
  return true;
}

bool HIDDecoderCurrentRepDescHasIDs(bool* has_ids, const void* extract_info) {
  // Here extract_info is the decoder itself, not an info structure as in the encoder hook. It must
  // have been converted to void* from an HCIDefDecoderBase_t*, since the cast back adjusts
  // nothing.
  HIDDecoder_t* decoder = dynamic_cast<HIDDecoder_t*>((HCIDefDecoderBase_t*)const_cast<void*>(extract_info));
  if (decoder == nullptr) return false;
  ReportDescriptor_t* descriptor = decoder->ActiveReportDescriptor();
  // Without a descriptor the transaction's header still decodes, as if the
  // device declared no IDs; its report then fails as missing its descriptor.
  *has_ids = descriptor != nullptr && descriptor->HasReportIDs();
  return true;
}

status_t HIDDecodeReport(HCIDefDecoderBase_t* decoder, int32* remaining, const uint8* data) {
  // Reached from within DecodeCommandParams, so the ID and type decoded earlier in the same
  // transaction are already stored. A decoder of another kind has no descriptor to offer and gets
  // the same error as a missing one.
  HIDDecoder_t* hid = dynamic_cast<HIDDecoder_t*>(decoder);
  if (hid == nullptr) return eSTAT_missing_report_descriptor;
  return hid->DecodeHIDReport(remaining, data);
}
