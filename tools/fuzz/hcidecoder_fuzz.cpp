// libFuzzer target for the HCI decoder: arbitrary bytes decoded as an event and
// as a command against a small built-in definition that holds every type
// group, rules between parameters, Command Complete return parameters and an
// embedded command packet. The input is copied into a buffer of exactly its
// size, so any read past the given length is caught; no input may crash, leak
// or raise an assertion.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzsupport.h"
#include "hcidefdb/codec/hcidecoder.h"
#include "hcidefdb/hcidefdb.h"

namespace {

const char c_definitions[] = R"(SECTION "Controller" 0x03
{
  COMMAND "Reset" 0x0003
  {
  }
  COMMAND "Numbers" 0x0010
  {
    PARAM "B" bool8;
    PARAM "U16B" uint16 big_endian;
    PARAM "U24" uint24;
    PARAM "U32B" uint32 big_endian;
    PARAM "I8" int8;
    PARAM "I16" int16;
    PARAM "I32" int32;
    PARAM "H" connhandle16;
    PARAM "E" errorcode8;
    PARAM "O" opcode16;
    PARAM "R" baudrate32;
    PARAM "BD_ADDR" bdaddr;
  }
  COMMAND "Bits" 0x0012
  {
    PARAM "Hi" uint8 { 7 : 4 };
    PARAM "Lo" uint8 { 3 : 0 };
    PARAM "Flag" bool in uint16 { 15 };
    PARAM "Value" uint16 { 14 : 0 };
    PARAM "BHi" uint32 big_endian { 31 : 16 };
    PARAM "BLo" uint32 big_endian { 15 : 0 };
  }
  COMMAND "Texts" 0x0013
  {
    PARAM "Name" utf8 [8];
    PARAM "Length" uint8 max = 8;
    PARAM "Fixed" uint8 [8] valid_length = "Length";
    PARAM "Reversed" uint8 [3] little_endian;
    PARAM "Tail" utf8 [16] omit_pad_bytes;
  }
  COMMAND "Conditional" 0x0016
  {
    PARAM "Kind" uint8 enum { {0, "Zero"}, {1, "One"}, {2, "Two"} };
    PARAM "Extra" uint8 present_if ( "Kind" = 1 );
    PARAM "Opt" uint16 enabled_if ( "Kind" = 2 );
    PARAM "Mask" uint8 bitmap { {0x01, "A"}, {0x04, "C"} };
    PARAM "Count" uint8 not_in_binary_message decode_value = ( "Kind" + 1 );
    PARAM "Rest" uint8 [20] omit_pad_bytes;
    CC_PARAM "Status" errorcode8;
    CC_PARAM "Thing" uint16;
    CC_PARAM "Name" utf8 [4];
  }
}
EVENT "Command Complete" 0x0E
{
  PARAM "Num_HCI_Command_Packets" uint8;
  PARAM "Command_Opcode" opcode16;
  RETURN_PARAMETERS;
}
EVENT "Command Status" 0x0F
{
  PARAM "Status" errorcode8;
  PARAM "Num_HCI_Command_Packets" uint8;
  PARAM "Command_Opcode" opcode16;
}
EVENT "Logged Command" 0x0A
{
  PARAM "Tag" uint8;
  HCI_COMMAND_PACKET;
}
EVENT "Connection Complete" 0x03
{
  PARAM "Status" errorcode8;
  PARAM "Connection_Handle" connhandle16;
  PARAM "BD_ADDR" bdaddr;
  PARAM "Link_Type" uint8 enum { {0, "SCO"}, {1, "ACL"} };
  PARAM "Remote_Name" utf8 [248] omit_pad_bytes;
}
)";

class NullDecoder_t : public HCIDecoder_t {
 public:
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override {
    // Touch the text so that a bad pointer or a missing terminator shows.
    if (text != nullptr) m_sum += strlen(text);
    m_sum += value + (uint32)count;
  }
  size_t m_sum = 0;
};

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::QuietRun();
  const std::string scratch = fuzz::StartScratchFolder("hcidecoder");
  fuzz::WriteWholeFile(scratch + "/HCIDef.txt", c_definitions, sizeof c_definitions - 1);
  if (!success(g_hcidef_db.Load())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size > 4096) return 0;
  // The first byte picks the packet kind and whether decode errors are allowed.
  const uint8_t mode = size > 0 ? data[0] : 0;
  const size_t length = size > 0 ? size - 1 : 0;
  std::vector<uint8_t> packet(data + (size > 0 ? 1 : 0), data + size);
  packet.shrink_to_fit();
  g_allow_decode_errors = (mode & 2) != 0;
  NullDecoder_t decoder;
  const uint8_t* bytes = packet.empty() ? nullptr : packet.data();
  if (mode & 1)
    decoder.DecodeCommand(bytes, (int32)length);
  else
    decoder.DecodeEvent(bytes, (int32)length);
  return 0;
}
