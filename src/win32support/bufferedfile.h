#pragma once
// Buffered reading (optionally descrambled by a key) and writing (optionally
// with background writes from a waterline) of files, with continuation files
// when a written file approaches 4 GB.
#include <cstdarg>
#include <string>

#include "win32support/supportdefs.h"

enum FileMode_t { eFM_read = 0, eFM_write = 1 };

struct BufferedFileAsynch_t;  // the background-write block, private to the implementation

class BufferedFile_t {
 public:
  enum : uint32 { cINFINITE = 0xFFFFFFFF };

  BufferedFile_t(int32 buffer_size = 4096, bool asynch = false, int32 asynch_write_start_waterline = 3072,
                 uint32 asynch_timeout_ms = cINFINITE);
  virtual ~BufferedFile_t();
  BufferedFile_t(const BufferedFile_t&) = delete;
  BufferedFile_t& operator=(const BufferedFile_t&) = delete;

  status_t Open(const char* path, FileMode_t mode, const char* key_text = nullptr);
  status_t Close();
  // Bytes read (fewer at end of file, 0 at its end) or a negative status.
  int32 Read(void* destination, int32 length);
  // The line's length without its terminator, or a negative status
  // (ERROR_HANDLE_EOF at the end, ERROR_INSUFFICIENT_BUFFER for a long line).
  int32 ReadLine(char* destination, int32 capacity);
  // The next unread bytes without taking them, the buffer filled first as far
  // as the file goes (a whole buffer, or the rest of the file): a look at a
  // file's start through the same open that then reads it. The count (0 at
  // the end) or a negative status; *data stays valid until the next read.
  int32 Peek(const uint8** data);
  status_t Write(const void* data, int32 size);
  status_t Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  status_t VPrintf(const char* format, va_list args);
  status_t Flush();
  // Bytes written to the file so far (not those still buffered); after a
  // failed write, the part of it that reached the file is included.
  uint64 FileSize() const;
  const char* Name() const;
  bool IsOpen() const;

  // The size at which a written file continues in the next ".PARTnnn.TXT" file.
  static constexpr uint64 cMaxFileSize = 0xFEFFFFFFull;
  // Tests only: a smaller roll-over size for this object.
  void SetMaxFileSizeForTest(uint64 size);
  // Written files (and their continuations) are created readable and writable
  // by their owner only, and an existing one is narrowed to that: for logs that
  // hold traffic or program state. Set before Open.
  void SetOwnerOnly(bool owner_only) { m_owner_only = owner_only; }

 private:
  status_t WriteData(const void* block, int32 size, bool start_only);
  status_t WaitForAsynchWrite(uint32 timeout_ms);
  status_t RollOver();
  status_t OpenHandle(const char* path, bool exclusive_create);
  status_t StartAsynch();
  void StopAsynch();
  status_t FillBuffer();
  void CloseHandle();

  char* m_name = nullptr;
  int m_file_handle = -1;
  FileMode_t m_mode = eFM_read;
  int32 m_buffer_size;
  uint8* m_buffer;
  int32 m_bytes_buffered = 0;
  int32 m_read_position = 0;
  int32 m_bytes_in_async_write = 0;
  uint64 m_file_position = 0;
  BufferedFileAsynch_t* m_asynch_info = nullptr;
  bool m_asynch_ok;
  int32 m_asynch_write_start_waterline;
  uint32 m_asynch_timeout_ms;
  bool m_error = false;
  // The key ends at its first zero byte (m_key_length bytes before it).
  uint8 m_key[257] = {};
  int32 m_key_length = 0;
  int32 m_key_offset = 0;
  uint64 m_max_file_size = cMaxFileSize;
  bool m_owner_only = false;
};

// ---- Scrambled files ------------------------------------------------------------
// One rule for every scrambled file, read through a buffered file or by the
// definition reader: byte p of the file is the plain byte XOR key[p mod n],
// n being the key's length up to its first zero byte.

// The longest key, in bytes.
constexpr int32 cMaxScrambleKeyBytes = 256;
// Key text: white-space separated fields of hexadecimal digits in either case,
// each one byte, optionally after an x or X that stands first or second while
// the value is still 0 ("0x1F", "x1F", "X1f"). False for any other character,
// a value above 255, more bytes than the capacity, or no byte at all.
bool ParseScrambleKey(const char* text, uint8* bytes, int32 capacity, int32* count);
// Scrambles or descrambles (the same operation) a block whose first byte goes
// with key byte key_offset; key_offset then belongs to the byte after the block.
void DescrambleBytes(uint8* data, uint32 length, const uint8* key, uint32 key_length, uint32& key_offset);
// How much of a file's start the scramble test looks at.
constexpr uint32 cScrambleTestBytes = 4096;
// At least 10 % of the bytes neither printable nor white space (single-precision ratio).
bool IsScrambledBytes(const uint8* data, uint32 length);
// The test on the first (up to 4096) bytes of a file; false for a null or empty
// path, for one that cannot be opened as a file, and for an empty file.
bool IsScrambledFile(const char* path);

// The key of scrambled definition and configuration-data files, as hex text.
// A machine-wide setting (key "Software\Corvanta\Harpwise\SCRAMBLEKEY", its
// default value) whose default is our own 19-byte value. Obfuscation only.
std::string GetScrambleKeyText();
// The same key as bytes.
std::string GetScrambleKeyBytes();
