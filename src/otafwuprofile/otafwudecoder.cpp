/*
 * Walks the bytes of one update packet and hands each field it recognizes to the virtual
 * OTAFWUFieldDecoded, so a derived class decides what becomes of it. DecodeOTAFWUPacket looks the
 * command byte up through CommandName, reports the two header bytes and then branches by command
 * for the parameters. Missing bytes are checked for as the walk goes on, so what was read before a
 * fault has already been reported. No state is kept between packets.
 */
#include "otafwuprofile/otafwudecoder.h"

#include <cstdio>

#include "otafwuprofile/otafwustatemachine.h"

namespace {

// Indexed by the command code minus 0xD1, so the names must stay in code order without a gap: 0xD8
// gives index 7, FWU_Record.
const char* const c_command_names[] = {"FWU_Initiate_Driver_Download",
                                       "FWU_Initiate_Driver_Download_Ack",
                                       "FWU_Abort",
                                       "FWU_Driver_Download_Complete",
                                       "FWU_Driver_Download_Complete_Ack",
                                       "FWU_Initiate_Firmware_Update",
                                       "FWU_Initiate_Firmware_Update_Ack",
                                       "FWU_Record",
                                       "FWU_Record_Ack",
                                       "FWU_Firmware_Update_Complete",
                                       "FWU_Firmware_Update_Complete_Ack",
                                       "FWU_Initiate_Retry_Ready"};

// The name of a record's Type; the common bank and bank 0 share type 0 and
// differ by the Offset's top bit.
const char* RecordTypeName(uint8 type, bool common_bank) {
  switch (type) {
    case 0:
      return common_bank ? "Common bank code" : "Bank 0 code";
    case 2:
      return "Config data";
    case 0x82:
      return "Bank 1 code";
    case 3:
      return "Bank 2 code";
    default:
      return nullptr;
  }
}

const char* FirmwareConfigName(uint8 value) {
  switch (value) {
    case 1:
      return "Firmware only";
    case 2:
      return "Config only";
    case 3:
      return "Firmware and config";
    default:
      return nullptr;
  }
}

}  // namespace

const char* OTAFWUDecoder_t::CommandName(uint8 code) {
  if (code < cFWU_Initiate_Driver_Download || code > cFWU_Initiate_Retry_Ready) return nullptr;
  return c_command_names[code - cFWU_Initiate_Driver_Download];
}

status_t OTAFWUDecoder_t::DecodeOTAFWUPacket(const uint8* data, int32 length) {
  // The smallest packet is the command byte and the length byte; both are read below without a
  // further check.
  if (data == nullptr || length < 2) return eSTAT_missing_parameter;
  const uint8 code = data[0];
  const char* name = CommandName(code);
  if (name == nullptr) return eSTAT_l2cap_unknown_signal;
  OTAFWUFieldDecoded("Command", code, true, name);
  OTAFWUFieldDecoded("Length", data[1], true, nullptr);
  switch (code) {
    case cFWU_Initiate_Driver_Download:
      if (length < 3) return eSTAT_missing_parameter;
      OTAFWUFieldDecoded("Ack_All_Records", data[2], true, nullptr);
      if (length > 3) return eSTAT_extra_parameter;
      return eSTAT_ok;
    case cFWU_Initiate_Firmware_Update: {
      if (length < 3) return eSTAT_missing_parameter;
      const char* text = FirmwareConfigName(data[2]);
      if (text == nullptr) return eSTAT_value_out_of_bounds;
      OTAFWUFieldDecoded("Firmware_Config", data[2], true, text);
      if (length > 3) return eSTAT_extra_parameter;
      return eSTAT_ok;
    }
    case cFWU_Record: {
      if (length < 3) return eSTAT_missing_parameter;
      // A first offset byte below 0x80 means the common bank. If the packet ends after the Type,
      // that byte is not read, and the missing offset is reported after the Type.
      const char* text = RecordTypeName(data[2], length >= 4 && data[3] < 0x80);
      if (text == nullptr) return eSTAT_value_out_of_bounds;
      OTAFWUFieldDecoded("Type", data[2], true, text);
      if (length < 5) return eSTAT_missing_parameter;
      OTAFWUFieldDecoded("Offset", (uint32)(data[3] << 8 | data[4]), true, nullptr);
      // The length byte counts the parameters only, so the two header bytes are added: a value of
      // 19 needs a packet of 21 bytes.
      const int32 expected = data[1] + 2;
      if (length < expected) return eSTAT_missing_parameter;
      if (length > expected) return eSTAT_extra_parameter;
      // Type and Offset take three parameter bytes and the rest is data. A value below 3 does not
      // get here: it makes expected smaller than the five bytes already required.
      if (data[1] > 3) {
        char text_buf[32];
        // At most three data bytes are shown, with dots for the rest, and each case reads only
        // bytes the length check has proved present.
        const int32 n = data[1] - 3;
        if (n == 1)
          std::snprintf(text_buf, sizeof text_buf, "%02X", data[5]);
        else if (n == 2)
          std::snprintf(text_buf, sizeof text_buf, "%02X %02X", data[5], data[6]);
        else if (n == 3)
          std::snprintf(text_buf, sizeof text_buf, "%02X %02X %02X", data[5], data[6], data[7]);
        else
          std::snprintf(text_buf, sizeof text_buf, "%02X %02X %02X...", data[5], data[6], data[7]);
        OTAFWUFieldDecoded("Data", 0, false, text_buf);
      }
      return eSTAT_ok;
    }
    case cFWU_Firmware_Update_Complete:
      if (length < 3) return eSTAT_missing_parameter;
      OTAFWUFieldDecoded("Checksum", data[2], true, nullptr);
      if (length > 3) return eSTAT_extra_parameter;
      return eSTAT_ok;
    // The remaining commands carry no parameters, so anything after the header is extra.
    default:
      if (length > 2) return eSTAT_extra_parameter;
      return eSTAT_ok;
  }
}
