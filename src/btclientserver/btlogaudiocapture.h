#pragma once
// Audio stream capture: a controller can send the audio of its streams as ACL
// data on connection handle 0xEFF, one block of samples per stream in each
// packet. When the machine-wide key
// "Software\Corvanta\Harpwise\AUDIOSTREAMTOFILES" names stream files
// (AUDIOFILE1, AUDIOFILE2, ...), each capture makes a dated folder
// "AUDIO_YYYYMMDDhhmmss" and writes every stream into a mono WAV file (with
// "OUTPUTRATEHZ") or a raw sample file, with one line per captured packet in
// "INFO.TXT". A capture that saw no audio leaves no folder behind.
//
// The packet log's first step offers it every packet (inside the local
// client's mutex, on the server's event thread); it knows audio packets by
// their bytes alone. Files are created readable by their owner only, as every
// file that holds traffic.
#include <cstdio>
#include <functional>
#include <string>

#include "btclientserver/btlocalclient.h"

class BTAudioStreamFileRecorder : public BTAudioCaptureSlot_t {
 public:
  enum : int32 {
    cMaxStreams = 16,
    cMinPacketBytes = 90
  };
  static constexpr const char* cKey = "Software\\Corvanta\\Harpwise\\AUDIOSTREAMTOFILES";

  // Receives the information line of a write failure (once per file). It is
  // called inside the packet pipeline, so it must not log there itself.
  typedef std::function<void(const std::string& line)> Reporter_t;

  // Reads the settings and prepares the output; without the key, or when the
  // folder or the first stream file cannot be made, the capture stays off.
  explicit BTAudioStreamFileRecorder(Reporter_t reporter = nullptr);
  ~BTAudioStreamFileRecorder() override;
  BTAudioStreamFileRecorder(const BTAudioStreamFileRecorder&) = delete;
  BTAudioStreamFileRecorder& operator=(const BTAudioStreamFileRecorder&) = delete;

  // Keep becomes true, or the "TOLOG" setting for a captured packet.
  void RecordPacket(const uint8* bytes, int32 count, bool& keep) override;
  // The same, answering whether the packet was captured.
  bool Record(const uint8* bytes, int32 count, bool& keep);

  bool Enabled() const { return m_enabled; }
  int32 StreamCount() const { return m_stream_count; }
  // The dated folder, empty when none was made.
  const std::string& CaptureFolder() const { return m_capture_folder; }

 private:
  struct Output_t {
    FILE* file = nullptr;
    std::string path;
    bool failed = false;
  };
  void ReadSettings();
  bool OpenOutput(Output_t& output, const std::string& path, const char* mode);
  void Write(Output_t& output, const void* bytes, size_t size);
  void WriteWAVHeader(Output_t& output);
  void Failed(Output_t& output, int error_number);
  void CloseOutput(Output_t& output);

  Reporter_t m_reporter;
  bool m_enabled = false;
  bool m_log_recorded_packets = true;
  std::string m_output_folder;
  int32 m_stream_count = 0;
  int32 m_samples_per_frame = 40;
  int32 m_bytes_per_sample = 2;
  int32 m_block_size = 80;
  int32 m_samples_recorded = 0;
  int32 m_output_rate = 0;
  bool m_have_last_frame = false;
  uint32 m_last_frame_number = 0;
  Output_t m_streams[cMaxStreams];
  Output_t m_summary;
  std::string m_capture_folder;
};

// The factory the local client takes its capture from (set by the log writer
// before the program runs).
BTAudioCaptureSlot_t* CreateAudioStreamFileRecorder();
