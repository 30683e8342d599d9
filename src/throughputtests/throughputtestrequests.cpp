// Starting and stopping the throughput tests of a transport for the
// requests 'ettt', 'etrt', 'attt' and 'atrt', and the host through which a
// running test reaches its transport and the server.
#include "throughputtests/throughputtestrequests.h"

#include <cstring>
#include <string>

#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "throughputtests/throughputtestdecoder.h"
#include "throughputtests/throughputtestmanagers.h"
#include "win32support/systemtime.h"

namespace {

// Starts and stops throughput tests in answer to client requests. A start handler reads and checks
// the parameters, refuses a second test of the same direction on the same handle, builds the test
// with a host of its own, hands it to the transport and completes the request. The running test
// works back through that host to send data, reach the timers, report its status and ask for its
// own deletion. InstallThroughputTests registers the four handlers, so it has to run before
// requests can reach them.
constexpr uint32 cThroughputTestClientID = 1;
constexpr const char* cTestDataReason = "ACL data enqueued by throughput test";

// Borrows the transport but keeps its own copy of the identifier. Identifier, Report and LogInfo
// therefore work without touching the transport, while the other methods need it to be alive.
class TransportTestHost_t : public ThroughputTestHost_t {
 public:
  explicit TransportTestHost_t(BTTransport_t* transport)
      : m_transport(transport), m_identifier(transport->Identifier()) {}
  const char* Identifier() const override { return m_identifier.c_str(); }
  TimeoutManager_t* Timeouts() override { return m_transport->Owner()->TimeoutManager(); }
  status_t SendData(const uint8* bytes, int32 length, uint16 handle, uint8 broadcast_bits, bool proprietary) override {
    return m_transport->SendInternalACLData(bytes, length, handle, 0x20, broadcast_bits, cThroughputTestClientID,
                                            cTestDataReason, proprietary);
  }
  void ReadyToWrite(ThroughputTxTest_t* test, uint64 now_us) override { m_transport->TxTestReadyToWrite(test, now_us); }
  void DeleteTest(ThroughputTxTest_t* test) override { m_transport->DeleteTxTest(test); }
  void DeleteTest(ThroughputRxTest_t* test) override { m_transport->DeleteRxTest(test); }
  // Reports also come from a test's destructor; they use only the server
  // and the copied identifier.
  void Report(bool transmit, const uint8* record, int32 size, const ThroughputReportFields_t& fields, bool dont_log,
              uint32 client_id) override {
    if (g_bt_server != nullptr)
      g_bt_server->ReportThroughputTestStatus(m_identifier.c_str(), transmit, record, size, fields, dont_log,
                                              client_id);
  }
  void LogInfo(const char* text) override {
    // The qualified name selects the BTLocalClient_t version of LogInfo, even where the server's
    // own class overrides it.
    if (g_bt_server != nullptr) g_bt_server->BTLocalClient_t::LogInfo(m_identifier.c_str(), text);
  }

 private:
  BTTransport_t* m_transport;
  std::string m_identifier;
};

// An unsigned integer parameter within [low, high]: 0, or the status;
// present tells whether it was given.
status_t ReadRanged(const BTCommandContainer_t* request, const char* name, uint32 low, uint32 high, uint32& value,
                    bool& present) {
  bool is_signed = false;
  present = false;
  const status_t status = request->FindIntParameterValue(name, value, is_signed);
  if (status == eSTAT_missing_parameter) return status;
  // Set before the remaining checks, so a value that was given but is malformed or out of range
  // counts as present. Callers with optional parameters rely on this to reject such a value
  // instead of falling back to a default.
  present = true;
  if (!success(status)) return status;
  // Both bounds are inclusive. The cast catches negative input that arrives in the unsigned
  // variable, such as -1 held as 0xFFFFFFFF.
  if ((is_signed && (int32)value < 0) || value < low || value > high) return eSTAT_value_out_of_bounds;
  return 0;
}

}  // namespace

// Each test gets a separate host and owns it through the returned pointer.
std::unique_ptr<ThroughputTestHost_t> NewTransportTestHost(BTTransport_t* transport) {
  return std::make_unique<TransportTestHost_t>(transport);
}

