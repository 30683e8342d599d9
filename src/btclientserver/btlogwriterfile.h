#pragma once
// Writes logged packets as text records (btpacketwriter.h) into a packet log
// file through a large write buffer, and continues in a new numbered file
// whenever the current one has grown past the roll-over size: capture.txt
// goes on in capture_2.txt, capture_3.txt, ... Every file starts with a whole
// record. A continuation file never replaces an existing file: a number whose
// name is taken is skipped.
//
// Packet logs hold link keys and PIN codes, so every log file is made
// readable and writable by its owner only (mode 0600).
#include <atomic>
#include <deque>
#include <string>

#include "btclientserver/btpacketwriter.h"
#include "win32support/bufferedfile.h"

// The roll-over size of writers created from now on: 2,000,000,000 bytes
// unless the program's setting says otherwise. Set on the user-interface
// thread, read by the server thread as it opens a log.
extern std::atomic<uint32> g_max_log_file_size;
enum : uint32 { cDefaultMaxLogFileSize = 2000000000u, cLargestMaxLogFileSize = 4000000000u };
// Reads the machine-wide setting "Software\Corvanta\Harpwise\MaxLogFileSize"
// (its default value, a decimal text between 1 and 4,000,000,000) into
// g_max_log_file_size; a missing or other value leaves the default.
void LoadMaxLogFileSizeSetting();

class BTLogWriterFile_t : public BTPacketWriter_t {
 public:
  BTLogWriterFile_t();
  ~BTLogWriterFile_t() override;

  // Creates (or empties) the file at path for writing; no scramble key.
  status_t Open(const char* path, FileMode_t mode = eFM_write);
  // Writes out what is buffered and closes the file.
  status_t Close();
  // Writes the packet as one whole record; a negative result means the
  // record was not written completely (and nothing more will be).
  status_t WritePacket(const BTTransportPacket_t* packet);
  // Writes out what is buffered, so that the file shows every record handed
  // over so far. A negative result ends the writing as a failed record does;
  // a background write still running is left to finish (eSTAT_ok, nothing
  // written now, complete false).
  status_t Flush(bool* complete = nullptr);
  // The records handed to this writer that did not reach the file whole:
  // after a failure, those it held buffered (or had cut off) then and the one
  // it was writing.
  uint32 RecordsNotWritten() const { return m_records_not_written; }

  void Print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  // Straight into the file's buffer, without a format.
  void WriteText(const char* text, int32 length) override;

  status_t FileStatus() const { return m_file_status_in_decode; }
  // The file being written now (the path, or its latest continuation).
  const char* CurrentFileName() const { return m_current_name.c_str(); }
  uint32 RollOverSize() const { return m_roll_over_size; }
  // Tests only: a small roll-over size and the next continuation number.
  void SetRollOverSizeForTest(uint32 size) { m_roll_over_size = size; }
  void SetNextFileNumberForTest(uint32 number) { m_next_file_number = number; }

  // The name of continuation number n of path: "_n" inserted before the
  // last '.' of the file name (not of a folder), else appended.
  static std::string ContinuationName(const std::string& path, uint32 number);

 private:
  static BufferedFile_t* NewBufferedFile();
  // False when nothing more is written (an earlier failure, or the roll-over
  // due at this record's start failed).
  bool ReadyToWrite();
  status_t OpenFile(const char* path, bool exclusive_create);
  status_t RollOver();
  // A failure ended the writing: the records not wholly in the file, plus
  // extra ones, are counted as not written.
  void CountRecordsNotWritten(uint32 extra);
  // Forgets the records that are wholly in the file now.
  void ForgetWrittenRecords();

  BufferedFile_t* m_file;
  status_t m_file_status_in_decode;
  uint32 m_roll_over_size;
  char* m_path;
  int32 m_open_mode;
  uint32 m_next_file_number;
  std::string m_current_name;
  // Bytes handed to the current file, buffered ones included: the file rolls
  // over at the first record that starts after this passed the size.
  uint64 m_bytes_in_file;
  // Where each record handed over but not yet known to be in the file ends
  // (bytes into the current file).
  std::deque<uint64> m_record_ends;
  uint32 m_records_not_written;
};
