// The SCO test requests on a link: the parameters with their defaults and
// bounds, and the creation of the tests.
#include "sco/scotestrequests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransport.h"
#include "sco/scotestmanagers.h"
#include "sco/scoteststatus.h"

namespace {

// Marks which of the request's parameters were read, to name the first
// extra one.
class ParameterUse_t {
 public:
  // The request is kept by pointer, so it must outlive this object, and it must not gain
  // parameters meanwhile because the flags are sized here once.
  explicit ParameterUse_t(const BTCommandContainer_t* request)
      : m_request(request), m_used((size_t)(request->CountParams() > 0 ? request->CountParams() : 0), false) {}
  // Marks each parameter of that name, so a name given twice is not reported as extra. A parameter
  // without a name can't be marked and is left for FirstUnused.
  void Use(const char* name) {
    for (int32 i = 0; i < m_request->CountParams(); i++) {
      const char* p = m_request->ParamName(i);
      if (p != nullptr && strcmp(p, name) == 0) m_used[(size_t)i] = true;
    }
  }
  bool Present(const char* name) const { return m_request->FindParameterIndex(name) >= 0; }
  // Gives the first unmarked name in request order. A nameless parameter gives an empty string,
  // which keeps it distinct from the null that means nothing is left over.
  const char* FirstUnused() const {
    for (int32 i = 0; i < m_request->CountParams(); i++)
      if (!m_used[(size_t)i]) return m_request->ParamName(i) != nullptr ? m_request->ParamName(i) : "";
    return nullptr;
  }

 private:
  const BTCommandContainer_t* m_request;
  std::vector<bool> m_used;
};

// A status of 0 means the parameter was accepted. The name is not copied; it points at a literal
// or into the request.
struct Refusal_t {
  status_t status = 0;
  const char* name = nullptr;
  bool Failed() const { return status != 0; }
};

// An integer parameter within [low, high]; absent leaves value alone and,
// when required, refuses with "Missing parameter".
Refusal_t ReadInt(const BTCommandContainer_t* request, ParameterUse_t& use, const char* name, bool required, int64 low,
                  int64 high, int64& value) {
  Refusal_t refusal;
  use.Use(name);
  uint32 raw = 0;
  bool is_signed = false;
  const status_t status = request->FindIntParameterValue(name, raw, is_signed);
  // When an optional parameter is absent, value keeps the default that the caller put there and
  // then stores.
  if (status == eSTAT_missing_parameter) {
    if (required) refusal = {eSTAT_missing_parameter, name};
    return refusal;
  }
  if (!success(status)) return {status, name};
  // A signed value is widened with its sign: raw 0xFFFFFFFF becomes -1 when signed and 4294967295
  // when not. Compared in 64 bits, both fail a range such as 1 to 2147483647 instead of wrapping
  // into it.
  const int64 v = is_signed ? (int64)(int32)raw : (int64)raw;
  if (v < low || v > high) return {eSTAT_value_out_of_bounds, name};
  value = v;
  return refusal;
}

// A text parameter; absent gives null, and "Missing parameter" when required.
Refusal_t ReadText(const BTCommandContainer_t* request, ParameterUse_t& use, const char* name, bool required,
                   const char*& text) {
  use.Use(name);
  text = request->FindStringParameterValue(name);
  // A parameter that is there but yields no text is refused even when optional, so it can't pass
  // for an absent one.
  if (text == nullptr && request->FindParameterIndex(name) >= 0) return {eSTAT_invalid_parameter, name};
  if (text == nullptr && required) return {eSTAT_missing_parameter, name};
  return {};
}

// One of a table's names, compared exactly.
Refusal_t ReadName(const BTCommandContainer_t* request, ParameterUse_t& use, const char* name,
                   const SCOIndexedName_t* table, int32 rows, int32& index) {
  const char* text = nullptr;
  Refusal_t refusal = ReadText(request, use, name, true, text);
  if (refusal.Failed()) return refusal;
  for (int32 i = 0; i < rows; i++)
    if (strcmp(text, table[i].name) == 0) {
      index = table[i].index;
      return {};
    }
  return {eSTAT_unrecognized_enum_name, name};
}

bool Readable(const char* path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO. Only the
  // opening is tried; the content isn't looked at here.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void Refuse(SCOState_t* link, BTCommandContainer_t* request, const Refusal_t& refusal) {
  link->Transport()->CompleteCommandWithParameterError(request, refusal.status, refusal.name);
}

constexpr int64 cMaxCount = 2147483647;

}  // namespace

