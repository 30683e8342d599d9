// The SCO part of every transport: links and their voice setups, routing,
// isochronous bandwidth, received-packet checks and the link side of the
// SCO test requests.
#include "btclientserver/bttransportsco.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransport.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

namespace {
std::atomic<uint32> g_own_speech_bandwidth{8000};
// Readers and writers go through this pointer, so moving it to another value switches the getter
// and the setter together. It starts at the library's own value and is never null.
std::atomic<uint32>* g_speech_bandwidth = &g_own_speech_bandwidth;
SCOTestEngine_t* g_sco_test_engine = nullptr;

constexpr const char* cOverridesKey = "Software\\Corvanta\\Harpwise\\OVERRIDES";

// A text value of the machine-wide overrides (at most 255 characters kept).
bool ReadTextValueFromRegistry(const char* key, const char* name, char* buffer, size_t length) {
  // Zeroing the whole buffer supplies the terminator, because at most length - 1 bytes are copied
  // below. The length must be at least 1, or length - 1 would wrap around.
  memset(buffer, 0, length);
  RegValue_t value;
  if (!success(RegGetValue(eREG_machine, key, name, value)) || value.type != eREGT_sz) return false;
  const size_t n = value.data.size() < length - 1 ? value.data.size() : length - 1;
  memcpy(buffer, value.data.data(), n);
  return true;
}

// 255 means unset, so an unset field leaves the value already held.
uint8 Merge8(uint8 into, uint8 from) { return from != 255 ? from : into; }
}  // namespace

uint32 ScoSpeechBandwidthHz() { return g_speech_bandwidth->load(); }
void SetScoSpeechBandwidthHz(uint32 hertz) {
  // Any other rate is ignored and the previous one stays in force.
  if (hertz == 8000 || hertz == 16000) g_speech_bandwidth->store(hertz);
}
void SetScoSpeechBandwidthSource(std::atomic<uint32>* source) {
  // Null goes back to the library's own value, which still holds whatever was last stored in it.
  // Nothing is copied between the two values.
  g_speech_bandwidth = source != nullptr ? source : &g_own_speech_bandwidth;
}

uint32 ReadScoUSBOverrides() {
  char text[256];
  if (!ReadTextValueFromRegistry(cOverridesKey, "SCO_USB_MAX_BYTES_PER_3_MS", text, sizeof text)) return 0;
  unsigned int value = 0;
  // Only leading digits count: "48 bytes" gives 48. Text without a number gives 0, which callers
  // treat as no override.
  if (sscanf(text, "%u", &value) != 1) return 0;
  return value;
}

double ReadScoAudioOverrides() {
  char text[256];
  if (!ReadTextValueFromRegistry(cOverridesKey, "SCO_AUDIO_WRITES_PER_SEC", text, sizeof text)) return 0.0;
  double value = 0.0;
  // The negated comparison also turns away a NaN, which %lf accepts and which a plain value <= 0.0
  // test would let through.
  if (sscanf(text, "%lf", &value) != 1 || !(value > 0.0)) return 0.0;
  return value;
}

uint32 CalculateISOBandwidthMaxBytesPer3ms(uint32 tx_bandwidth, uint32 rx_bandwidth, const SCOSetup_t& setup) {
  // One reservation serves both directions, so the faster one decides. The sum is done in 64 bits
  // because three times an unset bandwidth (0xFFFFFFFF) does not fit in 32.
  const uint64 m = tx_bandwidth > rx_bandwidth ? tx_bandwidth : rx_bandwidth;
  // Bytes per second times 3 ms, rounded up: 8000 gives 24, and 8001 gives 25 rather than 24.
  uint32 size = (uint32)((3 * m + 999) / 1000);
  const uint32 speech = ScoSpeechBandwidthHz();
  // Above 8000 Hz the size depends on the speech rate alone, at two bytes per sample: 16000 gives
  // 96, whatever the bandwidths are. Otherwise 16-bit linear samples that are not sent
  // transparently take twice their air size, so 8000 bytes per second needs 48 instead of 24.
  if (speech > SCO_SPEECH_OVER_THE_AIR_BANDWIDTH_HZ)
    size = (3 * 2 * speech + 999) / 1000;
  else if (setup.input_coding == 0 && setup.sample_size == 16 && setup.air_coding != 3)
    size *= 2;
  return size;
}

