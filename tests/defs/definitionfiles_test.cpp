// The shipped definition files: they load without a parse error, every name
// that other parts send or read by name resolves in them, and their structure
// keeps the rules the encoders, decoders and the diagnostics part rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hcidefdb/hcidefdb.h"
#include "platform/boxpresenter.h"
#include "testenv.h"
#include "win32support/assertsupport.h"

namespace {

// Assertion texts gathered since the last SetUp. RecordAssertion is a free function with no access
// to the fixture, so the list lives in a function-local static that both it and the tests reach.
// Being static, it outlives each fixture object, which is why SetUp has to clear it.
std::vector<std::string>& Assertions() {
  static std::vector<std::string> assertions;
  return assertions;
}
// Matches the signature SetAssertObserver takes. Only the expression text is kept, and it is
// copied into a std::string, so the pointer need not stay valid after the call.
void RecordAssertion(const char* expression, const char*, int) { Assertions().push_back(expression); }

// The defs folder of the source tree.
std::string DefsDir() { return std::string(HARPWISE_SOURCE_DIR) + "/defs"; }

// Exact, case-sensitive comparison. A null name matches nothing, not even an empty wanted string,
// so the searches below can pass Name() straight in.
bool NameIs(const char* name, const std::string& wanted) { return name && wanted == name; }

// Linear search that returns the first match, or null if the list is empty or has no such name.
// The name is compared as whole text: an array field is found only under its indexed name, such as
// "BD_ADDR[0]", and "BD_ADDR" would not match it. The result points at the list's own item, so it
// must not outlive the database.
const HCIParamInfo_t* FindIn(const List_t<HCIParamInfo_t>& params, const std::string& name) {
  for (int32 i = 0; i < params.CountItems(); i++)
    if (NameIs(params.ItemAt(i)->Name(), name)) return params.ItemAt(i);
  return nullptr;
}

// Same search as FindIn, but over the parameters sent with the command. Return parameters are a
// separate list, reached with FindIn(command.CCParams(), name), so a name that exists only there
// gives null here.
const HCIParamInfo_t* FindCommandParam(const HCICommandInfo_t& command, const std::string& name) {
  for (int32 i = 0; i < command.CountParams(); i++)
    if (NameIs(command.ParamAt(i)->Name(), name)) return command.ParamAt(i);
  return nullptr;
}

// A null list counts as one without a match, so callers can hand over the result of Enum() or
// OpcodeEnum() unchecked and need to test only the returned pointer.
const HCIEnumValue_t* FindValue(const List_t<HCIEnumValue_t>* values, const std::string& name) {
  if (!values) return nullptr;
  for (int32 i = 0; i < values->CountItems(); i++)
    if (NameIs(values->ItemAt(i)->Name(), name)) return values->ItemAt(i);
  return nullptr;
}

// Key of the fixture's two maps. A new enumerator needs a case in FileName and a place in the file
// lists that SetUp and the looping tests spell out; Db() must not be called for a file that SetUp
// did not load.
enum class File_t {
  eHCI,
  eDiag,
  eLMP,
  eHID
};

const char* FileName(File_t file) {
  switch (file) {
    case File_t::eHCI:
      return "HCIDef.txt";
    case File_t::eDiag:
      return "DiagDef.txt";
    case File_t::eLMP:
      return "LMPDef.txt";
    case File_t::eHID:
      return "HIDDef.txt";
  }
  // Reached only with a value outside the enumeration. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point at a forgotten one.
  return "";
}

// Loads the four shipped files once per test process, from copies in the
// program folder, the way the program loads them at start-up.
class ShippedDefinitions : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so the maps start empty and every test gets
  // freshly loaded databases. The presenter and the observer are installed before the loop,
  // because the boxes and assertions of interest are those raised during Load(); installed later,
  // they would miss them.
  void SetUp() override {
    Assertions().clear();
    SetBoxPresenter(&m_boxes);
    SetAssertObserver(RecordAssertion);
    for (File_t file : {File_t::eHCI, File_t::eDiag, File_t::eLMP, File_t::eHID}) {
      const std::string name = FileName(file);
      // The copy must be in place before Load() below, since the database is given at most a bare
      // file name and never the path of the source tree.
      testenv::WriteFile(testenv::Dir() + "/program/" + name, testenv::ReadFile(DefsDir() + "/" + name));
      // The HCI database is built with the default constructor, without naming its file; the other
      // three are told which file to use.
      std::unique_ptr<HCIDefDB_t> db(file == File_t::eHCI ? new HCIDefDB_t() : new HCIDefDB_t(name.c_str()));
      // The status is stored and not asserted here, so one bad file does not keep the others from
      // loading. Tests whose result would mean little after a failed load assert the status
      // themselves.
      m_status[file] = db->Load();
      m_db[file] = std::move(db);
    }
  }
  // Both hooks are global and outlive the fixture. m_boxes is a member, so leaving the presenter
  // set would leave a dangling pointer once this test object is destroyed.
  void TearDown() override {
    SetAssertObserver(nullptr);
    SetBoxPresenter(nullptr);
  }

