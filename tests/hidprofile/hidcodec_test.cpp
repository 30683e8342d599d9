// The HID encoder and decoder over the shipped HID definitions: transactions
// chosen by name or number, the link's address items left out, surplus and
// unknown parameters, the bound of the caller's buffer, and decoding of whole
// transactions whose reports are named by the boot descriptor and by a
// descriptor without report IDs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hidprofile/hidcodec.h"
#include "hidprofile/reportdescriptor.h"
#include "prefs/btprefs.h"
#include "hiddefinitions.h"

namespace {

typedef std::vector<uint8> Bytes_t;

class Encoder_t : public HIDCommandEncoder_t {
 public:
  explicit Encoder_t(ReportDescriptor_t* descriptor) : m_descriptor(descriptor) { HIDDefinitions(); }
  ReportDescriptor_t* ReportDescriptor() override { return m_descriptor; }
  status_t VReportError(const char* format, va_list args) override {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    errors.push_back(text);
    return eSTAT_ok;
  }
  status_t Encode(const BTProtocolContainer_t& request, Bytes_t& out, int32 capacity = c_hid_max_transaction_size) {
    uint8 buffer[c_hid_encode_buffer_size];
    int32 length = -1;
    const status_t status = EncodeHIDTransaction(request, buffer, &length, capacity);
    out.assign(buffer, buffer + (success(status) ? length : 0));
    return status;
  }
  std::vector<std::string> errors;

 private:
  ReportDescriptor_t* m_descriptor;
};

class Decoder_t : public HIDDecoder_t {
 public:
  explicit Decoder_t(ReportDescriptor_t* descriptor) : m_descriptor(descriptor) { HIDDefinitions(); }
  void HIDFieldDecoded(const char* name, uint32 value, bool valid, bool is_signed, const char* text,
                       const char*) override {
    std::string line = name != nullptr ? name : "";
    if (valid) line += "=" + (is_signed ? std::to_string((int32)value) : std::to_string(value));
    if (text != nullptr) line += " '" + std::string(text) + "'";
    fields.push_back(line);
  }
  ReportDescriptor_t* ActiveReportDescriptor() override { return m_descriptor; }
  status_t Decode(const Bytes_t& bytes) {
    fields.clear();
    return DecodeHIDTransaction(bytes.data(), (int32)bytes.size());
  }
  bool Has(const std::string& field) const {
    for (const std::string& f : fields)
      if (f == field) return true;
    return false;
  }
  std::vector<std::string> fields;

 private:
  ReportDescriptor_t* m_descriptor;
};

// A descriptor that holds a reference of its own for the test.
struct Descriptor_t {
  Descriptor_t(const char* name, const Bytes_t& bytes) {
    HIDDefinitions();
    status_t status = eSTAT_ok;
    descriptor = new ReportDescriptor_t(name, bytes.data(), (int32)bytes.size(), &status);
    EXPECT_EQ(status, eSTAT_ok);
  }
  ~Descriptor_t() { descriptor->ReleaseReference(); }
  ReportDescriptor_t* descriptor;
};

Descriptor_t& Boot() {
  static Descriptor_t* boot = [] {
    Descriptor_t* d =
        new Descriptor_t(cBootReportDescriptorName,
                         Bytes_t(cBootReportDescriptor, cBootReportDescriptor + sizeof cBootReportDescriptor));
    d->descriptor->SetReadOnly(true);
    return d;
  }();
  return *boot;
}

// A mouse without report IDs: three buttons, five padding bits, X and Y.
const Bytes_t c_plain_mouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
                               0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                               0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
                               0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};

BTProtocolContainer_t Request(std::initializer_list<std::pair<const char*, const char*>> texts,
                              std::initializer_list<std::pair<const char*, uint32>> numbers = {}) {
  BTProtocolContainer_t request;
  for (const auto& t : texts) request.AddStringParameter(t.first, t.second);
  for (const auto& n : numbers) request.AddIntParameter(n.first, n.second, false);
  return request;
}

