#pragma once
// The SCO part of every transport: what the program knows about the
// transport's synchronous links (voice setup, handle, isochronous bandwidth
// on USB), learnt from the HCI commands clients send and the events the
// controller returns; the checks of received SCO packets; the routing of SCO
// audio (PCM or the transport); and the SCO audio tests that run on a link.
// Everything here runs on the server's event thread.
//
// The tests themselves (file reading, pacing, comparison, saving) belong to
// the SCO test library, which installs an engine (SetSCOTestEngine); the link
// holds its tests through the bases below.
#include <atomic>
#include <vector>

#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"

class BTTransport_t;
class BTCommandContainer_t;
class TransportWriteRequest_t;
class SCOState_t;

// Voice settings of an SCO link (or of the transport as a whole); 255 (or
// 0xFFFFFFFF for a bandwidth) is unset. A setup built from a command or an
// event fills only what that command or event tells.
struct SCOSetup_t {
  uint32 tx_bandwidth = 0xFFFFFFFF;  // bytes per second over the air
  uint32 rx_bandwidth = 0xFFFFFFFF;
  uint8 input_coding = 255;       // 0 linear PCM, 1 u-law, 2 A-law
  uint8 input_data_format = 255;  // 0 1's complement, 1 2's complement, 2 sign-magnitude, 3 unsigned
  uint8 sample_size = 255;        // 8, 16 or 255
  uint8 linear_pcm_bit_position = 255;
  uint8 air_coding = 255;  // 0 CVSD, 1 u-law, 2 A-law, 3 transparent

  uint32 TransmitBandwidth() const { return tx_bandwidth; }
  uint32 ReceiveBandwidth() const { return rx_bandwidth; }
  // Copies every field of other that is set.
  void Merge(const SCOSetup_t& other);
  // The sample coding of the tests (0 "Linear 16-bit", 1 "Linear 8-bit",
  // 2 "u-law", 3 "A-law"); -1 for an unset input coding.
  int32 SampleCoding() const;
};

// The audio rate of the SCO tests (8000, or 16000 for wideband) and the air
// rate of a plain SCO link.
enum : uint32 {
  SCO_SPEECH_OVER_THE_AIR_BANDWIDTH_HZ = 8000
};
uint32 ScoSpeechBandwidthHz();
void SetScoSpeechBandwidthHz(uint32 hertz);
// The program keeps the setting in one value of its own; the SCO part reads
// that one from then on.
void SetScoSpeechBandwidthSource(std::atomic<uint32>* source);

// The machine-wide overrides of the SCO tests, read each time they are
// needed: the isochronous size per link (0: not in force) and the write rate
// of a transmit test under UART timing (not positive: not in force).
uint32 ReadScoUSBOverrides();
double ReadScoAudioOverrides();
// Bytes per 3 ms a link of these bandwidths reserves on the isochronous
// channel.
uint32 CalculateISOBandwidthMaxBytesPer3ms(uint32 tx_bandwidth, uint32 rx_bandwidth, const SCOSetup_t& setup);

// ---- the tests as the link holds them ---------------------------------------------
class SCOTestBase_t {
 public:
  explicit SCOTestBase_t(uint32 client_id) : m_client_id(client_id) {}
  virtual ~SCOTestBase_t() = default;
  SCOTestBase_t(const SCOTestBase_t&) = delete;
  SCOTestBase_t& operator=(const SCOTestBase_t&) = delete;
  uint32 ClientID() const { return m_client_id; }
  virtual status_t Status() const = 0;
  virtual void ReportStatus(bool final_report) = 0;
  // Takes the interval (ms) and reports at once.
  virtual void SetReportInterval(uint32 milliseconds) = 0;
  // Records the status and has the link delete the test (before returning).
  virtual void Fail(status_t status) = 0;

 private:
  uint32 m_client_id;
};

class SCOTxTestBase_t : public SCOTestBase_t {
 public:
  using SCOTestBase_t::SCOTestBase_t;
  // A write of this test completed (UART timing only).
  virtual void WriteCompleted(status_t status) = 0;
  // The link's receive side got its first data.
  virtual void FirstDataReceived() = 0;
  // The USB write timer's slot for this link: false when the test ended
  // (it has then been deleted).
  virtual bool NextUSBPacket(uint64 lateness_us) = 0;
};