  // Precondition: SetUp has run and loaded this file. For a key that is absent, operator[] would
  // insert a null pointer, which is then dereferenced. A database whose load failed is returned
  // like any other, so a test that cares has to look at m_status.
  const HCIDefDB_t& Db(File_t file) { return *m_db[file]; }

  // Stands in for real message boxes while the files load, and keeps each request so that a test
  // can read it back through Shown().
  ScriptedBoxPresenter_t m_boxes;
  // Owns the databases. Every command, event, parameter or value pointer the tests obtain from
  // them is valid only until the fixture is destroyed.
  std::map<File_t, std::unique_ptr<HCIDefDB_t>> m_db;
  std::map<File_t, status_t> m_status;
};

TEST_F(ShippedDefinitions, AllFourLoadWithoutAParseErrorOrAssertion) {
  for (File_t file : {File_t::eHCI, File_t::eDiag, File_t::eLMP, File_t::eHID}) {
    EXPECT_EQ(m_status[file], 0) << FileName(file);
    // Catches a file that loads with status 0 but yields nothing. The sum is tested because a file
    // need not define both commands and events.
    EXPECT_GT(Db(file).CountCommands() + Db(file).CountEvents(), 0) << FileName(file);
  }
  // Each box becomes a failure of its own with its caption and text, so the test log shows the
  // message itself and not just that there was one.
  for (const MessageBoxRequest_t& box : m_boxes.Shown()) ADD_FAILURE() << box.caption << ": " << box.text;
  for (const std::string& assertion : Assertions()) ADD_FAILURE() << "assertion: " << assertion;
}

// What another part sends or reads by name. A command or event alone, or one of
// its parameters: a command parameter, a return parameter, or an event parameter.
enum class Kind_t {
  // The kind picks the lookup. For eCommand the owner and number are checked and the name is not
  // looked at, so a row that means a parameter must use eParam or eCCParam.
  eCommand,
  // The name must not be null for this kind or the next: the test passes it unchecked to a
  // std::string parameter, which cannot be built from a null pointer.
  eParam,
  // Looked up among the return parameters, not the parameters sent with the command.
  eCCParam,
  // Both event kinds take the same branch in the test; there a non-null name, and not the kind,
  // triggers the parameter lookup.
  eEvent,
  eEventParam
};
struct NameCase_t {
  File_t file;
  Kind_t kind;
  const char* owner;  // the command or event
  const char* name;   // the parameter, or null
  // Wider than the uint16 it is compared with, so -1 cannot be confused with a high opcode such as
  // 0xFFCE. Zero is a real number and is checked, as in the HANDSHAKE row.
  int32 number;       // the expected opcode or code, or -1
};