TEST(HIDEncoder, TransactionsByNameAndNumberAreTheSame) {
  Encoder_t encoder(Boot().descriptor);
  struct Case_t {
    BTProtocolContainer_t request;
    Bytes_t bytes;
  };
  Case_t cases[] = {
      {Request({{"Transaction Type", "GET_REPORT"}, {"Report Type", "Input"}}, {{"Size", 0}, {"Report ID", 1}}),
       {0x41, 0x01}},
      {Request({}, {{"Transaction Type", 4}, {"Size", 0}, {"Report Type", 1}, {"Report ID", 1}}), {0x41, 0x01}},
      {Request({{"Transaction Type", "GET_REPORT"}, {"Report Type", "Feature"}},
               {{"Size", 1}, {"Report ID", 2}, {"Buffer Size", 0x1234}}),
       {0x4B, 0x02, 0x34, 0x12}},
      {Request({{"Transaction Type", "SET_REPORT"}, {"Report Type", "Feature"}, {"Data", "70"}}, {{"Report ID", 0x70}}),
       {0x53, 0x70, 0x70}},
      {Request({{"Transaction Type", "SET_PROTOCOL"}, {"Protocol or Idle Rate", "Boot Protocol"}}), {0x70}},
      {Request({{"Transaction Type", "HID_CONTROL"}, {"Control Operation", "VIRTUAL_CABLE_UNPLUG"}}), {0x15}},
      // The link's address travels with the request but is no part of the bytes.
      {Request({{"Transaction Type", "GET_PROTOCOL"}, {"BD_ADDR", "0002725B1C3D"}}, {{"Connection_Handle", 0x40}}),
       {0x60}},
  };
  for (Case_t& c : cases) {
    Bytes_t out;
    EXPECT_EQ(encoder.Encode(c.request, out), eSTAT_ok) << (encoder.errors.empty() ? "" : encoder.errors.back());
    EXPECT_EQ(out, c.bytes);
  }
  EXPECT_TRUE(encoder.errors.empty());
}

TEST(HIDEncoder, RefusalsSayWhy) {
  Encoder_t encoder(Boot().descriptor);
  struct Case_t {
    BTProtocolContainer_t request;
    status_t status;
    const char* error;
  };
  Case_t cases[] = {
      {Request({{"Report Type", "Input"}}), eSTAT_missing_parameter, "Missing parameter \"Transaction Type\""},
      {Request({{"Transaction Type", "GET_REPORTS"}}), eSTAT_invalid_command_code,
       "Invalid parameter \"Transaction Type\" string value \"GET_REPORTS\""},
      {Request({}, {{"Transaction Type", 0x2}}), eSTAT_invalid_command_code,
       "Invalid parameter \"Transaction Type\" value 0x2"},
      {Request({{"Transaction Type", "GET_PROTOCOL"}, {"Colour", "blue"}}), eSTAT_extra_parameter,
       "Extra parameter \"Colour\""},
  };
  for (Case_t& c : cases) {
    encoder.errors.clear();
    Bytes_t out;
    EXPECT_EQ(encoder.Encode(c.request, out), c.status);
    ASSERT_FALSE(encoder.errors.empty());
    EXPECT_EQ(encoder.errors.back(), c.error);
  }
}

TEST(HIDEncoder, NothingBeyondTheCallersBound) {
  Encoder_t encoder(Boot().descriptor);
  std::string data;
  for (int i = 0; i < 1000; i++) data += i == 0 ? "AB" : " AB";
  BTProtocolContainer_t request = Request(
      {{"Transaction Type", "SET_REPORT"}, {"Report Type", "Output"}, {"Data", data.c_str()}}, {{"Report ID", 1}});
  Bytes_t out;
  // 1002 bytes fit one L2CAP packet; a caller with a smaller buffer is refused.
  EXPECT_EQ(encoder.Encode(request, out), eSTAT_ok);
  EXPECT_EQ(out.size(), 1002u);
  EXPECT_EQ(encoder.Encode(request, out, 100), eSTAT_max_parameter_length);
  EXPECT_TRUE(out.empty());
  // A capacity above what one packet carries is held to it.
  EXPECT_EQ(encoder.Encode(request, out, 100000), eSTAT_ok);
}

