// The report descriptor parser over descriptors of our own: the boot keyboard
// and mouse, a vendor descriptor with report IDs, the structural limits, and
// truncated and malformed ones. Items are read in descriptor-only mode, the
// report ranges by the separating parser, and fields in report mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assertcollector.h"
#include "hidprofile/reportdescriptor.h"
#include "hidprofile/reportparser.h"
#include "prefs/btprefs.h"
#include "hiddefinitions.h"

namespace {

typedef std::vector<uint8> Bytes_t;

// Records everything both modes report.
class Recorder_t : public ReportParser_t {
 public:
  // Gets the definitions through HIDDefinitions(), so creating a recorder is enough to have the
  // database loaded before the first Parse.
  Recorder_t() : ReportParser_t(HIDDefinitions()) {}
  std::vector<std::string> texts;
  std::vector<std::string> events;  // "B@offset", "E@offset", "ID n@offset"
  std::vector<std::string> fields;  // "name=value" or "name=value 'value name'"
  void ReportDescriptorItemDecoded(const char* text) override {
    // The size counts the terminating zero, so the longest text has one character less.
    // LongTextsAreCut drives a text to exactly that limit.
    EXPECT_LT(strlen(text), (size_t)c_report_parser_text_size);
    texts.push_back(text);
  }
  void ReportDescriptorCollectionBegin(int32 offset) override { events.push_back("B@" + std::to_string(offset)); }
  void ReportDescriptorCollectionEnd(int32 offset) override { events.push_back("E@" + std::to_string(offset)); }
  void ReportDescriptorReportID(int32 id, int32 offset) override {
    events.push_back("ID " + std::to_string(id) + "@" + std::to_string(offset));
  }
  void ReportItemDecoded(const char* name, int32 value, bool, const char* value_name) override {
    EXPECT_LT(strlen(name), (size_t)c_report_parser_text_size);
    // Values are written as signed numbers, so a relative byte 0xFF appears as dX=-1. The value
    // name is added only for fields that have one, such as the array entry "Key[0]=4 'a and A'".
    std::string line = std::string(name) + "=" + std::to_string(value);
    if (value_name != nullptr) line += " '" + std::string(value_name) + "'";
    fields.push_back(line);
  }
};

const Bytes_t cBoot(cBootReportDescriptor, cBootReportDescriptor + sizeof(cBootReportDescriptor));

// A plain three-button mouse with a wheel, without report IDs.
const Bytes_t cMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
                        0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                        0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09,
                        0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xC0, 0xC0};

// A vendor device: report 3 carries two input bytes, report 4 a 4-byte feature
// and a 16-bit output, both in one application collection.
const Bytes_t cVendor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x09, 0x02, 0x75,
                         0x08, 0x95, 0x02, 0x81, 0x02, 0x85, 0x04, 0x09, 0x03, 0x95, 0x04, 0xB1,
                         0x02, 0x09, 0x04, 0x75, 0x10, 0x95, 0x01, 0x91, 0x02, 0xC0};

struct Range_t {
  int32 id, begin, end;
  bool operator==(const Range_t& o) const { return id == o.id && begin == o.begin && end == o.end; }
};

// The descriptor keeps its reports as three parallel arrays, where index i gives the ID, the first
// and the last offset of one report. A descriptor without report IDs gives an empty result.
std::vector<Range_t> Ranges(const ReportDescriptor_t& d) {
  std::vector<Range_t> out;
  for (int32 i = 0; i < d.CountINT32(ReportDescriptor_t::eRD_report_ids); ++i)
    out.push_back({d.GetINT32(ReportDescriptor_t::eRD_report_ids, i),
                   d.GetINT32(ReportDescriptor_t::eRD_report_begins, i),
                   d.GetINT32(ReportDescriptor_t::eRD_report_ends, i)});
  return out;
}

