#include "download/hcdfile.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/bufferedfile.h"
#include "win32support/usererrorsupport.h"

HCDFile_t::HCDFile_t() {}

HCDFile_t::~HCDFile_t() {}

bool HCDFile_t::ValidIndex(int32 index) const {
  ASSERT(index >= 0 && index < CountCommands());
  return index >= 0 && index < CountCommands();
}

const uint8* HCDFile_t::Command(int32 index) const {
  return ValidIndex(index) ? m_bytes.data() + m_offsets[(size_t)index] : nullptr;
}

int32 HCDFile_t::CommandSize(int32 index) const { return ValidIndex(index) ? 3 + Command(index)[2] : 0; }

namespace {

bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']'; }

// A line of the meta block; the end of the file or an over-long line make the
// file invalid, other read failures keep their status.
status_t ReadMetaLine(BufferedFile_t& file, char* line, int32 capacity) {
  const int32 n = file.ReadLine(line, capacity);
  if (n >= 0) return eSTAT_ok;
  if (n == ConvertCertainErrorToStatus(ERROR_HANDLE_EOF) || n == ConvertCertainErrorToStatus(ERROR_INSUFFICIENT_BUFFER))
    return eSTAT_invalid_hcd_file;
  return n;
}

}  // namespace

bool HCDFile_t::ParseMetaLine(const char* line) {
  if (!IsKeyStart(line[0])) return false;
  const char* equals = line + 1;
  while (IsKeyChar(*equals)) equals++;
  if (*equals != '=') return false;
  const std::string key(line, (size_t)(equals - line));
  const char* value = equals + 1;
  if (*value == '"') {
    const char* close = std::strchr(value + 1, '"');
    if (close == nullptr || std::strcmp(close + 1, ";") != 0) return false;
    m_meta.AddStringParameter(key.c_str(), std::string(value + 1, (size_t)(close - value - 1)).c_str());
    return true;
  }
  const char* semicolon = std::strchr(value, ';');
  if (semicolon == nullptr || semicolon[1] != 0) return false;
  const std::string number(value, (size_t)(semicolon - value));
  if (!number.empty() && number[0] == '-') {
    int32 signed_value = 0;
    if (!ConvertStringToINT32(number.c_str(), signed_value)) return false;
    m_meta.AddIntParameter(key.c_str(), (uint32)signed_value, true);
    return true;
  }
  uint32 unsigned_value = 0;
  if (!ConvertStringToUINT32(number.c_str(), unsigned_value)) return false;
  m_meta.AddIntParameter(key.c_str(), unsigned_value, false);
  return true;
}

status_t HCDFile_t::ReadMetaBlock(BufferedFile_t& file) {
  // The rest of the first line: at most 255 characters after "HCD".
  char line[260];
  status_t status = ReadMetaLine(file, line, 256);
  if (!success(status)) return status;
  static const char cVersionPrefix[] = " meta info version=";
  if (std::strncmp(line, cVersionPrefix, sizeof cVersionPrefix - 1) != 0) return eSTAT_invalid_hcd_file;
  if (std::strcmp(line + sizeof cVersionPrefix - 1, "1") != 0) return eSTAT_unrecognized_hcd_meta;
  status = ReadMetaLine(file, line, 259);
  if (!success(status)) return status;
  if (std::strcmp(line, "{") != 0) return eSTAT_invalid_hcd_file;
  for (;;) {
    status = ReadMetaLine(file, line, 259);  // meta lines hold at most 258 characters
    if (!success(status)) return status;
    if (std::strcmp(line, "}") == 0) return eSTAT_ok;
    if (m_meta.CountParams() >= cMaxMetaValues || !ParseMetaLine(line)) return eSTAT_invalid_hcd_file;
  }
}

namespace {

status_t RefuseLargeFile(uint64 file_bytes) {
  if (file_bytes > 0) {
    SetStatusDetail(eSTAT_errno_EFBIG, "An HCD file is read up to 64 MiB (%llu bytes); this one holds %llu bytes.",
                    (unsigned long long)HCDFile_t::cMaxFileBytes, (unsigned long long)file_bytes);
  } else {
    SetStatusDetail(eSTAT_errno_EFBIG, "An HCD file is read up to 64 MiB (%llu bytes); this one holds more.",
                    (unsigned long long)HCDFile_t::cMaxFileBytes);
  }
  return eSTAT_errno_EFBIG;
}

}  // namespace

