// The script-facing side of the extension: one table row per registered
// function (name, argument names and kinds, prototype, implementation), one
// entry routine that checks and converts the arguments of every row, and the
// implementations by family.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kessa/btclient.h"
#include "kessa/datastring.h"
#include "platform/diagnostics.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"
#include "kessa/scriptvalues.h"

namespace {

// CheckVersion compares this as text, so the Perl package must give its version in exactly these
// characters: 1.340 would be refused although the number is equal.
const char* const c_module_version = "1.34";
const char* const c_glue_file = "KessaGlue";
// Sizes the arrays in Call_t, which KessaEntry fills by argument position. The longest row is
// Kessa_CompleteAuthentication with six arguments, seven in its _MT form. A row that takes more
// than eight, the transport included, needs this raised.
constexpr int cMaxArgs = 8;

// ---- Calls ---------------------------------------------------------------------

struct Function_t;

// The converted arguments of one call. Arguments are numbered as in the
// function without _MT; an _MT variant's transport comes first on the stack.
struct Call_t {
  const Function_t* function;
  SV* sv[cMaxArgs];
  // Filled for the kinds t and d, and the empty string for the others. The characters belong to
  // Perl, so an implementation must neither free them nor keep the pointer after the call.
  const char* text[cMaxArgs];
  // Filled for kind i and 0 for the others, so Int or Flag on a text argument quietly reads 0.
  int64 integer[cMaxArgs];
  int offset;             // 1 for an _MT variant
  const char* transport;  // the _MT variant's transport, else null

  SV* Sv(int index) const { return sv[index + offset]; }
  const char* Text(int index) const { return text[index + offset]; }
  int64 Int(int index) const { return integer[index + offset]; }
  // Keeps the low 32 bits and reads them as signed: -1 stays -1, 4294967295 becomes -1 and
  // 4294967296 becomes 0. Where the range matters, test Int before the value is cut.
  int32 Int32(int index) const { return (int32)(uint32)(uint64)integer[index + offset]; }
  bool Flag(int index) const { return integer[index + offset] != 0; }
  // The transport as trace lines name it.
  const char* TraceTransport() const { return transport != nullptr ? transport : "last used"; }
};

// Returns the mortal scalar the script receives, or null for a function that returns an empty
// list. KessaEntry holds the client's mutex during the call unless the row has cF_no_lock.
typedef SV* (*Implementation_t)(pTHX_ const Call_t& call);

enum : uint8 {
  cF_with_mt = 0x01,   // also registered as <name>_MT with the transport first
  // KessaEntry runs such a function without the client's mutex, so a long sleep does not hold up
  // calls from other threads.
  cF_no_lock = 0x02,   // touches no client state (a plain sleep)
};

// A row gives one registration, or two with cF_with_mt. The names in args and the letters in kinds
// must match in number and order: the letters set how many arguments a call needs and how they are
// converted, and the names go into the error messages.
struct Function_t {
  const char* name;     // without the package
  const char* args;     // argument names, ", "-separated
  // One letter per argument: t text, d data string (a text whose bytes the
  // implementation reads itself, NUL bytes included), i integer, x scalar as
  // passed, e event hash out-reference.
  const char* kinds;
  // Null and "" differ: null registers the function without a prototype, while "" registers one
  // that takes no arguments. The _MT form has a prototype in both cases, since it takes at least
  // the transport.
  const char* proto;    // prototype, or null for none
  Implementation_t implementation;
  uint8 flags;
};

// One registered function, _MT variants expanded.
struct Registration_t {
  // Points to a row of c_functions, which lives as long as the module, so nothing has to be freed.
  const Function_t* function;
  bool is_mt;
  std::string qualified_name;
  std::string usage;
  std::string prototype;
  bool has_prototype;
  // Begins with a t for the transport in an _MT variant. Its length is the exact number of
  // arguments that KessaEntry demands.
  std::string kinds;
  std::vector<std::string> arg_names;
};

// Reports under the transport of an _MT call, or with a null transport for the plain form.
// Functions that take the transport as an ordinary argument have a null call.transport, so they
// call MakeScriptResult themselves with that argument.
SV* Result(pTHX_ const Call_t& call, const char* name, status_t status) {
  return MakeScriptResult(aTHX_ call.transport, name, status);
}

// For a tied or otherwise magical scalar the value has to be fetched first, as its flags are not
// up to date before that. The type tested is that of the thing referred to, so a blessed hash
// passes too.
bool IsHashRef(pTHX_ SV* value) {
  if (SvGMAGICAL(value)) mg_get(value);
  return SvROK(value) && SvTYPE(SvRV(value)) == SVt_PVHV;
}

// The command hash argument: a usage line and the invalid-parameter failure
// when it is not a hash.
SV* CheckCommandHash(pTHX_ const Call_t& call, SV* value, const char* name) {
  // Null tells the caller to go on, and anything else is the finished result to return.
  // ConvertCommandHash follows the same rule.
  if (IsHashRef(aTHX_ value)) return nullptr;
  KessaPrintf(aTHX_ "Kessa USAGE ERROR: %s should be called with a reference to a command hash\n", name);
  return Result(aTHX_ call, name, eSTAT_invalid_parameter);
}

// Needs a value that CheckCommandHash has let through, because the cast to HV is made without a
// test. On failure the parameters are not used further and the status becomes the script's result.
SV* ConvertCommandHash(pTHX_ const Call_t& call, SV* value, const char* name, BTProtocolContainer_t& parameters) {
  status_t status = ConvertHashToParameters(aTHX_ (HV*)SvRV(value), parameters);
  if (!success(status)) return Result(aTHX_ call, name, status);
  return nullptr;
}

// The scalar is mortal: Perl frees it after the calling statement has taken it, so neither this
// module nor the script has a reference to release.
SV* IntegerResult(pTHX_ IV value) { return sv_2mortal(newSViv(value)); }

// Passes the length along, so a text with a zero inside would reach the script whole.
SV* TextResult(pTHX_ const std::string& text) { return sv_2mortal(newSVpvn(text.data(), text.size())); }

BTClient_t& Client() { return TheClient(); }

// ---- Transports, HCI commands and events ----------------------------------------------

SV* Open(pTHX_ const Call_t& call) {
  const char* transport = call.Text(0);
  if (g_script_debug) KessaPrintf(aTHX_ "Open \"%s\"\n", transport);
  status_t status = Client().Open(transport);
  return MakeScriptResult(aTHX_ transport, "Open", status);
}

SV* OpenUSBWaitForEnumeration(pTHX_ const Call_t& call) {
  const char* transport = call.Text(0);
  if (g_script_debug) KessaPrintf(aTHX_ "OpenUSBWaitForEnumeration\n");
  status_t status = Client().OpenUSBWaitForEnumeration(transport, call.Int32(1));
  return MakeScriptResult(aTHX_ transport, "OpenUSBWaitForEnumeration", status);
}

SV* Close(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Close \"%s\"\n", call.TraceTransport());
  return Result(aTHX_ call, "Close", Client().Close(call.transport));
}

// Serves both forms of the call. Null features leave the field out of the request, while an empty
// text still sets it. Both forms report as SetProtocol, so a result does not tell which one the
// script used.
SV* SetProtocolCommon(pTHX_ const Call_t& call, const char* transport, const char* protocol, const char* features) {
  if (g_script_debug) {
    KessaPrintf(aTHX_ "Set protocol of \"%s\" to \"%s\"%s%s\n", transport != nullptr ? transport : "last used",
                protocol, features != nullptr ? " with features " : "", features != nullptr ? features : "");
  }
  BTCommandContainer_t request;
  request.SetProtocol(protocol);
  if (features != nullptr) request.SetFeatures(features);
  status_t status = Client().Request(transport, eKRQ_set_protocol, request);
  return MakeScriptResult(aTHX_ transport, "SetProtocol", status);
}

SV* SetProtocol(pTHX_ const Call_t& call) { return SetProtocolCommon(aTHX_ call, call.transport, call.Text(0), nullptr); }

SV* SetProtocolWithFeatures(pTHX_ const Call_t& call) {
  return SetProtocolCommon(aTHX_ call, call.Text(0), call.Text(1), call.Text(2));
}

// Checks the hash, prints the trace header and then converts, so that the hash's members are
// listed below the header. The trace format must hold exactly one %s, for the transport. Nothing
// is sent if the check or the conversion fails.
SV* SendCommandHash(pTHX_ const Call_t& call, uint32 code, const char* name, const char* trace) {
  SV* failure = CheckCommandHash(aTHX_ call, call.Sv(0), name);
  if (failure != nullptr) return failure;
  if (g_script_debug) KessaPrintf(aTHX_ trace, call.TraceTransport());
  BTCommandContainer_t request;
  failure = ConvertCommandHash(aTHX_ call, call.Sv(0), name, request);
  if (failure != nullptr) return failure;
  return Result(aTHX_ call, name, Client().Request(call.transport, code, request));
}

SV* SendHCICommand(pTHX_ const Call_t& call) {
  return SendCommandHash(aTHX_ call, eKRQ_hci_command, "SendHCICommand", "Send HCI command to \"%s\":\n");
}

// Differs from SendHCICommand in the request code alone. Name and trace are the same, so a failure
// reads alike for both.
SV* SendHCICommandPTI8(pTHX_ const Call_t& call) {
  return SendCommandHash(aTHX_ call, eKRQ_hci_command_pti8, "SendHCICommand", "Send HCI command to \"%s\":\n");
}

SV* SendDiagCommand(pTHX_ const Call_t& call) {
  return SendCommandHash(aTHX_ call, eKRQ_diag_command, "SendDiagCommand", "Send diag command to \"%s\":\n");
}

