#pragma once
// Shared pieces of the definition-database tests: a fixture that records the
// boxes and assertions of a parse, and helpers that load definition texts as
// files of the program folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidefdbparser.h"
#include "platform/boxpresenter.h"
#include "testenv.h"
#include "win32support/assertsupport.h"

namespace deftest {

inline std::vector<std::string>& Assertions() {
  static std::vector<std::string> assertions;
  return assertions;
}
inline void RecordAssertion(const char* expression, const char*, int) { Assertions().push_back(expression); }

// The folder of the test definition files in the source tree.
inline std::string DataDir() { return std::string(HARPWISE_SOURCE_DIR) + "/tests/hcidefdb/data"; }

inline std::string ProgramDir() { return testenv::Dir() + "/program"; }

class DefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Assertions().clear();
    SetBoxPresenter(&m_boxes);
    SetAssertObserver(RecordAssertion);
  }
  void TearDown() override {
    SetAssertObserver(nullptr);
    SetBoxPresenter(nullptr);
  }

  // Writes the text as the named file of the program folder and loads it into
  // m_db ("HCIDef.txt" into the HCI database).
  status_t Load(const std::string& text, const std::string& name = "Test.txt") {
    testenv::WriteFile(ProgramDir() + "/" + name, text);
    m_db.reset(name == "HCIDef.txt" ? new HCIDefDB_t() : new HCIDefDB_t(name.c_str()));
    return m_db->Load();
  }

  // The boxes of the parser (not those of assertions).
  std::vector<MessageBoxRequest_t> ParserBoxes() {
    std::vector<MessageBoxRequest_t> boxes;
    for (const MessageBoxRequest_t& box : m_boxes.Shown())
      if (box.caption == "HCIDef Parser Error") boxes.push_back(box);
    return boxes;
  }

  // The text of the one parser box, or "" when none (or more than one) was shown.
  std::string Report() {
    std::vector<MessageBoxRequest_t> boxes = ParserBoxes();
    return boxes.size() == 1 ? boxes[0].text : std::string();
  }

  // The error part of the report: what stands between error=" and the final ".
  std::string ErrorText() {
    const std::string report = Report();
    const size_t start = report.find("error=\"");
    if (start == std::string::npos) return std::string();
    const size_t end = report.rfind('"');
    return report.substr(start + 7, end - start - 7);
  }

  bool Asserted(const std::string& expression) {
    for (const std::string& seen : Assertions())
      if (seen == expression) return true;
    return false;
  }

  ScriptedBoxPresenter_t m_boxes;
  std::unique_ptr<HCIDefDB_t> m_db;
};

// A minimal command section around the given command items.
inline std::string InSection(const std::string& items, const std::string& section = "Test Commands",
                             const std::string& number = "0x01") {
  return "SECTION \"" + section + "\" " + number + "\n{\n  COMMAND \"Cmd\" 0x0001\n  {\n" + items + "\n  }\n}\n";
}

}  // namespace deftest
