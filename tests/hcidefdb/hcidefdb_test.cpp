// Definition databases: loading, the built-in names, lookups, duplicates, the
// path of a definition file and the process-wide databases.
#include "hcidefdb/hcidefdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "deftestsupport.h"
#include "platform/oserror.h"
#include "win32support/usererrorsupport.h"

namespace {

using deftest::DefinitionTest;


// Sections, commands and events stand in descending code order, so a list in file order cannot
// pass for a sorted one. An opcode is the section number shifted left by 10 plus the command
// number: section 4, command 9 is 0x1009, and section 1, command 1 is 0x0401. The counts below
// rest on these three commands and two events.
const char* const cOutOfOrder =
    "SECTION \"Informational\" 4 { COMMAND \"Read_BD_ADDR\" 9 { } COMMAND \"Read_Version\" 1 { } }\n"
    "SECTION \"Link\" 1 { COMMAND \"Inquiry\" 1 { } }\n"
    "EVENT \"Command Status\" 0x0F { }\nEVENT \"Inquiry Complete\" 0x01 { }\n";

// Each Load() of the fixture replaces m_db with a new database, so lists and definitions taken
// from the previous one must not be used afterwards.
class DatabaseTest : public DefinitionTest {};

TEST_F(DatabaseTest, TheHCIDatabaseNamesTheErrorCodes) {
  ASSERT_EQ(Load(cOutOfOrder, "HCIDef.txt"), 0);
  const List_t<HCIEnumValue_t>* names = m_db->ErrorCodeEnum();
  // 0x00 to 0x43 are 68 codes, two of which have no name.
  ASSERT_EQ(names->CountItems(), 66);
  EXPECT_EQ(names->ItemAt(0)->Value(), 0x00u);
  EXPECT_STREQ(names->ItemAt(0)->Name(), "Success");
  EXPECT_EQ(names->ItemAt(65)->Value(), 0x43u);
  EXPECT_STREQ(names->ItemAt(65)->Name(), "Connectionless Broadcast data length exceeds maximum packet size");
  std::vector<uint32> codes;
  for (int32 i = 0; i < names->CountItems(); i++) codes.push_back(names->ItemAt(i)->Value());
  for (uint32 code = 0; code <= 0x43; code++) {
    const bool named = std::find(codes.begin(), codes.end(), code) != codes.end();
    // 0x39 and 0x3F are the gaps. The position in the list therefore equals the code up to 0x38,
    // is one less from 0x3A and two less from 0x40, which puts 0x43 at 65.
    EXPECT_EQ(named, code != 0x39 && code != 0x3F) << code;
  }
  EXPECT_STREQ(names->ItemAt(0x38)->Name(), "Host Busy");
  EXPECT_STREQ(names->ItemAt(0x39)->Name(), "LE Controller Busy");  // 0x3A: 0x39 has no name
}

TEST_F(DatabaseTest, TheOpcodeNamesFollowTheOpcodesWhateverTheFileOrder) {
  ASSERT_EQ(Load(cOutOfOrder, "HCIDef.txt"), 0);
  const List_t<HCIEnumValue_t>* names = m_db->OpcodeEnum();
  // The three commands and the built-in "NOP" for opcode 0.
  ASSERT_EQ(names->CountItems(), 4);
  const std::pair<uint32, const char*> expected[] = {
      {0, "NOP"}, {0x0401, "Inquiry"}, {0x1001, "Read_Version"}, {0x1009, "Read_BD_ADDR"}};
  for (int32 i = 0; i < 4; i++) {
    EXPECT_EQ(names->ItemAt(i)->Value(), expected[i].first);
    EXPECT_STREQ(names->ItemAt(i)->Name(), expected[i].second);
  }
  // Commands and events are kept in code order.
  EXPECT_EQ(m_db->CommandAt(0)->Opcode(), 0x0401);
  EXPECT_EQ(m_db->CommandAt(2)->Opcode(), 0x1009);
  EXPECT_EQ(m_db->EventAt(0)->Code(), 0x01);
  EXPECT_EQ(m_db->EventAt(1)->Code(), 0x0F);
  // The fixture builds this database without a name, and such a database reports none although it
  // reads HCIDef.txt.
  EXPECT_EQ(m_db->FileName(), nullptr);
}

// The names come from the event codes here, without a "NOP", so two events give two names. The
// other files hold the same text and get no names; "lmpdef.txt" among them shows that the
// comparison of the file name is case-sensitive.
TEST_F(DatabaseTest, OnlyTheLMPDatabaseNamesItsOpcodesAfterItsEvents) {
  ASSERT_EQ(Load(cOutOfOrder, "LMPDef.txt"), 0);
  ASSERT_EQ(m_db->OpcodeEnum()->CountItems(), 2);
  EXPECT_EQ(m_db->OpcodeEnum()->ItemAt(0)->Value(), 0x01u);
  EXPECT_STREQ(m_db->OpcodeEnum()->ItemAt(1)->Name(), "Command Status");
  EXPECT_EQ(m_db->ErrorCodeEnum()->CountItems(), 0);

  for (const char* name : {"DiagDef.txt", "HIDDef.txt", "lmpdef.txt"}) {
    ASSERT_EQ(Load(cOutOfOrder, name), 0) << name;
    EXPECT_EQ(m_db->OpcodeEnum()->CountItems(), 0) << name;
    EXPECT_EQ(m_db->ErrorCodeEnum()->CountItems(), 0) << name;
  }
}

TEST_F(DatabaseTest, LookupsFindExactlyWhatTheFileDefines) {
  ASSERT_EQ(Load(cOutOfOrder, "HCIDef.txt"), 0);
  EXPECT_EQ(m_db->FindCommand(0), nullptr);  // "NOP" is only a name
  EXPECT_STREQ(m_db->FindCommand(0x1001)->Name(), "Read_Version");
  EXPECT_EQ(m_db->FindCommand(0x1002), nullptr);
  EXPECT_EQ(m_db->FindCommandByName("Inquiry")->Opcode(), 0x0401);
  // Names are matched with their case.
  EXPECT_EQ(m_db->FindCommandByName("inquiry"), nullptr);
  // Both lookups lead to the same object, not to two equal ones.
  EXPECT_EQ(m_db->FindEvent(0x0F), m_db->FindEventByName("Command Status"));
  EXPECT_EQ(m_db->FindEvent(0x0E), nullptr);
  EXPECT_EQ(m_db->FindEventByName("Command status"), nullptr);

  // A command with section 0 and number 0 really has opcode 0, so the lookup that failed above now
  // finds one.
  ASSERT_EQ(Load("SECTION \"Zero\" 0 { COMMAND \"Zero\" 0 { } }", "HCIDef.txt"), 0);
  ASSERT_NE(m_db->FindCommand(0), nullptr);
  EXPECT_STREQ(m_db->FindCommand(0)->Name(), "Zero");
}

// A duplicate is reported but does not fail the load: the status stays 0, both commands are kept
// and no parser box appears.
TEST_F(DatabaseTest, ADuplicateOpcodeIsAnAssertionThatNamesBothCommandsAndTheFile) {
  ASSERT_EQ(Load("SECTION \"S\" 1 { COMMAND \"First\" 5 { } COMMAND \"Second\" 5 { } }", "Twice.txt"), 0);
  // The observer records the source text of the failed condition, so renaming that variable in the
  // database code has to be followed here.
  EXPECT_TRUE(Asserted("!existing"));
  const std::string log = testenv::ReadFile(deftest::ProgramDir() + "/AssertLog.txt");
  EXPECT_NE(log.find("Duplicate id in msg definitions for commands Second and First while parsing file Twice.txt"),
            std::string::npos)
      << log;
  // The run goes on; the later command stands before the earlier one.
  ASSERT_EQ(m_db->CountCommands(), 2);
  EXPECT_STREQ(m_db->CommandAt(0)->Name(), "Second");
  EXPECT_TRUE(ParserBoxes().empty());
}

TEST_F(DatabaseTest, ADuplicateEventCodeIsAnAssertion) {
  ASSERT_EQ(Load("EVENT \"A\" 3 { } EVENT \"B\" 3 { }"), 0);
  EXPECT_TRUE(Asserted("!existing"));
  EXPECT_EQ(m_db->CountEvents(), 2);
}

TEST_F(DatabaseTest, AFailedLoadLeavesTheDatabaseEmpty) {
  const char* name = nullptr;
  // The lone EVENT comes after complete definitions. The parser has thus read commands and events
  // by the time it fails, and they have to be dropped again.
  testenv::WriteFile(deftest::ProgramDir() + "/HCIDef.txt", std::string(cOutOfOrder) + "EVENT");
  HCIDefDB_t db;
  // The file name is handed out on failure too, so the caller can name the file in its report.
  EXPECT_EQ(db.Load(&name), eSTAT_parse_error);
  EXPECT_STREQ(name, "HCIDef.txt");
  EXPECT_EQ(db.CountCommands(), 0);
  EXPECT_EQ(db.CountEvents(), 0);
  EXPECT_EQ(db.ErrorCodeEnum()->CountItems(), 0);
  EXPECT_EQ(db.OpcodeEnum()->CountItems(), 0);
  EXPECT_EQ(ParserBoxes().size(), 1u);
}

// A database loaded again holds what the file says then: the first load's
// commands and events are gone, nothing is a duplicate of them, and the
// built-in names come once. A failed second load leaves it empty, as a
// failed first one does.
TEST_F(DatabaseTest, LoadingAgainReplacesWhatTheFirstLoadRead) {
  const std::string path = deftest::ProgramDir() + "/HCIDef.txt";
  HCIDefDB_t db;
  testenv::WriteFile(path, cOutOfOrder);
  ASSERT_EQ(db.Load(), 0);
  // The second text reuses opcode 0x1001 and event 0x0F under the same file name. Anything left
  // over from the first load would show up as a duplicate assertion or a wrong count.
  testenv::WriteFile(path,
                     "SECTION \"Informational\" 4 { COMMAND \"Read_Version_Again\" 1 { } }\n"
                     "EVENT \"Command Status\" 0x0F { }\n");
  ASSERT_EQ(db.Load(), 0);
  EXPECT_TRUE(deftest::Assertions().empty());
  ASSERT_EQ(db.CountCommands(), 1);
  EXPECT_STREQ(db.FindCommand(0x1001)->Name(), "Read_Version_Again");
  EXPECT_EQ(db.FindCommandByName("Inquiry"), nullptr);
  EXPECT_EQ(db.CountEvents(), 1);
  EXPECT_EQ(db.FindEvent(0x01), nullptr);
  EXPECT_EQ(db.ErrorCodeEnum()->CountItems(), 66);
  // "NOP" and the one command that remains.
  ASSERT_EQ(db.OpcodeEnum()->CountItems(), 2);
  EXPECT_STREQ(db.OpcodeName(0x1001), "Read_Version_Again");
  EXPECT_EQ(db.OpcodeName(0x0401), nullptr);
  EXPECT_STREQ(db.ErrorCodeName(0x0C), "Command Disallowed");

  // This time a filled database meets a failing file: the old content goes as well, it does not
  // stay as a fallback.
  testenv::WriteFile(path, std::string(cOutOfOrder) + "EVENT");
  EXPECT_EQ(db.Load(), eSTAT_parse_error);
  EXPECT_EQ(db.CountCommands(), 0);
  EXPECT_EQ(db.CountEvents(), 0);
  EXPECT_EQ(db.ErrorCodeEnum()->CountItems(), 0);
  EXPECT_EQ(db.ErrorCodeName(0x0C), nullptr);
}

// A relative name is taken from the program folder and may use either separator; an absolute path
// is used as it stands. Names with a drive letter or a server share give the path error instead of
// the missing-file error.
TEST_F(DatabaseTest, TheFileNameDecidesThePath) {
  const std::string text = "SECTION \"S\" 1 { COMMAND \"C\" 1 { } }";
  testenv::MakeSubdir("program/sub");
  testenv::MakeSubdir("elsewhere");
  testenv::WriteFile(deftest::ProgramDir() + "/sub/Rel.txt", text);
  testenv::WriteFile(testenv::Dir() + "/elsewhere/Abs.txt", text);
  struct Case {
    std::string name;
    // 1 is a marker for any failure and is not compared with the status itself.
    status_t status;
  };
  const status_t bad_path = ConvertCertainErrorToStatus(ERROR_PATH_NOT_FOUND);
  const status_t not_found = ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND);
  const Case cases[] = {
      {"sub/Rel.txt", 0},
      {"sub\\Rel.txt", 0},  // a stored relative name with Windows separators
      {testenv::Dir() + "/elsewhere/Abs.txt", 0},
      {"Abs.txt", not_found},  // relative names are read from the program folder only
      {"C:\\defs\\HCIDef.txt", bad_path},
      {"c:HCIDef.txt", bad_path},
      {"\\\\server\\share\\HCIDef.txt", bad_path},
      {"", 1},  // the program folder itself: any failure
  };
  for (const Case& c : cases) {
    HCIDefDB_t db(c.name.c_str());
    const status_t status = db.Load();
    if (c.status == 1) {
      EXPECT_FALSE(success(status));  // a folder reads as an error, never as an empty file
      continue;
    }
    EXPECT_EQ(status, c.status) << c.name << ": " << StatusText(status);
    // The one command shows that the intended file was read; a failed load leaves none.
    EXPECT_EQ(db.CountCommands(), c.status == 0 ? 1 : 0) << c.name;
  }
  // A file that cannot be found or read is the caller's to report: no parser box.
  EXPECT_TRUE(ParserBoxes().empty());
}

