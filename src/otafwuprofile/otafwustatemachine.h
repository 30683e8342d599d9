#pragma once
// One over-the-air firmware update: a firmware image and a configuration
// image sent to a remote device over one L2CAP channel of the update service.
//
// Every packet is one L2CAP payload: command code, length of the parameters,
// parameters. The updater opens the driver download, closes it, opens the
// firmware update, sends the records (Type, big-endian Offset, at most 128
// data bytes) paced by credits or, in acknowledge-every-record mode, by the
// device's record acknowledgements, and ends with the checksum of all records.
// The device answers with empty packets only; it may abort, or ask for a retry,
// which drops the link, reconnects the update service and starts over with the
// same images.
//
// The state machine runs on the server's event thread and reaches the world
// only through its owner (OTAFWUOwner_t). It never deletes itself: once an
// operation leaves it Completed(), the owner removes and deletes it, and the
// destructor makes the final report.
//
// Everything the device sends is outside input: a malformed, unknown or
// unexpected packet ends the update with eSTAT_otafwu_protocol_violation.
#include "win32support/supportdefs.h"

class DevicePreset_t;
class FirmwareImage_t;
class HexRecord_t;
class OTAFWUStateMachine_t;

// The progress record of one update.
struct OTAFWUStatus_t {
  bool completed = false;
  status_t status = eSTAT_ok;
  uint8 percent = 0;
  uint32 elapsed_ms = 0;
  // Average rate in hundredths of a KBit per second (1 KBit = 1024 bits).
  uint32 rate_100 = 0;
};

// What a state machine needs of the transport's L2CAP state that runs it.
class OTAFWUOwner_t {
 public:
  virtual ~OTAFWUOwner_t() = default;
  // One L2CAP data frame on the channel.
  virtual status_t OTAFWUSendData(int32 channel_index, const uint8* data, int32 length) = 0;
  // Connect the update service ("OTAFWU" or "OTAFWU-Legacy") to the device.
  virtual status_t OTAFWUConnectService(const uint8* bd_addr, bool allow_role_switch, const char* service) = 0;
  // Drop the ACL link the channel runs on; the closure comes back through
  // ChannelClosed with the link-going-down flag set.
  virtual void OTAFWUDisconnectACLLinkOfChannel(int32 channel_index) = 0;
  // Hand a progress report to the server (the owner adds its transport).
  virtual void OTAFWUReportStatus(uint16 connection_handle, const uint8* bd_addr, const OTAFWUStatus_t& status) = 0;
  // Clock time in microseconds.
  virtual uint64 OTAFWUNowUs() = 0;
};

enum eFWUS_t : uint8 {
  eFWUS_W4_Initiate_Driver_Download_Ack = 0,
  eFWUS_W4_Driver_Download_Complete_Ack = 1,
  eFWUS_W4_Disconnect = 2,
  eFWUS_Ready_To_Reconnect = 3,
  eFWUS_W4_Initiate_Firmware_Update_Ack = 4,
  eFWUS_Send_Records = 5,
  eFWUS_W4_Record_Ack = 6,
  eFWUS_W4_Firmware_Update_Complete_Ack = 7,
  eFWUS_Completed = 8
};

// The protocol's command codes.
enum : uint8 {
  cFWU_Initiate_Driver_Download = 0xD1,
  cFWU_Initiate_Driver_Download_Ack = 0xD2,
  cFWU_Abort = 0xD3,
  cFWU_Driver_Download_Complete = 0xD4,
  cFWU_Driver_Download_Complete_Ack = 0xD5,
  cFWU_Initiate_Firmware_Update = 0xD6,
  cFWU_Initiate_Firmware_Update_Ack = 0xD7,
  cFWU_Record = 0xD8,
  cFWU_Record_Ack = 0xD9,
  cFWU_Firmware_Update_Complete = 0xDA,
  cFWU_Firmware_Update_Complete_Ack = 0xDB,
  cFWU_Initiate_Retry_Ready = 0xDC
};

class OTAFWUStateMachine_t {
 public:
  // The most data bytes one record carries.
  static constexpr int32 cMaxRecordData = 128;
  static constexpr uint32 cInitialCredits = 10;

  // Takes ownership of the preset and the images (either image may be null),
  // sends "FWU_Initiate_Driver_Download" and reports.
  OTAFWUStateMachine_t(OTAFWUOwner_t& owner, int32 channel_index, uint16 connection_handle, bool legacy_psm,
                       const uint8* bd_addr, DevicePreset_t* preset, FirmwareImage_t* firmware,
                       FirmwareImage_t* config);
  // Reports once more (forced) and deletes the preset and the images.
  ~OTAFWUStateMachine_t();
  OTAFWUStateMachine_t(const OTAFWUStateMachine_t&) = delete;
  OTAFWUStateMachine_t& operator=(const OTAFWUStateMachine_t&) = delete;

  // A packet from the device on the state machine's channel.
  void PacketReceived(const uint8* data, int32 length);
  // The state machine's share of the ACL buffers free now (a replacement).
  void SetCredits(uint16 count);
  // The channel closed; link_going_down when the owner is dropping the link.
  void ChannelClosed(bool link_going_down);
  // The controller reported the link of ConnectionHandle() down.
  void ACLDisconnected();
  // A channel of the update service to BD_ADDR() connected on the link with
  // connection_handle; adopted only while waiting to reconnect.
  void ChannelConnected(int32 channel_index, uint16 connection_handle);
  // Ends the update with the status, sending nothing.
  void Fail(status_t status);
  void ReportStatus(bool force);

  int32 ChannelIndex() const { return m_channel_index; }
  uint16 ConnectionHandle() const { return m_connection_handle; }
  const uint8* BD_ADDR() const { return m_bd_addr; }
  bool LegacyPSM() const { return m_legacy_psm; }
  eFWUS_t State() const { return m_state; }
  status_t Status() const { return m_status; }
  bool Completed() const { return m_state == eFWUS_Completed; }
  uint8 Checksum() const { return m_checksum; }
  uint32 TotalBytes() const { return m_total_bytes; }
  uint32 Credits() const { return m_credits; }

  // The record's Type and Offset on the wire; false when the address lies
  // beyond the last bank the Type can name.
  static bool RecordTypeAndOffset(uint32 address, bool config, uint8* type, uint16* offset);

 private:
  void SendInitiateDriverDownload();
  void SendRecords();
  void ProtocolViolation();
  void End(status_t status);
  void Send(const uint8* data, int32 length);
  HexRecord_t* TakeNextRecord(bool* config);
  bool AckAllRecords() const;

  OTAFWUOwner_t& m_owner;
  int8 m_channel_index;
  DevicePreset_t* m_preset;
  FirmwareImage_t* m_firmware;
  FirmwareImage_t* m_config;
  uint16 m_connection_handle;
  bool m_legacy_psm;
  uint8 m_bd_addr[6];
  eFWUS_t m_state = eFWUS_W4_Initiate_Driver_Download_Ack;
  status_t m_status = eSTAT_ok;
  uint32 m_credits = cInitialCredits;
  uint8 m_checksum = 0;
  uint32 m_total_bytes = 0;
  // Data bytes of the records sent; a retry comes before the first record.
  uint32 m_sent_bytes = 0;
  uint64 m_start_time_us = 0;
  int32 m_last_percent = -1;
  bool m_firmware_given;
  bool m_config_given;
  // The preset's "OTAFWUAckAllRecords", read once at the start.
  bool m_ack_all = false;
};
