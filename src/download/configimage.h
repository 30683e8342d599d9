#pragma once
// Configuration images: the records that go into a device's configuration
// store (EEPROM, a flash bank or RAM) plus, apart from them, the direct-load
// records that a source asks to be written straight to given addresses.
//
// An image is loaded from a configuration release file (.cgr, .jhx lines) or
// from a configuration-data source (.cgs) through the parser, then placed:
// 8051 configurations into configuration bank 2 (or 6) at the preset's
// file-system offset; ARM configurations at the dynamic-section location,
// with the FW2 dynamic-section header ("ZOKTcfgD", CRC-32 at +8, content
// length at +12) filled in and direct-load data turned into configuration
// items. The static section or fixed header that precedes the configuration
// (staticsection.cpp) is merged in by the image-set load.
//
// The format state (configparsestate.h) is the caller's: set by the image-set
// load right before the load that uses it, read here, by the static-section
// builder and by the parser and encoder; the configuration map in the same
// state follows the records.
#include <string>

#include "download/hexrecord.h"
#include "win32support/bufferedfile.h"
#include "win32support/supportdefs.h"

class ConfigMap_t;
class DevicePreset_t;
struct ConfigParseState_t;

// CRC-32 (IEEE 802.3: reflected 0xEDB88320, start 0xFFFFFFFF, complemented)
// of the concatenated bytes of records first..end of a list.
uint32 ConfigRecordsCRC32(const HexRecordList_t& list, int32 first = 0);
uint32 ConfigBytesCRC32(const uint8* data, size_t length);

// The offset of a signature's 8 characters in a record's bytes before their
// first zero byte, or -1.
int32 FindConfigSignature(const uint8* data, int32 length, const char* signature);
constexpr const char* cDSSignature = "ZOKTcfgD";
constexpr const char* cSSSignature = "ZOKTcfgS";

// The 7-bit varint of FW2 items (lowest group first, bit 7 on all but the last
// byte): the bytes written to out (at most 5).
int32 EncodeConfigVarint(uint32 value, uint8* out);

class ConfigImage_t : public FirmwareImage_t {
 public:
  ConfigImage_t();
  ~ConfigImage_t() override;

  HexRecordList_t& DirectLoadRecords() { return m_direct_load; }
  const HexRecordList_t& DirectLoadRecords() const { return m_direct_load; }
  bool HasDirectLoadRecords() const { return m_direct_load.CountItems() > 0; }
  // When there are direct-load records: sorted by address and re-blocked.
  void SortAndReBlockDirectLoad(int32 max_record);

  // Both loaders expect the file open at its start, empty the error text (may
  // be null) first and leave the file open. They parse (and place) with the
  // state. A failed load leaves the image in a partial state; the caller
  // deletes it.
  //
  // 8051: fs_offset is the preset's file-system offset; alternate_bank places
  // the configuration in bank 6 ("Flash bank 5") instead of bank 2.
  status_t Load8051Config(ConfigParseState_t& state, BufferedFile_t& file, uint16 fs_offset, int32 max_record,
                          bool alternate_bank, std::string* error_text);
  // ARM: ds_location is where the dynamic section starts; launch_vector (may
  // be null) receives the launch vector the source declares (-1 when none).
  status_t LoadARMConfig(ConfigParseState_t& state, BufferedFile_t& file, uint32 ds_location, int32 max_record,
                         std::string* error_text, bool keep_direct_load_separate, int64* launch_vector);

  // Puts the static section (or fixed header) records with the configuration:
  // in front of it (with the direct-load records between them) when the
  // section starts below the configuration or there are direct-load records,
  // else after it. The records move out of static_records.
  // eSTAT_address_out_of_range when they overlap.
  status_t MergeStaticSection(HexRecordList_t& static_records);
  // Appends records of at most max_record bytes, all fill, over address ..
  // address + length - 1.
  void AddFillRecords(uint32 address, uint32 length, uint8 fill, int32 max_record);

  // ---- Static sections and fixed headers (staticsection.cpp) ----------------
  // Inserts the 30-byte 8051 header in front of the records (bank 2 at
  // 0x8000, or bank 6 for "Flash bank 5").
  status_t Add8051Header(const DevicePreset_t& preset, int32 max_record);
  // The preset takes its fixed header from a burn image: the file (open at
  // its start) is that image; its records become this image's records, and
  // the static section's records move into static_records. launch_text
  // receives an .hcd file's launch address as "%08X". A positive status is an
  // .hcd launch address. The state's format says which section to expect.
  status_t LoadStaticSectionFromBurnImage(const ConfigParseState_t& state, BufferedFile_t& file, uint32 ss_location,
                                          HexRecordList_t& static_records, int32 max_record, std::string* error_text,
                                          std::string* launch_text);

 private:
  status_t IntegrateDirectLoadFW2(ConfigParseState_t& state);
  void AddDirectLoadStream(ConfigMap_t& map, int32 max_record);

  HexRecordList_t m_direct_load;
};

// Moves the records so that the first starts at new_first_address (the others
// keep their distance to it), and the map's entries with them. With
// check_bank a record whose last byte would leave the 32 KB bank of
// new_first_address fails with eSTAT_address_out_of_range and the "exceeds
// the upper limit" text; records moved before stay moved. An empty list is
// eSTAT_unknown_error.
status_t RelocateRecords(ConfigMap_t& map, HexRecordList_t& list, uint32 new_first_address, bool check_bank,
                         std::string* error_text);

// ---- Static sections (staticsection.cpp) -------------------------------------
// Appends the ARM block (the FW2 static section when the state's format
// version is 2, else the legacy fixed header) to records, in records of at
// most min(255, max_record) bytes from the base address, noting its items in
// the state's configuration map.
status_t BuildStaticSection(ConfigParseState_t& state, const DevicePreset_t& preset, int32 max_record,
                            std::string* error_text, HexRecordList_t& records, bool suppress_eeprom_offset);
// The crystal frequency in MHz corrected by the crystal error (0 for a code
// without a frequency).
double CrystalFrequencyMHz(const DevicePreset_t& preset);
// 5 bytes, 7 when the RF PLL is omitted.
status_t ComputeIFPLL(const DevicePreset_t& preset, uint8* out);
// 94 bytes.
status_t ComputeRFPLL(const DevicePreset_t& preset, uint8* out);
// The 13-byte crystal block of the 8051 header.
status_t Compute8051CrystalBlock(const DevicePreset_t& preset, uint8* out);