SV* SendHCICmdW4SuccessEvent(pTHX_ const Call_t& call) {
  const char* name = "SendHCICmdW4SuccessEvent";
  SV* failure = CheckCommandHash(aTHX_ call, call.Sv(0), name);
  if (failure != nullptr) return failure;
  HV* event_hash = nullptr;
  // Both hash arguments are checked before the command goes out. A bad event argument found later
  // would leave a command already sent and its event with nowhere to go.
  failure = CheckEventHashArgument(aTHX_ call.Sv(2), event_hash, call.transport, name);
  if (failure != nullptr) return failure;
  if (g_script_debug) {
    KessaPrintf(aTHX_ "Send HCI command and wait for successful command complete event on \"%s\":\n",
                call.TraceTransport());
  }
  BTCommandContainer_t command;
  failure = ConvertCommandHash(aTHX_ call, call.Sv(0), name, command);
  if (failure != nullptr) return failure;
  BTEventContainer_t event;
  status_t status = Client().SendHCICmdW4SuccessEvent(command, call.Int32(1), event, call.transport);
  if (!success(status)) return Result(aTHX_ call, name, status);
  if (g_script_debug) KessaPrintf(aTHX_ "  Command complete event:\n");
  // By now the command has succeeded. A failure to fill the script's hash still takes the place of
  // the ok result, so a failed result from this function does not prove that the command was not
  // carried out.
  failure = ConvertParametersToHash(aTHX_ call.transport, event, event_hash);
  return failure != nullptr ? failure : Result(aTHX_ call, name, eSTAT_ok);
}

SV* WaitForEvent(pTHX_ const Call_t& call) {
  const char* name = "WaitForEvent";
  HV* event_hash = nullptr;
  SV* failure = CheckEventHashArgument(aTHX_ call.Sv(0), event_hash, call.transport, name);
  if (failure != nullptr) return failure;
  if (g_script_debug) KessaPrintf(aTHX_ "Wait for packet on \"%s\":\n", call.transport != nullptr ? call.transport : "any");
  BTEventContainer_t event;
  status_t status = Client().WaitForEvent(event, call.transport, call.Int32(1));
  // With no_timeout_exception set, an elapsed wait counts as success: the script finds the single
  // entry event => "timeout" in its hash instead of getting a failure. Clear drops whatever the
  // wait may have left in the container. Other failures are reported as usual.
  if (status == eSTAT_timeout_elapsed && call.Flag(2)) {
    status = eSTAT_ok;
    event.Clear();
    event.AddStringParameter("event", "timeout");
  }
  if (!success(status)) return Result(aTHX_ call, name, status);
  if (g_script_debug) KessaPrintf(aTHX_ "  Packet:\n");
  failure = ConvertParametersToHash(aTHX_ call.transport, event, event_hash);
  return failure != nullptr ? failure : Result(aTHX_ call, name, eSTAT_ok);
}

// Serves both forms of the wait. The key and the value come together: WaitForSpecificEvent passes
// null for both, and the SE form passes two texts, which is why the trace tests the key alone
// before it prints both. Both forms report as WaitForSpecificEvent.
SV* WaitForSpecific(pTHX_ const Call_t& call, const char* event_name, const char* key, const char* value,
                    SV* event_argument, int32 timeout) {
  const char* name = "WaitForSpecificEvent";
  HV* event_hash = nullptr;
  SV* failure = CheckEventHashArgument(aTHX_ event_argument, event_hash, call.transport, name);
  if (failure != nullptr) return failure;
  if (g_script_debug) {
    if (key != nullptr) {
      KessaPrintf(aTHX_ "Wait for specific event %s, %s eq %s on \"%s\":\n", event_name, key, value,
                  call.TraceTransport());
    } else {
      KessaPrintf(aTHX_ "Wait for specific event %s on \"%s\":\n", event_name, call.TraceTransport());
    }
  }
  BTEventContainer_t event;
  status_t status = Client().WaitForSpecificEvent(event_name, key, value, &event, call.transport, timeout);
  if (!success(status)) return Result(aTHX_ call, name, status);
  if (g_script_debug) KessaPrintf(aTHX_ "  Event:\n");
  failure = ConvertParametersToHash(aTHX_ call.transport, event, event_hash);
  return failure != nullptr ? failure : Result(aTHX_ call, name, eSTAT_ok);
}

SV* WaitForSpecificEvent(pTHX_ const Call_t& call) {
  return WaitForSpecific(aTHX_ call, call.Text(0), nullptr, nullptr, call.Sv(1), call.Int32(2));
}

SV* WaitForSpecificEventSE(pTHX_ const Call_t& call) {
  return WaitForSpecific(aTHX_ call, call.Text(0), call.Text(1), call.Text(2), call.Sv(3), call.Int32(4));
}

SV* CompleteAuthentication(pTHX_ const Call_t& call) {
  const char* name = "CompleteAuthentication";
  const char* peer = call.Text(0);
  // Scripts write the text NULL for a link key or PIN code they do not have, and it becomes a null
  // pointer here. The comparison is exact, so "null" in small letters goes on as an ordinary text.
  const char* link_key = std::strcmp(call.Text(1), "NULL") == 0 ? nullptr : call.Text(1);
  const char* pin_code = std::strcmp(call.Text(2), "NULL") == 0 ? nullptr : call.Text(2);
  const char* completion = call.Text(3);
  HV* event_hash = nullptr;
  SV* failure = CheckEventHashArgument(aTHX_ call.Sv(4), event_hash, call.transport, name);
  if (failure != nullptr) return failure;
  if (g_script_debug) {
    KessaPrintf(aTHX_ "Complete authentication with %s waiting for %s on \"%s\":\n", peer, completion,
                call.TraceTransport());
  }
  BTEventContainer_t result;
  status_t status =
      Client().CompleteAuthentication(peer, completion, link_key, pin_code, &result, call.transport, call.Int32(5));
  if (!success(status)) return Result(aTHX_ call, name, status);
  if (g_script_debug) KessaPrintf(aTHX_ "  Authentication completion parameters:\n");
  failure = ConvertParametersToHash(aTHX_ call.transport, result, event_hash);
  return failure != nullptr ? failure : Result(aTHX_ call, name, eSTAT_ok);
}

SV* SendACLData(pTHX_ const Call_t& call) {
  const char* name = "SendACLData";
  int64 handle = call.Int(0);
  // A connection handle has 12 bits, so 0 to 4095 are valid. The full 64-bit value is tested
  // before the cast to uint16 below: 65537 is refused here, whereas after the cast it would pass
  // as 1.
  if (handle < 0 || handle >= 4096) return Result(aTHX_ call, name, eSTAT_invalid_connection_handle);
  const char* text = call.Text(1);
  std::string data;
  std::vector<uint8> bytes;
  // The bytes are read from the scalar with their length, since a data string may hold zeros after
  // "TEXT: " and the C string would end at the first one. The C string in text is used for the
  // trace line alone.
  if (!GetScriptBytes(aTHX_ call.Sv(1), data) || !ParseDataString(data.data(), data.size(), bytes))
    return Result(aTHX_ call, name, eSTAT_invalid_parameter);
  if (g_script_debug) {
    KessaPrintf(aTHX_
                "Send ACL data on \"%s\", Connection_Handle %d, packet_boundary_flag %d, broadcast_flag %d:\n"
                "    \"%s\"\n",
                call.TraceTransport(), (int)handle, (int)call.Int32(2), (int)call.Int32(3), text);
  }
  BTCommandContainer_t request;
  request.SetConnectionHandle((uint16)handle);
  request.SetPacketBoundaryFlag((uint8)call.Int(2));
  request.SetBroadcastFlag((uint8)call.Int(3));
  request.SetData(bytes.data(), (int32)bytes.size());
  return Result(aTHX_ call, name, Client().Request(call.transport, eKRQ_send_acl, request));
}

// One request code covers both directions, and the flag picks the name for the result: when ACL
// receipt is being turned off, a failure is reported as DisableACLReceipt. The trace format takes
// the verb first and the transport second.
SV* EnableSwitch(pTHX_ const Call_t& call, uint32 code, const char* enable_name, const char* disable_name,
                 const char* trace) {
  bool enable = call.Flag(0);
  if (g_script_debug) KessaPrintf(aTHX_ trace, enable ? "Enable" : "Disable", call.TraceTransport());
  return Result(aTHX_ call, enable ? enable_name : disable_name, Client().RequestEnable(call.transport, code, enable));
}

SV* EnableACLReceipt(pTHX_ const Call_t& call) {
  return EnableSwitch(aTHX_ call, eKRQ_enable_acl, "EnableACLReceipt", "DisableACLReceipt", "%s ACL data on \"%s\"\n");
}

SV* EnableNumCompletedPackets(pTHX_ const Call_t& call) {
  return EnableSwitch(aTHX_ call, eKRQ_enable_ncp, "EnableNumCompletedPackets", "DisableNumCompletedPackets",
                      "%s Number of Completed Packets event on \"%s\"\n");
}

SV* OverrideACLBufferSize(pTHX_ const Call_t& call) {
  const char* transport = call.Text(0);
  if (g_script_debug) KessaPrintf(aTHX_ "OverrideACLBufferSize \"%d\" on transport %s\n", (int)call.Int32(1), transport);
  char text[16];
  // The number travels as decimal text, cut to 16 bits first: 1021 goes out as "1021" and 65537 as
  // "1". The trace line above shows the value before that cut.
  std::snprintf(text, sizeof text, "%0d", (int)(uint16)call.Int(1));
  return MakeScriptResult(aTHX_ transport, "OverrideACLBufferSize",
                          Client().RequestText(transport, eKRQ_override_acl_size, text));
}

// ---- Serial lines, modes, logging and diagnostics ---------------------------------------

SV* SetUPRXLow(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Set UPRX %s on \"%s\"\n", call.Flag(0) ? "low" : "high", call.TraceTransport());
  return Result(aTHX_ call, "SetUPRXLow", Client().RequestEnable(call.transport, eKRQ_uprx_low, call.Flag(0)));
}

// A nonzero argument means high here, while in SetUPRXLow it means low. The flag goes into the
// request unchanged in both, and the request code carries the meaning.
SV* SetDTRHigh(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Set DTR %s on \"%s\"\n", call.Flag(0) ? "high" : "low", call.TraceTransport());
  return Result(aTHX_ call, "SetDTRHigh", Client().RequestEnable(call.transport, eKRQ_dtr_high, call.Flag(0)));
}

SV* ReadCTS(pTHX_ const Call_t& call) {
  const char* transport = call.Text(0);
  if (g_script_debug) KessaPrintf(aTHX_ "ReadCTS on \"%s\"\n", transport);
  int32 state = -1;
  // Sets -1 again after a failure, whatever the call may have written to the state before it
  // failed. The script gets a plain integer, so -1 is its one sign that the line could not be
  // read.
  if (!success(Client().ReadCTS(transport, state))) state = -1;
  g_status_detail[0] = 0;  // no failure text carries it
  return IntegerResult(aTHX_ state);
}