// The count of 0 holds as long as nothing in this process has loaded g_hcidef_db before, and the
// load below leaves it filled for whatever runs later.
TEST_F(DatabaseTest, TheProcessWideDatabasesKnowTheirFilesAndWaitForStartUp) {
  EXPECT_EQ(g_hcidef_db.FileName(), nullptr);
  EXPECT_STREQ(g_diagdef_db.FileName(), "DiagDef.txt");
  EXPECT_STREQ(g_lmpdef_db.FileName(), "LMPDef.txt");
  EXPECT_STREQ(g_hiddef_db.FileName(), "HIDDef.txt");
  EXPECT_EQ(g_hcidef_db.CountCommands(), 0);  // loading is the program's start-up, not static construction
  const char* name = nullptr;
  testenv::WriteFile(deftest::ProgramDir() + "/HCIDef.txt", cOutOfOrder);
  ASSERT_EQ(g_hcidef_db.Load(&name), 0);
  EXPECT_STREQ(name, "HCIDef.txt");
  EXPECT_EQ(g_hcidef_db.CountCommands(), 3);
}

// The events are in m_db, but the commands that register them are looked up in g_diagdef_db, which
// is why that one is loaded first. The link between the two files is the event name.
TEST_F(DatabaseTest, EventsFindTheDiagnosticsCommandThatRegistersThem) {
  testenv::WriteFile(deftest::ProgramDir() + "/DiagDef.txt",
                     "SECTION \"Diag\" 1 {\n"
                     "  COMMAND \"Start_Counters\" 1 { register { EVENT \"Counters\", EVENT \"Errors\" } }\n"
                     "  COMMAND \"Poll_Errors\" 2 { register_polled { EVENT \"Errors\" } }\n"
                     "}\n");
  ASSERT_EQ(g_diagdef_db.Load(), 0);
  ASSERT_EQ(Load("EVENT \"Counters\" 1 { } EVENT \"Errors\" 2 { } EVENT \"Other\" 3 { }"), 0);
  const HCICommandInfo_t* counters = m_db->FindEvent(1)->SubjectToRegistration();
  ASSERT_NE(counters, nullptr);
  EXPECT_STREQ(counters->Name(), "Start_Counters");
  EXPECT_EQ(m_db->FindEvent(1)->SubjectToRegistration(), counters);  // cached
  // Two commands register "Errors": the later one wins, without an assertion.
  const HCICommandInfo_t* errors = m_db->FindEvent(2)->SubjectToRegistration();
  ASSERT_NE(errors, nullptr);
  EXPECT_STREQ(errors->Name(), "Poll_Errors");
  // An event that no command registers gives null.
  EXPECT_EQ(m_db->FindEvent(3)->SubjectToRegistration(), nullptr);
  EXPECT_TRUE(deftest::Assertions().empty());
}

