#include "btclientserver/btlogwriterfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "btclientserver/btlogaudiocapture.h"
#include "platform/oserror.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

std::atomic<uint32> g_max_log_file_size{cDefaultMaxLogFileSize};

namespace {
// Every local client's capture slot gets the audio stream capture (off unless
// its key exists); set before main, as the local clients are made at run time.
[[maybe_unused]] const bool g_audio_capture_registered = (SetAudioCaptureFactory(CreateAudioStreamFileRecorder), true);
}  // namespace

void LoadMaxLogFileSizeSetting() {
  std::string text;
  if (!success(RegGetString(eREG_machine, "Software\\Corvanta\\Harpwise\\MaxLogFileSize", "", text))) return;
  // Decimal digits only, and within 1 .. 4,000,000,000.
  if (text.empty() || text.size() > 10) return;
  uint64 number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return;
    number = number * 10 + (uint64)(c - '0');
  }
  if (number < 1 || number > cLargestMaxLogFileSize) return;
  g_max_log_file_size.store((uint32)number);
}

namespace {
constexpr int32 cRenderSize = 16384;
}

BTLogWriterFile_t::BTLogWriterFile_t()
    : m_file(NewBufferedFile()),
      m_file_status_in_decode(eSTAT_ok),
      m_roll_over_size(g_max_log_file_size.load()),
      m_path(nullptr),
      m_open_mode(eFM_write),
      m_next_file_number(2),
      m_bytes_in_file(0),
      m_records_not_written(0) {}

BTLogWriterFile_t::~BTLogWriterFile_t() {
  delete m_file;
  delete[] m_path;
}

BufferedFile_t* BTLogWriterFile_t::NewBufferedFile() {
  // Background writes start at 512 KB, so the server's event thread seldom
  // waits for the disk; a write still running after 250 ms is a failure.
  return new BufferedFile_t(1048576, true, 0x80000, 250);
}

std::string BTLogWriterFile_t::ContinuationName(const std::string& path, uint32 number) {
  // Only a '.' of the file name counts: one in a folder name would move the
  // continuation into another folder.
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  const std::string suffix = "_" + std::to_string(number);
  if (dot == std::string::npos || dot < name_start) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

// Creates the file readable by its owner only before the buffered file takes
// it over (and empties it). With exclusive_create an existing file is left
// alone and the status of ERROR_FILE_EXISTS returned.
status_t BTLogWriterFile_t::OpenFile(const char* path, bool exclusive_create) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (exclusive_create) flags |= O_EXCL;
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) return ConvertErrnoValueToStatus(errno);
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600) {
    if (::fchmod(fd, 0600) != 0) {
      const int error_number = errno;
      ::close(fd);
      return ConvertErrnoValueToStatus(error_number);
    }
  }
  ::close(fd);
  const status_t status = m_file->Open(path, (FileMode_t)m_open_mode, nullptr);
  if (success(status)) m_current_name = path;
  m_bytes_in_file = 0;
  return status;
}

status_t BTLogWriterFile_t::Open(const char* path, FileMode_t mode) {
  ASSERT(path);
  if (path == nullptr) return ConvertCertainErrorToStatus(ERROR_INVALID_PARAMETER);
  delete[] m_path;
  m_path = DuplicateString(path);
  m_open_mode = mode;
  m_file_status_in_decode = OpenFile(path, false);
  return m_file_status_in_decode;
}

status_t BTLogWriterFile_t::Close() {
  if (m_file->Name() == nullptr && !m_file->IsOpen()) {
    // Never opened, or a continuation that could not be opened.
    return success(m_file_status_in_decode) ? eSTAT_ok : m_file_status_in_decode;
  }
  const status_t status = m_file->Close();
  if (success(status))
    m_record_ends.clear();
  else
    CountRecordsNotWritten(0);
  return status;
}

status_t BTLogWriterFile_t::WritePacket(const BTTransportPacket_t* packet) {
  ASSERT_TEXT(success(m_file_status_in_decode), "success(m_file_status_in_decode)");
  if (!success(m_file_status_in_decode)) return m_file_status_in_decode;
  WriteLogEntry(packet, true);
  if (!success(m_file_status_in_decode)) {
    CountRecordsNotWritten(1);
    return m_file_status_in_decode;
  }
  m_record_ends.push_back(m_bytes_in_file);
  ForgetWrittenRecords();
  return m_file_status_in_decode;
}

void BTLogWriterFile_t::ForgetWrittenRecords() {
  const uint64 in_file = m_file->FileSize();
  while (!m_record_ends.empty() && m_record_ends.front() <= in_file) m_record_ends.pop_front();
}

void BTLogWriterFile_t::CountRecordsNotWritten(uint32 extra) {
  ForgetWrittenRecords();
  m_records_not_written += (uint32)m_record_ends.size() + extra;
  m_record_ends.clear();
}

status_t BTLogWriterFile_t::Flush(bool* complete) {
  if (complete != nullptr) *complete = true;
  if (!success(m_file_status_in_decode)) return m_file_status_in_decode;
  if (!m_file->IsOpen()) return eSTAT_ok;
  const status_t status = m_file->Flush();
  // A background write that has not finished yet is no failure: it carries
  // the buffer's start already, and a later flush writes the rest.
  if (status == ConvertCertainErrorToStatus(ERROR_TIMEOUT)) {
    if (complete != nullptr) *complete = false;
    return eSTAT_ok;
  }
  m_file_status_in_decode = status;
  if (success(status))
    ForgetWrittenRecords();
  else
    CountRecordsNotWritten(0);
  return status;
}

status_t BTLogWriterFile_t::RollOver() {
  // What the full file could not take is a failed write, not a detail.
  const status_t closed = m_file->Close();
  if (!success(closed)) {
    CountRecordsNotWritten(0);
    return closed;
  }
  m_record_ends.clear();
  delete m_file;
  m_file = NewBufferedFile();
  const status_t exists = ConvertErrnoValueToStatus(EEXIST);
  for (;;) {
    if (m_next_file_number == 0) return exists;  // every 32-bit number is used up
    const std::string name = ContinuationName(m_path, m_next_file_number);
    ++m_next_file_number;
    const status_t status = OpenFile(name.c_str(), true);
    if (status != exists) return status;
  }
}

bool BTLogWriterFile_t::ReadyToWrite() {
  if (!success(m_file_status_in_decode)) return false;
  if (RecordStart() && m_bytes_in_file > (uint64)m_roll_over_size) {
    const status_t status = RollOver();
    if (!success(status)) {
      m_file_status_in_decode = status;
      return false;
    }
  }
  return true;
}

void BTLogWriterFile_t::WriteText(const char* text, int32 length) {
  if (!ReadyToWrite()) return;
  m_file_status_in_decode = m_file->Write(text, length);
  if (success(m_file_status_in_decode)) m_bytes_in_file += (uint64)length;
}

void BTLogWriterFile_t::Print(const char* format, ...) {
  if (!ReadyToWrite()) return;
  char text[cRenderSize];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) {
    m_file_status_in_decode = ConvertCertainErrorToStatus(ERROR_INVALID_PARAMETER);
    return;
  }
  if (length < (int)sizeof text) {
    m_file_status_in_decode = m_file->Write(text, length);
    if (success(m_file_status_in_decode)) m_bytes_in_file += (uint64)length;
    return;
  }
  // A long information text is written whole.
  std::vector<char> large((size_t)length + 1);
  va_start(args, format);
  vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  m_file_status_in_decode = m_file->Write(large.data(), length);
  if (success(m_file_status_in_decode)) m_bytes_in_file += (uint64)length;
}