SV* ToggleRTS(pTHX_ const Call_t& call) {
  const char* transport = call.Text(0);
  if (g_script_debug) KessaPrintf(aTHX_ "ToggleRTS on \"%s\"\n", transport);
  char text[16];
  // The longest 32-bit number, -2147483648, has 11 characters, so with the terminating zero it
  // fits in the 16 bytes.
  std::snprintf(text, sizeof text, "%0d", (int)call.Int32(1));
  return MakeScriptResult(aTHX_ transport, "ToggleRTS", Client().RequestText(transport, eKRQ_toggle_rts, text));
}

SV* EnableDTRasBT_WAKE(pTHX_ const Call_t& call) {
  bool active_high = call.Flag(0);
  if (g_script_debug) {
    KessaPrintf(aTHX_ "Enable DTR control of BT_WAKE (%s, idle threshold %d ms) on \"%s\"\n",
                active_high ? "active high" : "active low", (int)call.Int32(1), call.TraceTransport());
  }
  // Enabling and disabling share one request code and differ in the enable flag. Enabling also
  // carries the idle threshold and the polarity, so it builds the request itself, while
  // DisableDTRasBT_WAKE needs no more than RequestEnable.
  BTCommandContainer_t request;
  request.SetEnableFlag(true);
  request.AddIntParameter("idle_threshold", (uint32)call.Int32(1), false);
  request.AddIntParameter("active_high", active_high ? 1 : 0, false);
  return Result(aTHX_ call, "EnableDTRasBT_WAKE", Client().Request(call.transport, eKRQ_dtr_wake, request));
}

SV* DisableDTRasBT_WAKE(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Disable DTR control of BT_WAKE on \"%s\"\n", call.TraceTransport());
  return Result(aTHX_ call, "DisableDTRasBT_WAKE", Client().RequestEnable(call.transport, eKRQ_dtr_wake, false));
}

SV* ResetDeviceWithDTRStrobe(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Reset device on \"%s\" with DTR strobe\n", call.TraceTransport());
  // Stays empty, as the request code says all there is to say.
  BTCommandContainer_t request;
  return Result(aTHX_ call, "ResetDeviceWithDTRStrobe", Client().Request(call.transport, eKRQ_dtr_reset, request));
}

SV* TolerateUSBFramingErrors(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Tolerate USB framing error \"%s\"\n", call.TraceTransport());
  BTCommandContainer_t request;
  return Result(aTHX_ call, "TolerateUSBFramingErrors",
                Client().Request(call.transport, eKRQ_tolerate_errors, request));
}

// For switches that take the transport as their first ordinary argument and have no _MT form. The
// flag is therefore argument 1, and the result is made with the transport text and not with
// call.transport, which is null here.
SV* TransportSwitch(pTHX_ const Call_t& call, uint32 code, const char* name) {
  const char* transport = call.Text(0);
  if (g_script_debug) KessaPrintf(aTHX_ "%s %s  %d\n", name, transport, (int)call.Int32(1));
  return MakeScriptResult(aTHX_ transport, name, Client().RequestEnable(transport, code, call.Int(1) != 0));
}

SV* DeassertRTS(pTHX_ const Call_t& call) { return TransportSwitch(aTHX_ call, eKRQ_deassert_rts, "DeassertRTS"); }

SV* EnableRawByteMode(pTHX_ const Call_t& call) {
  return TransportSwitch(aTHX_ call, eKRQ_raw_mode, "EnableRawByteMode");
}

SV* SendRawBytes(pTHX_ const Call_t& call) {
  const char* name = "SendRawBytes";
  const char* transport = call.Text(0);
  if (g_script_debug) KessaPrintf(aTHX_ "SendRawBytes %s \n", transport);
  // Takes the steps of SendCommandHash by itself, because those read the hash from argument 0 and
  // the transport from call.transport. Here the transport is argument 0 and the hash is argument
  // 1.
  if (!IsHashRef(aTHX_ call.Sv(1))) {
    KessaPrintf(aTHX_ "Kessa USAGE ERROR: %s should be called with a reference to a command hash\n", name);
    return MakeScriptResult(aTHX_ transport, name, eSTAT_invalid_parameter);
  }
  if (g_script_debug) KessaPrintf(aTHX_ "SendRawBytes to \"%s\":\n", transport);
  BTCommandContainer_t request;
  status_t status = ConvertHashToParameters(aTHX_ (HV*)SvRV(call.Sv(1)), request);
  // A failed conversion skips the request, and its status reaches the script through the same
  // return as a failed request.
  if (success(status)) status = Client().Request(transport, eKRQ_raw_bytes, request);
  return MakeScriptResult(aTHX_ transport, name, status);
}

// These settings go to the server and not to one transport, so the request names none. The
// function's name goes to the client as well as into the result.
SV* ServerSwitch(pTHX_ const Call_t& call, uint32 code, const char* name) {
  if (g_script_debug) KessaPrintf(aTHX_ "%s \"%d\"\n", name, (int)call.Int32(0));
  return Result(aTHX_ call, name, Client().ServerRequestEnable(code, call.Flag(0), name));
}

SV* UseUSBExclusiveAccess(pTHX_ const Call_t& call) {
  return ServerSwitch(aTHX_ call, eKRQ_usb_exclusive, "UseUSBExclusiveAccess");
}

SV* RecoverFromUnsupported(pTHX_ const Call_t& call) {
  return ServerSwitch(aTHX_ call, eKRQ_recover_unsupported, "RecoverFromUnsupported");
}

SV* SwitchProprietaryMode(pTHX_ const Call_t& call) {
  return ServerSwitch(aTHX_ call, eKRQ_proprietary, "SwitchProprietaryMode");
}

SV* Log(pTHX_ const Call_t& call) {
  constexpr size_t cLongestText = 900;
  constexpr size_t cCutLength = 899;
  const char* name = call.transport != nullptr ? call.transport : "";
  size_t name_length = std::strlen(name);
  // Pads the name so that the texts line up: "com3" has 4 characters and gets 10 blanks, which
  // makes 14 columns. A name longer than 14 characters gets 14 blanks, as the subtraction would
  // wrap below zero.
  size_t blanks = name_length <= 14 ? 14 - name_length : 14;
  std::string text = call.Text(0);
  // A text of 900 characters stays whole, while one of 901 or more is cut to 899. The debug log
  // and the client both get the text after this cut.
  if (text.size() > cLongestText) text.resize(cCutLength);
  // The line goes out through the debug log; the script's own buffered
  // prints come first.
  PerlIO_flush(PerlIO_stdout());
  LogDebugMessage("[%s]:%s %s\n", name, std::string(blanks, ' ').c_str(), text.c_str());
  // An empty transport name counts as none, so calling Kessa_Log_MT with "" goes out the same way
  // as calling Kessa_Log.
  const char* transport = name_length > 0 ? name : nullptr;
  return MakeScriptResult(aTHX_ transport, "Log", Client().Log(text.c_str(), transport));
}

SV* OpenLogFile(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Open log file \"%s\"\n", call.Text(0));
  return Result(aTHX_ call, "OpenLogFile", Client().OpenLogFile(call.Text(0)));
}

SV* CloseLogFile(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Close log file\n");
  return Result(aTHX_ call, "CloseLogFile", Client().CloseLogFile());
}

SV* AddLogBlockFilter(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "AddLogBlockFilter \"%s\"\n", call.Text(0));
  return Result(aTHX_ call, "AddLogBlockFilter",
                Client().ServerRequestText(eKRQ_block_filter, call.Text(0), "AddLogBlockFilter"));
}

SV* SetScoSpeechBandwidth(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "SetScoSpeechBandwidth %d\n", (int)call.Int32(0));
  char text[16];
  std::snprintf(text, sizeof text, "%0d", (int)call.Int32(0));
  return Result(aTHX_ call, "SetScoSpeechBandwidth",
                Client().ServerRequestText(eKRQ_sco_bandwidth, text, "SetScoSpeechBandwidth"));
}

SV* EnableDiagEvent(pTHX_ const Call_t& call) {
  bool enable = call.Flag(1);
  if (g_script_debug) {
    KessaPrintf(aTHX_ "%s diag event \"%s\" on \"%s\"\n", enable ? "Enable" : "Disable", call.Text(0),
                call.TraceTransport());
  }
  BTCommandContainer_t request;
  request.SetEnableFlag(enable);
  request.SetText(call.Text(0));
  return Result(aTHX_ call, "EnableDiagEvent", Client().Request(call.transport, eKRQ_diag_event, request));
}

SV* SetDiagPollInterval(pTHX_ const Call_t& call) {
  if (g_script_debug) {
    KessaPrintf(aTHX_ "Set diagnostics poll interval on \"%s\" to %d ms\n", call.TraceTransport(), (int)call.Int32(0));
  }
  BTCommandContainer_t request;
  // The poll interval travels in the request's timeout field, in milliseconds.
  request.SetTimeout(call.Int32(0));
  return Result(aTHX_ call, "SetDiagPollInterval", Client().Request(call.transport, eKRQ_diag_poll, request));
}

SV* HarpwiseVersion(pTHX_ const Call_t& call) {
  const char* name = "HarpwiseVersion";
  SV* reference = call.Sv(0);
  if (SvGMAGICAL(reference)) mg_get(reference);
  // The version is written through the reference, so it must lead to a scalar that can be changed.
  // Perl numbers its types so that arrays, hashes and code come at SVt_PVAV or above. This is
  // settled before the client is asked, and a bad reference is reported as eSTAT_unknown_error.
  if (!SvROK(reference) || SvREADONLY(SvRV(reference)) || SvTYPE(SvRV(reference)) >= SVt_PVAV) {
    return Result(aTHX_ call, name, eSTAT_unknown_error);
  }
  std::string version;
  status_t status = Client().GetVersion(version);
  if (!success(status)) return Result(aTHX_ call, name, status);
  SV* target = SvRV(reference);
  sv_setpvn(target, version.data(), version.size());
  // sv_setpvn does not run set magic itself. Without this line a tied variable would not be told
  // of its new value.
  SvSETMAGIC(target);
  return Result(aTHX_ call, name, eSTAT_ok);
}

// ---- L2CAP --------------------------------------------------------------------------------

SV* EnableL2CAP(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Enable L2CAP services on \"%s\"\n", call.TraceTransport());
  return Result(aTHX_ call, "EnableL2CAP", Client().EnableL2CAP(call.transport, call.Flag(0), call.Flag(1)));
}