TEST(ReportParser, BootDescriptorItemsAndTexts) {
  Recorder_t r;
  int32 error_offset = 0;
  ASSERT_EQ(r.Parse(cBoot.data(), (int32)cBoot.size(), &error_offset), eSTAT_ok);
  // Starts at 0 and must come back as -1, so success also has to write the offset.
  EXPECT_EQ(error_offset, -1);
  ASSERT_GE(r.texts.size(), 30u);
  EXPECT_EQ(r.texts[0], "USAGE_PAGE (Generic Desktop)");
  EXPECT_EQ(r.texts[1], "USAGE (Keyboard)");
  EXPECT_EQ(r.texts[2], "COLLECTION (Application)");
  // Four blanks for each open collection. COLLECTION is still printed at the outer level and
  // END_COLLECTION is back at it, which is why the last two texts differ in indentation.
  EXPECT_EQ(r.texts[3], "    REPORT_ID (1)");
  EXPECT_EQ(r.texts[7], "    USAGE_MINIMUM (Left Control)");
  EXPECT_EQ(r.texts[8], "    USAGE_MAXIMUM (Right GUI)");
  EXPECT_EQ(r.texts[11], "    INPUT (Data,Var,Abs)");
  EXPECT_EQ(r.texts[14], "    INPUT (Cnst,Var,Abs)");
  EXPECT_EQ(r.texts.back(), "END_COLLECTION");
  EXPECT_EQ(r.texts[r.texts.size() - 2], "    END_COLLECTION");
  // Each offset is that of the item's first byte. A top-level collection begins at its COLLECTION
  // item, so the bytes 66 to 69 between the two collections belong to neither report.
  EXPECT_EQ(r.events, (std::vector<std::string>{"B@4", "ID 1@6", "E@65", "B@70", "ID 2@72", "B@76", "E@118", "E@119"}));
}

TEST(ReportParser, SeparationIntoReportRanges) {
  struct Case_t {
    const char* what;
    Bytes_t bytes;
    status_t status;
    int32 error_offset;
    std::vector<Range_t> ranges;
  };
  // The first report of a collection starts at the COLLECTION item, a further one at its own
  // REPORT_ID. In cVendor report 3 runs from 5 to 16, just before the REPORT_ID at 17, and report
  // 4 from there to the last byte, 33. An unclosed collection is reported at the item that opened
  // it, here offset 4.
  const Case_t cases[] = {
      {"boot descriptor", cBoot, eSTAT_ok, -1, {{1, 4, 65}, {2, 70, 119}}},
      {"no report IDs", cMouse, eSTAT_ok, -1, {}},
      {"two IDs in one collection", cVendor, eSTAT_ok, -1, {{3, 5, 16}, {4, 17, 33}}},
      {"report ID at the top level",
       {0x85, 0x01, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0},
       eSTAT_unbalanced_report_descriptor,
       0,
       {}},
      {"report ID in a nested collection",
       {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x85, 0x02, 0xC0, 0xC0},
       eSTAT_unbalanced_report_descriptor,
       12,
       {}},
      {"unclosed collection", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01}, eSTAT_unbalanced_report_descriptor, 4, {}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.what);
    HIDDefinitions();
    status_t status = 1;
    // On the heap because descriptors are reference counted and delete themselves; the
    // ReleaseReference at the end of the loop ends this one.
    ReportDescriptor_t& d = *new ReportDescriptor_t("d", c.bytes.data(), (int32)c.bytes.size(), &status);
    int32 error_offset = 0;
    // The constructor gives only a status, so the separation is run once more by itself to learn
    // the error offset. There is no descriptor to fill, hence the null.
    SeparatingReportParser_t check(nullptr, HIDDefinitions());
    EXPECT_EQ(check.Separate(c.bytes.data(), (int32)c.bytes.size(), &error_offset), c.status);
    EXPECT_EQ(error_offset, c.error_offset);
    EXPECT_EQ(status, c.status);
    if (c.status == eSTAT_ok) {
      EXPECT_EQ(Ranges(d), c.ranges);
    }
    // Starts at -1 so that a failed descriptor has to set the length to 0 as well as return null.
    int32 length = -1;
    EXPECT_EQ(d.Data(&length) != nullptr, c.status == eSTAT_ok);
    EXPECT_EQ(length, c.status == eSTAT_ok ? (int32)c.bytes.size() : 0);
    d.ReleaseReference();
  }
}

