/*
 * Sorts the audio found in the packet stream into one file per audio stream. The constructor reads
 * the settings, makes the dated folder and opens the files; Record relies on the stream count and
 * block size it leaves behind. Record recognises a packet by its bytes, appends its blocks to the
 * stream files and adds a line to the summary. The destructor rewrites the WAV headers, whose
 * sizes are known only then, closes the files and removes the folder if nothing was captured.
 * Write failures pass through Failed to the reporter, which queues them for the event thread.
 */
#include "btclientserver/btlogaudiocapture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "btclientserver/btserver.h"
#include "platform/registry.h"
#include "win32support/byteorder.h"
#include "win32support/timeoutmanager.h"
#include "win32support/usererrorsupport.h"

namespace {

// Information lines of the capture reach the log after the packet that
// caused them: the capture runs inside the pipeline's lock, which the log
// line needs itself, so the lines wait for the event thread's next pass.
class DeferredInfoLines_t : public Timeout_t {
 public:
  // A line is dropped when there is no server. Lines added while the timeout is pending share its
  // one pass.
  void Add(const std::string& line) {
    BTServer_t* server = g_bt_server;
    if (server == nullptr) return;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_lines.push_back(line);
    }
    if (!TimeoutActive()) Schedule(&server->GetTimeoutManager(), 0);
  }
  void TimeoutExpired(uint64) override {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // The swap empties the queue under the lock and lets LogInfo run without it, so a line added
      // meanwhile need not wait for the logging to end.
      lines.swap(m_lines);
    }
    if (g_bt_server == nullptr) return;
    for (const std::string& line : lines) g_bt_server->LogInfo("", line.c_str());
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

DeferredInfoLines_t& DeferredLines() {
  // Never destroyed: a timeout may still be armed when the program ends.
  static DeferredInfoLines_t* lines = new DeferredInfoLines_t;
  return *lines;
}

// An empty value still gives true, so callers check for it themselves. Text over 256 characters is
// cut, not rejected.
bool GetText(const char* name, std::string& text) {
  if (!success(RegGetString(eREG_machine, BTAudioStreamFileRecorder::cKey, name, text))) return false;
  if (text.size() > 256) text.resize(256);
  return true;
}

// A decimal number above 0 (and small enough that sizes built from it fit).
bool PositiveNumber(const std::string& text, int32& value) {
  // Nine digits reach at most 999,999,999, which fits an int32, so strtol needs no overflow check.
  // On failure value is left alone.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const long number = strtol(text.c_str(), nullptr, 10);
  if (number <= 0) return false;
  value = (int32)number;
  return true;
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values, which a plain char above 127 may be.
  for (char& c : text) c = (char)toupper((unsigned char)c);
  return text;
}

bool IsDriveLetterPath(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' && isalpha((unsigned char)path[0]);
}

// Without "OUTPUTDIR" the dated folders go into the user's home folder.
std::string DefaultOutputFolder() {
  const char* home = getenv("HOME");
  std::string folder = home != nullptr && *home != 0 ? home : ".";
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

BTAudioCaptureSlot_t* CreateAudioStreamFileRecorder() {
  return new BTAudioStreamFileRecorder([](const std::string& line) { DeferredLines().Add(line); });
}

BTAudioStreamFileRecorder::BTAudioStreamFileRecorder(Reporter_t reporter) : m_reporter(std::move(reporter)) {
  m_output_folder = DefaultOutputFolder();
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char folder_name[64];
  snprintf(folder_name, sizeof folder_name, "AUDIO_%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (!RegKeyExists(eREG_machine, cKey)) return;
  ReadSettings();
  const std::string folder = m_output_folder + folder_name;
  // mkdir also fails on an existing folder, so a second capture begun within the same second stays
  // off instead of overwriting the first one's files.
  if (::mkdir(folder.c_str(), 0700) != 0) return;
  // Set only after this capture has made the folder itself, because the destructor may delete the
  // files in the folder named here.
  m_capture_folder = folder;
  for (int32 i = 1; i <= cMaxStreams; i++) {
    char name[16];
    snprintf(name, sizeof name, "AUDIOFILE%0d", (int)i);
    std::string base;
    // The first gap ends the list: with only AUDIOFILE1 and AUDIOFILE3 set, one stream is opened.
    if (!GetText(name, base)) break;
    // A stream's file lies in the capture folder: a name that would lead
    // out of it cannot be opened.
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) break;
    const std::string path = folder + "/" + base + (m_output_rate > 0 ? ".WAV" : ".RAW");
    Output_t& stream = m_streams[m_stream_count];
    if (!OpenOutput(stream, path, "wb+")) break;
    // Reserves the first 44 bytes with a data size of 0; samples follow it, and the destructor
    // writes the final header over it.
    if (m_output_rate > 0) WriteWAVHeader(stream);
    m_stream_count++;
  }
  m_enabled = m_stream_count > 0;
  // With the defaults, 40 samples of 2 bytes give blocks of 80 bytes.
  m_block_size = m_samples_per_frame * m_bytes_per_sample;
  if (!m_enabled) return;
  // The capture stays on without its summary file: Write ignores an output whose file is null.
  if (!OpenOutput(m_summary, folder + "/INFO.TXT", "w")) return;
  char line[200];
  if (m_output_rate > 0)
    snprintf(line, sizeof line,
             "Outputting %0d streams of audio data into mono WAV files with %0dHz sampling rate (%0d %0d-byte "
             "samples per frame)\n",
             (int)m_stream_count, (int)m_output_rate, (int)m_samples_per_frame, (int)m_bytes_per_sample);
  else
    snprintf(line, sizeof line,
             "Outputting %0d streams of audio data into RAW files (%0d %0d-byte samples per frame)\n",
             (int)m_stream_count, (int)m_samples_per_frame, (int)m_bytes_per_sample);
  Write(m_summary, line, strlen(line));
}

void BTAudioStreamFileRecorder::ReadSettings() {
  std::string text;
  if (GetText("TOLOG", text)) {
    const std::string value = Upper(text);
    if (value == "0" || value == "FALSE") m_log_recorded_packets = false;
  }
  int32 number = 0;
  if (GetText("OUTPUTRATEHZ", text) && PositiveNumber(text, number)) {
    // A rate of 0 means raw output throughout the class, so the format setting matters only once a
    // rate was accepted.
    m_output_rate = number;
    if (GetText("OUTPUTFORMAT", text) && Upper(text) == "RAW") m_output_rate = 0;
  }
  // The two limits keep a block within 65,535 * 4 = 262,140 bytes, and neither factor can be 0, so
  // dividing by the block size is defined.
  if (GetText("SAMPLES_PER_FRAME", text) && PositiveNumber(text, number) && number <= 65535)
    m_samples_per_frame = number;
  if (GetText("BYTES_PER_SAMPLE", text) && PositiveNumber(text, number) && number <= 4) m_bytes_per_sample = number;
  // A bare root is no output folder; drive letters have no meaning here.
  if (GetText("OUTPUTDIR", text) && text.size() > 1 && !IsDriveLetterPath(text)) {
    if (text.back() != '/') text += '/';
    ::mkdir(text.c_str(), 0700);  // an existing folder is fine
    // Taken over even if the folder could not be made; the constructor's own mkdir then fails and
    // the capture stays off.
    m_output_folder = text;
  }
}

bool BTAudioStreamFileRecorder::OpenOutput(Output_t& output, const std::string& path, const char* mode) {
  // Opened by descriptor because fopen cannot set the 0600 mode or refuse a symbolic link as the
  // last part of the path.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  output.file = fdopen(fd, mode[0] == 'w' && mode[1] == 'b' ? "wb+" : "w+");
  if (output.file == nullptr) {
    ::close(fd);
    return false;
  }
  output.path = path;
  output.failed = false;
  return true;
}

void BTAudioStreamFileRecorder::Failed(Output_t& output, int error_number) {
  // The flag stays set, so a full disk gives one line per file, not one per packet.
  if (output.failed) return;
  output.failed = true;
  if (!m_reporter) return;
  const status_t status = ConvertErrnoValueToStatus(error_number != 0 ? error_number : EIO);
  m_reporter(StatusText(status, ("Audio capture: writing " + output.path + " failed: ").c_str()));
}

void BTAudioStreamFileRecorder::Write(Output_t& output, const void* bytes, size_t size) {
  if (output.file == nullptr || size == 0) return;
  // Cleared so that an older error is not reported as this one; Failed turns a remaining 0 into
  // EIO.
  errno = 0;
  if (fwrite(bytes, 1, size, output.file) != size) Failed(output, errno);
}

void BTAudioStreamFileRecorder::WriteWAVHeader(Output_t& output) {
  uint8 header[44];
  // 4,000 samples of 2 bytes give 8,000 data bytes and a RIFF size of 8,036, which leaves out the
  // first 8 of the 44 header bytes.
  const uint32 data_bytes = (uint32)m_samples_recorded * (uint32)m_bytes_per_sample;
  memcpy(header, "RIFF", 4);
  WriteUINT32LittleEndian(header + 4, data_bytes + 36);
  memcpy(header + 8, "WAVEfmt ", 8);
  WriteUINT32LittleEndian(header + 16, 16);
  WriteUINT16LittleEndian(header + 20, 1);
  WriteUINT16LittleEndian(header + 22, 1);
  WriteUINT32LittleEndian(header + 24, (uint32)m_output_rate);
  WriteUINT32LittleEndian(header + 28, (uint32)m_output_rate * (uint32)m_bytes_per_sample);
  WriteUINT16LittleEndian(header + 32, (uint16)m_bytes_per_sample);
  WriteUINT16LittleEndian(header + 34, (uint16)(m_bytes_per_sample * 8));
  memcpy(header + 36, "data", 4);
  WriteUINT32LittleEndian(header + 40, data_bytes);
  Write(output, header, sizeof header);
}

void BTAudioStreamFileRecorder::RecordPacket(const uint8* bytes, int32 count, bool& keep) {
  Record(bytes, count, keep);
}

bool BTAudioStreamFileRecorder::Record(const uint8* bytes, int32 count, bool& keep) {
  keep = true;
  if (!m_enabled || bytes == nullptr || count < cMinPacketBytes) return false;
  // The whole 16-bit field is compared, so handle 0xEFF matches only when the four flag bits above
  // it are 0.
  if (ReadUINT16LittleEndian(bytes) != 0x0EFF) return false;
  const int32 length = ReadUINT16LittleEndian(bytes + 2);
  // The length counts 12 bytes of audio header plus whole blocks: with 80-byte blocks, 172 gives
  // two, while 132 leaves a remainder of 40 and is turned down.
  if (length < 12 || (length - 12) % m_block_size != 0) return false;
  const int32 blocks = (length - 12) / m_block_size;
  // A length of exactly 12 passes the remainder test but carries no audio.
  if (blocks <= 0) return false;
  const uint32 frame = ReadUINT32LittleEndian(bytes + 4);
  const uint16 sa1 = ReadUINT16LittleEndian(bytes + 14);
  // Only the blocks that lie wholly within the bytes that arrived.
  for (int32 i = 0; i < blocks && i < m_stream_count; i++) {
    // Blocks start after the 4-byte ACL header and the 12 audio header bytes: at 16, 96, 176 for
    // 80-byte blocks.
    const int64 offset = 16 + (int64)i * m_block_size;
    if (offset + m_block_size > count) break;
    Write(m_streams[i], bytes + offset, (size_t)m_block_size);
  }
  // Counts the samples of one stream, so a packet adds 40 once, however many blocks it holds.
  m_samples_recorded += m_samples_per_frame;
  // Only a gap forward is marked: after frame 7, 8 is in order and 9 is not. The 64-bit sum keeps
  // 0xFFFFFFFF + 1 from wrapping to 0.
  const bool out_of_sequence = m_have_last_frame && (int64)frame > (int64)m_last_frame_number + 1;
  char line[64];
  snprintf(line, sizeof line, "Frm#: %6d  SA1=%04X%s\n", (int)frame, (unsigned)sa1,
           out_of_sequence ? "  OUTOFSEQ" : "");
  Write(m_summary, line, strlen(line));
  m_have_last_frame = true;
  m_last_frame_number = frame;
  keep = m_log_recorded_packets;
  return true;
}

void BTAudioStreamFileRecorder::CloseOutput(Output_t& output) {
  if (output.file == nullptr) return;
  errno = 0;
  // Flushing first brings out errors of buffered data; the file is closed even if that fails.
  if (fflush(output.file) != 0) Failed(output, errno);
  errno = 0;
  if (fclose(output.file) != 0) Failed(output, errno);
  output.file = nullptr;
}

BTAudioStreamFileRecorder::~BTAudioStreamFileRecorder() {
  for (int32 i = 0; i < m_stream_count; i++) {
    Output_t& stream = m_streams[i];
    if (stream.file == nullptr) continue;
    if (m_output_rate > 0) {
      errno = 0;
      // Back to the start, so that the header replaces the reserved one instead of following the
      // samples.
      if (fseek(stream.file, 0, SEEK_SET) != 0)
        Failed(stream, errno);
      else
        WriteWAVHeader(stream);
    }
    CloseOutput(stream);
  }
  if (m_summary.file != nullptr) {
    char line[80];
    snprintf(line, sizeof line, "Total number of samples recorded for each stream is %d\n", (int)m_samples_recorded);
    Write(m_summary, line, strlen(line));
    CloseOutput(m_summary);
  }
  // Reached with the files closed. The folder is emptied first because rmdir removes only empty
  // ones.
  if (m_samples_recorded != 0 || m_capture_folder.empty()) return;
  if (DIR* dir = opendir(m_capture_folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      ::unlink((m_capture_folder + "/" + entry->d_name).c_str());
    }
    closedir(dir);
  }
  ::rmdir(m_capture_folder.c_str());
}