void SetSCOTestEngine(SCOTestEngine_t* engine) { g_sco_test_engine = engine; }
SCOTestEngine_t* SCOTestEngine() { return g_sco_test_engine; }

// ---- SCOSetup_t ----------------------------------------------------------------------

void SCOSetup_t::Merge(const SCOSetup_t& other) {
  // Bandwidths use their own unset mark, since 255 could be a real value there.
  if (other.tx_bandwidth != 0xFFFFFFFF) tx_bandwidth = other.tx_bandwidth;
  if (other.rx_bandwidth != 0xFFFFFFFF) rx_bandwidth = other.rx_bandwidth;
  input_coding = Merge8(input_coding, other.input_coding);
  input_data_format = Merge8(input_data_format, other.input_data_format);
  // 8, 16 and unset are the only sample sizes a setup holds.
  ASSERT(other.sample_size == 8 || other.sample_size == 16 || other.sample_size == 255);
  if (other.sample_size == 8 || other.sample_size == 16) sample_size = other.sample_size;
  linear_pcm_bit_position = Merge8(linear_pcm_bit_position, other.linear_pcm_bit_position);
  air_coding = Merge8(air_coding, other.air_coding);
}

// Linear PCM with an unset sample size counts as 16-bit (0), because only 8 is singled out. An
// unset or unknown input coding asserts and gives -1.
int32 SCOSetup_t::SampleCoding() const {
  switch (input_coding) {
    case 0:
      return sample_size == 8 ? 1 : 0;
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      ASSERT_FAILED("Unhandled input_coding_t to sample_coding_t in SCOState_t::SampleCoding");
      return -1;
  }
}

// ---- SCOState_t --------------------------------------------------------------------

SCOState_t::SCOState_t(BTTransport_t* owner, const uint8* bd_addr, bool legacy, const SCOSetup_t& setup)
    : m_owner(owner), m_legacy(legacy) {
  if (bd_addr != nullptr)
    memcpy(m_bd_addr, bd_addr, 6);
  else
    memset(m_bd_addr, 0, 6);
  m_setup.Merge(setup);
}

SCOState_t::~SCOState_t() {
  // Whoever destroys a link deletes its tests first, as the transport's destructor does. The
  // deletes below only matter if a test is still there after the assertions.
  ASSERT_TEXT(!m_tx_test, "!m_tx_test");
  ASSERT_TEXT(!m_rx_test, "!m_rx_test");
  delete m_tx_test;
  delete m_rx_test;
}

int32 SCOState_t::SampleCoding() const { return m_setup.SampleCoding(); }

void SCOState_t::Setup(const SCOSetup_t& setup) {
  const uint32 old_tx = m_setup.tx_bandwidth;
  const uint32 old_rx = m_setup.rx_bandwidth;
  // The old values are kept because the merge overwrites them, and both the tests and the channel
  // size are judged by the difference.
  const SCOSetup_t old_setup = m_setup;
  m_setup.Merge(setup);
  bool changed = false;
  // Only a change of the test's own direction ends it; a new receive bandwidth leaves a transmit
  // test running. Fail has the link delete the test, so the pointer must not be used after it.
  if (m_tx_test != nullptr && m_setup.tx_bandwidth != old_tx) {
    m_tx_test->Fail(eSTAT_sco_bandwidth_changed);
    changed = true;
  }
  if (m_rx_test != nullptr && m_setup.rx_bandwidth != old_rx) {
    m_rx_test->Fail(eSTAT_sco_bandwidth_changed);
    changed = true;
  }
  // Both sizes use the current speech rate. At 8000 Hz with 16-bit linear samples and CVSD, going
  // from 8000 to 16000 bytes per second changes 48 to 96 and renews the reservation; at 16000 Hz
  // both come to 96 and it stays.
  if (changed && Connected() && m_iso_channel &&
      CalculateISOBandwidthMaxBytesPer3ms(old_tx, old_rx, old_setup) !=
          CalculateISOBandwidthMaxBytesPer3ms(m_setup.tx_bandwidth, m_setup.rx_bandwidth, m_setup)) {
    // The release has to come first, because the allocation returns at once while the link still
    // holds a channel.
    ReleaseISOChannel();
    AllocateISOChannelIfConnectedAndNotPCM();
  }
}

