#pragma once
// Status codes of the image files: hex and .jhx files, firmware images, HCD
// files. Their messages are rows of the program error table.
#include "win32support/supportdefs.h"

enum : status_t {
  eSTAT_invalid_config_data_file = (status_t)0xE00100C0,  // "Invalid configuration data file"
  eSTAT_invalid_hex_file = (status_t)0xE00100C1,          // "Invalid hex file"
  eSTAT_address_out_of_range = (status_t)0xE00100C2,      // "Address out of range"
  eSTAT_hex_overlap_mismatch = (status_t)0xE00100C3,      // "Hex data is overlapping and mismatched"
  eSTAT_invalid_hcd_file = (status_t)0xE00100C4,          // "Invalid HCD (HCI download) file"
  eSTAT_unrecognized_hcd_meta = (status_t)0xE00100C6,     // "Unrecognized HCD (HCI download) file meta info content"
};