// An HCI opcode holds the command group in its upper six bits and the command in the lower ten:
// 0x0405 is group 1, command 5, and 0xFC18 is group 0x3F, command 0x18. In the HID rows the number
// is the transaction type, 0 to 15. LMP PDUs are stored as events; 0x7F03 is 127 * 256 + 3, escape
// opcode 127 with extended opcode 3. Names must match the definition file character for character,
// including spaces, underscores and indexes.
const NameCase_t cNames[] = {
    // Commands sent by name, and the opcodes other parts test for.
    {File_t::eHCI, Kind_t::eCommand, "Reset", nullptr, 0x0C03},
    {File_t::eHCI, Kind_t::eCommand, "Read_BD_ADDR", nullptr, 0x1009},
    {File_t::eHCI, Kind_t::eCCParam, "Read_BD_ADDR", "BD_ADDR", -1},
    {File_t::eHCI, Kind_t::eCommand, "Read_Local_Version_Information", nullptr, 0x1001},
    {File_t::eHCI, Kind_t::eCommand, "Read_Buffer_Size", nullptr, 0x1005},
    {File_t::eHCI, Kind_t::eCommand, "Inquiry", nullptr, 0x0401},
    {File_t::eHCI, Kind_t::eParam, "Inquiry", "Num_Responses", -1},
    {File_t::eHCI, Kind_t::eCommand, "Create_Connection", nullptr, 0x0405},
    {File_t::eHCI, Kind_t::eParam, "Create_Connection", "BD_ADDR", -1},
    {File_t::eHCI, Kind_t::eParam, "Create_Connection", "Packet_Type", -1},
    {File_t::eHCI, Kind_t::eParam, "Create_Connection", "Page_Scan_Repetition_Mode", -1},
    {File_t::eHCI, Kind_t::eParam, "Create_Connection", "Page_Scan_Mode", -1},
    {File_t::eHCI, Kind_t::eParam, "Create_Connection", "Clock_Offset", -1},
    {File_t::eHCI, Kind_t::eParam, "Create_Connection", "Clock_Offset_Valid", -1},
    {File_t::eHCI, Kind_t::eParam, "Create_Connection", "Allow_Role_Switch", -1},
    {File_t::eHCI, Kind_t::eCommand, "Disconnect", nullptr, 0x0406},
    {File_t::eHCI, Kind_t::eParam, "Disconnect", "Connection_Handle", -1},
    {File_t::eHCI, Kind_t::eCommand, "Accept_Connection_Request", nullptr, 0x0409},
    {File_t::eHCI, Kind_t::eParam, "Accept_Connection_Request", "Role", -1},
    {File_t::eHCI, Kind_t::eCommand, "Reject_Connection_Request", nullptr, 0x040A},
    {File_t::eHCI, Kind_t::eCommand, "Link_Key_Request_Reply", nullptr, 0x040B},
    {File_t::eHCI, Kind_t::eParam, "Link_Key_Request_Reply", "Link_Key", -1},
    {File_t::eHCI, Kind_t::eCommand, "Link_Key_Request_Negative_Reply", nullptr, 0x040C},
    {File_t::eHCI, Kind_t::eCommand, "PIN_Code_Request_Reply", nullptr, 0x040D},
    {File_t::eHCI, Kind_t::eParam, "PIN_Code_Request_Reply", "PIN_Code", -1},
    {File_t::eHCI, Kind_t::eCommand, "PIN_Code_Request_Negative_Reply", nullptr, 0x040E},
    {File_t::eHCI, Kind_t::eCommand, "Setup_Synchronous_Connection", nullptr, 0x0428},
    {File_t::eHCI, Kind_t::eCommand, "Accept_Synchronous_Connection_Request", nullptr, 0x0429},
    {File_t::eHCI, Kind_t::eCommand, "Reject_Synchronous_Connection_Request", nullptr, 0x042A},
    {File_t::eHCI, Kind_t::eCommand, "IO_Capability_Request_Reply", nullptr, 0x042B},
    {File_t::eHCI, Kind_t::eCommand, "User_Confirmation_Request_Reply", nullptr, 0x042C},
    {File_t::eHCI, Kind_t::eCommand, "User_Confirmation_Request_Negative_Reply", nullptr, 0x042D},
    {File_t::eHCI, Kind_t::eCommand, "User_Passkey_Request_Reply", nullptr, 0x042E},
    {File_t::eHCI, Kind_t::eCommand, "User_Passkey_Request_Negative_Reply", nullptr, 0x042F},
    {File_t::eHCI, Kind_t::eCommand, "Remote_OOB_Data_Request_Reply", nullptr, 0x0430},
    {File_t::eHCI, Kind_t::eCommand, "Remote_OOB_Data_Request_Negative_Reply", nullptr, 0x0433},
    {File_t::eHCI, Kind_t::eCommand, "IO_Capability_Request_Negative_Reply", nullptr, 0x0434},
    {File_t::eHCI, Kind_t::eCommand, "Enhanced_Setup_Synchronous_Connection", nullptr, 0x043D},
    {File_t::eHCI, Kind_t::eCommand, "Enhanced_Accept_Synchronous_Connection_Request", nullptr, 0x043E},
    {File_t::eHCI, Kind_t::eCCParam, "Role_Discovery", "Current_Role", -1},
    {File_t::eHCI, Kind_t::eCommand, "Set_Event_Mask", nullptr, 0x0C01},
    {File_t::eHCI, Kind_t::eCommand, "Write_Stored_Link_Key", nullptr, 0x0C11},
    {File_t::eHCI, Kind_t::eParam, "Write_Stored_Link_Key", "Num_Keys_To_Write", -1},
    {File_t::eHCI, Kind_t::eParam, "Write_Stored_Link_Key", "BD_ADDR[0]", -1},
    {File_t::eHCI, Kind_t::eParam, "Write_Stored_Link_Key", "Link_Key[0]", -1},
    {File_t::eHCI, Kind_t::eCommand, "Write_Local_Name", nullptr, 0x0C13},
    {File_t::eHCI, Kind_t::eCommand, "Write_Page_Timeout", nullptr, 0x0C18},
    {File_t::eHCI, Kind_t::eCommand, "Write_Scan_Enable", nullptr, 0x0C1A},
    {File_t::eHCI, Kind_t::eCommand, "LE_Set_Advertising_Parameters", nullptr, 0x2006},
    {File_t::eHCI, Kind_t::eCommand, "LE_Set_Advertising_Data", nullptr, 0x2008},
    {File_t::eHCI, Kind_t::eCommand, "LE_Set_Advertising_Enable", nullptr, 0x200A},
    {File_t::eHCI, Kind_t::eCommand, "LE_Set_Scan_Parameters", nullptr, 0x200B},
    {File_t::eHCI, Kind_t::eCommand, "LE_Set_Scan_Enable", nullptr, 0x200C},
    {File_t::eHCI, Kind_t::eCommand, "LE_Create_Connection", nullptr, 0x200D},
    // Vendor commands and the opcodes the transports and the download react to.
    {File_t::eHCI, Kind_t::eCommand, "Write_BD_ADDR", nullptr, 0xFC01},
    {File_t::eHCI, Kind_t::eCommand, "Update_UART_Baud_Rate", nullptr, 0xFC18},
    {File_t::eHCI, Kind_t::eParam, "Update_UART_Baud_Rate", "Baud_Rate", -1},
    {File_t::eHCI, Kind_t::eParam, "Update_UART_Baud_Rate", "Use_Encoded_Form", -1},
    {File_t::eHCI, Kind_t::eCommand, "Write_SCO_PCM_Int_Param", nullptr, 0xFC1C},
    {File_t::eHCI, Kind_t::eCommand, "Download_Minidriver", nullptr, 0xFC2E},
    {File_t::eHCI, Kind_t::eCommand, "Write_RAM", nullptr, 0xFC4C},
    {File_t::eHCI, Kind_t::eCommand, "Read_RAM", nullptr, 0xFC4D},
    {File_t::eHCI, Kind_t::eCommand, "Launch_RAM", nullptr, 0xFC4E},
    {File_t::eHCI, Kind_t::eCommand, "Write_RAM_Compressed", nullptr, 0xFC71},
    {File_t::eHCI, Kind_t::eCommand, "Chip_Erase", nullptr, 0xFFCE},
    // Events and the fields read from them.
    {File_t::eHCI, Kind_t::eEvent, "Inquiry Complete", nullptr, 0x01},
    {File_t::eHCI, Kind_t::eEventParam, "Inquiry Result", "Num_Responses", 0x02},
    {File_t::eHCI, Kind_t::eEventParam, "Inquiry Result", "BD_ADDR[0]", 0x02},
    {File_t::eHCI, Kind_t::eEventParam, "Inquiry Result", "Page_Scan_Repetition_Mode[0]", 0x02},
    {File_t::eHCI, Kind_t::eEventParam, "Inquiry Result", "Page_Scan_Period_Mode[0]", 0x02},
    {File_t::eHCI, Kind_t::eEventParam, "Inquiry Result", "Page_Scan_Mode[0]", 0x02},
    {File_t::eHCI, Kind_t::eEventParam, "Inquiry Result", "Class_of_Device[0]", 0x02},
    {File_t::eHCI, Kind_t::eEventParam, "Inquiry Result", "Clock_Offset[0]", 0x02},
    {File_t::eHCI, Kind_t::eEventParam, "Connection Complete", "Connection_Handle", 0x03},
    {File_t::eHCI, Kind_t::eEventParam, "Connection Complete", "BD_ADDR", 0x03},
    {File_t::eHCI, Kind_t::eEventParam, "Connection Complete", "Link_Type", 0x03},
    {File_t::eHCI, Kind_t::eEventParam, "Connection Request", "Link_Type", 0x04},
    {File_t::eHCI, Kind_t::eEventParam, "Disconnection Complete", "Reason", 0x05},
    {File_t::eHCI, Kind_t::eEventParam, "Authentication Complete", "Status", 0x06},
    {File_t::eHCI, Kind_t::eEventParam, "Command Complete", "Num_HCI_Command_Packets", 0x0E},
    {File_t::eHCI, Kind_t::eEventParam, "Command Complete", "Command_Opcode", 0x0E},
    {File_t::eHCI, Kind_t::eEventParam, "Command Status", "Command_Opcode", 0x0F},
    {File_t::eHCI, Kind_t::eEventParam, "Role Change", "New_Role", 0x12},
    {File_t::eHCI, Kind_t::eEventParam, "Number Of Completed Packets", "Connection_Handle[0]", 0x13},
    {File_t::eHCI, Kind_t::eEventParam, "Return Link Keys", "Num_Keys", 0x15},
    {File_t::eHCI, Kind_t::eEventParam, "Return Link Keys", "BD_ADDR[0]", 0x15},
    {File_t::eHCI, Kind_t::eEventParam, "Return Link Keys", "Link_Key[0]", 0x15},
    {File_t::eHCI, Kind_t::eEventParam, "PIN Code Request", "BD_ADDR", 0x16},
    {File_t::eHCI, Kind_t::eEventParam, "Link Key Request", "BD_ADDR", 0x17},
    {File_t::eHCI, Kind_t::eEventParam, "Link Key Notification", "BD_ADDR", 0x18},
    {File_t::eHCI, Kind_t::eEventParam, "Link Key Notification", "Link_Key", 0x18},
    {File_t::eHCI, Kind_t::eEventParam, "Inquiry Result with RSSI", "RSSI[0]", 0x22},
    {File_t::eHCI, Kind_t::eEvent, "Synchronous Connection Complete", nullptr, 0x2C},
    {File_t::eHCI, Kind_t::eEvent, "Extended Inquiry Result", nullptr, 0x2F},
    {File_t::eHCI, Kind_t::eEventParam, "IO Capability Request", "BD_ADDR", 0x31},
    {File_t::eHCI, Kind_t::eEvent, "IO Capability Response", nullptr, 0x32},
    {File_t::eHCI, Kind_t::eEventParam, "User Confirmation Request", "BD_ADDR", 0x33},
    {File_t::eHCI, Kind_t::eEventParam, "User Passkey Request", "BD_ADDR", 0x34},
    {File_t::eHCI, Kind_t::eEventParam, "Remote OOB Data Request", "BD_ADDR", 0x35},
    {File_t::eHCI, Kind_t::eEvent, "Simple Pairing Complete", nullptr, 0x36},
    {File_t::eHCI, Kind_t::eEventParam, "LE Meta", "Subevent_Code", 0x3E},
    {File_t::eHCI, Kind_t::eEvent, "Vendor Specific", nullptr, 0xFF},
    // HID transactions.
    {File_t::eHID, Kind_t::eParam, "GET_REPORT", "Transaction Type", 4},
    {File_t::eHID, Kind_t::eParam, "GET_REPORT", "Report Type", 4},
    {File_t::eHID, Kind_t::eParam, "GET_REPORT", "Report ID", 4},
    {File_t::eHID, Kind_t::eParam, "SET_REPORT", "Data", 5},
    {File_t::eHID, Kind_t::eParam, "SET_PROTOCOL", "Protocol or Idle Rate", 7},
    {File_t::eHID, Kind_t::eParam, "SET_IDLE", "Protocol or Idle Rate", 9},
    {File_t::eHID, Kind_t::eCommand, "HANDSHAKE", nullptr, 0},
    {File_t::eHID, Kind_t::eCommand, "HID_CONTROL", nullptr, 1},
    {File_t::eHID, Kind_t::eCommand, "GET_PROTOCOL", nullptr, 6},
    {File_t::eHID, Kind_t::eParam, "DATA", "Data", 10},
    // LMP PDUs, keyed by opcode or by 256 times the escape opcode plus the extended opcode.
    {File_t::eLMP, Kind_t::eEvent, "LMP_accepted", nullptr, 3},
    {File_t::eLMP, Kind_t::eEvent, "LMP_not_accepted", nullptr, 4},
    {File_t::eLMP, Kind_t::eEvent, "LMP_detach", nullptr, 7},
    {File_t::eLMP, Kind_t::eEvent, "LMP_features_req_ext", nullptr, 0x7F03},
    {File_t::eLMP, Kind_t::eEvent, "LMP_IO_capability_req", nullptr, 0x7F19},
};