status_t HCDFile_t::Read(const char* path) {
  // The size is known before a byte is read: a file no controller could take
  // is refused at once instead of filling the memory first (and a file that
  // grows while it is read is held to the same limit).
  struct stat info;
  uint64 file_bytes = 0;
  if (path != nullptr && ::stat(path, &info) == 0 && S_ISREG(info.st_mode)) {
    file_bytes = (uint64)info.st_size;
    if (file_bytes > cMaxFileBytes) return RefuseLargeFile(file_bytes);
  }
  BufferedFile_t file(4096);
  status_t status = file.Open(path, eFM_read);
  if (!success(status)) return status;
  uint8 header[3];
  int32 n = file.Read(header, 3);
  if (n < 0) return n;
  if (n < 3) return eSTAT_invalid_hcd_file;
  if (std::memcmp(header, "HCD", 3) == 0) {
    status = ReadMetaBlock(file);
    if (!success(status)) return status;
    n = file.Read(header, 3);
    if (n < 0) return n;
    if (n < 3) return eSTAT_invalid_hcd_file;  // no command after the meta block
  }
  status = ReadCommands(file, header, file_bytes);
  if (!success(status)) return status;
  return file.Close();
}

status_t HCDFile_t::ReadCommands(BufferedFile_t& file, const uint8* first_header, uint64 file_bytes) {
  m_bytes.reserve((size_t)file_bytes);
  uint8 header[3] = {first_header[0], first_header[1], first_header[2]};
  for (;;) {
    const size_t offset = m_bytes.size();
    if ((uint64)offset + 3 + header[2] > cMaxFileBytes) return RefuseLargeFile(0);
    m_bytes.resize(offset + 3 + header[2]);
    std::memcpy(m_bytes.data() + offset, header, 3);
    const int32 n = file.Read(m_bytes.data() + offset + 3, header[2]);
    if (n < 0 || n < header[2]) {
      m_bytes.resize(offset);  // what was read so far: the whole commands
      return n < 0 ? n : eSTAT_invalid_hcd_file;
    }
    m_offsets.push_back((uint32)offset);
    const int32 next = file.Read(header, 3);
    if (next < 0) return next;
    if (next == 0) break;
    if (next < 3) return eSTAT_invalid_hcd_file;
  }
  // The reserve held the meta block too, or more than a file that shrank
  // while it was read: a large rest is given back.
  if (m_bytes.capacity() > m_bytes.size() + m_bytes.size() / 4) m_bytes.shrink_to_fit();
  return eSTAT_ok;
}

const char* HCDFile_t::GetMetaString(const char* key) const { return m_meta.FindStringParameterValue(key); }

bool HCDFile_t::GetMetaUINT32(const char* key, uint32& value) const {
  uint32 number = 0;
  bool has_int = false;
  bool is_signed = false;
  const char* text = m_meta.FindParameterValue(key, number, has_int, is_signed);
  if (has_int) {
    if (is_signed) return false;
    value = number;
    return true;
  }
  if (text != nullptr && ConvertStringToUINT32(text, number)) {
    value = number;
    return true;
  }
  return false;
}

// Walks the Write_RAM commands in file order and hands visit (command bytes,
// offset of the byte, index 0..3 of the value's byte) each byte of the four at
// address; true once all four were visited.
template <class Visit>
bool HCDFile_t::WalkRAM(uint32 address, Visit visit) const {
  int32 found = 0;
  for (size_t i = 0; i < m_offsets.size() && found < 4; i++) {
    // The walk hands out bytes to patch; a const walk only reads them.
    uint8* bytes = const_cast<uint8*>(m_bytes.data()) + m_offsets[i];
    if (bytes[0] != (uint8)(cWriteRAM & 0xFF) || bytes[1] != (uint8)(cWriteRAM >> 8) || bytes[2] < 4) continue;
    const uint64 start = (uint64)bytes[3] | ((uint64)bytes[4] << 8) | ((uint64)bytes[5] << 16) |
                         ((uint64)bytes[6] << 24);
    const uint64 end = start + (uint64)(bytes[2] - 4);
    for (uint64 wanted = (uint64)address + (uint64)found; found < 4 && wanted >= start && wanted < end;
         wanted = (uint64)address + (uint64)found) {
      visit(bytes + 7 + (wanted - start), found);
      found++;
    }
  }
  return found == 4;
}

bool HCDFile_t::ReadRAMUINT32(uint32 address, uint32& value) const {
  value = 0;
  uint32 result = 0;
  const bool complete = WalkRAM(address, [&result](uint8* byte, int32 index) {
    result |= (uint32)*byte << (8 * index);
  });
  value = result;
  return complete;
}

bool HCDFile_t::WriteRAMUINT32(uint32 address, uint32 value) {
  return WalkRAM(address, [value](uint8* byte, int32 index) { *byte = (uint8)(value >> (8 * index)); });
}