SV* DisableL2CAP(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Disable L2CAP services on \"%s\"\n", call.TraceTransport());
  return Result(aTHX_ call, "DisableL2CAP", Client().DisableL2CAP(call.transport));
}

SV* ConnectL2CAPbyBD_ADDR(pTHX_ const Call_t& call) {
  if (g_script_debug)
    KessaPrintf(aTHX_ "Connect L2CAP \"%s\" on \"%s\" to %s\n", call.Text(2), call.TraceTransport(), call.Text(1));
  // The peer is named by address here, with 0 in the place of the handle.
  // ConnectL2CAPbyConn_Handle passes a null address and a real handle instead. The two disconnect
  // functions follow the same pattern, and the two forms of a pair report under one name.
  return Result(aTHX_ call, "ConnectL2CAP",
                Client().ConnectL2CAP(call.transport, call.Flag(0), call.Text(1), 0, call.Text(2)));
}

SV* ConnectL2CAPbyConn_Handle(pTHX_ const Call_t& call) {
  const int64 handle = call.Int(1);
  // The same 12-bit limit as in SendACLData, and tested before the cast for the same reason: 4096
  // and negative numbers end here.
  if (handle < 0 || handle >= 4096) return Result(aTHX_ call, "ConnectL2CAP", eSTAT_invalid_connection_handle);
  if (g_script_debug)
    KessaPrintf(aTHX_ "Connect L2CAP \"%s\" on \"%s\", Connection_Handle %d\n", call.Text(2), call.TraceTransport(),
                (int)handle);
  return Result(aTHX_ call, "ConnectL2CAP",
                Client().ConnectL2CAP(call.transport, call.Flag(0), nullptr, (uint16)handle, call.Text(2)));
}

SV* DisconnectL2CAPbyBD_ADDR(pTHX_ const Call_t& call) {
  if (g_script_debug)
    KessaPrintf(aTHX_ "Disconnect L2CAP \"%s\" on \"%s\" to %s\n", call.Text(1), call.TraceTransport(), call.Text(0));
  return Result(aTHX_ call, "DisconnectL2CAP", Client().DisconnectL2CAP(call.transport, call.Text(0), 0, call.Text(1)));
}

SV* DisconnectL2CAPbyConn_Handle(pTHX_ const Call_t& call) {
  const int64 handle = call.Int(0);
  if (handle < 0 || handle >= 4096) return Result(aTHX_ call, "DisconnectL2CAP", eSTAT_invalid_connection_handle);
  return Result(aTHX_ call, "DisconnectL2CAP",
                Client().DisconnectL2CAP(call.transport, nullptr, (uint16)handle, call.Text(1)));
}

// ---- HID -------------------------------------------------------------------------------------

// The command hash of argument 1, checked, traced as what is sent, and
// converted into the parameters that send sends on a profile's channel.
template <typename Send>
SV* SendCommandHash(pTHX_ const Call_t& call, const char* name, const char* what, Send send) {
  // The profile functions have the peer as argument 0, so the hash is argument 1. The overload
  // above reads the hash from argument 0 and sends a request by its code. The compiler tells the
  // two apart by the types of the arguments after call.
  SV* failure = CheckCommandHash(aTHX_ call, call.Sv(1), name);
  if (failure != nullptr) return failure;
  if (g_script_debug) KessaPrintf(aTHX_ "Send %s to \"%s\":\n", what, call.TraceTransport());
  BTProtocolContainer_t parameters;
  failure = ConvertCommandHash(aTHX_ call, call.Sv(1), name, parameters);
  if (failure != nullptr) return failure;
  return Result(aTHX_ call, name, send(parameters));
}

SV* SendHIDCommand(pTHX_ const Call_t& call, const char* bd_addr, uint16 handle) {
  // The lambda captures by reference. That holds because SendCommandHash calls it before it
  // returns and does not keep it.
  return SendCommandHash(aTHX_ call, "SendHIDCommand", "HID command", [&](const BTProtocolContainer_t& parameters) {
    return Client().SendHIDCommand(call.transport, bd_addr, handle, parameters);
  });
}

SV* SendHIDCommandbyBD_ADDR(pTHX_ const Call_t& call) { return SendHIDCommand(aTHX_ call, call.Text(0), 0); }

// The HID and over-the-air functions by handle send its low 16 bits as they
// are: the server and the profile judge the handle.
SV* SendHIDCommandbyConn_Handle(pTHX_ const Call_t& call) {
  // No range test is made, so 70000 goes out as 4464 and -1 as 65535.
  return SendHIDCommand(aTHX_ call, nullptr, (uint16)(uint64)call.Int(0));
}

SV* SetActiveHIDReportDescriptorbyBD_ADDR(pTHX_ const Call_t& call) {
  if (g_script_debug)
    KessaPrintf(aTHX_ "Set active HID report descriptor on \"%s\" for %s to \"%s\"\n", call.TraceTransport(),
                call.Text(0), call.Text(1));
  return Result(aTHX_ call, "SetActiveHIDReportDescriptor",
                Client().SetActiveHIDReportDescriptor(call.transport, call.Text(0), 0, call.Text(1)));
}

SV* SetActiveHIDReportDescriptorbyConn_Handle(pTHX_ const Call_t& call) {
  const uint16 handle = (uint16)(uint64)call.Int(0);
  if (g_script_debug)
    KessaPrintf(aTHX_ "Set active HID report descriptor on \"%s\", Connection_Handle %d to \"%s\"\n",
                call.TraceTransport(), (int)handle, call.Text(1));
  return Result(aTHX_ call, "SetActiveHIDReportDescriptor",
                Client().SetActiveHIDReportDescriptor(call.transport, nullptr, handle, call.Text(1)));
}

// ---- Over-the-air firmware update ------------------------------------------------------------

SV* InitiateOTAFWU(pTHX_ const Call_t& call, const char* bd_addr, uint16 handle) {
  // Works as SendHIDCommand does: by address the handle is 0, and by handle the address is null.
  // The hash is checked and converted before the client is called at all.
  return SendCommandHash(aTHX_ call, "InitiateOTAFWU", "initiate OTAFWU command",
                         [&](const BTProtocolContainer_t& parameters) {
                           return Client().InitiateOTAFWU(call.transport, bd_addr, handle, parameters);
                         });
}

SV* InitiateOTAFWUbyBD_ADDR(pTHX_ const Call_t& call) { return InitiateOTAFWU(aTHX_ call, call.Text(0), 0); }

SV* InitiateOTAFWUbyConn_Handle(pTHX_ const Call_t& call) {
  return InitiateOTAFWU(aTHX_ call, nullptr, (uint16)(uint64)call.Int(0));
}

// ---- Throughput tests -----------------------------------------------------------------------

SV* ExecuteThroughputTest(pTHX_ const Call_t& call, uint32 code, const char* name, const char* trace) {
  SV* failure = CheckCommandHash(aTHX_ call, call.Sv(0), name);
  if (failure != nullptr) return failure;
  // The header, then the hash's members as they are converted.
  if (g_script_debug) KessaPrintf(aTHX_ trace, call.TraceTransport());
  BTCommandContainer_t request;
  failure = ConvertCommandHash(aTHX_ call, call.Sv(0), name, request);
  if (failure != nullptr) return failure;
  std::vector<uint8> data;
  // The data argument has kind x, so KessaEntry has not read it yet. Its value is fetched once
  // here, and SvPV_nomg_const below then reads it without running a tied variable's FETCH a second
  // time.
  SvGETMAGIC(call.Sv(1));
  // This flag decides how the argument is read, and no more. Whether the data is then treated as a
  // path is decided in the client, by a Data_Mode of "File" in the command hash. A script that
  // names a file should therefore give both.
  if (call.Flag(2)) {
    // A text, with its terminating zero; one with a zero inside would be cut.
    STRLEN length = 0;
    const char* text = SvPV_nomg_const(call.Sv(1), length);
    if (std::memchr(text, 0, length) != nullptr) return Result(aTHX_ call, name, eSTAT_invalid_parameter);
    data.assign(text, text + length);
    // The zero is part of the data: "ab" makes three bytes. In file mode the client takes the path
    // up to the first zero, makes it absolute and adds a zero of its own.
    data.push_back(0);
  } else {
    std::string bytes;
    // Without the flag the argument is a data string such as "01 FF". The bytes are taken from the
    // scalar with their length, so zeros after "TEXT: " are kept.
    if (!GetScriptBytes(aTHX_ call.Sv(1), bytes) || !ParseDataString(bytes.data(), bytes.size(), data))
      return Result(aTHX_ call, name, eSTAT_invalid_parameter);
  }
  // The vector is moved into the client's by-value parameter, which the client may rewrite in file
  // mode. It must not be used here afterwards.
  return Result(aTHX_ call, name, Client().ExecuteThroughputTest(call.transport, code, request, std::move(data)));
}

SV* ExecuteThroughputTxTest(pTHX_ const Call_t& call) {
  // The four-letter codes are multi-character literals, whose value is up to the compiler. GCC and
  // Clang put the first letter in the highest byte, so 'ettt' is 0x65747474. A compiler with
  // another order would send other codes.
  return ExecuteThroughputTest(aTHX_ call, 'ettt', "ExecuteThroughputTxTest",
                               "Send execute throughput transmit test to \"%s\"\n");
}

SV* ExecuteThroughputRxTest(pTHX_ const Call_t& call) {
  return ExecuteThroughputTest(aTHX_ call, 'etrt', "ExecuteThroughputRxTest",
                               "Send execute throughput receive test to \"%s\":\n");
}

SV* AbortThroughputTest(pTHX_ const Call_t& call, uint32 code, const char* name, const char* trace) {
  // The range is tested on the 64-bit value, before the trace and the request, so the casts to int
  // and uint16 below lose nothing.
  const int64 handle = call.Int(0);
  if (handle < 0 || handle >= 4096) return Result(aTHX_ call, name, eSTAT_invalid_connection_handle);
  if (g_script_debug) KessaPrintf(aTHX_ trace, call.TraceTransport(), (int)handle);
  return Result(aTHX_ call, name, Client().AbortThroughputTest(call.transport, code, (uint16)handle));
}