TEST(ReportParser, MalformedDescriptorsFailAtTheirItem) {
  struct Case_t {
    const char* what;
    Bytes_t bytes;
    status_t status;
    int32 error_offset;
  };
  // The offset names the prefix byte of the failing item, not the data byte at fault. In the last
  // case 0x27 at offset 2 announces four bytes and only three follow, so the result is 2.
  const Case_t cases[] = {
      {"END_COLLECTION alone", {0xC0}, eSTAT_unbalanced_report_descriptor, 0},
      {"POP without PUSH", {0x05, 0x01, 0xB4}, eSTAT_unbalanced_report_descriptor, 2},
      {"DELIMITER 0 without a set", {0xA9, 0x00}, eSTAT_unbalanced_report_descriptor, 0},
      {"DELIMITER 2", {0xA9, 0x02}, eSTAT_invalid_report_item_data, 0},
      {"long item", {0x05, 0x01, 0xFE, 0x00, 0x00}, eSTAT_invalid_report_item_type, 2},
      {"reserved local prefix 0x68", {0x68}, eSTAT_invalid_report_item_type, 0},
      {"UNIT_EXPONENT 0x10", {0x55, 0x10}, eSTAT_invalid_report_item_data, 0},
      {"UNIT_EXPONENT negative", {0x55, 0xF0}, eSTAT_invalid_report_item_data, 0},
      {"UNIT with system 0", {0x65, 0x10}, eSTAT_invalid_report_item_data, 0},
      {"UNIT with the top nibble set", {0x67, 0x11, 0x00, 0x00, 0x10}, eSTAT_invalid_report_item_data, 0},
      {"collection type 3", {0xA1, 0x03, 0xC0}, eSTAT_invalid_report_item_data, 0},
      {"INPUT flags above bit 8", {0x82, 0x00, 0x02}, eSTAT_invalid_report_item_data, 0},
      {"unknown usage page", {0x05, 0x77}, eSTAT_unknown_usage_page, 0},
      {"usage without a name", {0x05, 0x01, 0x09, 0x03}, eSTAT_unknown_usage, 2},
      {"usage without a page", {0x09, 0x01}, eSTAT_unknown_usage, 0},
      {"1-byte data cut off", {0x05, 0x01, 0x75}, eSTAT_data_length_mismatch, 2},
      {"2-byte data cut off", {0x06, 0x00}, eSTAT_data_length_mismatch, 0},
      {"4-byte data cut off", {0x05, 0x01, 0x27, 0xFF, 0xFF, 0x00}, eSTAT_data_length_mismatch, 2},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder_t r;
    // Exactly the bytes of the case, so that a read past them shows under the sanitizer.
    std::unique_ptr<uint8[]> copy(new uint8[c.bytes.size()]);
    memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    int32 error_offset = 0;
    EXPECT_EQ(r.Parse(copy.get(), (int32)c.bytes.size(), &error_offset), c.status);
    EXPECT_EQ(error_offset, c.error_offset);
  }
}

// Every COLLECTION here takes two bytes, so the ninth, the first one refused, lies at offset 16.
TEST(ReportParser, NestingStopsAtEightLevels) {
  for (int32 depth : {8, 9}) {
    SCOPED_TRACE(depth);
    Bytes_t bytes;
    for (int32 i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0xA1, 0x00});
    for (int32 i = 0; i < depth; ++i) bytes.push_back(0xC0);
    Recorder_t r;
    int32 error_offset = 0;
    EXPECT_EQ(r.Parse(bytes.data(), (int32)bytes.size(), &error_offset), depth == 8 ? eSTAT_ok : eSTAT_unknown_error);
    EXPECT_EQ(error_offset, depth == 8 ? -1 : 16);
  }
}