class SCORxTestBase_t : public SCOTestBase_t {
 public:
  using SCOTestBase_t::SCOTestBase_t;
  // One SCO packet's data for this link, with its arrival.
  virtual void DataReceived(const uint8* data, int32 length, uint64 arrival_us, const TimeStamp_t& time) = 0;
};

// What the SCO test library offers the links. Each execute completes the
// request (a parameter error naming the parameter, or the new test's status)
// and, when the test runs, gives it to the link (SetTxTest / SetRxTest).
class SCOTestEngine_t {
 public:
  virtual ~SCOTestEngine_t() = default;
  virtual void ExecuteTxTest(SCOState_t* link, BTCommandContainer_t* request) = 0;
  virtual void ExecuteRxTest(SCOState_t* link, BTCommandContainer_t* request) = 0;
  // The record of a link without a test of that direction (not logged).
  virtual void ReportIdleLink(SCOState_t* link, bool transmit) = 0;
};
void SetSCOTestEngine(SCOTestEngine_t* engine);
SCOTestEngine_t* SCOTestEngine();

// ---- one SCO link ----------------------------------------------------------------
class SCOState_t {
 public:
  // bd_addr may be null (a link a test request made in loopback mode).
  SCOState_t(BTTransport_t* owner, const uint8* bd_addr, bool legacy, const SCOSetup_t& setup);
  ~SCOState_t();
  SCOState_t(const SCOState_t&) = delete;
  SCOState_t& operator=(const SCOState_t&) = delete;

  BTTransport_t* Transport() const { return m_owner; }
  uint16 ConnectionHandle() const { return m_handle; }
  bool Connected() const { return m_handle != 0xFFFF; }
  bool Legacy() const { return m_legacy; }
  const uint8* BDAddr() const { return m_bd_addr; }
  const SCOSetup_t& GetSetup() const { return m_setup; }
  uint32 TransmitBandwidth() const { return m_setup.tx_bandwidth; }
  uint32 ReceiveBandwidth() const { return m_setup.rx_bandwidth; }
  uint8 SampleSize() const { return m_setup.sample_size; }
  uint8 AirCoding() const { return m_setup.air_coding; }
  uint8 InputCoding() const { return m_setup.input_coding; }
  uint8 InputDataFormat() const { return m_setup.input_data_format; }
  uint8 LinearPCMBitPosition() const { return m_setup.linear_pcm_bit_position; }
  int32 SampleCoding() const;
  bool HoldsISOChannel() const { return m_iso_channel; }

  // Applies a new setup: a test whose direction's bandwidth changes ends
  // with eSTAT_sco_bandwidth_changed; the isochronous channel follows a new size.
  void Setup(const SCOSetup_t& setup);
  void SetConnectionHandle(uint16 handle);
  // The link is gone: tests deleted, channel released, no handle.
  void Disconnect();

  SCOTxTestBase_t* TxTest() const { return m_tx_test; }
  SCORxTestBase_t* RxTest() const { return m_rx_test; }
  // The link owns the test from now on.
  void SetTxTest(SCOTxTestBase_t* test);
  void SetRxTest(SCORxTestBase_t* test);
  // Each test sends its final report from its destructor.
  void DeleteTxTest();
  void DeleteRxTest();
  void DeleteTestsOfClient(uint32 client_id);

  // One SCO packet (3-byte header and data) through the transport.
  void WriteSCOPacket(const uint8* packet, int32 size);
  void DataReceived(const uint8* data, int32 length, uint64 arrival_us, const TimeStamp_t& time);
  void WriteCompleted(status_t status);
  void FirstDataReceived();

  // Requests (the link's part of them; the engine runs execute).
  void ExecuteTxTest(BTCommandContainer_t* request);
  void ExecuteRxTest(BTCommandContainer_t* request);
  void AbortTxTest(BTCommandContainer_t* request);
  void AbortRxTest(BTCommandContainer_t* request);
  void ReportStatus();
  void SetReportInterval(uint32 milliseconds);