SV* AbortThroughputTxTest(pTHX_ const Call_t& call) {
  return AbortThroughputTest(aTHX_ call, 'attt', "AbortThroughputTxTest",
                             "Abort throughput Tx test on \"%s\", Connection_Handle %d\n");
}

SV* AbortThroughputRxTest(pTHX_ const Call_t& call) {
  return AbortThroughputTest(aTHX_ call, 'atrt', "AbortThroughputRxTest",
                             "Abort throughput Rx test on \"%s\", Connection_Handle %d\n");
}

// ---- SCO tests ------------------------------------------------------------------------------

SV* ExecuteSCOTest(pTHX_ const Call_t& call, uint32 code, const char* name, const char* trace) {
  // Follows ExecuteThroughputTest without the data argument: the hash alone makes up the request.
  SV* failure = CheckCommandHash(aTHX_ call, call.Sv(0), name);
  if (failure != nullptr) return failure;
  // The header, then the hash's members as they are converted.
  if (g_script_debug) KessaPrintf(aTHX_ trace, call.TraceTransport());
  BTCommandContainer_t request;
  failure = ConvertCommandHash(aTHX_ call, call.Sv(0), name, request);
  if (failure != nullptr) return failure;
  return Result(aTHX_ call, name, Client().ExecuteSCOTest(call.transport, code, request));
}

SV* ExecuteSCOTxTest(pTHX_ const Call_t& call) {
  return ExecuteSCOTest(aTHX_ call, 'estt', "ExecuteSCOTxTest", "Send execute SCO transmit test to \"%s\":\n");
}

SV* ExecuteSCORxTest(pTHX_ const Call_t& call) {
  return ExecuteSCOTest(aTHX_ call, 'esrt', "ExecuteSCORxTest", "Send execute SCO receive test to \"%s\":\n");
}

SV* AbortSCOTest(pTHX_ const Call_t& call, uint32 code, const char* name, const char* trace) {
  // The same limits as for the throughput tests, so 4095 is the highest handle that gets through
  // to the client.
  const int64 handle = call.Int(0);
  if (handle < 0 || handle >= 4096) return Result(aTHX_ call, name, eSTAT_invalid_connection_handle);
  if (g_script_debug) KessaPrintf(aTHX_ trace, call.TraceTransport(), (int)handle);
  return Result(aTHX_ call, name, Client().AbortSCOTest(call.transport, code, (uint16)handle));
}

SV* AbortSCOTxTest(pTHX_ const Call_t& call) {
  return AbortSCOTest(aTHX_ call, 'astt', "AbortSCOTxTest", "Abort SCO Tx test on \"%s\", Connection_Handle = %d\n");
}

SV* AbortSCORxTest(pTHX_ const Call_t& call) {
  return AbortSCOTest(aTHX_ call, 'asrt', "AbortSCORxTest", "Abort SCO Rx test on \"%s\", Connection_Handle = %d\n");
}

// ---- Release ------------------------------------------------------------------------------

SV* ReleaseConfigData(pTHX_ const Call_t& call) {
  const char* name = "ReleaseConfigData";
  SV* failure = CheckCommandHash(aTHX_ call, call.Sv(0), name);
  if (failure != nullptr) return failure;
  if (g_script_debug) KessaPrintf(aTHX_ "Send release config config data command:\n");
  // No transport is involved: the row has no _MT form, and the client call takes nothing but the
  // parameters.
  BTProtocolContainer_t parameters;
  failure = ConvertCommandHash(aTHX_ call, call.Sv(0), name, parameters);
  if (failure != nullptr) return failure;
  return Result(aTHX_ call, name, Client().ReleaseConfigData(parameters));
}

// ---- Burn image ---------------------------------------------------------------------------

// Adds what an older script leaves out of the request, and prints the notice
// that says so.
void ApplyOlderScriptDefaults(pTHX_ BTProtocolContainer_t& parameters, OlderScriptRequest_t request) {
  std::string notice;
  AddOlderScriptDefaults(parameters, request, notice);
  // The notice is passed as an argument and not as the format, so a percent sign in it is printed
  // as it stands.
  if (!notice.empty()) KessaPrintf(aTHX_ "%s", notice.c_str());
}

SV* GenerateBurnImage(pTHX_ const Call_t& call) {
  const char* name = "GenerateBurnImage";
  SV* failure = CheckCommandHash(aTHX_ call, call.Sv(0), name);
  if (failure != nullptr) return failure;
  BTProtocolContainer_t parameters;
  failure = ConvertCommandHash(aTHX_ call, call.Sv(0), name, parameters);
  if (failure != nullptr) return failure;
  // Comes after the conversion because the defaults are added to the converted parameters, and
  // before the request so that they go out with it.
  ApplyOlderScriptDefaults(aTHX_ parameters, eOSR_burn_image);
  return Result(aTHX_ call, name, Client().GenerateBurnImage(parameters));
}

// ---- Download -----------------------------------------------------------------------------

}  // namespace

// btclient_download.cpp
status_t InitiateDownloadRequest(BTClient_t& client, const char* transport, const BTProtocolContainer_t& parameters);
// Declared between the two unnamed namespaces, as the functions are defined in
// btclient_download.cpp: inside one, each declaration would mean a separate function with internal
// linkage, and the link would fail. The count is the length of numbers. A command without numbers
// passes null and 0, and one without a text passes null for both text_name and text.
status_t ManualDownloadRequest(BTClient_t& client, const char* transport, uint32 code, const int64* numbers,
                               int32 count, const char* text_name, const char* text);

namespace {

SV* InitiateDownload(pTHX_ const Call_t& call) {
  const char* name = "InitiateDownload";
  SV* failure = CheckCommandHash(aTHX_ call, call.Sv(0), name);
  if (failure != nullptr) return failure;
  if (g_script_debug) KessaPrintf(aTHX_ "Send execute download command to \"%s\":\n", call.TraceTransport());
  BTProtocolContainer_t parameters;
  failure = ConvertCommandHash(aTHX_ call, call.Sv(0), name, parameters);
  if (failure != nullptr) return failure;
  // The same step as for the burn image, with the value that selects the defaults of a download.
  ApplyOlderScriptDefaults(aTHX_ parameters, eOSR_download);
  return Result(aTHX_ call, name, InitiateDownloadRequest(Client(), call.transport, parameters));
}

SV* AbortDownload(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Abort download on \"%s\"\n", call.TraceTransport());
  return Result(aTHX_ call, "AbortDownload",
                ManualDownloadRequest(Client(), call.transport, 'abtd', nullptr, 0, nullptr, nullptr));
}

SV* ManualDownloadMediaSelect(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Download media select %s on \"%s\"\n", call.Text(0), call.TraceTransport());
  return Result(aTHX_ call, "ManualDownloadMediaSelect",
                ManualDownloadRequest(Client(), call.transport, 'mdms', nullptr, 0, "Media", call.Text(0)));
}

SV* ManualDownloadRead(pTHX_ const Call_t& call) {
  // The order is that of the row's argument names: bank, addr, length. The request gets the full
  // 64-bit values, and no range is tested here. The casts below serve the trace line alone.
  const int64 numbers[] = {call.Int(0), call.Int(1), call.Int(2)};
  if (g_script_debug)
    KessaPrintf(aTHX_ "Manual download read on \"%s\" from bank %d, addr 0x%04X, length %02X\n", call.TraceTransport(),
                (int)numbers[0], (unsigned)numbers[1], (unsigned)numbers[2]);
  return Result(aTHX_ call, "ManualDownloadRead",
                ManualDownloadRequest(Client(), call.transport, 'mdrd', numbers, 3, nullptr, nullptr));
}

SV* ManualDownloadWrite(pTHX_ const Call_t& call) {
  const int64 numbers[] = {call.Int(0), call.Int(1)};
  if (g_script_debug)
    KessaPrintf(aTHX_ "Manual download write on \"%s\" to bank %d, addr 0x%04X,\n    \"%s\"\n", call.TraceTransport(),
                (int)numbers[0], (unsigned)numbers[1], call.Text(2));
  // The data goes on as the text the script gave, under the name "Data". It has kind t, so a zero
  // inside has already been refused, but it is not parsed into bytes here.
  return Result(aTHX_ call, "ManualDownloadWrite",
                ManualDownloadRequest(Client(), call.transport, 'mdwr', numbers, 2, "Data", call.Text(2)));
}

SV* ManualDownloadChipErase(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Manual download chip erase on \"%s\"\n", call.TraceTransport());
  return Result(aTHX_ call, "ManualDownloadChipErase",
                ManualDownloadRequest(Client(), call.transport, 'mdce', nullptr, 0, nullptr, nullptr));
}

SV* ManualDownloadSectorErase(pTHX_ const Call_t& call) {
  const int64 numbers[] = {call.Int(0), call.Int(1)};
  if (g_script_debug)
    KessaPrintf(aTHX_ "Manual download sector erase on \"%s\" to bank %d, addr 0x%04X\n", call.TraceTransport(),
                (int)numbers[0], (unsigned)numbers[1]);
  return Result(aTHX_ call, "ManualDownloadSectorErase",
                ManualDownloadRequest(Client(), call.transport, 'mdse', numbers, 2, nullptr, nullptr));
}

SV* ManualDownloadReset(pTHX_ const Call_t& call) {
  if (g_script_debug) KessaPrintf(aTHX_ "Manual download reset on \"%s\"\n", call.TraceTransport());
  return Result(aTHX_ call, "ManualDownloadReset",
                ManualDownloadRequest(Client(), call.transport, 'mdrs', nullptr, 0, nullptr, nullptr));
}

// ---- Local functions -------------------------------------------------------------------

uint32 g_system_time_base = 0;
// Stays 0 until a script calls SetElapsedTimerBase. Up to then ElapsedTimeMilliseconds returns the
// low 32 bits of the clock itself.
uint32 g_elapsed_timer_base = 0;

// Cut to 32 bits, the clock starts again at 0 after about 49.7 days. The differences taken from it
// are unsigned, so they stay right across one such turn: with a base of 0xFFFFFFF0, a reading of
// 0x10 gives 32.
uint32 ClockMs() { return (uint32)GetSystemTimeMs(); }