// Usages pile up as no main item uses them. The page takes 2 bytes and each usage 2 more, so the
// 49th is at 2 + 2 * 48 = 98.
TEST(ReportParser, UsageCountStopsAtFortyEight) {
  for (int32 count : {48, 49}) {
    Bytes_t bytes = {0x05, 0x09};
    for (int32 i = 0; i < count; ++i) bytes.insert(bytes.end(), {0x09, 0x01});
    Recorder_t r;
    int32 error_offset = 0;
    EXPECT_EQ(r.Parse(bytes.data(), (int32)bytes.size(), &error_offset), count == 48 ? eSTAT_ok : eSTAT_unknown_error);
    EXPECT_EQ(error_offset, count == 48 ? -1 : 2 + 2 * 48);
  }
}

TEST(ReportParser, ItemTexts) {
  struct Case_t {
    Bytes_t bytes;
    std::string text;
  };
  // Signs come from the width of the data: 0x81 in one byte is -127, while FF 00 in two bytes is
  // 255. Units are read by nibble: 11 F0 is 0xF011, so system 1, length 1, mass 0 and time 0xF,
  // which is -1. Some cases put a USAGE_PAGE first because a usage needs one; only the last text
  // is compared.
  const Case_t cases[] = {
      {{0x55, 0x00}, "UNIT_EXPONENT (0)"},
      {{0x55, 0x0E}, "UNIT_EXPONENT (-2)"},
      {{0x66, 0x11, 0xF0}, "UNIT (SI Linear,Len=1,Mass=0,Time=-1,Temp=0,Curr=0,Lum=0)"},
      {{0x15, 0x81}, "LOGICAL_MINIMUM (-127)"},
      {{0x26, 0xFF, 0x00}, "LOGICAL_MAXIMUM (255)"},
      {{0x27, 0xFF, 0xFF, 0xFF, 0xFF}, "LOGICAL_MAXIMUM (-1)"},
      {{0x75, 0xF8}, "REPORT_SIZE (-8)"},
      {{0x82, 0xFF, 0x01}, "INPUT (Cnst,Var,Rel,Wrap,NLin,NPrf,Null,Vol,Buf)"},
      {{0xB1, 0x00}, "FEATURE (Data,Ary,Abs)"},
      {{0x06, 0x34, 0xFF}, "USAGE_PAGE (Vendor Defined)"},
      {{0x05, 0x09, 0x19, 0x63}, "USAGE_MINIMUM (0x63)"},
      {{0x39, 0x05}, "DESIGNATOR_INDEX (5)"},
      {{0x79, 0x02}, "STRING_INDEX (2)"},
      {{0xA9, 0x01}, "DELIMITER (1)"},
      {{0xA4}, "PUSH"},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder_t r;
    EXPECT_EQ(r.Parse(c.bytes.data(), (int32)c.bytes.size(), nullptr), eSTAT_ok);
    ASSERT_FALSE(r.texts.empty());
    EXPECT_EQ(r.texts.back(), c.text);
  }
}

// Report mode over one descriptor part.
struct Report_t {
  status_t status;
  std::vector<std::string> fields;
};

// Decodes one report as the program would: build the descriptor, find the range of the report ID,
// then parse in report mode. An ID of -1 is for descriptors without report IDs. The report is
// passed without its ID byte.
Report_t Decode(const Bytes_t& descriptor, const Bytes_t& report, int32 type, int32 id = -1, bool boot = false) {
  HIDDefinitions();
  status_t status = 1;
  ReportDescriptor_t& d = *new ReportDescriptor_t("d", descriptor.data(), (int32)descriptor.size(), &status);
  EXPECT_EQ(status, eSTAT_ok);
  int32 size = 0, begin = -1, end = -1;
  const uint8* bytes = d.FindReport(id, &size, &begin, &end);
  Report_t out{eSTAT_ok, {}};
  // For an unknown ID the status is set here and the parser never runs, so eSTAT_invalid_report_id
  // in the tests below means that FindReport found nothing.
  if (bytes == nullptr) {
    d.ReleaseReference();
    out.status = eSTAT_invalid_report_id;
    return out;
  }
  Recorder_t r;
  std::unique_ptr<uint8[]> copy(new uint8[report.size() + 1]);
  memcpy(copy.get(), report.data(), report.size());
  // The whole descriptor is passed along with the range, because items ahead of the range still
  // count. Report 4 of cVendor takes its usage page from offset 0 and its report size of 8 from
  // inside report 3's range.
  out.status = r.Parse(bytes, size, nullptr, copy.get(), (int32)report.size(), type, begin, end, id, boot);
  out.fields = r.fields;
  // Released only now, after Parse has read the descriptor bytes that FindReport gave out.
  d.ReleaseReference();
  return out;
}

