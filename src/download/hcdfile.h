#pragma once
// HCD files: a sequence of HCI commands to be sent to a controller as they
// stand, optionally after a text block of meta information:
//
//   HCD meta info version=1
//   {
//   object="relocatable minidriver";
//   entry_point=0x00210000;
//   }
//   <commands: opcode (16 bits little-endian), parameter length, parameters>
//
// HCDFile_t reads one file into memory, answers questions about its meta
// values and reads and patches 32-bit values inside its Write_RAM commands.
// The commands are kept as the file's bytes with one offset per command, so a
// 3-byte command costs 7 bytes of memory; a file larger than any controller's
// RAM could hold (cMaxFileBytes) is refused before anything of it is read.
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "win32support/bufferedfile.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class HCDFile_t {
 public:
  // Opcodes of the commands with a meaning of their own.
  static constexpr uint16 cWriteRAM = 0xFC4C;
  static constexpr uint16 cWriteRAMCompressed = 0xFC71;
  static constexpr uint16 cLaunchRAM = 0xFC4E;
  // At most this many meta values: the named-parameter container holds no more.
  static constexpr int32 cMaxMetaValues = BTProtocolContainer_t::cMaxParams;
  // The largest file read: 64 MiB, far above any controller's RAM. A larger
  // one is refused with eSTAT_errno_EFBIG and a detail naming both sizes.
  static constexpr uint64 cMaxFileBytes = 64ull << 20;

  HCDFile_t();
  ~HCDFile_t();
  HCDFile_t(const HCDFile_t&) = delete;
  HCDFile_t& operator=(const HCDFile_t&) = delete;

  // Loads the file: 0, the status of a failed open or read,
  // eSTAT_invalid_hcd_file for a malformed file, eSTAT_unrecognized_hcd_meta
  // for a meta block of another version or eSTAT_errno_EFBIG for a file above
  // cMaxFileBytes (refused before it is read). On failure the object keeps
  // what it read so far.
  status_t Read(const char* path);

  int32 CountCommands() const { return (int32)m_offsets.size(); }
  // The bytes of command index (0 <= index < CountCommands()): 3 + parameter
  // length of them (CommandSize).
  const uint8* Command(int32 index) const;
  int32 CommandSize(int32 index) const;

  // The text value of a meta key; null when absent or without text.
  const char* GetMetaString(const char* key) const;
  // True with the value when the key is present and reads as a number without
  // a minus sign (a text that reads as a number counts).
  bool GetMetaUINT32(const char* key, uint32& value) const;
  // The meta values in file order.
  const BTProtocolContainer_t& MetaInfo() const { return m_meta; }

  // The 32-bit little-endian value the Write_RAM commands store at a device
  // address; a value may span Write_RAM commands in file order. False when the
  // commands do not hold all four bytes.
  bool ReadRAMUINT32(uint32 address, uint32& value) const;
  // Patches that value in the commands; false when they do not hold it all
  // (bytes found before are then already patched).
  bool WriteRAMUINT32(uint32 address, uint32 value);

 private:
  status_t ReadMetaBlock(BufferedFile_t& file);
  bool ParseMetaLine(const char* line);
  template <class Visit>
  bool WalkRAM(uint32 address, Visit visit) const;

  bool ValidIndex(int32 index) const;
  status_t ReadCommands(BufferedFile_t& file, const uint8* first_header, uint64 file_bytes);

  BTProtocolContainer_t m_meta;
  // The commands' bytes in file order (each its header and parameters, as in
  // the file) and where each command starts in them. Both grow
  // geometrically: a file of a million commands reads in time linear in its
  // size.
  std::vector<uint8> m_bytes;
  std::vector<uint32> m_offsets;
};