// The first call sets the base and returns 0, and later calls return the milliseconds since then.
// The base is shared by all scripts and interpreters in the process.
SV* SystemTime_ms(pTHX_ const Call_t&) {
  uint32 now = ClockMs();
  if (g_system_time_base == 0) {
    // A base of 0 means that none is set. A clock that reads exactly 0 is therefore stored as
    // 0xFFFFFFFF, one millisecond earlier: a reading of 5 then gives 6, and the next call does not
    // start over.
    g_system_time_base = now != 0 ? now : 0xFFFFFFFFu;
    return IntegerResult(aTHX_ 0);
  }
  // The difference is made unsigned before it is widened, so that with a 64-bit IV an interval
  // above 2147483647 ms does not come out negative.
  return IntegerResult(aTHX_ (IV)(uint32)(now - g_system_time_base));
}

// Its row has cF_no_lock, so it runs without the client's mutex and must not use the client.
SV* Wait_ms(pTHX_ const Call_t& call) {
  int64 milliseconds = call.Int(0);
  // A negative duration means no wait at all.
  if (milliseconds > 0) PlatformSleepMs((uint32)milliseconds);
  // Null makes KessaEntry return an empty list. A script that assigns the call to a scalar gets
  // undef.
  return nullptr;
}

// Moves the base to the present at each call, unlike SystemTime_ms, which keeps its first one. The
// two timers have separate bases and do not disturb each other.
SV* SetElapsedTimerBase(pTHX_ const Call_t&) {
  g_elapsed_timer_base = ClockMs();
  return nullptr;
}

SV* ElapsedTimeMilliseconds(pTHX_ const Call_t&) {
  return IntegerResult(aTHX_ (IV)(uint32)(ClockMs() - g_elapsed_timer_base));
}

SV* DataStringToByteArray(pTHX_ const Call_t& call) {
  const char* name = "DataStringToByteArray";
  SV* reference = call.Sv(1);
  if (SvGMAGICAL(reference)) mg_get(reference);
  std::vector<uint8> bytes;
  std::string text;
  // The order counts: SvRV may be used only once SvROK has shown a reference. The text is parsed
  // as a whole before the array is touched, so a bad data string leaves the array as it was.
  if (!SvROK(reference) || SvTYPE(SvRV(reference)) != SVt_PVAV || SvREADONLY(SvRV(reference)) ||
      !GetScriptBytes(aTHX_ call.Sv(0), text) || !ParseDataString(text.data(), text.size(), bytes)) {
    return Result(aTHX_ call, name, eSTAT_invalid_parameter);
  }
  AV* array = (AV*)SvRV(reference);
  // The bytes are added after what the array already holds, which is not cleared. av_push takes
  // over the one reference that newSVuv creates, so nothing is released here.
  for (uint8 byte : bytes) av_push(array, newSVuv(byte));
  return Result(aTHX_ call, name, eSTAT_ok);
}

SV* ByteArrayToDataString(pTHX_ const Call_t& call) {
  const char* name = "ByteArrayToDataString";
  SV* array_reference = call.Sv(0);
  SV* out_reference = call.Sv(1);
  // Both references may be tied variables, so their values are fetched before the flags are looked
  // at.
  if (SvGMAGICAL(array_reference)) mg_get(array_reference);
  if (SvGMAGICAL(out_reference)) mg_get(out_reference);
  if (!SvROK(array_reference) || SvTYPE(SvRV(array_reference)) != SVt_PVAV || !SvROK(out_reference) ||
      SvREADONLY(SvRV(out_reference)) || SvTYPE(SvRV(out_reference)) >= SVt_PVAV) {
    return Result(aTHX_ call, name, eSTAT_invalid_parameter);
  }
  AV* array = (AV*)SvRV(array_reference);
  // The top index is -1 for an empty array. Such an array is refused, although the empty text
  // would be a valid data string.
  SSize_t last = av_top_index(array);
  if (last < 0) return Result(aTHX_ call, name, eSTAT_invalid_parameter);
  std::vector<uint8> bytes;
  for (SSize_t index = 0; index <= last; index++) {
    // With 0 as the last argument, av_fetch does not create missing elements. A gap in the array
    // gives null and ends the call as an invalid parameter.
    SV** element = av_fetch(array, index, 0);
    if (element == nullptr || *element == nullptr) return Result(aTHX_ call, name, eSTAT_invalid_parameter);
    SV* value = *element;
    if (SvGMAGICAL(value)) mg_get(value);
    // Only a scalar that holds an integer passes. A text such as "65" is refused here and not
    // converted.
    if (!SvIOK(value)) return Result(aTHX_ call, name, eSTAT_invalid_parameter);
    // Perl keeps integers too large for a signed IV as unsigned ones, and each kind needs its own
    // accessor. Read as signed, such a value would look negative. Either way, 0 to 255 pass.
    if (SvIsUV(value) ? SvUVX(value) > 255 : (SvIVX(value) < 0 || SvIVX(value) > 255)) {
      return Result(aTHX_ call, name, eSTAT_invalid_parameter);
    }
    bytes.push_back((uint8)SvIVX(value));
  }
  std::string text = FormatDataString(bytes.data(), bytes.size());
  // Written after the last element has passed its test, so a bad element anywhere in the array
  // leaves the script's variable as it was.
  SV* target = SvRV(out_reference);
  sv_setpvn(target, text.data(), text.size());
  SvSETMAGIC(target);
  return Result(aTHX_ call, name, eSTAT_ok);
}

SV* DoesErrorMatch(pTHX_ const Call_t& call) {
  // A failure text has the form "<name> failed: <status text>". A text without the separator is no
  // failure and gives 0. If the separator occurs twice, the first one counts.
  const char* separator = std::strstr(call.Text(0), " failed: ");
  if (separator == nullptr) return IntegerResult(aTHX_ 0);
  // The low 32 bits count, so a script may give a code signed or unsigned: 3758096385 and
  // -536870911 both mean 0xE0000001.
  const status_t code = (status_t)(uint32)call.Int(1);
  // A program status code the table does not have is no failure this module
  // reports: it matches no text (and is no fault of the program's).
  if (((uint32)code >> 28) == 0xE && code != eSTAT_unknown_error && !IsRegisteredStatus(code)) {
    return IntegerResult(aTHX_ 0);
  }
  std::string expected = StatusText(code);
  const char* rest = separator + std::strlen(" failed: ");
  // Compares no more than the length of the expected text, so details after the status text do not
  // prevent a match.
  return IntegerResult(aTHX_ std::strncmp(rest, expected.c_str(), expected.size()) == 0 ? 1 : 0);
}

SV* EnableScriptDebug(pTHX_ const Call_t& call) {
  g_script_debug = call.Flag(0);
  return nullptr;
}

SV* EnterDebugger(pTHX_ const Call_t&) {
  // Without a debugger the trap would end the script.
  if (PlatformIsDebuggerAttached()) std::raise(SIGTRAP);
  return nullptr;
}

// ---- Error constants and constant ---------------------------------------------------------

template <status_t kStatus>
SV* ErrorConstant(pTHX_ const Call_t&) {
  // The status is a template argument because Implementation_t leaves no room for one: each
  // constant becomes a function of its own for the table. The text comes from StatusText, which
  // DoesErrorMatch also compares with.
  return TextResult(aTHX_ StatusText(kStatus));
}

SV* DieRequested(pTHX_ const Call_t&) {
  char text[16];
  // Gives the code as eight hexadecimal digits, whereas the other error constants give a status
  // text. With the terminating zero that takes 9 of the 16 bytes.
  std::snprintf(text, sizeof text, "%08X", eSTAT_log_and_die_called);
  return TextResult(aTHX_ text);
}

// Returns 0 for every name and gives its verdict in errno, which a script reads as $!: ENOENT for
// TESTVAL and EINVAL for other names. The second argument is converted by KessaEntry but not used.
SV* Constant(pTHX_ const Call_t& call) {
  SV* result = sv_2mortal(newSVnv(0.0));
  // Set after the scalar has been created, because an allocation may change errno.
  errno = std::strcmp(call.Text(0), "TESTVAL") == 0 ? ENOENT : EINVAL;
  return result;
}

// ---- The table --------------------------------------------------------------------------

#define FN(name, args, kinds, proto, impl) \
  { name, args, kinds, proto, impl, 0 }
// For rows whose _MT form is wanted too. A row with another flag, such as Kessa_Wait_ms, is
// written out in braces.
#define FN_MT(name, args, kinds, proto, impl) \
  { name, args, kinds, proto, impl, cF_with_mt }

