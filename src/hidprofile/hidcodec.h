#pragma once
// HID transactions of the HID profile as commands of "HIDDef.txt": the
// encoder turns a request's named values into the bytes of one transaction
// (header byte, then its parameters), the decoder turns the bytes of one
// transaction back into named fields and decodes the report inside it with a
// report descriptor. Each owner of a decoder supplies the field callback and
// the descriptor in force; each owner uses its own instance.
#include <cstdarg>

#include "hcidefdb/codec/hcidefdecoderbase.h"
#include "hcidefdb/codec/hcidefencoderbase.h"
#include "win32support/supportdefs.h"

class ReportDescriptor_t;

// The L2CAP state's encode buffer; an encoded transaction is refused once it
// would be longer than what one L2CAP packet carries.
constexpr int32 c_hid_encode_buffer_size = 1028;
constexpr int32 c_hid_max_transaction_size = 1024;

class HIDCommandEncoder_t : public HCIDefEncoderBase_t {
 public:
  status_t ReportError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  // The descriptor in force for the current encode (none outside one).
  virtual ReportDescriptor_t* ReportDescriptor() = 0;
  virtual status_t VReportError(const char* format, va_list args) = 0;

  // buffer holds capacity bytes (at most c_hid_max_transaction_size of them
  // are used); length gets the transaction's length.
  status_t EncodeHIDTransaction(const BTProtocolContainer_t& container, uint8* buffer, int32* length,
                                int32 capacity = c_hid_max_transaction_size);
};

class HIDDecoder_t : public HCIDefDecoderBase_t {
 public:
  void ParameterDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                        const char* note) override;
  bool DecodingCommandComplete() override { return true; }
  virtual void HIDFieldDecoded(const char* name, uint32 value, bool value_valid, bool value_signed, const char* text,
                               const char* extra) = 0;
  virtual ReportDescriptor_t* ActiveReportDescriptor() = 0;

  status_t DecodeHIDTransaction(const uint8* bytes, int32 length);
  // The report that fills the rest of the transaction; *length becomes 0 on
  // success.
  status_t DecodeHIDReport(int32* length, const uint8* bytes);

  int32 ReportID() const { return m_report_id; }
  int32 ReportType() const { return m_report_type; }

 private:
  int32 m_report_id = -1;
  int32 m_report_type = 0;
  int32 m_report_begin = 0;
  int32 m_report_end = 0;
};

// A decoder whose fields and descriptor come from outside (the hooks of the
// server library: the packet log, the script events, the parameter memory).
class HIDFieldSink_t {
 public:
  virtual ~HIDFieldSink_t() = default;
  virtual void HIDFieldDecoded(const char* name, uint32 value, bool value_valid, bool value_signed, const char* text,
                               const char* extra) = 0;
};
status_t DecodeHIDTransactionInto(HIDFieldSink_t* sink, ReportDescriptor_t* descriptor, const uint8* bytes,
                                  int32 length);
