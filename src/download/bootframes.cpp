// Frames of the serial boot download and its read-back answers.
#include "download/bootframes.h"

#include <cstring>

#include "download/downloadvocabulary.h"
#include "download/hexrecord.h"
#include "win32support/assertsupport.h"

namespace {

// Builds the byte strings that a download sends to a device's boot code and judges the answers
// that come back. The small Put helpers append to a frame, and the public builders combine them,
// choosing the layout from the read/write mode. ASCII and raw record frames end in a two-digit
// checksum, while the HCI forms go through DLHCICommandFrame and carry a length byte instead.
// Nothing is kept between calls, so the caller collects the received bytes and passes the whole
// buffer to DLJudgeReadBack again as it grows.
const char cHex[] = "0123456789ABCDEF";

// High digit first and in upper case: 0x3A becomes the characters '3' and 'A'.
void PutHex(DLFrame_t& frame, uint8 byte) {
  frame.push_back((uint8)cHex[byte >> 4]);
  frame.push_back((uint8)cHex[byte & 0x0F]);
}

void PutText(DLFrame_t& frame, const char* text) {
  while (*text) frame.push_back((uint8)*text++);
}

// Low byte first whatever the host's byte order: 0x00012345 goes out as 45 23 01 00.
void PutLE32(DLFrame_t& frame, uint32 value) {
  for (int i = 0; i < 4; ++i) frame.push_back((uint8)(value >> (8 * i)));
}

int HexValue(uint8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The result is an int so that -1 for a bad digit stays apart from the valid value 255.
int HexPair(const uint8* p) {
  const int high = HexValue(p[0]);
  const int low = HexValue(p[1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

// Chosen so that the summed bytes plus the checksum give 0 modulo 256. For 02 00 00 04 00 01 the
// sum is 07 and the checksum F9. DLJudgeReadBack relies on the same property.
uint8 DLChecksum(const uint8* bytes, int32 count) {
  uint8 sum = 0;
  for (int32 i = 0; i < count; ++i) sum = (uint8)(sum + bytes[i]);
  return (uint8)(0 - sum);
}

// The text ends at its NUL, which is not put in the frame.
DLFrame_t DLTextFrame(const char* text) {
  DLFrame_t frame;
  PutText(frame, text);
  return frame;
}

DLFrame_t DLAutobaudFrame(uint32 mode) { return DLTextFrame(IsARMReadWriteMode(mode) ? "A" : "U"); }

DLFrame_t DLFirmwareMediaSelectFrame(uint32 targeting) {
  switch (targeting) {
    case eDLFT_standard:
      return DLTextFrame("F");
    case eDLFT_alt_common_bank:
      return DLTextFrame("C");
    case eDLFT_addr17:
      return DLTextFrame("O");
    default:
      return {};
  }
}

DLFrame_t DLConfigMediaSelectFrame(uint32 targeting, int32 speed_code) {
  if (targeting == eDLCT_flash_bank1 || targeting == eDLCT_flash_bank5) return DLTextFrame("F");
  if (targeting == eDLCT_flash_addr17) return DLTextFrame("O");
  if (!IsEEPROMConfigTarget(targeting)) return {};
  DLFrame_t frame;
  frame.push_back((uint8)DLEEPROMSpeedLetter(speed_code));
  // The offset goes out as four digits, high byte first, so 0x0100 follows the speed letter as
  // "0100".
  const uint32 offset = DLEEPROMOffset(targeting);
  PutHex(frame, (uint8)(offset >> 8));
  PutHex(frame, (uint8)offset);
  return frame;
}

DLFrame_t DLExtendedLinearAddressFrame(uint16 upper) {
  // Two data bytes, address 0000, record type 04, then the upper address half. An upper value of
  // 0x0001 gives ":020000040001F9".
  const uint8 body[] = {2, 0, 0, 4, (uint8)(upper >> 8), (uint8)upper};
  DLFrame_t frame;
  frame.push_back(':');
  for (uint8 b : body) PutHex(frame, b);
  PutHex(frame, DLChecksum(body, sizeof(body)));
  return frame;
}

// The opcode goes low byte first, so 0xFC4C is sent as 4C FC. The length field is a single byte,
// so count must not exceed 255.
DLFrame_t DLHCICommandFrame(uint16 opcode, const uint8* params, int32 count, bool com) {
  DLFrame_t frame;
  if (com) frame.push_back(0x01);
  frame.push_back((uint8)opcode);
  frame.push_back((uint8)(opcode >> 8));
  frame.push_back((uint8)count);
  if (count > 0) frame.insert(frame.end(), params, params + count);
  return frame;
}

DLFrame_t DLRecordFrame(uint32 mode, const HexRecord_t& record, bool com) {
  DLFrame_t frame;
  const uint8 length = record.Length();
  const uint8* data = record.Data();
  if (IsHCIReadWriteMode(mode)) {
    DLFrame_t params;
    // The four address bytes count as parameters, which leaves room for at most 251 data bytes in
    // one command.
    PutLE32(params, record.Addr());
    params.insert(params.end(), data, data + length);
    return DLHCICommandFrame(cDLOp_write_ram, params.data(), (int32)params.size(), com);
  }
  uint16 address = 0;
  uint8 bank = 0;
  bool with_bank = false;
  switch (mode) {
    case eDLRW_8051_ascii:
    case eDLRW_8051_raw:
      address = record.JHXAddr();
      bank = record.JHXBank();
      with_bank = true;
      break;
    case eDLRW_8051_ram_runtime:
      // Addresses in this mode are sent relative to 0x8000, so 0x8010 goes out as 0010. A lower
      // address would wrap in the 16-bit subtraction.
      ASSERT_TEXT(record.JHXAddr() >= 0x8000, "addr >= 0x8000");
      address = (uint16)(record.JHXAddr() - 0x8000);
      break;
    default:
      address = (uint16)record.Addr();
      break;
  }
  // The sum runs over byte values and not over the characters sent, so ASCII and raw frames of one
  // record share a checksum. The literal "00" fields further down add nothing to it and are left
  // out.
  uint8 sum = (uint8)(length + (address >> 8) + (address & 0xFF));
  if (with_bank) sum = (uint8)(sum + bank);
  for (int32 i = 0; i < length; ++i) sum = (uint8)(sum + data[i]);
  const uint8 checksum = (uint8)(0 - sum);
  switch (mode) {
    case eDLRW_8051_ascii:
    case eDLRW_8051_raw:
      // Both forms write the header and checksum as hex digits. Just the data differs: two digits
      // per byte after ':', one plain byte after '>'.
      frame.push_back(mode == eDLRW_8051_ascii ? ':' : '>');
      PutHex(frame, length);
      PutHex(frame, (uint8)(address >> 8));
      PutHex(frame, (uint8)address);
      PutHex(frame, bank);
      if (mode == eDLRW_8051_ascii) {
        for (int32 i = 0; i < length; ++i) PutHex(frame, data[i]);
      } else {
        frame.insert(frame.end(), data, data + length);
      }
      break;
    case eDLRW_8051_ram_runtime:
    case eDLRW_arm_ram_runtime:
      frame.push_back('@');
      // Here the "00" field stands before the length, whereas the Intel HEX form below has it
      // after the address.
      PutText(frame, "00");
      PutHex(frame, length);
      PutHex(frame, (uint8)(address >> 8));
      PutHex(frame, (uint8)address);
      for (int32 i = 0; i < length; ++i) PutHex(frame, data[i]);
      break;
    default:  // ARM ASCII: an Intel HEX data record
      frame.push_back(':');
      PutHex(frame, length);
      PutHex(frame, (uint8)(address >> 8));
      PutHex(frame, (uint8)address);
      PutText(frame, "00");
      for (int32 i = 0; i < length; ++i) PutHex(frame, data[i]);
      break;
  }
  PutHex(frame, checksum);
  return frame;
}

DLFrame_t DLReadRequestFrame(uint32 mode, const HexRecord_t& record, bool com) {
  if (IsHCIReadWriteMode(mode)) {
    DLFrame_t params;
    PutLE32(params, record.Addr());
    params.push_back(record.Length());
    return DLHCICommandFrame(cDLOp_read_ram, params.data(), (int32)params.size(), com);
  }
  // The remaining modes have no read-back request, and the empty frame tells the caller so.
  if (mode != eDLRW_8051_ascii && mode != eDLRW_8051_raw) return {};
  const uint8 body[] = {record.Length(), (uint8)(record.JHXAddr() >> 8), (uint8)record.JHXAddr(), record.JHXBank()};
  DLFrame_t frame;
  // The marker also picks the answer's form: DLJudgeReadBack reads hex data after '%' and plain
  // bytes after '<'.
  frame.push_back(mode == eDLRW_8051_raw ? '<' : '%');
  for (uint8 b : body) PutHex(frame, b);
  PutHex(frame, DLChecksum(body, sizeof(body)));
  return frame;
}

DLFrame_t DLLaunchRAMFrame(uint32 address, bool com) {
  DLFrame_t params;
  PutLE32(params, address);
  return DLHCICommandFrame(cDLOp_launch_ram, params.data(), 4, com);
}

DLFrame_t DLARMChipEraseFrame(uint32 selector, bool com) {
  DLFrame_t params;
  PutLE32(params, selector);
  return DLHCICommandFrame(cDLOp_chip_erase, params.data(), 4, com);
}

// Script bank 0 stays 0, 1 becomes 2 and 2 becomes 3, so device bank 1 is not reachable this way.
uint8 DLManualDeviceBank(uint32 bank) { return (uint8)(bank == 0 ? 0 : bank + 1); }

DLFrame_t DLManualReadFrame(uint32 bank, uint32 address, uint32 length) {
  // Length and address are cut to 8 and 16 bits; higher address bits have to be expressed through
  // the bank.
  const uint8 body[] = {(uint8)length, (uint8)(address >> 8), (uint8)address, DLManualDeviceBank(bank)};
  DLFrame_t frame;
  frame.push_back('<');
  for (uint8 b : body) PutHex(frame, b);
  PutHex(frame, DLChecksum(body, sizeof(body)));
  return frame;
}

DLFrame_t DLManualWriteFrame(uint32 bank, uint32 address, const uint8* data, int32 count) {
  const uint8 head[] = {(uint8)count, (uint8)(address >> 8), (uint8)address, DLManualDeviceBank(bank)};
  DLFrame_t frame;
  frame.push_back('>');
  for (uint8 b : head) PutHex(frame, b);
  if (count > 0) frame.insert(frame.end(), data, data + count);
  // Header and data lie in separate arrays, so the sum is built in two runs instead of by
  // DLChecksum.
  uint8 sum = 0;
  for (uint8 b : head) sum = (uint8)(sum + b);
  for (int32 i = 0; i < count; ++i) sum = (uint8)(sum + data[i]);
  PutHex(frame, (uint8)(0 - sum));
  return frame;
}

DLFrame_t DLManualSectorEraseFrame(uint32 bank, uint32 address) {
  const uint8 body[] = {(uint8)(address >> 8), (uint8)address, DLManualDeviceBank(bank)};
  DLFrame_t frame;
  frame.push_back('S');
  for (uint8 b : body) PutHex(frame, b);
  PutHex(frame, DLChecksum(body, sizeof(body)));
  return frame;
}

DLFrame_t DLManualMediaSelectFrame(uint32 media) {
  if (media == 0) return DLTextFrame("F");
  if (media == 1) return DLTextFrame("C");
  if (media == 2) return DLTextFrame("O");
  // Codes 3 to 10 map to config targets 0 to 7, so the subtraction below cannot go negative.
  if (media > 10) return {};
  // The manual select always names the low EEPROM speed.
  return DLConfigMediaSelectFrame(media - 3, 1);
}

// Compares a prefix: further bytes after the answer are ignored. A short buffer and a nonzero
// status byte both give false, so false alone does not tell waiting from failure.
bool DLIsCommandCompleteAnswer(const uint8* bytes, int32 count, uint16 opcode, bool h4) {
  const uint8 want[] = {0x04, 0x0E, 0x04, 0x01, (uint8)opcode, (uint8)(opcode >> 8), 0x00};
  const int32 skip = h4 ? 0 : 1;
  const int32 size = 7 - skip;
  return count >= size && std::memcmp(bytes, want + skip, (size_t)size) == 0;
}

DLReadBack_t DLJudgeReadBack(const uint8* bytes, int32 count, const HexRecord_t& record) {
  DLReadBack_t judged;
  // The result starts as eWait, so each plain return of judged means that more bytes are needed.
  // Five bytes cover the length field of the three answer forms.
  if (count < 5) return judged;
  const uint8 first = bytes[0];
  const uint8* data = record.Data();
  if (first == '%' || first == '<') {
    const int ll = HexPair(bytes + 1);
    if (ll < 0 || ll != record.Length()) {
      judged.result = DLReadBack_t::eError;
      judged.status = eSTAT_download_protocol_violation;
      return judged;
    }
    const bool hex = first == '%';
    judged.data_length = ll;
    // Marker, two length digits, data and two checksum digits: 16 data bytes take 37 bytes after
    // '%' and 21 after '<'. The length is set before the data is complete, so a waiting caller can
    // already use it.
    judged.length = hex ? 5 + 2 * ll : 5 + ll;
    uint8 sum = (uint8)ll;
    bool mismatch = false;
    // Bytes beyond this answer may already be in the buffer, and the limit keeps them out of the
    // parse.
    const int32 available = count < judged.length ? count : judged.length;
    // Data bytes, then the checksum pair.
    int32 position = 3;
    // One pass more than there are data bytes; the last one reads the checksum, which is hex in
    // both forms.
    for (int32 i = 0; i <= ll; ++i) {
      const bool checksum = i == ll;
      int value;
      if (hex || checksum) {
        if (position + 1 >= available) {
          // A lone last character must at least be a hex digit.
          if (position < available && HexValue(bytes[position]) < 0) {
            judged.result = DLReadBack_t::eError;
            judged.status = eSTAT_download_protocol_violation;
            return judged;
          }
          return judged;
        }
        value = HexPair(bytes + position);
        if (value < 0) {
          judged.result = DLReadBack_t::eError;
          judged.status = eSTAT_download_protocol_violation;
          return judged;
        }
        position += 2;
      } else {
        if (position >= available) return judged;
        value = bytes[position++];
      }
      sum = (uint8)(sum + value);
      if (!checksum && (uint8)value != data[i]) mismatch = true;
    }
    // A mismatch is reported once the answer is complete, and it wins over a bad checksum. For
    // data 10 20 the sum 02+10+20 is 32, and a checksum of CE brings it to 0.
    if (mismatch) {
      judged.result = DLReadBack_t::eError;
      judged.status = eSTAT_download_verify_mismatch;
    } else if (sum != 0) {
      judged.result = DLReadBack_t::eError;
      judged.status = eSTAT_download_checksum_failure;
    } else {
      judged.result = DLReadBack_t::eGood;
    }
    return judged;
  }
  // Read_RAM Command Complete: [04] 0E LL 01 4D FC 00 data...
  const int32 skip = first == 0x04 ? 1 : 0;
  const uint8* event = bytes + skip;
  const int32 parameter_length = event[1];
  // The parameter length also counts the 01, two opcode bytes and the status. LL = 20 means 16
  // data bytes and a whole answer of 22 bytes, or 23 with the leading 04.
  const int32 ll = parameter_length - 4;
  if (ll < 0 || ll != record.Length()) {
    judged.result = DLReadBack_t::eError;
    judged.status = eSTAT_download_protocol_violation;
    return judged;
  }
  judged.data_length = ll;
  judged.length = ll + 6 + skip;
  if (count < judged.length) return judged;
  if (std::memcmp(event + 6, data, (size_t)ll) != 0) {
    judged.result = DLReadBack_t::eError;
    judged.status = eSTAT_download_verify_mismatch;
    return judged;
  }
  judged.result = DLReadBack_t::eGood;
  return judged;
}