// Works through the whole table with non-fatal checks, so one run lists every name that fails to
// resolve. When the owner itself is missing, the row is left with continue, because the later
// checks would dereference the null pointer.
TEST_F(ShippedDefinitions, EveryNameThatAnotherPartUsesResolves) {
  for (const NameCase_t& c : cNames) {
    const HCIDefDB_t& db = Db(c.file);
    // Labels the row in failure messages, for example: HCIDef.txt: "Inquiry" / "Num_Responses".
    // Without a parameter name, the part from the slash on is omitted.
    const std::string where = std::string(FileName(c.file)) + ": \"" + c.owner + "\"" +
                              (c.name ? std::string(" / \"") + c.name + "\"" : std::string());
    if (c.kind == Kind_t::eEvent || c.kind == Kind_t::eEventParam) {
      const HCIEventInfo_t* event = db.FindEventByName(c.owner);
      if (!event) {
        ADD_FAILURE() << "missing event " << where;
        continue;
      }
      // The test for -1 has to come before the cast, which would turn -1 into 0xFFFF and compare
      // it as if it were a real code.
      if (c.number >= 0) {
        EXPECT_EQ(event->Code(), (uint16)c.number) << where;
      }
      if (c.name) {
        EXPECT_TRUE(FindIn(event->Params(), c.name)) << "missing event parameter " << where;
      }
      continue;
    }
    // All remaining kinds name a command, which includes the HID transactions.
    const HCICommandInfo_t* command = db.FindCommandByName(c.owner);
    if (!command) {
      ADD_FAILURE() << "missing command " << where;
      continue;
    }
    if (c.number >= 0) {
      EXPECT_EQ(command->Opcode(), (uint16)c.number) << where;
    }
    if (c.kind == Kind_t::eParam) {
      EXPECT_TRUE(FindCommandParam(*command, c.name)) << "missing parameter " << where;
    }
    if (c.kind == Kind_t::eCCParam) {
      EXPECT_TRUE(FindIn(command->CCParams(), c.name)) << "missing return parameter " << where;
    }
  }
}

