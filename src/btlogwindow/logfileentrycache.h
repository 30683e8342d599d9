#pragma once
// The packets one log window shows, and the display lines of a packet.
//
// Live mode keeps the newest c_max_cache_packets packets handed to it; adding
// one more gives the oldest back. File mode is filled by the log-file reader
// with every packet of a file in order and keeps only the c_max_cache_packets
// consecutive packets of its window (which starts at a multiple of half that
// size); of the packets before and after the window it keeps only the number
// of display lines they take, so that the window can show a scroll range for
// the whole file.
//
// A packet's display lines: a heading line (time, transport, direction marker,
// the packet's key field and its most telling value), the detail lines of the
// decoder (title, raw bytes, named values), the notes, and a closing empty
// line. Only one packet's lines are held at a time.
//
// User-interface thread only.
#include <string>
#include <vector>

#include "btclientserver/btpacketdecoder.h"
#include "btprotocol/bttransportpacket.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

typedef OwningLinkedList_t<BTTransportPacket_t> PacketList_t;

class LogFileEntryCache_t : public BTPacketDecoder_t {
 public:
  enum : int32 { c_max_cache_packets = 4000 };

  explicit LogFileEntryCache_t(bool live);
  ~LogFileEntryCache_t() override;
  LogFileEntryCache_t(const LogFileEntryCache_t&) = delete;
  LogFileEntryCache_t& operator=(const LogFileEntryCache_t&) = delete;

  // Moves every cached record to the tail of the destination (oldest first),
  // or deletes them without one; then every count is 0.
  void Clear(LinkedList_t<BTTransportPacket_t>* destination);
  // Clear, then the window starts at n (a multiple of c_max_cache_packets / 2).
  void SetFirstPacketIndex(int32 n);
  // The spare record, or a new empty one.
  BTTransportPacket_t* AllocatePacket();
  // Takes the record. Live mode needs the freed slot (the oldest record comes
  // back through it once the cache is full); file mode takes none.
  void AddPacket(BTTransportPacket_t* record, BTTransportPacket_t** freed);
  // File mode: counts packets that lie wholly before or wholly after the
  // window, and their display lines, without reading them (a reader that
  // knows them from an earlier read of the same file).
  void AddSkippedPackets(int32 packets, int32 lines);
  // Changes whenever the cached packets or the counts change.
  uint32 Generation() const { return m_generation; }

  bool IsLive() const { return m_live; }
  int32 FirstPacketIndex() const { return m_first_packet_index; }
  int32 PacketCount() const { return m_total_packets; }
  int32 CachedPacketCount() const { return m_content_packets.CountItems(); }
  int32 PreContentPacketLineCount() const { return m_pre_content_line_count; }
  int32 ContentPacketsLineCount() const { return m_content_line_count; }
  int32 PostContentPacketLineCount() const { return m_post_content_line_count; }
  int32 ExpandedLineCount() const {
    return m_pre_content_line_count + m_content_line_count + m_post_content_line_count;
  }
  // Whether the absolute packet index lies in the cached window.
  bool IsCached(int32 index) const {
    return index >= m_first_packet_index && index - m_first_packet_index < m_content_packets.CountItems();
  }
  // The cached record at the absolute index (null outside the window).
  BTTransportPacket_t* PacketAt(int32 index);
  // That record's display lines.
  int32 ContentPacketLineCount(int32 index);
  // The text of one display line of a cached packet ("" when out of range).
  const char* LineText(int32 packet_index, int32 line);

  // ---- Decoder output -----------------------------------------------------------
  void OutputPacketStart(int32 token, const char* marker, const char* title) override;
  void OutputError(status_t status) override;
  void OutputLine(const char* text, bool last) override;
  void OutputNamedValue(const char* name, uint32 value, bool has_value, bool decimal, const char* text,
                        const char* extra) override;
  void RunningCountDecoded(const char* name, uint64 value, const char* extra) override;

 private:
  void GenerateLines(BTTransportPacket_t* record, bool generate_text);
  void NoteHeadingValue(const char* name, uint32 value, bool has_value, bool decimal, const char* text);
  bool IsHeadingKey(const char* name) const;
  bool IsExcludedFromHeading(const char* name, const char* text) const;
  // Adds a line (generating) or counts one.
  void AddLine(const std::string& text);
  void SetLine(int32 index, const std::string& text);
  void AppendToLine(int32 index, const std::string& text);
  uint16 Kind() const;
  uint8 ByteAt(int32 index) const;

  bool m_live;
  uint32 m_generation = 0;
  int32 m_first_packet_index = 0;
  PacketList_t m_content_packets;
  int32 m_total_packets = 0;
  int32 m_pre_content_line_count = 0;
  int32 m_content_line_count = 0;
  int32 m_post_content_line_count = 0;
  int32 m_decoded_packet_index = -1;
  std::vector<std::string> m_content_lines;
  int32 m_content_lines_count = 0;
  BTTransportPacket_t* m_spare_packet = nullptr;
  // File mode: the records of the window before the last SetFirstPacketIndex,
  // handed out again by AllocatePacket.
  PacketList_t m_recycled_packets;
  int32 m_current_line = 0;
  bool m_parse_generate_text = false;
  BTTransportPacket_t* m_decoding_packet = nullptr;
  std::string m_heading_value;
};