// Names, kind letters and the indexes an implementation uses must agree by position, and the
// compiler does not check it. The transport of an _MT form is not counted: argument 0 is the first
// one written here. A prototype of \% lets a script write %hash and makes Perl pass a reference to
// it.
const Function_t c_functions[] = {
    // Transports, HCI commands and events.
    FN("Kessa_Open", "transport", "t", "$", Open),
    FN("Kessa_OpenUSBWaitForEnumeration", "transport, seconds", "ti", "$;$", OpenUSBWaitForEnumeration),
    FN_MT("Kessa_Close", "", "", "", Close),
    FN_MT("Kessa_SetProtocol", "protocol", "t", "$", SetProtocol),
    FN("Kessa_SetProtocolWithFeatures", "transport, protocol, features", "ttt", "$;$;$", SetProtocolWithFeatures),
    FN_MT("Kessa_SendHCICommand", "command_hash_ref", "x", "\\%", SendHCICommand),
    FN_MT("Kessa_SendHCICommandPTI8", "command_hash_ref", "x", "\\%", SendHCICommandPTI8),
    FN_MT("Kessa_SendHCICmdW4SuccessEvent", "command_hash_ref, timeout, event_hash_out_ref", "xie", "\\%;$;\\%",
          SendHCICmdW4SuccessEvent),
    FN_MT("Kessa_WaitForEvent", "event_hash_out_ref, timeout, no_timeout_exception", "eii", "\\%;$;$", WaitForEvent),
    FN_MT("Kessa_WaitForSpecificEvent", "event_name, event_hash_out_ref, timeout", "tei", "$;\\%;$",
          WaitForSpecificEvent),
    FN_MT("Kessa_WaitForSpecificEvent_SE", "event_name, sub_event_key, sub_event_value, event_hash_out_ref, timeout",
          "tttei", "$;$;$;\\%;$", WaitForSpecificEventSE),
    FN_MT("Kessa_CompleteAuthentication",
          "peer_bd_addr, link_key, pin_code, completion_event, event_hash_out_ref, timeout", "ttttei", "$;$;$;$;\\%;$",
          CompleteAuthentication),
    FN_MT("Kessa_SendACLData", "connection_handle, string, packet_boundary_flag, broadcast_flag", "idii", "$;$;$;$",
          SendACLData),
    FN_MT("Kessa_EnableACLReceipt", "enabled", "i", "$", EnableACLReceipt),
    FN_MT("Kessa_EnableNumCompletedPackets", "enabled", "i", "$", EnableNumCompletedPackets),
    FN("Kessa_OverrideACLBufferSize", "transport, nBufferByteSize", "ti", "$;$", OverrideACLBufferSize),

    // Serial lines, modes, logging and diagnostics.
    FN_MT("Kessa_SetUPRXLow", "low", "i", "$", SetUPRXLow),
    FN_MT("Kessa_SetDTRHigh", "high", "i", "$", SetDTRHigh),
    FN("Kessa_ReadCTS", "transport", "t", "$", ReadCTS),
    FN("Kessa_ToggleRTS", "transport, pausems", "ti", "$;$", ToggleRTS),
    FN_MT("Kessa_EnableDTRasBT_WAKE", "active_high, idle_threshold", "ii", "$;$", EnableDTRasBT_WAKE),
    FN_MT("Kessa_DisableDTRasBT_WAKE", "", "", nullptr, DisableDTRasBT_WAKE),
    FN_MT("Kessa_ResetDeviceWithDTRStrobe", "", "", nullptr, ResetDeviceWithDTRStrobe),
    FN_MT("Kessa_TolerateUSBFramingErrors", "", "", nullptr, TolerateUSBFramingErrors),
    FN("Kessa_DeassertRTS", "transport, deassert", "ti", "$;$", DeassertRTS),
    FN("Kessa_EnableRawByteMode", "transport, rawmode", "ti", "$;$", EnableRawByteMode),
    FN("Kessa_SendRawBytes", "transport, command_hash_ref", "tx", "$;$", SendRawBytes),
    FN("Kessa_UseUSBExclusiveAccess", "bExclusive", "i", "$", UseUSBExclusiveAccess),
    FN("Kessa_RecoverFromUnsupported", "bRecover", "i", "$", RecoverFromUnsupported),
    FN("Kessa_SwitchProprietaryMode", "bProprietary", "i", "$", SwitchProprietaryMode),
    FN_MT("Kessa_Log", "string", "t", "$", Log),
    FN("Kessa_OpenLogFile", "path", "t", "$", OpenLogFile),
    FN("Kessa_CloseLogFile", "", "", nullptr, CloseLogFile),
    FN("Kessa_AddLogBlockFilter", "filterdesc", "t", "$", AddLogBlockFilter),
    FN("Kessa_SetScoSpeechBandwidth", "bandwidthHz", "i", "$", SetScoSpeechBandwidth),
    FN_MT("Kessa_SendDiagCommand", "command_hash_ref", "x", "\\%", SendDiagCommand),
    FN_MT("Kessa_EnableDiagEvent", "command, enabled", "ti", "$;$", EnableDiagEvent),
    FN_MT("Kessa_SetDiagPollInterval", "interval_ms", "i", "$", SetDiagPollInterval),
    FN("Kessa_HarpwiseVersion", "version_string_out_ref", "x", "\\$", HarpwiseVersion),

    // Tests and profiles.
    FN_MT("Kessa_ExecuteThroughputTxTest", "command_hash_ref, data, file_mode", "xxi", "\\%;$;$",
          ExecuteThroughputTxTest),
    FN_MT("Kessa_AbortThroughputTxTest", "connection_handle", "i", "$", AbortThroughputTxTest),
    FN_MT("Kessa_ExecuteThroughputRxTest", "command_hash_ref, data, file_mode", "xxi", "\\%;$;$",
          ExecuteThroughputRxTest),
    FN_MT("Kessa_AbortThroughputRxTest", "connection_handle", "i", "$", AbortThroughputRxTest),
    FN_MT("Kessa_ExecuteSCOTxTest", "command_hash_ref", "x", "\\%", ExecuteSCOTxTest),
    FN_MT("Kessa_AbortSCOTxTest", "connection_handle", "i", "$", AbortSCOTxTest),
    FN_MT("Kessa_ExecuteSCORxTest", "command_hash_ref", "x", "\\%", ExecuteSCORxTest),
    FN_MT("Kessa_AbortSCORxTest", "connection_handle", "i", "$", AbortSCORxTest),
    FN_MT("Kessa_EnableL2CAP", "accept_incoming, switch_to_master_incoming", "ii", "$;$", EnableL2CAP),
    FN_MT("Kessa_DisableL2CAP", "", "", nullptr, DisableL2CAP),
    FN_MT("Kessa_ConnectL2CAPbyBD_ADDR", "allow_master_slave_switch, bd_addr, service", "itt", "$;$;$",
          ConnectL2CAPbyBD_ADDR),
    FN_MT("Kessa_ConnectL2CAPbyConn_Handle", "allow_master_slave_switch, conn_handle, service", "iit", "$;$;$",
          ConnectL2CAPbyConn_Handle),
    FN_MT("Kessa_DisconnectL2CAPbyBD_ADDR", "bd_addr, service", "tt", "$;$", DisconnectL2CAPbyBD_ADDR),
    FN_MT("Kessa_DisconnectL2CAPbyConn_Handle", "conn_handle, service", "it", "$;$", DisconnectL2CAPbyConn_Handle),
    FN_MT("Kessa_SendHIDCommandbyBD_ADDR", "bd_addr, command_hash_ref", "tx", "$;\\%", SendHIDCommandbyBD_ADDR),
    FN_MT("Kessa_SendHIDCommandbyConn_Handle", "conn_handle, command_hash_ref", "ix", "$;\\%",
          SendHIDCommandbyConn_Handle),
    FN_MT("Kessa_SetActiveHIDReportDescriptorbyBD_ADDR", "bd_addr, descriptor_name", "tt", "$;$",
          SetActiveHIDReportDescriptorbyBD_ADDR),
    FN_MT("Kessa_SetActiveHIDReportDescriptorbyConn_Handle", "conn_handle, descriptor_name", "it", "$;$",
          SetActiveHIDReportDescriptorbyConn_Handle),
    FN_MT("Kessa_InitiateOTAFWUbyBD_ADDR", "bd_addr, params_hash_ref", "tx", "$;\\%", InitiateOTAFWUbyBD_ADDR),
    FN_MT("Kessa_InitiateOTAFWUbyConn_Handle", "conn_handle, params_hash_ref", "ix", "$;\\%",
          InitiateOTAFWUbyConn_Handle),

    // Download, manual download, release and burn.
    FN_MT("Kessa_InitiateDownload", "params_hash_ref", "x", "\\%", InitiateDownload),
    FN_MT("Kessa_AbortDownload", "", "", nullptr, AbortDownload),
    FN("Kessa_ReleaseConfigData", "params_hash_ref", "x", "\\%", ReleaseConfigData),
    FN("Kessa_GenerateBurnImage", "params_hash_ref", "x", "\\%", GenerateBurnImage),
    FN_MT("Kessa_ManualDownloadMediaSelect", "media", "t", "$", ManualDownloadMediaSelect),
    FN_MT("Kessa_ManualDownloadRead", "bank, addr, length", "iii", "$;$;$", ManualDownloadRead),
    FN_MT("Kessa_ManualDownloadWrite", "bank, addr, write_data", "iit", "$;$;$", ManualDownloadWrite),
    FN_MT("Kessa_ManualDownloadChipErase", "", "", nullptr, ManualDownloadChipErase),
    FN_MT("Kessa_ManualDownloadSectorErase", "bank, addr", "ii", "$;$", ManualDownloadSectorErase),
    FN_MT("Kessa_ManualDownloadReset", "", "", nullptr, ManualDownloadReset),

    // Local functions and data strings.
    FN("Kessa_SystemTime_ms", "", "", nullptr, SystemTime_ms),
    {"Kessa_Wait_ms", "timeout", "i", "$", Wait_ms, cF_no_lock},
    FN("Kessa_SetElapsedTimerBase", "", "", nullptr, SetElapsedTimerBase),
    FN("Kessa_ElapsedTimeMilliseconds", "", "", nullptr, ElapsedTimeMilliseconds),
    FN("Kessa_DataStringToByteArray", "data_string, array_out_ref", "dx", "$;\\@", DataStringToByteArray),
    FN("Kessa_ByteArrayToDataString", "array_ref, data_string_out_ref", "xx", "\\@;\\$", ByteArrayToDataString),
    FN("Kessa_DoesErrorMatch", "error_string, error_integer", "ti", nullptr, DoesErrorMatch),
    FN("Kessa_EnableScriptDebug", "enabled", "i", "$", EnableScriptDebug),
    FN("Kessa_EnterDebugger", "", "", nullptr, EnterDebugger),

    // Error constants and constant.
    FN("Kessa_InvalidFunctionArgs", "", "", nullptr, ErrorConstant<eSTAT_invalid_function_args>),
    FN("Kessa_UndefinedTransport", "", "", nullptr, ErrorConstant<eSTAT_undefined_transport>),
    FN("Kessa_UndefinedOpcode", "", "", nullptr, ErrorConstant<eSTAT_opcode_undefined>),
    FN("Kessa_DieRequested", "", "", nullptr, DieRequested),
    FN("Kessa_UndefinedPath", "", "", nullptr, ErrorConstant<eSTAT_path_undefined>),
    FN("Kessa_Timeout", "", "", nullptr, ErrorConstant<eSTAT_timeout_elapsed>),
    FN("constant", "sv, arg", "ti", nullptr, Constant),
};

#undef FN
#undef FN_MT

// Created at first use and filled once by BuildRegistrations. The functions registered with Perl
// keep pointers to the elements, so nothing may be added or removed afterwards: a vector that
// grows moves its elements.
std::vector<Registration_t>& Registrations() {
  static std::vector<Registration_t> registrations;
  return registrations;
}

// Splits at commas and drops one blank after each: "transport, seconds" gives "transport" and
// "seconds". An empty list gives no names, which suits a row without arguments.
void SplitNames(const char* list, std::vector<std::string>& out) {
  std::string current;
  for (const char* p = list; *p; p++) {
    if (*p == ',') {
      out.push_back(current);
      current.clear();
      if (p[1] == ' ') p++;
    } else {
      current += *p;
    }
  }
  if (!current.empty()) out.push_back(current);
}