TEST(ReportParser, BootKeyboardAndMouseReports) {
  Report_t keys = Decode(cBoot, {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, eHID_REPORT_TYPE_input, 1);
  EXPECT_EQ(keys.status, eSTAT_ok);
  // Eight modifier bits and six key bytes. The reserved second byte is constant and gives no
  // field, so the 0x04 in the third byte becomes Key[0].
  ASSERT_EQ(keys.fields.size(), 14u);
  EXPECT_EQ(keys.fields[0], "Left Control=0");
  EXPECT_EQ(keys.fields[1], "Left Shift=1");
  EXPECT_EQ(keys.fields[7], "Right GUI=0");
  EXPECT_EQ(keys.fields[8], "Key[0]=4 'a and A'");
  EXPECT_EQ(keys.fields[9], "Key[1]=0 'No event'");

  // 0x02 sets only the second bit, Caps Lock. Five bits are named; the padding bits that fill the
  // byte give no fields.
  Report_t leds = Decode(cBoot, {0x02}, eHID_REPORT_TYPE_output, 1);
  EXPECT_EQ(leds.status, eSTAT_ok);
  EXPECT_EQ(leds.fields,
            (std::vector<std::string>{"Num Lock=0", "Caps Lock=1", "Scroll Lock=0", "Compose=0", "Kana=0"}));

  // 0x05 has bits 0 and 2 set, so buttons 1 and 3 are down. The movement bytes are relative and
  // therefore signed, which makes 0xFF -1.
  Report_t mouse = Decode(cBoot, {0x05, 0xFF, 0x10}, eHID_REPORT_TYPE_input, 2);
  EXPECT_EQ(mouse.status, eSTAT_ok);
  EXPECT_EQ(mouse.fields, (std::vector<std::string>{"Button 1=1", "Button 2=0", "Button 3=1", "dX=-1", "dY=16"}));

  // A report has to match the described length exactly, neither a byte short nor a byte long. Only
  // the boot flag, the last argument below, lets a longer one through.
  EXPECT_EQ(Decode(cBoot, {0x05, 0xFF}, eHID_REPORT_TYPE_input, 2).status, eSTAT_data_length_mismatch);
  Report_t longer = Decode(cBoot, {0x05, 0xFF, 0x10, 0x00}, eHID_REPORT_TYPE_input, 2);
  EXPECT_EQ(longer.status, eSTAT_data_length_mismatch);
  EXPECT_EQ(Decode(cBoot, {0x05, 0xFF, 0x10, 0x00}, eHID_REPORT_TYPE_input, 2, true).status, eSTAT_ok);
  EXPECT_EQ(Decode(cBoot, {0x00}, eHID_REPORT_TYPE_input, 3).status, eSTAT_invalid_report_id);
}

TEST(ReportParser, MouseWithoutReportIDs) {
  Report_t mouse = Decode(cMouse, {0x01, 0x80, 0x7F, 0xFF}, eHID_REPORT_TYPE_input);
  EXPECT_EQ(mouse.status, eSTAT_ok);
  EXPECT_EQ(mouse.fields,
            (std::vector<std::string>{"Button 1=1", "Button 2=0", "Button 3=0", "dX=-128", "dY=127", "dWheel=-1"}));
}

TEST(ReportParser, VendorReportsByID) {
  // Usages stay after a main item: each USAGE adds to those before it, so
  // the fields take them in turn from the first.
  Report_t input = Decode(cVendor, {0x12, 0xFE}, eHID_REPORT_TYPE_input, 3);
  EXPECT_EQ(input.status, eSTAT_ok);
  EXPECT_EQ(input.fields,
            (std::vector<std::string>{"Vendor Input 0xFF00:0x0001=18", "Vendor Input 0xFF00:0x0002=254"}));
  // Usages now are 1 from before the collection, 2 from report 3 and 3 from report 4. Four fields
  // take them in turn and start over, so the fourth is 0x0001 again.
  Report_t feature = Decode(cVendor, {1, 2, 3, 4}, eHID_REPORT_TYPE_feature, 4);
  EXPECT_EQ(feature.status, eSTAT_ok);
  EXPECT_EQ(feature.fields.size(), 4u);
  EXPECT_EQ(feature.fields[3], "Vendor Feature 0xFF00:0x0001=4");
  Report_t output = Decode(cVendor, {0x34, 0x12}, eHID_REPORT_TYPE_output, 4);
  // The field is 16 bits wide with the low byte first: 0x34, 0x12 is 0x1234, or 4660.
  EXPECT_EQ(output.fields, (std::vector<std::string>{"Vendor Output 0xFF00:0x0001=4660"}));
  // Report 3's input does not describe report 4.
  EXPECT_EQ(Decode(cVendor, {0x12, 0xFE}, eHID_REPORT_TYPE_input, 4).status, eSTAT_data_length_mismatch);
}

TEST(ReportParser, FieldRules) {
  // Two usages name five fields 0, 1, 0, 1, 0.
  const Bytes_t two_usages = {0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x75, 0x08, 0x95, 0x05, 0x81, 0x02};
  EXPECT_EQ(Decode(two_usages, {1, 2, 3, 4, 5}, eHID_REPORT_TYPE_input).fields,
            (std::vector<std::string>{"X=1", "Y=2", "X=3", "Y=4", "X=5"}));
  // The same bits relative and absolute.
  EXPECT_EQ(Decode({0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06}, {0xFF}, 1).fields,
            (std::vector<std::string>{"dX=-1"}));
  // An absolute field stays unsigned even with a LOGICAL_MINIMUM of -127. What decides the sign is
  // the relative flag, 0x06 against 0x02 in the INPUT item.
  EXPECT_EQ(Decode({0x05, 0x01, 0x09, 0x30, 0x15, 0x81, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, {0xFF}, 1).fields,
            (std::vector<std::string>{"X=255"}));
  // Three bytes need 24 bits.
  const Bytes_t three = {0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02};
  EXPECT_EQ(Decode(three, {1, 2, 3}, 1).status, eSTAT_ok);
  EXPECT_EQ(Decode(three, {1, 2}, 1).status, eSTAT_data_length_mismatch);
  // A usage range wraps; a value outside the range of an array asserts no control.
  EXPECT_EQ(Decode({0x05, 0x09, 0x19, 0x01, 0x29, 0x02, 0x75, 0x01, 0x95, 0x04, 0x81, 0x02, 0x95, 0x01, 0x75, 0x04,
                    0x81, 0x03},
                   {0x05}, 1)
                .fields,
            (std::vector<std::string>{"Button 1=1", "Button 2=0", "Button 1=1", "Button 2=0"}));
  // An array field is named by its page and index, and its value is named separately. Here 7 still
  // gets its name although USAGE_MAXIMUM is 3.
  EXPECT_EQ(Decode({0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00}, {0x07}, 1).fields,
            (std::vector<std::string>{"Button[0]=7 'Button 7'"}));
  EXPECT_EQ(Decode({0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00}, {0x7F}, 1).fields,
            (std::vector<std::string>{"Button[0]=127 'No controls asserted'"}));
  // A field of more than 32 bits.
  EXPECT_EQ(Decode({0x05, 0x01, 0x09, 0x30, 0x75, 0x28, 0x95, 0x01, 0x81, 0x02}, {1, 2, 3, 4, 5}, 1).status,
            eSTAT_unknown_error);
}

TEST(ReportParser, GlobalsAcrossCollectionsAndPushPop) {
  // REPORT_SIZE 4 set inside the collection still holds after it; the 8 set
  // after PUSH is gone after POP.
  const Bytes_t bytes = {0x05, 0x01, 0x09, 0x30, 0xA1, 0x00, 0x75, 0x04, 0xC0, 0xA4,
                         0x75, 0x08, 0xB4, 0x95, 0x02, 0x09, 0x30, 0x81, 0x02};
  // With four-bit fields 0x21 is read from the low nibble up, first 1, then 2. Had the 8 survived
  // POP, two fields would need 16 bits and the single byte would be a length mismatch.
  Report_t r = Decode(bytes, {0x21}, 1);
  EXPECT_EQ(r.status, eSTAT_ok);
  EXPECT_EQ(r.fields, (std::vector<std::string>{"X=1", "X=2"}));
}

TEST(ReportParser, NegativeAndHugeSizesStayInsideTheReport) {
  struct Case_t {
    const char* what;
    Bytes_t descriptor;
    status_t status;
  };
  // These must end as a length mismatch, not as a read outside the two bytes. 0x10000 times
  // 0x10000 is 2 to the power 32, which is 0 in 32 bits and would seem to fit. With fields of 0
  // bits the total stays 0 however large the count, here 0x7FFFFFFF.
  const Case_t cases[] = {
      {"negative count", {0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0xFF, 0x81, 0x02}, eSTAT_data_length_mismatch},
      {"negative size", {0x05, 0x01, 0x09, 0x30, 0x75, 0xF8, 0x95, 0x01, 0x81, 0x02}, eSTAT_data_length_mismatch},
      {"size times count overflows 32 bits",
       {0x05, 0x01, 0x09, 0x30, 0x77, 0x00, 0x00, 0x01, 0x00, 0x97, 0x00, 0x00, 0x01, 0x00, 0x81, 0x02},
       eSTAT_data_length_mismatch},
      {"huge count of empty fields",
       {0x05, 0x01, 0x09, 0x30, 0x75, 0x00, 0x97, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x02},
       eSTAT_data_length_mismatch},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(c.descriptor, {1, 2}, 1).status, c.status);
  }
}

TEST(ReportParser, LongTextsAreCut) {
  // Eight levels of indentation and a unit with every dimension need more
  // than a text buffer holds.
  Bytes_t deep;
  for (int32 i = 0; i < 8; ++i) deep.insert(deep.end(), {0xA1, 0x00});
  // The value is 0x08888884: system 4, English Rotation, and 8 in every other nibble, so each
  // dimension is written out with its exponent.
  deep.insert(deep.end(), {0x67, 0x84, 0x88, 0x88, 0x08});
  for (int32 i = 0; i < 8; ++i) deep.push_back(0xC0);
  Recorder_t r;
  ASSERT_EQ(r.Parse(deep.data(), (int32)deep.size(), nullptr), eSTAT_ok);
  // Index 8 because the eight COLLECTION texts come first. The expected start is 8 * 4 = 32 blanks
  // and the 22 characters of "UNIT (English Rotation".
  const std::string unit = r.texts[8];
  EXPECT_EQ(unit.size(), (size_t)c_report_parser_text_size - 1);
  EXPECT_EQ(unit.substr(0, 32 + 22), std::string(32, ' ') + "UNIT (English Rotation");
}

TEST(ReportParser, BaseCallbacksAssert) {
  // Has to exist before Parse so that it catches the assertion. The two bytes passed are a single
  // USAGE_PAGE item, enough for one callback, and the parse itself still succeeds.
  testenv::AssertCollector asserts;
  ReportParser_t base(HIDDefinitions());
  EXPECT_EQ(base.Parse(cMouse.data(), 2, nullptr), eSTAT_ok);
  EXPECT_TRUE(asserts.contains("Need to implement subclass ReportDescriptorItemDecoded"));
}

}  // namespace

