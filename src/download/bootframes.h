#pragma once
// The frames the serial boot download sends to a device's boot code and the
// answers it reads back, byte for byte: single command characters, ASCII and
// raw record frames of the 8051 boot code, Intel HEX records for ARM boot
// code, and the HCI vendor commands of the HCI read/write modes. On a serial
// port ("com" transports) the HCI forms carry the H4 packet type byte; on
// other transports they go without it.
#include <vector>

#include "win32support/supportdefs.h"

class HexRecord_t;

using DLFrame_t = std::vector<uint8>;

// Data contexts of download traffic (cBDC_tx marks what is sent).
enum : uint16 {
  cDLC_autobaud = 0x30,
  cDLC_announcement = 0x31,
  cDLC_minidriver = 0x32,
  cDLC_minidriver_launch = 0x33,
  cDLC_setup = 0x34,
  cDLC_firmware = 0x35,
  cDLC_config = 0x36,
  cDLC_end = 0x37,
  cDLC_manual = 0x38,
  cDLC_violation = 0x39,
  cDLC_tx = 0x1000,
  cDLC_h4 = 0x2000,
};

// The erase selectors of the ARM boot code's chip erase command.
constexpr uint32 cDLEraseSelectorFlash = 0xFE000000;
constexpr uint32 cDLEraseSelectorEEPROM = 0xFF000000;

// Vendor opcodes of the HCI forms.
enum : uint16 {
  cDLOp_write_ram = 0xFC4C,
  cDLOp_read_ram = 0xFC4D,
  cDLOp_launch_ram = 0xFC4E,
  cDLOp_chip_erase = 0xFFCE,
  cDLOp_status_query = 0xFFED,
};

// Two's complement of the byte sum.
uint8 DLChecksum(const uint8* bytes, int32 count);

DLFrame_t DLTextFrame(const char* text);
// "A" in ARM modes, "U" otherwise.
DLFrame_t DLAutobaudFrame(uint32 mode);
// "F" / "C" / "O" by firmware targeting 0-2; empty for any other.
DLFrame_t DLFirmwareMediaSelectFrame(uint32 targeting);
// "F" for flash targets 8, 9, "O" for 10, or the speed letter and the four
// offset digits of an EEPROM target; empty for any other.
DLFrame_t DLConfigMediaSelectFrame(uint32 targeting, int32 speed_code);
// Intel HEX extended linear address record of the upper 16 address bits.
DLFrame_t DLExtendedLinearAddressFrame(uint16 upper);
// A record in a read/write mode (the mode as the sender resolved it: 0-6).
DLFrame_t DLRecordFrame(uint32 mode, const HexRecord_t& record, bool com);
// The read-back request of a record (modes 0, 1, 4, 6); empty otherwise.
DLFrame_t DLReadRequestFrame(uint32 mode, const HexRecord_t& record, bool com);
// An HCI command frame: [01] opcode, length, parameters.
DLFrame_t DLHCICommandFrame(uint16 opcode, const uint8* params, int32 count, bool com);
DLFrame_t DLLaunchRAMFrame(uint32 address, bool com);
DLFrame_t DLARMChipEraseFrame(uint32 selector, bool com);

// The manual frames; bank is the script's bank (the device's is one more
// unless it is 0).
uint8 DLManualDeviceBank(uint32 bank);
DLFrame_t DLManualReadFrame(uint32 bank, uint32 address, uint32 length);
DLFrame_t DLManualWriteFrame(uint32 bank, uint32 address, const uint8* data, int32 count);
DLFrame_t DLManualSectorEraseFrame(uint32 bank, uint32 address);
// The media select of a manual media code (0-10); empty for another.
DLFrame_t DLManualMediaSelectFrame(uint32 media);

// Fixed answers; the H4 forms start with 04.
bool DLIsCommandCompleteAnswer(const uint8* bytes, int32 count, uint16 opcode, bool h4);

// A read-back answer judged against the record it reads.
struct DLReadBack_t {
  enum Result_t {
    eWait,
    eGood,
    eError
  } result = eWait;
  status_t status = 0;
  int32 length = 0;  // bytes the whole answer takes (once known)
  int32 data_length = 0;
};
// bytes start with '%', '<', a Read_RAM Command Complete with 04 or without.
DLReadBack_t DLJudgeReadBack(const uint8* bytes, int32 count, const HexRecord_t& record);