void SCOState_t::SetConnectionHandle(uint16 handle) {
  // The handle is stored first, since the allocation checks that the link is connected and
  // reserves under this handle.
  m_handle = handle;
  if (m_owner->USBSCOWriteTiming()) AllocateISOChannelIfConnectedAndNotPCM();
}

void SCOState_t::Disconnect() {
  // The tests go while the handle is still valid, as their destructors send the final reports. The
  // channel is released under the same handle, so clearing it comes last. The link object stays in
  // the transport's list with its voice setup and can be taken for the next connection to the same
  // address.
  DeleteTxTest();
  DeleteRxTest();
  if (m_owner->USBSCOWriteTiming() && Connected()) ReleaseISOChannel();
  m_handle = 0xFFFF;
}

void SCOState_t::SetTxTest(SCOTxTestBase_t* test) {
  ASSERT(m_tx_test == nullptr);
  m_tx_test = test;
}

void SCOState_t::SetRxTest(SCORxTestBase_t* test) {
  ASSERT(m_rx_test == nullptr);
  m_rx_test = test;
}

// The test stays reachable while its destructor reports; the link forgets it
// only afterwards, so a report sees a consistent link.
void SCOState_t::DeleteTxTest() {
  SCOTxTestBase_t* test = m_tx_test;
  if (test == nullptr) return;
  m_tx_test = nullptr;
  delete test;
}

void SCOState_t::DeleteRxTest() {
  SCORxTestBase_t* test = m_rx_test;
  if (test == nullptr) return;
  m_rx_test = nullptr;
  delete test;
}

void SCOState_t::DeleteTestsOfClient(uint32 client_id) {
  // The two directions may belong to different clients, so each is checked on its own.
  if (m_tx_test != nullptr && m_tx_test->ClientID() == client_id) DeleteTxTest();
  if (m_rx_test != nullptr && m_rx_test->ClientID() == client_id) DeleteRxTest();
}

void SCOState_t::WriteSCOPacket(const uint8* packet, int32 size) { m_owner->WriteSCOPacket(packet, size); }

void SCOState_t::DataReceived(const uint8* data, int32 length, uint64 arrival_us, const TimeStamp_t& time) {
  if (m_rx_test != nullptr) m_rx_test->DataReceived(data, length, arrival_us, time);
}

void SCOState_t::WriteCompleted(status_t status) {
  if (m_tx_test != nullptr) m_tx_test->WriteCompleted(status);
}

void SCOState_t::FirstDataReceived() {
  if (m_tx_test != nullptr) m_tx_test->FirstDataReceived();
}

// Looks only at the bandwidth of the direction asked for. The bit position is needed for linear
// PCM only, and the air coding is not required at all.
bool SCOState_t::SetupComplete(bool transmit) const {
  const uint32 bandwidth = transmit ? m_setup.tx_bandwidth : m_setup.rx_bandwidth;
  if (bandwidth == 0xFFFFFFFF || m_setup.input_coding == 255) return false;
  if (m_setup.input_coding == 0 && m_setup.linear_pcm_bit_position == 255) return false;
  return m_setup.input_data_format != 255 && m_setup.sample_size != 255;
}

// Each refusal completes the request here and returns; once the engine is called, completing it is
// the engine's task. A request must therefore take exactly one of these paths.
void SCOState_t::Execute(BTCommandContainer_t* request, bool transmit) {
  if ((transmit ? (void*)m_tx_test : (void*)m_rx_test) != nullptr) {
    m_owner->Owner()->CommandComplete(request, nullptr, eSTAT_sco_test_running);
    return;
  }
  // The error depends on how the link was set up: a legacy link lacks its voice setting, while
  // another has to be negotiated again.
  if (!SetupComplete(transmit)) {
    m_owner->Owner()->CommandComplete(request, nullptr,
                                      m_legacy ? eSTAT_sco_context_voice_setting : eSTAT_sco_context_renegotiate);
    return;
  }
  SCOTestEngine_t* engine = SCOTestEngine();
  if (engine == nullptr) {
    m_owner->Owner()->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
    return;
  }
  if (transmit)
    engine->ExecuteTxTest(this, request);
  else
    engine->ExecuteRxTest(this, request);
}