namespace {

std::string Hex(const Bytes_t& bytes) {
  std::string out;
  char two[4];
  for (uint8 b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// The parser's items as "NAME value": the value where the text shows a number.
std::vector<std::string> ParserItems(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    const size_t first = text.find_first_not_of(' ');
    std::string item = text.substr(first);
    const size_t open = item.find(" (");
    std::string name = item.substr(0, open);
    if (open == std::string::npos) {
      out.push_back(name);
      continue;
    }
    // The 3 taken off are the blank, the opening and the closing bracket, so "REPORT_ID (1)"
    // leaves "1".
    const std::string inside = item.substr(open + 2, item.size() - open - 3);
    char* end = nullptr;
    const long value = strtol(inside.c_str(), &end, 10);
    // The value is kept only if the number fills the brackets. "REPORT_ID (1)" becomes "REPORT_ID
    // 1", while "USAGE (Keyboard)" and "USAGE_MINIMUM (0x63)" lose theirs, the latter because
    // reading in base 10 stops at the x.
    out.push_back(end != inside.c_str() && *end == 0 ? name + " " + std::to_string(value) : name);
  }
  return out;
}

// The walker's lines, with the values dropped where the parser shows names.
std::vector<std::string> WalkerItems(const Bytes_t& bytes) {
  const std::string command =
      "/usr/bin/python3 " HARPWISE_HIDPROFILE_TESTS_DIR "/itemwalk.py " + (bytes.empty() ? "" : Hex(bytes));
  // The walk runs in a separate Python process, with the descriptor as one hex argument and one
  // line of output for each item, so it shares no code with the parser under test.
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<std::string> out;
  char line[256];
  while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string name = text.substr(0, text.find(' '));
    // These items show names or flags in the parser's texts, so ParserItems has no number for them
    // and the walker's must go too. UNIT_EXPONENT is not among them because the parser prints it
    // as a number.
    const bool named = name == "USAGE_PAGE" || name == "USAGE" || name == "USAGE_MINIMUM" || name == "USAGE_MAXIMUM" ||
                       name == "COLLECTION" || name == "INPUT" || name == "OUTPUT" || name == "FEATURE" ||
                       name == "UNIT";
    const bool bare = name == "END_COLLECTION" || name == "PUSH" || name == "POP";
    out.push_back(named || bare ? name : text);
  }
  if (pipe != nullptr) pclose(pipe);
  return out;
}

TEST(ReportParser, AgreesWithAnIndependentItemWalk) {
  // Covers what the other descriptors here lack: PUSH and POP, a unit with a negative exponent,
  // four-byte data, a physical minimum and a pair of delimiters.
  const Bytes_t units = {0xA1, 0x00, 0xA4, 0x55, 0x0E, 0x66, 0x11, 0xF0, 0x75, 0x08, 0x95, 0x01, 0x27,
                         0xFF, 0xFF, 0xFF, 0xFF, 0x35, 0x80, 0xB4, 0xA9, 0x01, 0xA9, 0x00, 0xC0};
  const Bytes_t truncated(cBoot.begin(), cBoot.begin() + 57);
  for (const Bytes_t& bytes : {cBoot, cMouse, cVendor, units, truncated}) {
    SCOPED_TRACE(Hex(bytes));
    Recorder_t r;
    int32 error_offset = 0;
    const status_t status = r.Parse(bytes.data(), (int32)bytes.size(), &error_offset);
    std::vector<std::string> mine = ParserItems(r.texts);
    // The walker is expected to end a failed walk with the same STOP line, so the two have to
    // agree on where they gave up and not only on the items before it.
    if (status != eSTAT_ok) mine.push_back("STOP " + std::to_string(error_offset));
    std::vector<std::string> walked = WalkerItems(bytes);
    // Asserted first, so that a difference in the number of items ends the test before the
    // contents are compared.
    ASSERT_EQ(mine.size(), walked.size());
    EXPECT_EQ(mine, walked);
  }
}

}  // namespace