// Stops at the first parameter at fault, so on failure the structure is partly filled and the
// caller must discard it.
const char* ReadThroughputTestParameters(const BTCommandContainer_t* request, ThroughputTestParameters_t& parameters,
                                         status_t& status) {
  uint32 value = 0;
  bool present = false;
  // HCI connection handles are 12 bits wide, hence the upper limit.
  status = ReadRanged(request, "Connection_Handle", 0, 0x0FFF, value, present);
  if (!success(status)) return "Connection_Handle";
  parameters.connection_handle = (uint16)value;
  status = ReadRanged(request, "Report_Interval", 1, 0x7FFFFFFF, value, present);
  if (!success(status)) return "Report_Interval";
  parameters.report_interval = (int32)value;
  status = ReadRanged(request, "Isochronous_Interval_ms", 1, 1000, value, present);
  if (present && !success(status)) return "Isochronous_Interval_ms";
  // Giving the interval is what makes a test isochronous; there is no separate switch for it.
  parameters.isochronous = present;
  if (present) parameters.isochronous_interval = (uint16)value;
  int32 size = 0;
  const uint8* data = request->HasData() ? request->DataBytes(size) : nullptr;
  if (data == nullptr || size < 1) {
    status = eSTAT_missing_parameter;
    return "data";
  }
  parameters.SetData(data, size);
  const char* mode = request->FindStringParameterValue("Data_Mode");
  if (mode == nullptr || (strcmp(mode, "File") != 0 && strcmp(mode, "Pattern") != 0)) {
    status = eSTAT_missing_parameter;
    return "Data_Mode";
  }
  parameters.file_mode = strcmp(mode, "File") == 0;
  status = ReadRanged(request, "Count", 1, 0x7FFFFFFF, value, present);
  if (present && !success(status)) return "Count";
  parameters.count = present ? (int32)value : 1;
  // An absent optional Count leaves eSTAT_missing_parameter in status, so it has to be cleared
  // before reporting success.
  status = 0;
  return nullptr;
}

namespace {

// The global lists hold the tests of different transports, so a match needs the identifier as well
// as the handle. The directions are kept apart: a transmit and a receive test may share a handle.
bool RunsOnHandle(BTTransport_t* transport, bool transmit, uint16 handle) {
  for (ThroughputTxTest_t* test : g_throughput_tx_tests)
    if (transmit && test->ConnectionHandle() == handle && strcmp(test->Identifier(), transport->Identifier()) == 0)
      return true;
  for (ThroughputRxTest_t* test : g_throughput_rx_tests)
    if (!transmit && test->ConnectionHandle() == handle && strcmp(test->Identifier(), transport->Identifier()) == 0)
      return true;
  return false;
}

// Completes the request, with the parameter-error form when a name is given. Callers return
// straight afterwards so that the request is not completed twice.
void Fail(BTTransport_t* transport, BTCommandContainer_t* request, status_t status, const char* name) {
  if (name != nullptr)
    transport->CompleteCommandWithParameterError(request, status, name);
  else
    transport->Owner()->CommandComplete(request, nullptr, status);
}

}  // namespace

// Makes its checks before creating the test, because the constructor already enters the test in
// the global list and sends a first report.
void ExecuteThroughputTxTest(BTTransport_t* transport, BTCommandContainer_t* request) {
  if (transport->L2CAPEngaged()) {
    Fail(transport, request, eSTAT_l2cap_owns_acl, nullptr);
    return;
  }
  ThroughputTxTestParameters_t parameters;
  status_t status = 0;
  if (const char* name = ReadThroughputTestParameters(request, parameters, status)) {
    Fail(transport, request, status, name);
    return;
  }
  // Has to come before the test is constructed, or the search would find the new test itself.
  if (RunsOnHandle(transport, true, parameters.connection_handle)) {
    Fail(transport, request, eSTAT_throughput_test_running, nullptr);
    return;
  }
  uint32 value = 0;
  bool present = false;
  status = ReadRanged(request, "Write_Size", 1, 0xFFFE, value, present);
  if (present && !success(status)) {
    Fail(transport, request, status, "Write_Size");
    return;
  }
  // Write_Size is optional for an ordinary test, but a paced one needs it to know how much to send
  // per interval.
  if (!present && parameters.isochronous) {
    Fail(transport, request, eSTAT_missing_parameter, "Write_Size");
    return;
  }
  parameters.fixed_write_size = present;
  if (present) parameters.block_size = (uint16)value;
  // The mode: an index below 4 (a number or numeric text) or a mode's name.
  uint32 mode = 0;
  bool has_int = false;
  bool is_signed = false;
  const char* text = request->FindParameterValue("Transmit_Mode", mode, has_int, is_signed);
  if (text != nullptr || has_int) {
    // For example, 2 is taken as an index directly, while 7 fails here and is then compared as
    // text with the four names, if there is text. A signed number is not accepted as an index.
    bool found = has_int && !is_signed && mode < 4;
    if (!found && text != nullptr) {
      for (uint32 i = 0; i < 4; i++)
        if (strcmp(text, c_transmit_test_mode_names[i]) == 0) {
          mode = i;
          found = true;
        }
    }
    if (!found) {
      Fail(transport, request, eSTAT_invalid_parameter, "Transmit_Mode");
      return;
    }
    parameters.transmit_mode = (uint8)mode;
  }
  uint32 first_rx = 0;
  // A missing or unreadable value leaves the default in place and does not fail the request.
  if (success(request->FindIntParameterValue("Send_On_First_Rx", first_rx, is_signed)))
    parameters.send_on_first_rx = first_rx != 0;
  parameters.le = BTTransportACL_t::IsLEConnectionHandle(parameters.connection_handle);
  ThroughputTxTest_t* test = new ThroughputTxTest_t(parameters, request->ClientID(), NewTransportTestHost(transport));
  if (!success(test->InitStatus())) {
    // The status is copied first because it lives in the test. Deleting the test also takes it off
    // the global list, which it joined even though its setup failed.
    status = test->InitStatus();
    delete test;
    Fail(transport, request, status, nullptr);
    return;
  }
  // Done after the setup succeeded, so a failed start leaves the client's settings alone.
  if (request->ClientID() >= cBCID_min_dynamic && g_bt_server != nullptr)
    g_bt_server->DisableNumCompletedPackets(transport->Identifier(), request->ClientID());
  // The transport holds the test from here on, and its removal goes through DeleteTxTest. The
  // pointer is not used again after this call.
  transport->AddTxTest(test, GetSystemTimeUs());
  transport->Owner()->CommandComplete(request, nullptr, eSTAT_ok);
}