void SCOState_t::ExecuteTxTest(BTCommandContainer_t* request) { Execute(request, true); }
void SCOState_t::ExecuteRxTest(BTCommandContainer_t* request) { Execute(request, false); }

void SCOState_t::AbortTxTest(BTCommandContainer_t* request) {
  status_t status = 0;
  if (m_tx_test == nullptr)
    status = eSTAT_no_sco_test_running;
  else if (m_tx_test->ClientID() != request->ClientID() && request->ClientID() != 0)
    status = eSTAT_sco_test_other_client;
  else
    DeleteTxTest();
  m_owner->Owner()->CommandComplete(request, nullptr, status);
}

void SCOState_t::AbortRxTest(BTCommandContainer_t* request) {
  status_t status = 0;
  if (m_rx_test == nullptr)
    status = eSTAT_no_sco_test_running;
  else if (m_rx_test->ClientID() != request->ClientID() && request->ClientID() != 0)
    status = eSTAT_sco_test_other_client;
  else
    DeleteRxTest();
  m_owner->Owner()->CommandComplete(request, nullptr, status);
}

void SCOState_t::ReportStatus() {
  // A link without a handle reports nothing. On a connected one each direction reports either its
  // test or, if an engine is installed, an idle record.
  if (!Connected()) return;
  SCOTestEngine_t* engine = SCOTestEngine();
  if (m_tx_test != nullptr)
    m_tx_test->ReportStatus(false);
  else if (engine != nullptr)
    engine->ReportIdleLink(this, true);
  if (m_rx_test != nullptr)
    m_rx_test->ReportStatus(false);
  else if (engine != nullptr)
    engine->ReportIdleLink(this, false);
}

void SCOState_t::SetReportInterval(uint32 milliseconds) {
  if (m_tx_test != nullptr) m_tx_test->SetReportInterval(milliseconds);
  if (m_rx_test != nullptr) m_rx_test->SetReportInterval(milliseconds);
}

void SCOState_t::AllocateISOChannelIfConnectedAndNotPCM() {
  // The held flag keeps a link from reserving twice, so this may be called again on every link
  // when the routing changes.
  if (m_owner->SCORoutedOverPCM() || !Connected() || m_iso_channel) return;
  uint32 size = ReadScoUSBOverrides();
  // An override other than 0 replaces the calculation completely, whatever the link's bandwidths
  // and coding are.
  if (size == 0) size = CalculateISOBandwidthMaxBytesPer3ms(m_setup.tx_bandwidth, m_setup.rx_bandwidth, m_setup);
  m_owner->AddISOChannel(m_handle, size);
  m_iso_channel = true;
}

void SCOState_t::ReleaseISOChannel() {
  if (!m_iso_channel) return;
  // The channel is given back under the current handle, so this must run before the handle is
  // changed or cleared.
  m_owner->RemoveISOChannel(m_handle);
  m_iso_channel = false;
}

// ---- BTTransportSCO_t ----------------------------------------------------------------

BTTransportSCO_t::BTTransportSCO_t() { m_links.reserve(8); }

BTTransportSCO_t::~BTTransportSCO_t() {
  for (SCOState_t* link : m_links) {
    link->DeleteTxTest();
    link->DeleteRxTest();
    delete link;
  }
}

// The cast is valid only because each object of this class is the base part of a BTTransport_t.
BTTransport_t* BTTransportSCO_t::Transport() { return static_cast<BTTransport_t*>(this); }

void BTTransportSCO_t::ResetSCO() {
  // Only the tests end here; the links keep their handles, setups and channels.
  for (SCOState_t* link : m_links) {
    link->DeleteTxTest();
    link->DeleteRxTest();
  }
}

void BTTransportSCO_t::DisconnectAllSCO() {
  for (SCOState_t* link : m_links) link->Disconnect();
}

SCOState_t* BTTransportSCO_t::FirstUnconnectedLink(const uint8* bd_addr) const {
  for (SCOState_t* link : m_links)
    if (!link->Connected() && memcmp(link->BDAddr(), bd_addr, 6) == 0) return link;
  return nullptr;
}