TEST_F(ShippedDefinitions, HCICommandsSitInTheSectionOfTheirCommandGroup) {
  ASSERT_EQ(m_status[File_t::eHCI], 0);
  // The shortcut digit of a section is its command group; the vendor section is group 0x3F.
  const std::map<char, uint16> groups = {{'0', 0x3F}, {'1', 0x01}, {'2', 0x02}, {'3', 0x03},
                                         {'4', 0x04}, {'5', 0x05}, {'6', 0x06}, {'8', 0x08}};
  // Collects each distinct section title, for the checks on the whole set after the loop.
  std::set<std::string> sections;
  const HCIDefDB_t& db = Db(File_t::eHCI);
  for (int32 i = 0; i < db.CountCommands(); i++) {
    const HCICommandInfo_t* command = db.CommandAt(i);
    // A command without a section becomes an empty string, which then fails the length check with
    // the command's name in the message; building a std::string from null would be undefined.
    const std::string section = command->SectionName() ? command->SectionName() : "";
    sections.insert(section);
    // Fatal, because the next lines index into the title: section[0] is the digit and substr(1, 2)
    // the separator. In "1: Link Control Commands" these are '1' and ": ".
    ASSERT_GE(section.size(), 3u) << command->Name();
    EXPECT_EQ(section.substr(1, 2), ": ") << section;
    const auto group = groups.find(section[0]);
    // Fatal as well, since the end iterator must not be dereferenced in the line below.
    ASSERT_NE(group, groups.end()) << section;
    // Shifting out the ten command bits leaves the group: 0x200D >> 10 is 8 and must be in section
    // '8', while 0xFC18 >> 10 is 0x3F and belongs in section '0'.
    EXPECT_EQ(command->Opcode() >> 10, group->second) << command->Name() << " in " << section;
  }
  EXPECT_EQ(sections.count("0: Vendor-specific Commands"), 1u);
  EXPECT_EQ(sections.count("1: Link Control Commands"), 1u);
  // Every title's digit is known to be in the map by now, so the counts can be compared. A group
  // without any command makes the set smaller than the map's eight entries, and a title spelled in
  // two ways makes it larger.
  EXPECT_EQ(sections.size(), groups.size());
}

