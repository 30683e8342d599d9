#pragma once
// Diagnostics messages back into named fields: events and commands of the
// diagnostics definition file, the HCI packets and LMP PDUs that the
// controller tunnels out inside them, and running-counts records. The
// deriving class receives the fields (the packet decoder, the script
// connection, the parameter memory, the diagnostics registrations).
#include "hcidefdb/codec/hcidefdecoderbase.h"
#include "hcidefdb/hciparaminfo.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

// A diagnostics message is at most this long: opcode or event code, then at
// most 62 parameter bytes.
constexpr int32 c_diag_message_size = 63;

class DiagDecoder_t : public HCIDefDecoderBase_t {
 public:
  // Diagnostics parameters are unsigned.
  void ParameterDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                        const char* note) override {
    DiagFieldDecoded(name, value, count > 0, text, note);
  }
  // Diagnostics messages carry no command status.
  bool DecodingCommandComplete() override { return false; }
  virtual void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                                const char* extra) = 0;
  // One 64-bit running count of DecodeDiagRunningCounts.
  virtual void RunningCountDecoded(const char* name, uint64 value, const char* extra);

  // An event: "event" = "diag", "diag_event" with its code and name, then its
  // parameters. Fewer than 63 bytes are read as if zeros followed (a serial
  // line carries some messages short).
  status_t DecodeDiagEvent(const uint8* message, int32 length = c_diag_message_size);
  // A command: "diag_command" with its opcode and name, then its parameters;
  // bytes left over fail with eSTAT_extra_parameter.
  status_t DecodeDiagCommand(const uint8* message, int32 length);
  // A running-counts record: the registering command's opcode, then one
  // big-endian 64-bit value per counted parameter of its registered events.
  status_t DecodeDiagRunningCounts(const uint8* record, int32 length);

  // Whether a parameter of a registered event is one running count: a named
  // one whose name does not begin with "RESERVED".
  static bool IsCountedParam(const HCIParamInfo_t* param);

  // True while the parameters of a tunnelled LMP PDU are being decoded.
  bool InLMPMessage() const { return m_in_lmp_message; }

  // The names of LMP opcodes (the PDU names of the LMP database).
  static const List_t<HCIEnumValue_t>* LMPOpcodeNames();

  // The two tunnelled kinds of parameter.
  status_t DecodeTunnelledHCI(int32* remaining, const uint8* data);
  status_t DecodeLMPMessage(int32* remaining, const uint8* data);

 protected:
  // Reached from the decoder base.
  status_t DecodeDiagAggregate(const HCIParamInfo_t& param, int32* remaining, const uint8* data) override;
  const List_t<HCIEnumValue_t>* DiagLMPOpcodeNames() override;

 private:
  bool m_in_lmp_message = false;
};