SCOState_t* BTTransportSCO_t::FindSCOLinkByHandle(uint16 handle) const {
  // 0xFFFF would match a link that is not connected, so callers should pass real handles.
  for (SCOState_t* link : m_links)
    if (link->ConnectionHandle() == handle) return link;
  return nullptr;
}

void BTTransportSCO_t::SetupSCOConnectionByHandle(uint16 acl_handle, bool legacy, const SCOSetup_t& setup) {
  // The peer of the ACL link, as the transport's connection registry learnt
  // it from the link's Connection Complete.
  const ConnectionDetailsACL_t* record = nullptr;
  // An unknown ACL handle means there is no peer address to file the setup under, so it is dropped
  // without an error.
  if (!g_acl_connection_registry.FindConnection(Transport()->Identifier(), acl_handle, &record) || record == nullptr)
    return;
  uint8 bd_addr[6];
  memcpy(bd_addr, record->remote_bd_addr, 6);
  SetupSCOConnection(bd_addr, legacy, setup);
}

void BTTransportSCO_t::SetupSCOConnection(const uint8* bd_addr, bool legacy, const SCOSetup_t& setup) {
  if (bd_addr == nullptr) {
    ASSERT_TEXT(legacy, "legacy_interface");
    // Without an address the setup becomes the starting point for later legacy links and is also
    // applied to the existing legacy ones, connected or not. Other links are left alone.
    m_default_setup.Merge(setup);
    for (SCOState_t* link : m_links)
      if (link->Legacy()) link->Setup(setup);
    return;
  }
  SCOState_t* link = FirstUnconnectedLink(bd_addr);
  // A waiting link is updated instead of adding a second one, except that a legacy setup never
  // alters a link made by a non-legacy one. The reverse is allowed, and the link then stays marked
  // as legacy.
  if (link != nullptr && !(legacy && !link->Legacy())) {
    link->Setup(setup);
    return;
  }
  if (legacy) {
    // A legacy link starts from the transport's default and puts this setup on top, so fields the
    // command did not tell keep their defaults. A non-legacy link gets only what its setup tells.
    link = new SCOState_t(Transport(), bd_addr, true, m_default_setup);
    link->Setup(setup);
  } else {
    link = new SCOState_t(Transport(), bd_addr, false, setup);
  }
  m_links.push_back(link);
}

void BTTransportSCO_t::SCOConnected(uint16 handle, const uint8* bd_addr, bool create) {
  SCOState_t* link = FirstUnconnectedLink(bd_addr);
  if (link == nullptr) {
    // With create unset, a connection that no setup announced is ignored. Otherwise it becomes a
    // legacy link with the default voice setup.
    if (!create) return;
    link = new SCOState_t(Transport(), bd_addr, true, m_default_setup);
    m_links.push_back(link);
  }
  link->SetConnectionHandle(handle);
}

void BTTransportSCO_t::SCODisconnected(uint16 handle) {
  if (SCOState_t* link = FindSCOLinkByHandle(handle)) link->Disconnect();
}

void BTTransportSCO_t::SetSCORouting(uint8 mode) {
  // Only the first pending write saves the mode; a second one before the confirmation must not
  // replace it with a pending value. From mode 2, 0x81 saves 2; then 126 gives 1, while 127 goes
  // back to 2.
  if ((mode & 0x80) && !(m_routing_mode & 0x80)) m_saved_routing_mode = m_routing_mode;
  if (mode == 126)
    mode = (uint8)(m_routing_mode & 0x7F);
  else if (mode == 127)
    mode = m_saved_routing_mode;
  m_routing_mode = mode;
  // Bit 0x80 is masked out, so a pending change to PCM (0x80) already releases the channels. A
  // pending change to the transport (0x81) is not equal to 1 and reserves nothing until it is
  // confirmed.
  if ((mode & 0x7F) == 0) {
    for (SCOState_t* link : m_links) link->ReleaseISOChannel();
  } else if (mode == 1 && USBSCOWriteTiming()) {
    for (SCOState_t* link : m_links) link->AllocateISOChannelIfConnectedAndNotPCM();
  }
}