// Follows the same order as the transmit handler: checks first, then construction, then handing
// over to the transport.
void ExecuteThroughputRxTest(BTTransport_t* transport, BTCommandContainer_t* request) {
  if (transport->L2CAPEngaged()) {
    Fail(transport, request, eSTAT_l2cap_owns_acl, nullptr);
    return;
  }
  ThroughputRxTestParameters_t parameters;
  status_t status = 0;
  if (const char* name = ReadThroughputTestParameters(request, parameters, status)) {
    Fail(transport, request, status, name);
    return;
  }
  if (RunsOnHandle(transport, false, parameters.connection_handle)) {
    Fail(transport, request, eSTAT_throughput_test_running, nullptr);
    return;
  }
  // The block size and the delay tolerance are read for isochronous tests alone; an ordinary test
  // ignores them if given.
  if (parameters.isochronous) {
    uint32 value = 0;
    bool present = false;
    status = ReadRanged(request, "Block_Size", 1, 0xFFFE, value, present);
    // Presence is not consulted here, so a missing value is an error, unlike the optional
    // Write_Size of the transmit test.
    if (!success(status)) {
      Fail(transport, request, status, "Block_Size");
      return;
    }
    parameters.block_size = (uint16)value;
    status = ReadRanged(request, "Isochronous_Delay_Tolerance_ms", 1, 1000, value, present);
    if (!success(status)) {
      Fail(transport, request, status, "Isochronous_Delay_Tolerance_ms");
      return;
    }
    parameters.delay_tolerance = (uint16)value;
  }
  ThroughputRxTest_t* test = new ThroughputRxTest_t(parameters, request->ClientID(), NewTransportTestHost(transport));
  if (!success(test->InitStatus())) {
    status = test->InitStatus();
    delete test;
    Fail(transport, request, status, nullptr);
    return;
  }
  if (request->ClientID() >= cBCID_min_dynamic && g_bt_server != nullptr)
    g_bt_server->DisableACLReceipt(transport->Identifier(), request->ClientID());
  transport->AddRxTest(test);
  transport->Owner()->CommandComplete(request, nullptr, eSTAT_ok);
}

namespace {
void Abort(BTTransport_t* transport, BTCommandContainer_t* request, bool transmit) {
  uint32 handle = 0;
  bool is_signed = false;
  const status_t status = request->FindIntParameterValue("Connection_Handle", handle, is_signed);
  if (!success(status)) {
    Fail(transport, request, status, "Connection_Handle");
    return;
  }
  // Checked at full width before the cast to 16 bits; otherwise 0x10001 would be cut to handle 1
  // and stop the wrong test. 0xFFFF is let through beside the 12-bit handles and passed on
  // unchanged.
  if (handle > 0x0FFF && handle != 0xFFFF) {
    Fail(transport, request, eSTAT_invalid_parameter, "Connection_Handle");
    return;
  }
  const status_t result = transmit ? transport->AbortTxTest((uint16)handle, request->ClientID())
                                   : transport->AbortRxTest((uint16)handle, request->ClientID());
  // The outcome of the abort becomes the completion status as it is.
  transport->Owner()->CommandComplete(request, nullptr, result);
}
}  // namespace

void AbortThroughputTxTest(BTTransport_t* transport, BTCommandContainer_t* request) { Abort(transport, request, true); }
void AbortThroughputRxTest(BTTransport_t* transport, BTCommandContainer_t* request) {
  Abort(transport, request, false);
}

void InstallThroughputTests() {
  // The four handlers have the same signature, so the compiler cannot notice a swapped pair: the
  // starts go first, then the aborts, transmit before receive in each.
  SetThroughputTestHandlers(ExecuteThroughputTxTest, ExecuteThroughputRxTest, AbortThroughputTxTest,
                            AbortThroughputRxTest);
  InstallThroughputTestDecoders();
}
