// The feature parts as far as the transport core needs them now. The parts
// that bring diagnostics registrations, the L2CAP layer, SCO links and the
// download state machines replace these bodies. ACL data is in
// bttransportacl.cpp, the registries in btconnectionregistry.cpp.
#include "btclientserver/bttransportfeatures.h"

#include <cstring>

#include "btclientserver/btpacketbroadcaster.h"
#include "btclientserver/bttransport.h"
#include "win32support/assertsupport.h"

namespace {
// The local client's multicast slot gets the feed (off unless its key
// exists). Set before main, so every local client, made at run time, has it.
[[maybe_unused]] const bool g_multicast_registered = (SetPacketBroadcastFactory(CreatePacketBroadcaster), true);
}  // namespace

// ---- Download ---------------------------------------------------------------------

namespace {
BTDownloadEngine_t* g_download_engine = nullptr;
}  // namespace

void SetDownloadEngine(BTDownloadEngine_t* engine) { g_download_engine = engine; }
BTDownloadEngine_t* DownloadEngine() { return g_download_engine; }

BTTransport_t* BTTransportDownload_t::Transport() { return static_cast<BTTransport_t*>(this); }

BTTransportDownload_t::~BTTransportDownload_t() {
  ASSERT(!m_download);
  ASSERT(!m_hci_download);
}

void BTTransportDownload_t::WriteDownloadData(const uint8* bytes, int32 count, uint16 data_context,
                                              BTCommandContainer_t* command) {
  if (count < 0 || (count > 0 && bytes == nullptr)) return;
  ASSERT(data_context & cBDC_tx);
  TransportWriteRequest_t* request =
      Transport()->AllocateWriteRequest((uint16)count, (uint16)(data_context | cBDC_tx), command);
  if (count > 0) memcpy(request->Data(), bytes, (size_t)count);
  WriteDownloadRequest(request);
}

void BTTransportDownload_t::Shutdown() {
  if ((m_download == nullptr || m_download_switching) && m_hci_download == nullptr) return;
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  if (m_download != nullptr && !m_download_switching) m_download->Terminate(eSTAT_aborted_transport_shutdown, now);
  if (m_hci_download != nullptr) m_hci_download->Terminate(eSTAT_aborted_transport_shutdown, now);
}

status_t BTTransportDownload_t::SetProtocolForDownload(const TranProtocol_t& protocol) {
  m_download_switching = true;
  const status_t status = Transport()->SetProtocol(protocol, nullptr, nullptr);
  m_download_switching = false;
  return status;
}

BTDownloadMachine_t* BTTransportDownload_t::EnsureDownloadStateMachine() {
  if (m_download == nullptr && g_download_engine != nullptr)
    m_download = g_download_engine->CreateSerialMachine(Transport());
  return m_download;
}

bool BTTransportDownload_t::InstallHCIDownload(BTDownloadMachine_t* machine) {
  if ((m_download != nullptr && m_download->IsBusy()) || m_hci_download != nullptr) return false;
  m_hci_download = machine;
  return true;
}

void BTTransportDownload_t::DownloadFinished() {
  ASSERT(m_download);
  BTDownloadMachine_t* machine = m_download;
  m_download = nullptr;
  delete machine;
}

void BTTransportDownload_t::HCIDownloadFinished() {
  ASSERT(m_hci_download);
  BTDownloadMachine_t* machine = m_hci_download;
  m_hci_download = nullptr;
  delete machine;
}

void BTTransportDownload_t::DownloadWriteCompleted(TransportWriteRequest_t* request, status_t status) {
  if (m_download != nullptr) m_download->WriteCompleted(request, status);
}

void BTTransportDownload_t::HCIDownloadCommandComplete(const uint8* event, const TimeStamp_t& timestamp) {
  if (m_hci_download != nullptr) m_hci_download->CommandCompleteReceived(event, timestamp);
}

status_t BTTransportDownload_t::ReceiveDownloadData(const uint8* bytes, int32 count, int32& bytes_used) {
  BTTransport_t* transport = Transport();
  bytes_used = 0;
  if (count <= 0) return eSTAT_ok;
  // A machine that ended while it changed the port gets no successor inside
  // that change.
  if (m_download == nullptr && !m_download_switching && !transport->CloseScheduled()) EnsureDownloadStateMachine();
  if (m_download != nullptr) {
    int32 consumed = 0;
    m_download->DataReceived(bytes, count, consumed);
    bytes_used = consumed;
    if (consumed > 0) return eSTAT_ok;
    const int32 wanted = m_download != nullptr ? m_download->BytesWanted() : 0;
    return wanted > count ? wanted : count + 1;
  }
  // No machine takes them (none installed, or the download is closing): the
  // bytes are logged as unexpected and consumed, so the read loop never sees a
  // cut that used nothing.
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  bytes_used = count;
  transport->Owner()->LogPacket(transport->Identifier(), bytes, count, cBDC_download_protocol_violation, nullptr, now);
  return eSTAT_ok;
}

void BTTransportDownload_t::AbortDownload(BTCommandContainer_t* request) {
  if (m_download != nullptr || m_hci_download != nullptr) {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    if (m_download != nullptr) m_download->Terminate(eSTAT_cancelled, now);
    if (m_hci_download != nullptr) m_hci_download->Terminate(eSTAT_cancelled, now);
  }
  if (request != nullptr) Transport()->Owner()->CommandComplete(request, nullptr, eSTAT_ok);
}

void BTTransportDownload_t::HandleDownloadRequest(BTCommandContainer_t* request) {
  BTTransport_t* transport = Transport();
  if (g_download_engine == nullptr) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
    return;
  }
  if (request->Command() == 'dnld' && ((m_download != nullptr && m_download->IsBusy()) || m_hci_download != nullptr)) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_download_running);
    return;
  }
  if (request->Command() != 'dnld' && m_hci_download != nullptr) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_download_running);
    return;
  }
  EnsureDownloadStateMachine()->HandleRequest(request);
}