bool BTTransportSCO_t::SCORoutedOverPCM() const {
  if ((m_routing_mode & 0x7F) == 0) return true;
  // While a change is pending, the link still counts as PCM if the saved mode was PCM. From mode
  // 0, 0x81 still answers true, and the confirmed 1 answers false.
  if (m_routing_mode & 0x80) return m_saved_routing_mode == 0;
  return false;
}

void BTTransportSCO_t::HandleSCODataReceived(const uint8* packet, int32 length) {
  BTTransport_t* transport = Transport();
  // Mode 2 is the starting value. A packet arriving here shows that SCO data comes over the
  // transport, so the mode becomes 1, which on USB also reserves the channels of connected links.
  if (m_routing_mode == 2) SetSCORouting(1);
  TimeStamp_t now;
  // The arrival is taken before any other work on the packet, so a receive test sees the time
  // without the cost of the checks.
  const uint64 arrival_us = GetSystemTimeUs(&now);
  // The packet is passed on before it is checked, so the owner is also given the ones rejected
  // below.
  transport->Owner()->SCODataReceived(transport->Identifier(), packet, now);
  if (packet == nullptr || length < 3) {
    transport->HandleReadError(eSTAT_sco_corrupted_packet);
    return;
  }
  // The low 12 bits are the handle and the top 4 the flags: bytes 2A 30 read as 0x302A, which is
  // handle 0x02A with flags 3. The upper two flag bits must be clear.
  const uint16 word = ReadUINT16LittleEndian(packet);
  const uint16 handle = (uint16)(word & 0x0FFF);
  const uint8 flags = (uint8)(word >> 12);
  int32 data_length = packet[2];
  // The framing cut the packet by its length byte; a shorter buffer would
  // read past it.
  if (handle == 0 || (flags & 0x0C) != 0 || data_length == 0 || data_length > length - 3) {
    transport->HandleReadError(eSTAT_sco_corrupted_packet);
    return;
  }
  const uint8* data = packet + 3;
  // Flags 2 says that no data was received, so a single byte other than zero makes the packet
  // corrupt.
  if (flags == 2) {
    for (int32 i = 0; i < data_length; i++)
      if (data[i] != 0) {
        transport->HandleReadError(eSTAT_sco_corrupted_packet);
        return;
      }
  } else if (flags == 3) {
    bool lost_part = false;
    // Flags 3 says that part of the data was lost, so at least one aligned 16-bit word must be
    // zero; an odd last byte is not looked at. Data 12 00 00 34 gives 0x0012 and 0x3400 and is
    // rejected, although two zero bytes are neighbours.
    for (int32 i = 0; i + 1 < data_length && !lost_part; i += 2) lost_part = ReadUINT16LittleEndian(data + i) == 0;
    if (!lost_part) {
      transport->HandleReadError(eSTAT_sco_corrupted_packet);
      return;
    }
  }
  // A well-formed packet for a handle without a link is dropped here and is not a read error.
  if (SCOState_t* link = FindSCOLinkByHandle(handle)) link->DataReceived(data, data_length, arrival_us, now);
}

namespace {
// Undoes the SLIP escapes of count decoded bytes taken from at most limit
// encoded ones; the bytes used, or -1.
int32 SlipDecode(const uint8* from, int32 available, int32 limit, uint8* to, int32 count) {
  // The return value counts encoded bytes, so the caller knows where to go on: DB DC 01 decodes to
  // C0 01 with 3 used. An unknown or cut-off escape fails, as does input that ends before count
  // bytes are made.
  int32 used = 0;
  int32 made = 0;
  while (made < count && used < available && used < limit) {
    uint8 b = from[used++];
    if (b == 0xDB) {
      if (used >= available) return -1;
      const uint8 e = from[used++];
      if (e == 0xDC)
        b = 0xC0;
      else if (e == 0xDD)
        b = 0xDB;
      else
        return -1;
    }
    to[made++] = b;
  }
  return made == count ? used : -1;
}
}  // namespace

