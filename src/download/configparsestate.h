#pragma once
// What a configuration-data parse and the image loads around it share: the
// format the tests of the source found, the encoder's running sums, the
// launch vector the source declares, the configuration map and the token
// texts. Each caller that parses or loads (an image set, a release run, a
// tool) owns one and hands it to the parser, the image loaders and the
// static-section builder, so that parses on different threads share nothing.
// A state serves one thread at a time.
#include <memory>

#include "download/configmap.h"
#include "win32support/supportdefs.h"

// What the FW2 test found in the first lines of a source.
struct ConfigSourceFormat_t {
  bool fw2;
  bool include_ds_crc32;
  bool include_ss_crc32;
};

// The encoder's state during a parse.
struct ConfigEncodingState_t {
  bool ds_header_written;
  uint32 ds_running_checksum;  // CRC-32 update without the final inversion
  uint32 ds_byte_count;
  int32 segment_length;  // -1: no segment open
  int32 segment_start_record;

  // The CRC-32 of the dynamic section's content as the header carries it.
  uint32 DSCRC32() const { return ds_running_checksum ^ 0xFFFFFFFFu; }
};

struct ConfigParseState_t {
  ConfigParseState_t() = default;
  ConfigParseState_t(const ConfigParseState_t&) = delete;
  ConfigParseState_t& operator=(const ConfigParseState_t&) = delete;

  // Sets the image format and the parser's view of it (fw2 and the CRC flags)
  // together, so that the two never disagree.
  void SetFormat(int32 version, bool ds_crc32_wanted, bool ss_crc32_wanted) {
    format_version = version;
    include_ds_crc32 = ds_crc32_wanted;
    include_ss_crc32 = ss_crc32_wanted;
    source = {version == 2, ds_crc32_wanted, ss_crc32_wanted};
  }
  // The start of every parse.
  void ResetEncoding() {
    encoding = {false, 0xFFFFFFFFu, 0, -1, -1};
    fw2_reencoded = false;
  }

  // ---- The image format (set by the image-set load before the load that uses it)
  // -1 not yet determined, 1 legacy format, 2 FW2 format.
  int32 format_version = -1;
  bool include_ss_crc32 = false;
  bool include_ds_crc32 = false;
  // CRC-32 and byte length of the dynamic section's content.
  uint32 ds_crc32 = 0;
  uint32 ds_total_length = 0;

  // ---- The parse
  // What the FW2 test of the source found (the parser and encoder go by it).
  ConfigSourceFormat_t source = {false, false, false};
  // The launch vector of the last parse (-1 when its source gave none).
  int64 launch_vector = -1;
  ConfigEncodingState_t encoding = {false, 0xFFFFFFFFu, 0, -1, -1};
  // Set when an FW2 entry was encoded again in place (its first bytes were
  // already summed), so the dynamic-section checksum is computed afresh.
  bool fw2_reencoded = false;
  ConfigMap_t map;
  ConfigTokenTexts_t token_texts;

  // The encoder's work buffers, made at its first use.
  std::unique_ptr<uint8[]> work_buffer;
  std::unique_ptr<uint8[]> segment_buffer;
};
