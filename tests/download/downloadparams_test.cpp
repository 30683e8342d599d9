// The remote download parameters: each row's condition, default, bounds and
// message, the mode and target refusals, extra parameters (tolerated or not)
// and the parameter count limit.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "download/bootdownload.h"
#include "prefs/devicepreset.h"

namespace {

// Drives DownloadStateMachine_t::ExtractRemoteDownloadParameters with tables of named values and
// checks the status, the message text and the fields it leaves in a DevicePreset_t. A row's Param
// list goes through MakeRequest into a command container, and Extract hands that container, a
// blanked preset and a transport name to the function under test. The first test compares status
// and message row by row, the second varies one fixed header block and then reads the preset back,
// and the third covers defaults and the limit on the number of parameters.
struct Param {
  // Borrowed, not copied, so the text must outlive the Param. Literals do; names built at run time
  // need an owner that stays put.
  const char* name;
  // The literal's type picks the alternative and with it the encoding: "0x20" stays text, 1u is
  // unsigned, -5 is signed. Dropping the u suffix from a number therefore tests a different
  // request.
  std::variant<const char*, uint32, int32> value;
};

// One request and its whole expected outcome. The message is compared in full rather than as a
// prefix, and it can be non-empty with status 0: the tolerated Output_Power_Adjust row succeeds
// and still reports the extra parameter.
struct Case {
  const char* title;
  const char* transport;
  std::vector<Param> params;
  status_t status;
  const char* message;
};

// Adds the parameters in list order and drops no duplicates, so a list that names a parameter
// twice puts it into the request twice.
BTCommandContainer_t MakeRequest(const std::vector<Param>& params) {
  BTCommandContainer_t request;
  for (const Param& p : params) {
    // The last argument of AddIntParameter is true just for the int32 case. The cast keeps the
    // bits, so -50 travels as 0xFFFFFFCE, and only that flag tells it from the unsigned
    // 4294967246.
    if (std::holds_alternative<const char*>(p.value))
      request.AddStringParameter(p.name, std::get<const char*>(p.value));
    else if (std::holds_alternative<uint32>(p.value))
      request.AddIntParameter(p.name, std::get<uint32>(p.value), false);
    else
      request.AddIntParameter(p.name, (uint32)std::get<int32>(p.value), true);
  }
  return request;
}

// Blanks the preset before extracting, so a caller may reuse one preset without values of an
// earlier request showing up as defaults. The message is not cleared here; a caller that needs a
// clean one passes a fresh string.
status_t Extract(const char* transport, const std::vector<Param>& params, DevicePreset_t& preset,
                 std::string& message) {
  const BTCommandContainer_t request = MakeRequest(params);
  preset.ApplyBlankTemplate();
  return DownloadStateMachine_t::ExtractRemoteDownloadParameters(&request, preset, transport, message);
}

// The transport name alone changes the outcome: Autobaud = 1 with 8051 ASCII is accepted on kCom
// and refused as an extra parameter on kUsb.
const char* const kCom = "com8@115200";
const char* const kUsb = "usb0";

// The status and the text have to be checked together, because different statuses share a text. An
// unknown mode name gives eSTAT_unrecognized_enum_name and an integer mode gives
// eSTAT_invalid_parameter, yet both say: Invalid parameter "Read_Write_Mode".
TEST(RemoteDownloadParameters, AcceptedAndRefusedValues) {
  // Neighbouring rows often differ in one value to pin a boundary or a dependency. Max_Write_Size
  // 252 is out of bounds in ARM HCI but accepted in 8051 ASCII, where 256 is refused. A parameter
  // whose prerequisite is absent counts as extra, not invalid: Autobaud_Repeat needs Autobaud, and
  // Firmware_Location needs Firmware_Image. Keep a row's other parameters acceptable, or it may be
  // refused for a reason other than the one its title gives.
  const Case cases[] = {
      {"nothing", kUsb, {}, eSTAT_missing_parameter, "Missing parameter \"Read_Write_Mode\""},
      {"mode alone on usb", kUsb, {{"Read_Write_Mode", "8051 ASCII"}}, 0, ""},
      {"mode as integer",
       kUsb,
       {{"Read_Write_Mode", 1u}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Read_Write_Mode\""},
      {"mode unknown",
       kUsb,
       {{"Read_Write_Mode", "8051 ascii"}},
       eSTAT_unrecognized_enum_name,
       "Invalid parameter \"Read_Write_Mode\""},
      {"ARM ASCII verifies not",
       kUsb,
       {{"Read_Write_Mode", "ARM ASCII"}, {"Write_Verify_Mode", "Write and verify"}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Write_Verify_Mode\""},
      {"ARM ASCII writes", kUsb, {{"Read_Write_Mode", "ARM ASCII"}, {"Write_Verify_Mode", "Write"}}, 0, ""},
      {"252 in ARM HCI",
       kUsb,
       {{"Read_Write_Mode", "ARM HCI"}, {"Max_Write_Size", 252u}},
       eSTAT_value_out_of_bounds,
       "Invalid parameter \"Max_Write_Size\""},
      {"252 in 8051", kUsb, {{"Read_Write_Mode", "8051 ASCII"}, {"Max_Write_Size", 252u}}, 0, ""},
      {"256 in 8051",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Max_Write_Size", 256u}},
       eSTAT_value_out_of_bounds,
       "Invalid parameter \"Max_Write_Size\""},
      {"size text", kUsb, {{"Read_Write_Mode", "8051 ASCII"}, {"Max_Write_Size", "0x20"}}, 0, ""},
      {"size junk",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Max_Write_Size", "20k"}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Max_Write_Size\""},
      {"erase in RAM runtime",
       kUsb,
       {{"Read_Write_Mode", "8051 RAM runtime"}, {"Sector_Erase_Mode", "Chip erase"}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Sector_Erase_Mode\""},
      {"XOR A17 in ARM",
       kUsb,
       {{"Read_Write_Mode", "ARM HCI"}, {"Sector_Erase_Mode", "Auto erase XOR A17"}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Sector_Erase_Mode\""},
      {"autobaud on usb",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Autobaud", 1u}},
       eSTAT_extra_parameter,
       "Extra parameter \"Autobaud\""},
      {"autobaud on com", kCom, {{"Read_Write_Mode", "8051 ASCII"}, {"Autobaud", 1u}}, 0, ""},
      {"repeat delay signed",
       kCom,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Autobaud", 1u}, {"Autobaud_Repeat", 1u}, {"Autobaud_Repeat_Delay", -5}},
       eSTAT_value_out_of_bounds,
       "Invalid parameter \"Autobaud_Repeat_Delay\""},
      {"repeat without autobaud",
       kCom,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Autobaud_Repeat", 1u}},
       eSTAT_extra_parameter,
       "Extra parameter \"Autobaud_Repeat\""},
      {"wait with repeat",
       kCom,
       {{"Read_Write_Mode", "8051 ASCII"},
        {"Autobaud", 1u},
        {"Autobaud_Repeat", 1u},
        {"Wait_For_Launch_Announcement", 1u}},
       eSTAT_extra_parameter,
       "Extra parameter \"Wait_For_Launch_Announcement\""},
      {"firmware in RAM runtime",
       kUsb,
       {{"Read_Write_Mode", "ARM RAM runtime"}, {"Firmware_Image", "/f.hex"}},
       eSTAT_invalid_parameter,
       "Invalid parameter for runtime RAM \"Firmware_Image\""},
      {"location without firmware",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Firmware_Location", "Standard"}},
       eSTAT_extra_parameter,
       "Extra parameter \"Firmware_Location\""},
      // The 8051 boot code has no media select for these.
      {"firmware to the EEPROM in 8051",
       kCom,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Firmware_Image", "/f.jhx"}, {"Firmware_Location", "EEPROM"}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Firmware_Location\""},
      {"firmware to the EEPROM in ARM",
       kCom,
       {{"Read_Write_Mode", "ARM ASCII"}, {"Firmware_Image", "/f.hex"}, {"Firmware_Location", "EEPROM"}},
       0,
       ""},
      {"config in runtime RAM verified in 8051",
       kUsb,
       {{"Read_Write_Mode", "8051 RAM runtime"},
        {"Write_Verify_Mode", "Write and verify"},
        {"Config_Image", "/c.cgs"},
        {"Config_Location", "RAM runtime"},
        {"FS_Offset", 100u}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Config_Location\""},
      {"config in runtime RAM written in 8051",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"},
        {"Write_Verify_Mode", "Write"},
        {"Config_Image", "/c.cgs"},
        {"Config_Location", "RAM runtime"},
        {"FS_Offset", 100u}},
       0,
       ""},
      {"config without location",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Config_Image", "/c.cgs"}},
       eSTAT_missing_parameter,
       "Missing parameter \"Config_Location\""},
      {"flash bank in ARM",
       kUsb,
       {{"Read_Write_Mode", "ARM HCI"}, {"Config_Image", "/c.cgs"}, {"Config_Location", "Flash bank 1"}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Config_Location\""},
      {"absolute in 8051",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Config_Image", "/c.cgs"}, {"Config_Location", "Flash absolute"}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Config_Location\""},
      {"FS offset low",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"},
        {"Config_Image", "/c.cgs"},
        {"Config_Location", "EEPROM"},
        {"FS_Offset", 29u}},
       eSTAT_value_out_of_bounds,
       "Invalid parameter \"FS_Offset\""},
      {"EEPROM speed 200",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"},
        {"Config_Image", "/c.cgs"},
        {"Config_Location", "EEPROM"},
        {"FS_Offset", 30u},
        {"EEPROM_Access_Speed", 200u}},
       eSTAT_value_out_of_bounds,
       "Invalid parameter \"EEPROM_Access_Speed\""},
      {"EEPROM speed 400",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"},
        {"Config_Image", "/c.cgs"},
        {"Config_Location", "EEPROM"},
        {"FS_Offset", 30u},
        {"EEPROM_Access_Speed", 400u}},
       0,
       ""},
      {"DS location past the EEPROM",
       kUsb,
       {{"Read_Write_Mode", "ARM HCI"},
        {"Config_Image", "/c.cgs"},
        {"Config_Location", "EEPROM"},
        {"DS_Location", 0x800000u}},
       eSTAT_value_out_of_bounds,
       "Invalid parameter \"DS_Location\""},
      {"tolerated extra",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"}, {"Output_Power_Adjust", 3u}},
       0,
       "Extra parameter \"Output_Power_Adjust\""},
      {"bulk pipe junk is an extra",
       kUsb,
       {{"Read_Write_Mode", "8051 ASCII"}, {"USB_Bulk_Pipe", "yes"}},
       eSTAT_extra_parameter,
       "Extra parameter \"USB_Bulk_Pipe\""},
  };
  for (const Case& c : cases) {
    // Preset and message are new for each row, so text from a refused row cannot leak into the
    // next one, which may expect an empty message.
    DevicePreset_t preset;
    std::string message;
    EXPECT_EQ(c.status, Extract(c.transport, c.params, preset, message)) << c.title;
    EXPECT_EQ(c.message, message) << c.title;
  }
}

// The fixed header block of an 8051 configuration: the crystal error bounds,
// the BD_ADDR text, and the defaults the rows give.
TEST(RemoteDownloadParameters, FixedHeaderBlock) {
  // Builds a complete request that is accepted as it stands, which the first row with nothing
  // added proves. A refusal in a later row is then due to what that row appends.
  auto header = [](std::vector<Param> more) {
    std::vector<Param> params = {{"Read_Write_Mode", "8051 raw bytes"},
                                 {"Config_Image", "/c.cgs"},
                                 {"Config_Location", "EEPROM @256"},
                                 {"FS_Offset", 30u},
                                 {"Include_Fixed_Header", 1u},
                                 {"BD_ADDR", "00112233445F"},
                                 {"VS_Offset", 0x7FF0u},
                                 {"VS_Length", 68u},
                                 {"Serial_Control_Baud_Rate", 115200u},
                                 {"Remote_Device_Count", 2u}};
    params.insert(params.end(), more.begin(), more.end());
    return params;
  };
  // Only the status is compared here; the message is printed when a row fails. The crystal error
  // is tried on both sides of each bound, -50 and 50 accepted, -51 and 51 refused, with the
  // negative values sent as signed and the positive ones as unsigned integers. The Wildcard
  // selection makes Crystal_Frequency mandatory, hence the pair of rows with and without it.
  struct Row {
    std::vector<Param> more;
    status_t status;
  } rows[] = {
      {{}, 0},
      {{{"Crystal_Error", -50}}, 0},
      {{{"Crystal_Error", 50u}}, 0},
      {{{"Crystal_Error", -51}}, eSTAT_value_out_of_bounds},
      {{{"Crystal_Error", 51u}}, eSTAT_value_out_of_bounds},
      {{{"Crystal_pll_sel", "Wildcard"}}, eSTAT_missing_parameter},
      {{{"Crystal_pll_sel", "Wildcard"}, {"Crystal_Frequency", "24 MHz"}}, 0},
      {{{"Fixed_BD_ADDR", "Cannot change"}}, 0},
  };
  for (const Row& row : rows) {
    DevicePreset_t preset;
    std::string message;
    EXPECT_EQ(row.status, Extract(kUsb, header(row.more), preset, message)) << message;
  }
  DevicePreset_t preset;
  std::string message;
  // ASSERT stops the test here on a refusal, since the getters below mean nothing unless the
  // extraction succeeded.
  ASSERT_EQ(0, Extract(kUsb, header({}), preset, message)) << message;
  // The request names neither Crystal_pll_sel nor EEPROM_Access_Speed, so 15 here and 1 on the
  // next line are defaults filled in by the extraction or the blank template.
  EXPECT_EQ(15, preset.DLConfigCrystalpll_sel());
  EXPECT_EQ(1, preset.DLConfigEEPROMAccessSpeed()) << "100 kHz by default";
  // The address text is stored back to front: of "00112233445F" the last pair, 5F, lands at index
  // 0 and the first pair, 00, at index 5.
  EXPECT_EQ(0x5F, preset.DLConfigBD_ADDRBase()[0]) << "the last pair is the least significant byte";
  EXPECT_EQ(0x00, preset.DLConfigBD_ADDRBase()[5]);
  EXPECT_EQ(68u, preset.DLConfigVSLength());

  std::vector<Param> bad = header({});
  // Replaces the value in place, by reference, because appending a second BD_ADDR would leave the
  // good one in the request. The new text keeps the length of 12 characters, so the G, which is no
  // hex digit, is the only thing wrong with it.
  for (Param& p : bad)
    if (std::string(p.name) == "BD_ADDR") p.value = "0011223344G5";
  EXPECT_EQ(eSTAT_invalid_parameter, Extract(kUsb, bad, preset, message));
  EXPECT_EQ("Invalid parameter \"BD_ADDR\"", message);
}

TEST(RemoteDownloadParameters, DefaultsAndTheCountLimit) {
  DevicePreset_t preset;
  std::string message;
  // With the mode as the only parameter, each value read below is a default. The two modes differ:
  // ARM RAM runtime gives verify mode 1 and size 255, Cortex M3 HCI gives 0 and 251.
  ASSERT_EQ(0, Extract(kCom, {{"Read_Write_Mode", "ARM RAM runtime"}}, preset, message));
  EXPECT_EQ(1, preset.DLWriteVerifyMode()) << "write only in the RAM runtime modes";
  EXPECT_EQ(2, preset.DLSectorEraseMode());
  EXPECT_EQ(255, preset.DLMaxWriteSize());
  ASSERT_EQ(0, Extract(kCom, {{"Read_Write_Mode", "Cortex M3 HCI"}}, preset, message));
  EXPECT_EQ(0, preset.DLWriteVerifyMode());
  EXPECT_EQ(251, preset.DLMaxWriteSize());

  std::vector<Param> many = {{"Read_Write_Mode", "8051 ASCII"}};
  static std::vector<std::string> names;
  // The vector is static and survives a repeated run of the test in the same process. Without the
  // clear, a second run would hold 510 names and the 255-parameter check at the end would fail.
  names.clear();
  // All names are stored before the next loop takes their c_str() pointers. Merging the loops
  // would let a growing vector move its strings and leave earlier pointers dangling.
  for (int i = 0; i < 255; ++i) names.push_back("P" + std::to_string(i));
  for (const std::string& name : names) many.push_back({name.c_str(), 1u});
  // The mode plus P0 to P254 makes 256 parameters, one too many, and this refusal comes with an
  // empty message. Removing one leaves 255, which get past the limit and fail on the unknown names
  // instead.
  EXPECT_EQ(eSTAT_max_parameter_length, Extract(kCom, many, preset, message));
  EXPECT_EQ("", message);
  many.pop_back();
  EXPECT_EQ(eSTAT_extra_parameter, Extract(kCom, many, preset, message)) << "255 parameters are read";
}

}  // namespace