void BTTransportSCO_t::HandleSCOWriteCompleted(TransportWriteRequest_t* request, status_t status) {
  // USB transports pace SCO writes by their own timer, so completions drive a transmit test only
  // on the others.
  if (USBSCOWriteTiming() || request == nullptr) return;
  const uint8* bytes = request->Data();
  const int32 size = request->Size();
  uint8 header[3];
  if (request->DataContext() == (cBDC_tx | cBDC_slip_frame)) {
    // A Three-Wire frame: delimiter, the 4-byte packet header, the SCO header.
    if (size < 1 + 4 + 3) return;
    uint8 packet_header[4];
    // Four decoded bytes take at most eight encoded ones, as each may be escaped. The count used
    // can be anything from 4 to 8, and the SCO header begins right after it.
    const int32 used = SlipDecode(bytes + 1, size - 1, 8, packet_header, 4);
    if (used < 0) return;
    if ((packet_header[1] & 0x0F) != 3) return;  // not an SCO frame
    if (SlipDecode(bytes + 1 + used, size - 1 - used, 6, header, 3) < 0) return;
  } else {
    // Finds the SCO header behind what the transport put in front of it: one byte for the UART
    // packet type, seven when context bit 0x4000 is set, otherwise nothing.
    const int32 offset = request->IncludesUARTHeader() ? 1 : ((request->DataContext() & 0x4000) ? 7 : 0);
    if (size < offset + 3) return;
    memcpy(header, bytes + offset, 3);
  }
  const uint16 word = ReadUINT16LittleEndian(header);
  // The word is compared without masking, so a header with any of its top four bits set matches no
  // link whose handle fits in 12 bits. Only the first match is told.
  for (SCOState_t* link : m_links)
    if (link->ConnectionHandle() == word) {
      link->WriteCompleted(status);
      return;
    }
}

void BTTransportSCO_t::HandleSCOTestCommand(BTCommandContainer_t* request, bool abort, bool transmit) {
  BTTransport_t* transport = Transport();
  // Only a start is refused under PCM routing; a running test can still be aborted after the
  // routing has changed.
  if (!abort && (m_routing_mode & 0x7F) == 0) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_sco_routing_is_pcm);
    return;
  }
  uint32 value = 0;
  bool is_signed = false;
  status_t status = request->FindIntParameterValue("Connection_Handle", value, is_signed);
  // Connection handles have 12 bits. The limit also keeps 0xFFFF, the mark of an unconnected link,
  // from matching one below.
  if (success(status) && (is_signed || value > 0x0FFF)) status = eSTAT_invalid_connection_handle;
  SCOState_t* link = nullptr;
  if (success(status)) {
    for (SCOState_t* candidate : m_links)
      if (candidate->ConnectionHandle() == value) link = candidate;
    if (link == nullptr) {
      // In local loopback no connection event need have made a link, so one is made for the handle
      // with an all-zero address and the default voice setup. It stays in the list for later
      // requests.
      if (m_loopback) {
        link = new SCOState_t(transport, nullptr, true, m_default_setup);
        m_links.push_back(link);
        link->SetConnectionHandle((uint16)value);
      } else {
        status = eSTAT_invalid_connection_handle;
      }
    }
  }
  if (!success(status)) {
    // Covers a missing or unreadable parameter as well as a handle without a link. The request is
    // completed here, so the link must not see it.
    transport->CompleteCommandWithParameterError(request, status, "Connection_Handle");
    return;
  }
  if (abort) {
    if (transmit)
      link->AbortTxTest(request);
    else
      link->AbortRxTest(request);
  } else if (transmit) {
    link->ExecuteTxTest(request);
  } else {
    link->ExecuteRxTest(request);
  }
}

void BTTransportSCO_t::AbortSCOTestsOfClient(uint32 client_id) {
  // Goes through every link, since one client may run tests on several of them.
  for (SCOState_t* link : m_links) link->DeleteTestsOfClient(client_id);
}

void BTTransportSCO_t::ReportSCOTestStatus() {
  for (SCOState_t* link : m_links) link->ReportStatus();
}

void BTTransportSCO_t::SetSCOTestReportInterval(uint32 milliseconds) {
  for (SCOState_t* link : m_links) link->SetReportInterval(milliseconds);
}

int32 BTTransportSCO_t::CountSCOConnections() const {
  int32 count = 0;
  for (SCOState_t* link : m_links)
    if (link->Connected()) count++;
  return count;
}

bool BTTransportSCO_t::SCOTestsActive() const {
  for (SCOState_t* link : m_links)
    if (link->TxTest() != nullptr || link->RxTest() != nullptr) return true;
  return false;
}