// Expands the table into the registrations. The row Kessa_Close gives Kessa::Kessa_Close without
// arguments, and Kessa::Kessa_Close_MT with the kinds "t", the prototype "$" and a usage line that
// names the transport.
void BuildRegistrations() {
  std::vector<Registration_t>& registrations = Registrations();
  for (const Function_t& function : c_functions) {
    for (int variant = 0; variant < ((function.flags & cF_with_mt) ? 2 : 1); variant++) {
      Registration_t entry;
      // The loop variable is a reference, so this is the address of the table row itself and stays
      // valid after the loop.
      entry.function = &function;
      entry.is_mt = variant == 1;
      std::string name = std::string("Kessa::") + function.name + (entry.is_mt ? "_MT" : "");
      entry.qualified_name = name;
      std::string args = function.args;
      // A row without arguments gets no comma after the transport. The names are split from this
      // text, so they line up with the kinds, which get their t in front below.
      if (entry.is_mt) args = args.empty() ? std::string("transport") : "transport, " + args;
      entry.usage = "Usage: " + name + "(" + args + ")";
      entry.kinds = std::string(entry.is_mt ? "t" : "") + function.kinds;
      SplitNames(args.c_str(), entry.arg_names);
      if (entry.is_mt) {
        entry.has_prototype = true;
        // The transport comes first: "\%" becomes "$;\%". A null or empty prototype becomes "$",
        // as a semicolon with nothing after it would serve no purpose.
        entry.prototype = (function.proto == nullptr || function.proto[0] == 0) ? "$" : std::string("$;") + function.proto;
      } else {
        entry.has_prototype = function.proto != nullptr;
        entry.prototype = function.proto != nullptr ? function.proto : "";
      }
      registrations.push_back(entry);
    }
  }
}

// ---- The entry routine -------------------------------------------------------------------

XS_INTERNAL(KessaEntry) {
  dXSARGS;
  // All registered names lead to this one routine. The pointer that boot_Kessa stored with the
  // function tells which of them was called.
  const Registration_t* entry = (const Registration_t*)CvXSUBANY(cv).any_ptr;
  // Perl takes what follows a semicolon in a prototype as optional, but here the number must be
  // exact: Kessa_Open with no argument or with two ends with the usage line. A croak jumps out
  // with longjmp, which runs no destructors, so no C++ object that owns something may exist here
  // or in the conversions below.
  if (items != (I32)entry->kinds.size()) Perl_croak(aTHX_ "%s", entry->usage.c_str());
  Call_t call;
  call.function = entry->function;
  call.offset = entry->is_mt ? 1 : 0;
  call.transport = nullptr;
  for (int index = 0; index < items; index++) {
    SV* argument = ST(index);
    call.sv[index] = argument;
    // Stand for the kinds that are not converted, so that each slot in use has a defined value
    // whatever its kind.
    call.text[index] = "";
    call.integer[index] = 0;
    switch (entry->kinds[(size_t)index]) {
      case 'd':
        // The text serves the trace lines and may end early at a zero byte. The implementation
        // reads the actual bytes from the scalar.
        call.text[index] = SvPV_nolen(argument);
        break;
      case 't': {
        // Texts go out as C strings: one with a NUL inside would be sent cut
        // ("com2\0junk" would open com2).
        STRLEN length = 0;
        call.text[index] = SvPV(argument, length);
        if (std::memchr(call.text[index], 0, length) != nullptr) {
          Perl_croak(aTHX_ "%s contains a NUL character", entry->arg_names[(size_t)index].c_str());
        }
        break;
      }
      case 'i':
        if (!GetScriptInteger(aTHX_ argument, call.integer[index])) {
          Perl_croak(aTHX_ "%s is not an integer", entry->arg_names[(size_t)index].c_str());
        }
        break;
      // The kinds x and e go on as scalars. Their checks are left to the implementation, which
      // knows what it needs and how to report it.
      default:
        break;
    }
  }
  // The kinds of an _MT variant begin with t, so the first text is the converted transport and is
  // known to hold no zero inside.
  if (entry->is_mt) call.transport = call.text[0];

  SV* result = nullptr;
  if (entry->function->flags & cF_no_lock) {
    result = entry->function->implementation(aTHX_ call);
  } else {
    // The client serves one request at a time; a script error raised inside
    // (a tied hash that dies) must not leave it locked.
    std::recursive_mutex& mutex = TheClient().Mutex();
    // The mutex is recursive because script code may run while it is held: the methods of a tied
    // hash can call functions of this module on the same thread, and a plain mutex would then
    // block for good.
    mutex.lock();
    dXCPT;
    // The XCPT macros catch Perl's longjmp. A lock guard would not be enough, as the jump runs no
    // destructors. Both ways out of the block pass the unlock that follows.
    XCPT_TRY_START { result = entry->function->implementation(aTHX_ call); }
    XCPT_TRY_END
    mutex.unlock();
    // Passes the script's error on, now that the mutex is free. Thrown again before the unlock, it
    // would leave the client locked.
    XCPT_CATCH { XCPT_RETHROW; }
  }
  // Set magic on the event arguments may run script code, so it comes after the unlock. ST finds
  // its slot from the current stack base, and so stays right if the stack was moved during the
  // call.
  for (int index = 0; index < items; index++) {
    if (entry->kinds[(size_t)index] == 'e') SvSETMAGIC(ST(index));
  }
  // Leaves nothing on the stack for functions without a value, such as Kessa_Wait_ms.
  if (result == nullptr) XSRETURN_EMPTY;
  ST(0) = result;
  XSRETURN(1);
}

// The interpreter that loaded the module gives the port back when it ends.
PerlInterpreter* g_booting_interpreter = nullptr;

// The hook may also run as another interpreter ends, for example the clone that serves a Perl
// thread. The client is shared by the process, so only the interpreter that first loaded the
// module may shut it down.
void ShutdownClient(pTHX_ void*) {
  if (aTHX != g_booting_interpreter) return;
  TheClient().Shutdown();
}

// A test hook, as HARPWISE_KESSA_PROGRAM is: HARPWISE_KESSA_TEST_ASSERT, when
// set, raises an assertion with its text as the module loads. Nothing a script
// passes raises one, yet the tests of where a script's assertion log goes need
// one to be raised in the module.
void RaiseAssertionForTests() {
  const char* text = std::getenv("HARPWISE_KESSA_TEST_ASSERT");
  if (text != nullptr && text[0] != 0) ASSERT_FAILED(text);
}

// Looks for the package's version in the bootstrap argument, then in $XS_VERSION and then in
// $VERSION, and stops the load if it differs from c_module_version. This keeps a Perl module from
// running with a library built for another version of it.
void CheckVersion(pTHX_ SV* module_sv, I32 items, SV** arguments) {
  const char* module = SvPV_nolen(module_sv);
  SV* version = nullptr;
  const char* variable = nullptr;
  if (items >= 2) {
    version = arguments[1];
  } else {
    SV* name = sv_2mortal(newSVpvf("%s::%s", module, "XS_VERSION"));
    version = get_sv(SvPV_nolen(name), 0);
    variable = "XS_VERSION";
    // Falls back when $XS_VERSION is missing or undefined. The name is recorded as well, so that
    // the message can say which variable was wrong.
    if (version == nullptr || !SvOK(version)) {
      name = sv_2mortal(newSVpvf("%s::%s", module, "VERSION"));
      version = get_sv(SvPV_nolen(name), 0);
      variable = "VERSION";
    }
  }
  // A package with no version variable at all is let through. One that has the variable but leaves
  // it undefined is not: it fails the comparison and ends in the croak.
  if (version == nullptr) return;
  if (SvOK(version) && std::strcmp(SvPV_nolen(version), c_module_version) == 0) return;
  // For a variable the message reads "Kessa object version 1.34 does not match $Kessa::XS_VERSION
  // 1.33", and for an argument it says "bootstrap parameter" in the place of the variable.
  Perl_croak(aTHX_ "%s object version %s does not match %s%s%s%s %" SVf, module, c_module_version,
             variable != nullptr ? "$" : "", variable != nullptr ? module : "", variable != nullptr ? "::" : "",
             variable != nullptr ? variable : "bootstrap parameter", SVfARG(version));
}

// A process may load the module in several interpreters. Building the registrations twice would
// double the entries and move those that Perl already points to.
std::once_flag g_registrations_built;

}  // namespace

// The interpreter's loader looks the entry up under both names.
extern "C" {
void boot_Kessa(pTHX_ CV* cv);
// The alias attribute needs its target in this same file and under its plain symbol name, which is
// why both names are extern "C".
void _boot_Kessa(pTHX_ CV* cv) __attribute__((alias("boot_Kessa")));
}

// Runs once for each interpreter that loads the module. The version check and the registration of
// the functions are done every time, since each interpreter has its own symbol table, while the
// block at the end is for the first interpreter alone.
XS_EXTERNAL(boot_Kessa) {
  dXSARGS;
  PERL_UNUSED_VAR(cv);
  // Without arguments the module name is taken to be Kessa, which CheckVersion needs to find the
  // version variables.
  CheckVersion(aTHX_ items >= 1 ? ST(0) : sv_2mortal(newSVpv("Kessa", 0)), items, &ST(0));
  std::call_once(g_registrations_built, BuildRegistrations);
  for (Registration_t& entry : Registrations()) {
    CV* function = newXS_flags(entry.qualified_name.c_str(), KessaEntry, c_glue_file,
                               entry.has_prototype ? entry.prototype.c_str() : nullptr, 0);
    // The loop must run by reference: this stores the address of the element itself, which
    // KessaEntry reads at each later call. The address of a copy would be stale after the loop.
    CvXSUBANY(function).any_ptr = &entry;
  }
  if (g_booting_interpreter == nullptr) {
    g_booting_interpreter = aTHX;
    // Comes before the test assertion, whose purpose is to show that the log goes where this call
    // directs it.
    DirectAssertLogToScriptFolder();
    RaiseAssertionForTests();
    TheClient();
    // Registered with the first interpreter, whose end gives the port back through ShutdownClient.
    // Later interpreters do not add a hook of their own.
    Perl_call_atexit(aTHX_ ShutdownClient, nullptr);
  }
  // Perl's loader expects a true value from a boot routine that succeeded.
  XSRETURN_YES;
}