// Reads the parameters in a fixed order and keeps the first refusal, since each later step is
// skipped once r has failed. parameters may then be partly filled, so it is used only after a
// success.
status_t ReadSCOTxTestParameters(SCOState_t* link, const BTCommandContainer_t* request,
                                 SCOTxTestParameters_t& parameters, const char** bad_name) {
  ParameterUse_t use(request);
  // The handle comes from the link itself. The request's own is only marked, or it would be
  // refused as extra.
  use.Use("Connection_Handle");
  parameters.ConnectionHandle = link->ConnectionHandle();
  const char* text = nullptr;
  Refusal_t r = ReadText(request, use, "Audio_File", true, text);
  if (!r.Failed() && !Readable(text)) r = {eSTAT_invalid_parameter, "Audio_File"};
  int64 value = 1;
  if (!r.Failed()) {
    parameters.SetAudioFile(text);
    r = ReadInt(request, use, "Send_File_Count", false, 1, cMaxCount, value);
    parameters.FileCount = (int32)value;
  }
  if (!r.Failed()) {
    r = ReadInt(request, use, "Report_Interval", true, 10, cMaxCount, value);
    parameters.ReportInterval = (int32)value;
  }
  // Under USB timing these two parameters are not read, so a request that carries them is refused
  // at the end for an extra parameter.
  if (!r.Failed() && !link->Transport()->USBSCOWriteTiming()) {
    value = 32;
    // 127 samples of 16 bits make 254 bytes, the most whole samples that the one-byte length of an
    // HCI SCO packet can state.
    r = ReadInt(request, use, "Write_Size_Samples", true, 6, link->SampleSize() == 16 ? 127 : 255, value);
    parameters.WriteSizeSamples = (uint8)value;
    if (!r.Failed()) {
      r = ReadInt(request, use, "Initiation_Write_Count", true, 1, 255, value);
      parameters.InitiationWriteCount = (uint8)value;
    }
  }
  if (!r.Failed()) {
    use.Use("Send_On_First_Rx");
    uint32 raw = 0;
    bool is_signed = false;
    const status_t status = request->FindIntParameterValue("Send_On_First_Rx", raw, is_signed);
    // Only this status refuses. Any other failed lookup, such as an absent parameter, leaves the
    // option off, and any nonzero number turns it on.
    if (status == eSTAT_invalid_parameter)
      r = {status, "Send_On_First_Rx"};
    else
      parameters.SendOnFirstRx = success(status) && raw != 0;
  }
  if (!r.Failed())
    if (const char* extra = use.FirstUnused()) r = {eSTAT_extra_parameter, extra};
  if (bad_name != nullptr) *bad_name = r.name;
  return r.status;
}

