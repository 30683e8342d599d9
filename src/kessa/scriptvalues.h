#pragma once
// Conversions between script values and the named parameters of the client
// protocol, the integer rule of script arguments and the result convention of
// every registered function.
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "kessa/kessaperl.h"

// The script-debug switch: trace lines go to standard output while it is on.
extern bool g_script_debug;

// printf to the script's standard output (the interpreter's handle, so that
// the lines keep their place among the script's own prints).
void KessaPrintf(pTHX_ const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when the value is an integer by the script rule: integers from
// -0x80000000 to 0xFFFFFFFF, numbers within 0.001 of a whole number in that
// range, decimal or 0x-hex texts of 32 bits (without a NUL inside).
bool GetScriptInteger(pTHX_ SV* value, int64& out);

// The bytes of a data string argument, the same whatever the interpreter's
// internal form of the string: each character is one byte, as SvPVbyte takes
// it. False (bytes unchanged) for a character above 0xFF, which no byte holds.
// The value's get magic has run already (it runs once per argument).
bool GetScriptBytes(pTHX_ SV* value, std::string& bytes);

// Appends one parameter per hash entry; stops at the first bad value.
status_t ConvertHashToParameters(pTHX_ HV* hash, BTProtocolContainer_t& parameters);
// Fills the hash from the parameters (and a 'data' item); null on success,
// else the failure result.
SV* ConvertParametersToHash(pTHX_ const char* transport, const BTProtocolContainer_t& parameters, HV* hash);
// The event hash argument must be a reference to an empty hash: null with the
// hash, else the failure result of function.
SV* CheckEventHashArgument(pTHX_ SV* argument, HV*& hash, const char* transport, const char* function);

// An undefined value on success; otherwise "Kessa::<name> failed: <status
// text>", which is also sent to the server's log.
SV* MakeScriptResult(pTHX_ const char* transport, const char* name, status_t status);

// Values of these parameters are never printed in traces.
bool IsSecretParameter(const char* name);
