#pragma once
// The statuses of the preference and preset code (their texts are rows of the
// program error table).
#include "win32support/supportdefs.h"

enum : status_t {
  ePRST_not_regular_file = (status_t)0xE0010001,     // "Not a regular file"
  ePRST_parse_error = (status_t)0xE0010003,          // "Parse error"
  ePRST_incorrect_file_type = (status_t)0xE0010018,  // "Incorrect file type"
  ePRST_incorrect_version = (status_t)0xE0010019,    // "Incorrect file version"
  ePRST_out_of_bounds = (status_t)0xE0010078,        // "Parameter value out of bounds"
  ePRST_invalid_parameter = (status_t)0xE001007C,    // "Invalid parameter"
};