TEST(HIDDecoder, BootReportsGiveNamedFields) {
  Decoder_t decoder(Boot().descriptor);
  // DATA input, report 1: Left Shift, 'a'.
  ASSERT_EQ(decoder.Decode({0xA1, 0x01, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}), eSTAT_ok);
  EXPECT_EQ(decoder.fields.front(), "event 'hid'");
  EXPECT_TRUE(decoder.Has("Report Type=1 'Input'"));
  EXPECT_TRUE(decoder.Has("Report ID=1"));
  EXPECT_TRUE(decoder.Has("Left Shift=1"));
  EXPECT_TRUE(decoder.Has("Key[0]=4 'a and A'"));
  // Report 2, the mouse: relative X and Y are signed.
  ASSERT_EQ(decoder.Decode({0xA1, 0x02, 0x05, 0xFF, 0x10}), eSTAT_ok);
  EXPECT_TRUE(decoder.Has("Button 1=1"));
  EXPECT_TRUE(decoder.Has("Button 3=1"));
  EXPECT_TRUE(decoder.Has("dX=-1"));
  EXPECT_TRUE(decoder.Has("dY=16"));
  // A boot-protocol mouse sends more than the boot descriptor describes.
  EXPECT_EQ(decoder.Decode({0xA1, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05}), eSTAT_ok);
}

TEST(HIDDecoder, FailuresAndWhatWasDeliveredBefore) {
  Decoder_t boot(Boot().descriptor);
  // No definition for the header's transaction type: not even the marker.
  EXPECT_EQ(boot.Decode({0x20, 0x01}), eSTAT_invalid_command_code);
  EXPECT_TRUE(boot.fields.empty());
  // A report ID the descriptor does not declare.
  EXPECT_EQ(boot.Decode({0xA1, 0x03, 0x00}), eSTAT_missing_report_descriptor);
  EXPECT_TRUE(boot.Has("Report ID=3"));
  // Bytes after a transaction that ends with its header.
  EXPECT_EQ(boot.Decode({0x00, 0x01}), eSTAT_extra_parameter);
  EXPECT_EQ(boot.Decode({}), eSTAT_data_length_mismatch);
  // No descriptor at all: the report is missing its descriptor, the header
  // fields are still there.
  Decoder_t none(nullptr);
  EXPECT_EQ(none.Decode({0xA1, 0x01, 0x02}), eSTAT_missing_report_descriptor);
  EXPECT_TRUE(none.Has("Report Type=1 'Input'"));
}

TEST(HIDDecoder, ADescriptorWithoutReportIDs) {
  Descriptor_t mouse("Plain mouse", c_plain_mouse);
  Decoder_t decoder(mouse.descriptor);
  ASSERT_EQ(decoder.Decode({0xA1, 0x02, 0x81, 0x7F}), eSTAT_ok);
  EXPECT_FALSE(decoder.Has("Report ID=2"));
  EXPECT_TRUE(decoder.Has("Button 2=1"));
  EXPECT_TRUE(decoder.Has("dX=-127"));
  EXPECT_TRUE(decoder.Has("dY=127"));
  // The encoder leaves the report ID out for it as well.
  Encoder_t encoder(mouse.descriptor);
  Bytes_t out;
  EXPECT_EQ(encoder.Encode(Request({{"Transaction Type", "GET_REPORT"}, {"Report Type", "Input"}}, {{"Size", 0}}), out),
            eSTAT_ok);
  EXPECT_EQ(out, Bytes_t{0x41});
}

}  // namespace