// Runs eight loads at once, six of a good file and two of a broken one, to show that a parse keeps
// its state to itself and a failure in one does not disturb the others.
TEST_F(DatabaseTest, ParsesOnSeveralThreadsEachCompleteTheirOwnDatabase) {
  std::string text;
  for (int section = 1; section <= 8; section++) {
    text += "SECTION \"S" + std::to_string(section) + "\" " + std::to_string(section) + " {\n";
    // The command names and numbers repeat in each section, but the section number makes the
    // opcodes differ, so no duplicate is asserted.
    for (int command = 1; command <= 40; command++)
      text += "  COMMAND \"C" + std::to_string(command) + "\" " + std::to_string(command) +
              " { PARAM \"A\" uint8 min = 1 max = ( 2 + 3 ); PARAM \"B\" uint16 enum { {1, \"one\"} }; }\n";
    text += "}\n";
  }
  testenv::WriteFile(deftest::ProgramDir() + "/Threads.txt", text);
  const std::string bad_path = deftest::ProgramDir() + "/Bad.txt";
  // The fault is at the very end, so a failing parse works through the whole text alongside the
  // good ones.
  testenv::WriteFile(bad_path, text + "EVENT");
  // Sized before the threads start: each thread writes its own element, so neither a lock nor a
  // reallocation comes into play. The initial 1 and -1 are not among the expected results.
  std::vector<status_t> results(8, 1);
  std::vector<int32> counts(8, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // The index is captured by value because the loop goes on changing it; the vectors captured by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      HCIDefDB_t db(i % 4 == 3 ? "Bad.txt" : "Threads.txt");
      results[i] = db.Load();
      counts[i] = db.CountCommands();
    });
  }
  // The results may be read after all threads are joined, not before.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(results[i], i % 4 == 3 ? eSTAT_parse_error : 0) << i;
    // 8 sections of 40 commands make 320; threads 3 and 7 read the broken file and end with none.
    EXPECT_EQ(counts[i], i % 4 == 3 ? 0 : 320) << i;
  }
  // One box for each of the two broken loads.
  EXPECT_EQ(ParserBoxes().size(), 2u);
  EXPECT_TRUE(deftest::Assertions().empty());
}

}  // namespace
