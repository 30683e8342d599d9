#pragma once
// The diagnostics tests load the shipped definition files (or a test's own
// diagnostics file) into the process-wide databases, and record what the
// decoder and the encoder report.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/diagcommandencoder.h"
#include "diagnostics/diagdecoder.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/boxpresenter.h"
#include "shippeddefinitions.h"
#include "testenv.h"
#include "win32support/assertsupport.h"

namespace diagtest {

inline std::string ProgramDir() { return testenv::Dir() + "/program"; }

// Loads HCIDef.txt and LMPDef.txt as shipped, and DiagDef.txt as shipped or
// from the given text.
inline void LoadDatabases(const std::string& diag_text = std::string()) {
  for (const char* name : {"HCIDef.txt", "LMPDef.txt"})
    testenv::WriteFile(ProgramDir() + "/" + name, testenv::ShippedDefinitionText(name));
  testenv::WriteFile(ProgramDir() + "/DiagDef.txt",
                     diag_text.empty() ? testenv::ShippedDefinitionText("DiagDef.txt") : diag_text);
  ASSERT_EQ(0, g_hcidef_db.Load());
  ASSERT_EQ(0, g_lmpdef_db.Load());
  ASSERT_EQ(0, g_diagdef_db.Load());
}

struct Field_t {
  std::string name;
  uint32 value;
  bool has_value;
  std::string text;  // "<none>" when absent
  bool in_lmp;
};

class RecordingDecoder_t : public DiagDecoder_t {
 public:
  void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                        const char* extra) override {
    fields.push_back({name ? name : "", value, has_value, text ? text : "<none>", InLMPMessage()});
  }
  void RunningCountDecoded(const char* name, uint64 value, const char* extra) override {
    counts.push_back({name, value});
    count_notes.push_back(extra ? extra : "");
  }
  const Field_t* Find(const std::string& name) const {
    for (const Field_t& field : fields)
      if (field.name == name) return &field;
    return nullptr;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Field_t& field : fields) names.push_back(field.name);
    return names;
  }
  std::vector<Field_t> fields;
  std::vector<std::pair<std::string, uint64>> counts;
  std::vector<std::string> count_notes;
};

class RecordingEncoder_t : public DiagCommandEncoder_t {
 public:
  status_t VReportError(const char* format, va_list args) override {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    errors.push_back(text);
    return 0;
  }
  std::vector<std::string> errors;
};

// A 63-byte message starting with the given bytes.
inline std::vector<uint8> Message(std::initializer_list<uint8> head) {
  std::vector<uint8> message(head);
  message.resize(c_diag_message_size, 0);
  return message;
}

}  // namespace diagtest