  void AllocateISOChannelIfConnectedAndNotPCM();
  void ReleaseISOChannel();

 private:
  bool SetupComplete(bool transmit) const;
  void Execute(BTCommandContainer_t* request, bool transmit);

  BTTransport_t* m_owner;
  uint8 m_bd_addr[6];
  bool m_legacy;
  SCOSetup_t m_setup;
  uint16 m_handle = 0xFFFF;
  SCOTxTestBase_t* m_tx_test = nullptr;
  SCORxTestBase_t* m_rx_test = nullptr;
  bool m_iso_channel = false;
};

// ---- the transport's part -----------------------------------------------------------
class BTTransportSCO_t {
 public:
  BTTransportSCO_t();
  virtual ~BTTransportSCO_t();
  BTTransportSCO_t(const BTTransportSCO_t&) = delete;
  BTTransportSCO_t& operator=(const BTTransportSCO_t&) = delete;

  // Slot 0: each transport writes one SCO packet (handle, length byte, samples).
  virtual void WriteSCOPacket(const uint8* packet, int32 size) = 0;
  // USB transports pace SCO writes themselves and offer an isochronous
  // channel whose bandwidth each link reserves; nothing elsewhere.
  virtual bool USBSCOWriteTiming() const { return false; }
  virtual void AddISOChannel(uint16 handle, uint32 max_bytes_per_3ms) {}
  virtual void RemoveISOChannel(uint16 handle) {}
  // The USB write timer's transmitters (USB transports only).
  virtual void AddSCOTransmitter(SCOTxTestBase_t* test, SCOState_t* link) {}
  virtual void RemoveSCOTransmitter(SCOTxTestBase_t* test) {}

  // ---- what the transport core tells
  // The transport leaves HCI or closes: every test is deleted.
  void ResetSCO();
  void DisconnectAllSCO();
  void SetupSCOConnectionByHandle(uint16 acl_handle, bool legacy, const SCOSetup_t& setup);
  // bd_addr may be null (then legacy must be set).
  void SetupSCOConnection(const uint8* bd_addr, bool legacy, const SCOSetup_t& setup);
  void SCOConnected(uint16 handle, const uint8* bd_addr, bool create);
  void SCODisconnected(uint16 handle);
  // Bit 0x80 marks a pending write (the previous mode is saved), 126 confirms
  // it, 127 restores the saved mode.
  void SetSCORouting(uint8 mode);
  void SetLocalLoopback(bool on) { m_loopback = on; }
  // A received SCO packet without the type byte (3-byte header and data).
  void HandleSCODataReceived(const uint8* packet, int32 length);
  void HandleSCOWriteCompleted(TransportWriteRequest_t* request, status_t status);
  // 'estt', 'esrt', 'astt', 'asrt'; the request is always completed.
  void HandleSCOTestCommand(BTCommandContainer_t* request, bool abort, bool transmit);
  void AbortSCOTestsOfClient(uint32 client_id);
  void ReportSCOTestStatus();
  void SetSCOTestReportInterval(uint32 milliseconds);
  int32 CountSCOConnections() const;
  bool SCOTestsActive() const;

  // ---- state
  bool SCORoutedOverPCM() const;
  uint8 SCORoutingMode() const { return m_routing_mode; }
  bool LocalLoopback() const { return m_loopback; }
  const SCOSetup_t& DefaultVoiceSetup() const { return m_default_setup; }
  int32 CountSCOLinks() const { return (int32)m_links.size(); }
  SCOState_t* SCOLinkAt(int32 index) const { return m_links[(size_t)index]; }
  // The first link of the handle (for received data), or null.
  SCOState_t* FindSCOLinkByHandle(uint16 handle) const;

 private:
  BTTransport_t* Transport();
  SCOState_t* FirstUnconnectedLink(const uint8* bd_addr) const;

  SCOSetup_t m_default_setup;
  std::vector<SCOState_t*> m_links;
  bool m_loopback = false;
  uint8 m_routing_mode = 2;
  uint8 m_saved_routing_mode = 2;
};