TEST_F(ShippedDefinitions, HCIReturnParametersBeginWithTheStatus) {
  // The decoder requires it of every Command Complete it decodes.
  const HCIDefDB_t& db = Db(File_t::eHCI);
  // Applies to every command in the file, with no exception for those that a controller answers
  // with Command Status, such as Create_Connection.
  for (int32 i = 0; i < db.CountCommands(); i++) {
    const HCICommandInfo_t* command = db.CommandAt(i);
    // Fatal, so that CCParamAt(0) below is not called on an empty list.
    ASSERT_GT(command->CountCCParams(), 0) << command->Name();
    EXPECT_TRUE(NameIs(command->CCParamAt(0)->Name(), "Status")) << command->Name();
    // The type is checked along with the name: a first field called "Status" that is decoded as
    // something else fails too.
    EXPECT_EQ(command->CCParamAt(0)->Type(), eHCIPT_errorcode8) << command->Name();
  }
}

TEST_F(ShippedDefinitions, NoNameIsDefinedTwice) {
  for (File_t file : {File_t::eHCI, File_t::eDiag, File_t::eLMP, File_t::eHID}) {
    const HCIDefDB_t& db = Db(file);
    // Separate sets, declared inside the loop: a command may share its name with an event, and the
    // same name may appear in two files.
    std::set<std::string> commands, events;
    // insert() returns false in second when the name is already in the set, so the failure is
    // reported at the later of two equal names.
    for (int32 i = 0; i < db.CountCommands(); i++)
      EXPECT_TRUE(commands.insert(db.CommandAt(i)->Name()).second) << FileName(file) << ": " << db.CommandAt(i)->Name();
    for (int32 i = 0; i < db.CountEvents(); i++)
      EXPECT_TRUE(events.insert(db.EventAt(i)->Name()).second) << FileName(file) << ": " << db.EventAt(i)->Name();
    // Sorted lists with strictly rising keys: no opcode or code twice.
    for (int32 i = 1; i < db.CountCommands(); i++)
      EXPECT_LT(db.CommandAt(i - 1)->Opcode(), db.CommandAt(i)->Opcode())
          << FileName(file) << ": " << db.CommandAt(i)->Name();
    // Starting at 1 gives each entry a predecessor, and a list with no entry or a single one
    // passes without a comparison. Less-than is strict, so both a repeated code and an entry out
    // of order fail.
    for (int32 i = 1; i < db.CountEvents(); i++)
      EXPECT_LT(db.EventAt(i - 1)->Code(), db.EventAt(i)->Code()) << FileName(file) << ": " << db.EventAt(i)->Name();
  }
  // Covers assertions raised while SetUp loaded the files as well as any raised by the calls in
  // this test.
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(ShippedDefinitions, LEMetaNamesItsSubevents) {
  const HCIEventInfo_t* meta = Db(File_t::eHCI).FindEvent(0x3E);
  ASSERT_TRUE(meta);
  // Requires at least one field after the subevent code; otherwise the closing loop would pass
  // without checking anything.
  ASSERT_GT(meta->CountParams(), 1);
  const HCIParamInfo_t* code = meta->ParamAt(0);
  ASSERT_TRUE(NameIs(code->Name(), "Subevent_Code"));
  // A sample, not the full set: 0x04, for instance, is not listed. The file may name further
  // subevents without failing here.
  const struct {
    uint32 value;
    const char* name;
  } subevents[] = {{0x01, "LE Connection Complete"},
                   {0x02, "LE Advertising Report"},
                   {0x03, "LE Connection Update Complete"},
                   {0x05, "LE Long Term Key Request"},
                   {0x0A, "LE Enhanced Connection Complete"},
                   {0x0D, "LE Extended Advertising Report"},
                   {0x29, "LE Enhanced Connection Complete V2"}};
  for (const auto& subevent : subevents) {
    // Searches by name and then compares the number, so a renamed subevent and a renumbered one
    // give different failures. If the parameter has no value names at all, FindValue returns null
    // and the assertion stops the test.
    const HCIEnumValue_t* value = FindValue(code->Enum(), subevent.name);
    ASSERT_TRUE(value) << subevent.name;
    EXPECT_EQ(value->Value(), subevent.value) << subevent.name;
  }
  // Every further field belongs to one subevent and so must be conditional.
  for (int32 i = 1; i < meta->CountParams(); i++)
    EXPECT_TRUE(meta->ParamAt(i)->PresentIf()) << meta->ParamAt(i)->Name();
}

TEST_F(ShippedDefinitions, DiagnosticsCommandsKeepTheRegistrationRules) {
  const HCIDefDB_t& diag = Db(File_t::eDiag);
  ASSERT_EQ(m_status[File_t::eDiag], 0);
  // Counts the commands that register events, so the check after the loop can tell that the rules
  // below were applied at least once.
  int32 registering = 0;
  for (int32 i = 0; i < diag.CountCommands(); i++) {
    const HCICommandInfo_t* command = diag.CommandAt(i);
    EXPECT_LT(command->Opcode(), 0x100) << command->Name() << ": the opcode is the message's first byte";
    // The remaining rules concern registration only; a command that registers no event may have
    // any parameters.
    if (command->CountDiagRegisterEvents() == 0) continue;
    registering++;
    for (int32 e = 0; e < command->CountDiagRegisterEvents(); e++) {
      // Registration refers to events by name, so a misspelled name shows up as a null result
      // here. The assertion is fatal because the event is dereferenced next.
      const HCIEventInfo_t* event = diag.FindEventByName(command->DiagRegisterEventAt(e));
      ASSERT_TRUE(event) << command->Name() << " registers the unknown \"" << command->DiagRegisterEventAt(e) << "\"";
      EXPECT_LT(event->Code(), 0x100) << event->Name();
    }
    // Running counts imply polling, but not the other way round: a polled command need not be a
    // running-counts one.
    if (command->DiagRunningCounts()) {
      EXPECT_TRUE(command->DiagRegisterEventsPolled()) << command->Name();
    }
    // A polled command takes no parameters, with opcode 2 as the only exception. Every other
    // registering command falls into the else branch and must have the on/off form.
    if (command->DiagRegisterEventsPolled()) {
      EXPECT_TRUE(command->CountParams() == 0 || command->Opcode() == 2) << command->Name();
    } else {
      // Switched on and off with {opcode, 1} and {opcode, 0}.
      ASSERT_EQ(command->CountParams(), 1) << command->Name();
      // Name and type are both fixed. The one-byte boolean is what makes the whole message two
      // bytes long: the opcode, then 1 or 0.
      EXPECT_TRUE(NameIs(command->ParamAt(0)->Name(), "Enable")) << command->Name();
      EXPECT_EQ(command->ParamAt(0)->Type(), eHCIPT_bool8) << command->Name();
    }
  }
  // If no command registered anything, the loop would have skipped all its rules and still passed.
  EXPECT_GT(registering, 0);
  // The running-counts reset and the counts it resets.
  EXPECT_TRUE(diag.FindCommand(0xB9));
  const HCICommandInfo_t* counts = diag.FindCommand(0xF4);
  ASSERT_TRUE(counts);
  EXPECT_TRUE(counts->DiagRunningCounts());
}

TEST_F(ShippedDefinitions, LMPCodesAreOpcodesOrEscapedOpcodes) {
  const HCIDefDB_t& lmp = Db(File_t::eLMP);
  // Without an event the loop would check nothing and the test would lose its point.
  ASSERT_GT(lmp.CountEvents(), 0);
  for (int32 i = 0; i < lmp.CountEvents(); i++) {
    const uint16 code = lmp.EventAt(i)->Code();
    // Values 124 to 127 are escape opcodes, so a plain opcode runs from 1 to 123; LMP_detach, with
    // 7, is one.
    const bool plain = code >= 1 && code < 124;
    // For an escaped PDU the upper byte is the escape opcode: 0x7F19 >> 8 is 127 and passes. A
    // code such as 0x0103 is neither form, as it exceeds 123 and its upper byte is only 1.
    const bool escaped = (code >> 8) >= 124 && (code >> 8) <= 127;
    EXPECT_TRUE(plain || escaped) << lmp.EventAt(i)->Name() << " 0x" << std::hex << code;
  }
  // The LMP database names its opcodes after its PDUs.
  EXPECT_TRUE(FindValue(lmp.OpcodeEnum(), "LMP_accepted"));
}

TEST_F(ShippedDefinitions, HIDTransactionsAndUsageTablesHaveTheirLayout) {
  const HCIDefDB_t& hid = Db(File_t::eHID);
  ASSERT_EQ(m_status[File_t::eHID], 0);
  for (int32 i = 0; i < hid.CountCommands(); i++) {
    const HCICommandInfo_t* command = hid.CommandAt(i);
    // The transaction type fills four bits of the HID header byte, so 15 is the highest value that
    // can be encoded.
    EXPECT_LE(command->Opcode(), 15) << command->Name();
    ASSERT_GT(command->CountParams(), 0) << command->Name();
    EXPECT_TRUE(NameIs(command->ParamAt(0)->Name(), "Transaction Type")) << command->Name();
    // The command's own name must be among the value names of its first parameter, so a
    // transaction reads the same whether taken from the command or from the decoded field.
    EXPECT_TRUE(FindValue(command->ParamAt(0)->Enum(), command->Name())) << command->Name();
  }
  // In this file the events serve as name tables. Code 0 holds the names of the usage pages, and
  // the other events hold the usages of one page each.
  const HCIEventInfo_t* pages = hid.FindEvent(0);
  ASSERT_TRUE(pages);
  ASSERT_GE(pages->CountParams(), 2);
  EXPECT_TRUE(NameIs(pages->ParamAt(0)->Name(), "USAGE_PAGE names"));
  EXPECT_TRUE(NameIs(pages->ParamAt(1)->Name(), "USAGE_PAGE array element names"));
  ASSERT_TRUE(pages->ParamAt(0)->Enum());
  // Skips the page table. Codes are unsigned and the list is sorted by code, a rule
  // NoNameIsDefinedTwice checks, so the event with code 0 is at index 0.
  for (int32 i = 1; i < hid.CountEvents(); i++) {
    const HCIEventInfo_t* page = hid.EventAt(i);
    ASSERT_GE(page->CountParams(), 1) << page->Name();
    EXPECT_TRUE(NameIs(page->ParamAt(0)->Name(), "USAGE names")) << page->Name();
    const List_t<HCIEnumValue_t>* usages = page->ParamAt(0)->Enum();
    // Fatal, because the loop below walks the list through this pointer.
    ASSERT_TRUE(usages) << page->Name();
    // Compares neighbours from the second usage on. The strict comparison also rejects a usage
    // number listed twice in a page.
    for (int32 u = 1; u < usages->CountItems(); u++)
      EXPECT_LT(usages->ItemAt(u - 1)->Value(), usages->ItemAt(u)->Value()) << page->Name() << ": usages ascend";
  }
}

}  // namespace