status_t ReadSCORxTestParameters(SCOState_t* link, const BTCommandContainer_t* request,
                                 SCORxTestParameters_t& parameters, const char** bad_name) {
  ParameterUse_t use(request);
  use.Use("Connection_Handle");
  parameters.ConnectionHandle = link->ConnectionHandle();
  const char* text = nullptr;
  Refusal_t r = ReadText(request, use, "Compare_Audio_File", false, text);
  int64 value = 1;
  // The count and the transmitter's settings are read only with a reference file. Without one they
  // stay unmarked, so a request with Compare_File_Count alone is refused with
  // eSTAT_extra_parameter.
  if (!r.Failed() && text != nullptr) {
    parameters.SetAudioFile(text);
    r = ReadInt(request, use, "Compare_File_Count", false, 1, cMaxCount, value);
    parameters.FileCount = (int32)value;
    if (!r.Failed())
      r = ReadName(request, use, "Transmitter_Input_Coding", c_sample_codings, 4, parameters.TransmitterSampleCoding);
    if (!r.Failed())
      r = ReadName(request, use, "Transmitter_Input_Format", c_sign_system, 4, parameters.TransmitterInputDataFormat);
    if (!r.Failed()) {
      value = 0;
      r = ReadInt(request, use, "Transmitter_Input_PCM_Bit_Pos", false, 0, 7, value);
      parameters.TransmitterInputPCMBitPos = (uint8)value;
    }
  }
  if (!r.Failed()) {
    r = ReadInt(request, use, "Report_Interval", true, 10, cMaxCount, value);
    parameters.ReportInterval = (int32)value;
  }
  if (!r.Failed()) {
    r = ReadText(request, use, "Save_Audio_File", false, text);
    if (!r.Failed()) parameters.SetSaveAudioFile(text);
  }
  // A comparison is refused while AirCoding() is 255. No parameter is at fault, so the name stays
  // null and Complete sends the bare status.
  if (!r.Failed() && parameters.HasAudioFile() && link->AirCoding() == 255)
    r = {link->Legacy() ? eSTAT_sco_context_voice_setting : eSTAT_sco_context_renegotiate, nullptr};
  if (!r.Failed())
    if (const char* extra = use.FirstUnused()) r = {eSTAT_extra_parameter, extra};
  if (bad_name != nullptr) *bad_name = r.name;
  return r.status;
}

namespace {

void Complete(SCOState_t* link, BTCommandContainer_t* request, status_t status, const char* name) {
  if (name != nullptr)
    Refuse(link, request, {status, name});
  else
    link->Transport()->Owner()->CommandComplete(request, nullptr, status);
}

class SCOTestEngineImpl_t : public SCOTestEngine_t {
 public:
  void ExecuteTxTest(SCOState_t* link, BTCommandContainer_t* request) override {
    SCOTxTestParameters_t parameters;
    const char* name = nullptr;
    const status_t status = ReadSCOTxTestParameters(link, request, parameters, &name);
    if (!success(status)) {
      Complete(link, request, status, name);
      return;
    }
    // The constructor can fail, which shows only in Status(). A failed test is deleted here and
    // never reaches the link; a good one belongs to the link from SetTxTest on.
    SCOTxTestManager_t* test = new SCOTxTestManager_t(link, request->ClientID(), parameters);
    const status_t result = test->Status();
    if (!success(result)) {
      delete test;
    } else {
      link->SetTxTest(test);
    }
    // Uses the copied result, because the test may be gone by now. The request is completed in
    // both cases.
    link->Transport()->Owner()->CommandComplete(request, nullptr, result);
  }
  void ExecuteRxTest(SCOState_t* link, BTCommandContainer_t* request) override {
    SCORxTestParameters_t parameters;
    const char* name = nullptr;
    const status_t status = ReadSCORxTestParameters(link, request, parameters, &name);
    if (!success(status)) {
      Complete(link, request, status, name);
      return;
    }
    SCORxTestManager_t* test = new SCORxTestManager_t(link, request->ClientID(), parameters);
    const status_t result = test->Status();
    if (!success(result))
      delete test;
    else
      link->SetRxTest(test);
    link->Transport()->Owner()->CommandComplete(request, nullptr, result);
  }
  void ReportIdleLink(SCOState_t* link, bool transmit) override { ReportIdleSCOLink(link, transmit); }
};

// SetSCOTestEngine takes its address, so it has static storage. It holds no state and can serve
// several links.
SCOTestEngineImpl_t g_engine;

}  // namespace

void InstallSCOTests() { SetSCOTestEngine(&g_engine); }
