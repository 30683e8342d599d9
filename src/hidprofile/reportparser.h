#pragma once
// The HID report descriptor item parser. In descriptor-only mode it checks a
// descriptor and reports every item, collection boundary and REPORT_ID through
// the virtual callbacks; in report mode it applies the descriptor to the bytes
// of one report and hands every field, named from the usage tables of
// "HIDDef.txt", to ReportItemDecoded. A parse allocates nothing: the state
// stack is a fixed array and texts are built in fixed buffers, cut to fit.
// Every read of the descriptor and of the report is bounded by its length.
#include "hcidefdb/hcidefdb.h"
#include "win32support/supportdefs.h"

class ReportDescriptor_t;

constexpr int32 c_report_parser_max_stack_depth = 8;
constexpr int32 c_max_usages = 48;
constexpr int32 c_usage_invalid = -1;
constexpr int32 c_report_parser_text_size = 100;

// Report types of the report-mode parse.
enum {
  eHID_REPORT_TYPE_input = 1,
  eHID_REPORT_TYPE_output = 2,
  eHID_REPORT_TYPE_feature = 3,
};

struct ReportParserLevel_t {
  bool pushed;
  int32 collection_type;
  int32 usage_page;
  int32 report_size;
  int32 report_count;
  uint8 num_usages;
  uint32 usages[c_max_usages];
  int32 usage_minimum;
  int32 usage_maximum;
};

class ReportParser_t {
 public:
  // The usage names come from database, the loaded HID definitions by default.
  explicit ReportParser_t(const HCIDefDB_t* database = &g_hiddef_db);
  virtual ~ReportParser_t() = default;
  ReportParser_t(const ReportParser_t&) = delete;
  ReportParser_t& operator=(const ReportParser_t&) = delete;

  // Without report bytes the parse runs in descriptor-only mode and the
  // arguments after them are not used. begin_offset and end_offset are the
  // inclusive descriptor range whose main items consume report bits. On
  // failure error_offset gets the offset of the failing item's prefix byte,
  // otherwise -1.
  status_t Parse(const uint8* descriptor, int32 descriptor_length, int32* error_offset, const uint8* report = nullptr,
                 int32 report_length = 0, int32 report_type = 0, int32 begin_offset = 0, int32 end_offset = 0,
                 int32 report_id = -1, bool boot_mode = false);

  // Descriptor-only mode.
  virtual void ReportDescriptorItemDecoded(const char* text);
  virtual void ReportDescriptorCollectionBegin(int32 item_offset);
  virtual void ReportDescriptorCollectionEnd(int32 item_offset);
  virtual void ReportDescriptorReportID(int32 report_id, int32 item_offset);
  // Report mode: value is sign-extended for relative fields.
  virtual void ReportItemDecoded(const char* field_name, int32 value, bool relative, const char* value_name);

  const char* UsagePageName(int32 page) const;
  const char* UsagePageArrayElementName(int32 page) const;
  const char* UsageName(int32 usage, int32 page) const;
  static const char* CollectionTypeName(int32 type);

 private:
  status_t MainItem(int32 tag, int32 data, int32 item_offset);
  status_t GlobalItem(int32 tag, int32 data, int32 item_offset);
  status_t LocalItem(int32 tag, int32 data);
  status_t ApplyReportItem(int32 type, int32 flags);
  status_t OpenLevel();
  status_t CloseLevel();
  ReportParserLevel_t& Current() { return m_stack[m_state_stack_depth]; }
  uint32 ReadReportBits(int32 count);
  const char* EnumName(uint16 event_code, const char* param_name, int32 value, bool binary) const;
  void Text(int32 depth, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const HCIDefDB_t* m_database;
  ReportParserLevel_t m_stack[c_report_parser_max_stack_depth + 1];
  int32 m_state_stack_depth = 0;
  bool m_descriptor_only = true;
  const uint8* m_report = nullptr;
  int64 m_report_bit = 0;
  int64 m_bits_left = 0;
  int32 m_report_type = 0;
  int32 m_begin_offset = 0;
  int32 m_end_offset = 0;
  int32 m_report_id = -1;
  char m_text[c_report_parser_text_size];
  char m_field_name[c_report_parser_text_size];
};

// Finds the descriptor range of every report ID and hands it to the receiving
// descriptor (none: only checks the structure).
class SeparatingReportParser_t : public ReportParser_t {
 public:
  explicit SeparatingReportParser_t(ReportDescriptor_t* receiver, const HCIDefDB_t* database = &g_hiddef_db);
  status_t Separate(const uint8* descriptor, int32 length, int32* error_offset);

  void ReportDescriptorItemDecoded(const char* text) override;
  void ReportDescriptorCollectionBegin(int32 item_offset) override;
  void ReportDescriptorCollectionEnd(int32 item_offset) override;
  void ReportDescriptorReportID(int32 report_id, int32 item_offset) override;

 private:
  void Record(int32 report_id, int32 begin, int32 end);

  ReportDescriptor_t* m_receiver;
  status_t m_structural_error = 0;
  int32 m_error_item_offset = -1;
  int32 m_collection_depth = 0;
  int32 m_open_report_id = -1;
  int32 m_open_report_begin = 0;
  int32 m_report_id_collection_depth = 0;
  int32 m_last_no_report_id_collection_begin = 0;
};
