#pragma once
// Turns one logged packet into output calls: one start call (direction
// marker, title, log keyword token), the raw-byte lines, one named value per
// decoded field and an error line for whatever does not decode. The deriving
// class decides what to make of the calls: the log writer lays them out as a
// text record, the log window's cache as display lines.
//
// HCI commands and events are decoded by the definition-driven HCI decoder;
// diagnostics messages, L2CAP signalling, HID transactions and update packets
// by the decoders of their subsystems (btpacketdecoderhooks.h).
#include "btprotocol/bttransportpacket.h"
#include "hcidefdb/codec/hcidecoder.h"
#include "win32support/supportdefs.h"

class DecodedHCIEvent_t;

class BTPacketDecoder_t : public HCIDecoder_t {
 public:
  BTPacketDecoder_t();
  ~BTPacketDecoder_t() override;

  // Decodes the packet by its data context. Without render every output call
  // is still made, in the same order, but the texts that cost formatting are
  // left empty or absent. for_log_file selects the form of the text log
  // (escaped information texts, the full L2CAP pseudo-header, the raw bytes of
  // running counts and test results, the bytes of a packet whose size does not
  // match its header).
  void DecodePacket(const BTTransportPacket_t* packet, bool render, bool for_log_file);

  // The text of one named value, e.g.
  //   Length = 0x1B (27)
  //   Broadcast_Flag = 0x0 (0, "Point-to-point")
  //   CID = 0x41 (65, CID on receiver of data)
  //   SeqNo_Valid = "true"
  // Written into buffer (capacity bytes, always terminated); returns the
  // length the whole text has (at least capacity when it was cut).
  int32 FormatNamedValue(char* buffer, int32 capacity, const char* name, uint32 value, bool has_value,
                         bool decimal, const char* text, const char* extra) const;
  // Each byte as two upper-case hexadecimal digits, one space between bytes;
  // the buffer needs 3 * count bytes (terminated).
  static void FormatHexBytes(char* buffer, const uint8* bytes, int32 count);
  // The first header_length bytes printed through the format (lengths 1, 2,
  // 3, 4, 6, 7, 8, 9 and 11). The buffer holds at least 128 bytes.
  static void GenerateHeaderFormat(const char* format, const uint8* bytes, char* buffer, int32 header_length);

  // Field callbacks of the decoders this one is assembled from.
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override;
  void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text, const char* extra);
  void L2CAPFieldDecoded(const char* name, uint32 value, bool has_value, const char* text, const char* extra);
  void HIDFieldDecoded(const char* name, uint32 value, bool has_value, bool decimal, const char* text,
                       const char* extra);
  void OTAFWUFieldDecoded(const char* name, uint32 value, bool has_value, const char* text);
  // The report descriptor of the packet while its HID payload is decoded.
  ReportDescriptor_t* ActiveReportDescriptor() const { return m_active_report_descriptor; }

  // The output operations.
  virtual void OutputPacketStart(int32 token, const char* marker, const char* title) = 0;
  virtual void OutputError(status_t status) = 0;
  virtual void OutputLine(const char* text, bool last) = 0;
  virtual void OutputNamedValue(const char* name, uint32 value, bool has_value, bool decimal, const char* text,
                                const char* extra) = 0;
  // One diagnostics running count.
  virtual void RunningCountDecoded(const char* name, uint64 value, const char* extra) = 0;

  const BTTransportPacket_t* Packet() const { return m_packet; }
  bool Rendering() const { return m_render; }
  // An HCI event packet holding the bytes of decoded takes its fields from
  // there instead of decoding them again (null: every packet is decoded here).
  void UseDecodedEvent(DecodedHCIEvent_t* decoded) { m_decoded_event = decoded; }

 protected:
  // Checks the packet's size against its header and emits the raw-byte lines;
  // false means an error line was emitted and nothing more is to be decoded.
  bool CheckDataSizeDecodeRawBytes(const char* format, int32 pre_header_length, int32 header_length,
                                   int32 length_position, int32 length_width, bool little_endian);
  // The packet's bytes as rows of at most 32, without a header.
  void OutputRawRows(const uint8* bytes, int32 count);

  // Download-protocol packets (contexts 0x0030 to 0x0039, either direction).
  void DecodeDownloadData();
  // Test status records (contexts 0x0100 to 0x0103).
  void DecodeTestResults(bool for_log_file);

  const BTTransportPacket_t* m_packet;
  bool m_render;
  bool m_for_log_file;
  ReportDescriptor_t* m_active_report_descriptor;
  DecodedHCIEvent_t* m_decoded_event = nullptr;

 private:
  void DecodeRawBytes();
  void DecodeACLHeader();
  void DecodeSCOHeader();
  void DecodeSLIPFrame();
  void DecodeL2CAP(bool for_log_file);
  void DecodeInfoText(bool for_log_file);
  void DecodeErrorStatus();
  // Download helpers (btpacketdecoder_download.cpp); offsets into the packet.
  // Each shows its field only when all its bytes lie inside the packet and
  // returns false when it did not (or after reporting a pair that is not
  // hexadecimal).
  void DecodeDownloadStart(int32 token, const char* marker, const char* title) {
    OutputPacketStart(token, marker, title);
  }
  void DecodeDownloadRawRows();
  void DecodeUnexpectedDownloadData(const char* program_error);
  // One kind of download packet each: false when the packet is not of that
  // kind, otherwise it is decoded (or reported unexpected) and true.
  struct DownloadBytes_t;
  bool DecodeLaunchAnnouncement(const DownloadBytes_t& p);
  bool DecodeAutobaud(const DownloadBytes_t& p);
  bool DecodeHCIDownloadCommand(const DownloadBytes_t& p);
  bool DecodeSerialWriteRecord(const DownloadBytes_t& p);
  bool DecodeWriteAck(const DownloadBytes_t& p);
  bool DecodeSetupRequest(const DownloadBytes_t& p);
  bool DecodeSetupAck(const DownloadBytes_t& p);
  bool DecodeSerialReadRequest(const DownloadBytes_t& p);
  bool DecodeSerialReadResponse(const DownloadBytes_t& p);
  bool DecodeHCIReadResponse(const DownloadBytes_t& p);
  bool DecodeProtocolViolation(const DownloadBytes_t& p);
  bool ReadHexPair(int32 offset, uint8* value);
  bool DecodeRecordLength(int32* length);
  bool DecodeRecordAddress(int32 offset, bool with_type);
  bool DecodeAbsoluteOffset(int32 offset);
  bool DecodeUpperAddress(int32 offset);
  bool DecodeRecordData(int32 offset, bool binary, int32 count);
  bool DecodeRecordChecksum(int32 offset);
  void OutputAddress(const char* name, uint32 address);
  void OutputHexValue(const char* name, uint32 value);
};
