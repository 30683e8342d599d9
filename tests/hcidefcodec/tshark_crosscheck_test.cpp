// An independent check of the shipped HCI definitions against tshark's HCI
// dissector. Every standard command is encoded from generated values, every
// standard command's Command Complete event and every standard event (each LE
// Meta subevent) is built from generated values, all packets go into one pcap
// (LINKTYPE_BLUETOOTH_HCI_H4_WITH_PHDR) and one tshark run decodes them. The
// opcode or event code, the status, connection handles, addresses and the
// numeric parameters whose names map clearly onto tshark's fields must agree
// with our decoder. What tshark does not know is listed in the output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codectestsupport.h"
#include "win32support/byteorder.h"

using namespace codectest;

namespace {

// Which of tshark's two HCI protocols carries a field name.
enum : int { cCmd = 1, cEvt = 2, cBoth = 3 };

// One row links a parameter of ours to a tshark field, for commands, events or both. MapOf picks
// the row, the test masks our value with it and collects the value under the tshark name.
struct FieldMap_t {
  const char* ours;    // our parameter name, without an "[n]" index
  const char* theirs;  // tshark's field name after "bthci_cmd." / "bthci_evt."
  // A bit set of cCmd and cEvt that MapOf tests with "&", so a cBoth row is found for commands and
  // for events.
  int where;
  // Applied to our value only, before it is turned into text. The default keeps all 32 bits.
  uint32 mask = 0xFFFFFFFF;  // the bits tshark shows of our value
};

// The compared values. tshark's field names are our names in lower case
// (where tshark has such a field and it is a plain integer or an address),
// plus the few that tshark names differently. Not compared: byte arrays and
// keys (tshark shows them as bytes or splits them into bits), texts (names,
// EIR data), 64-bit masks and feature pages (tshark splits them into flags),
// bitmaps tshark splits into flag fields, and every parameter of ours whose
// name has no counterpart here (tshark names many LE parameters by their role,
// e.g. "le_peer_address", which does not map clearly; "Codec_ID" is our five
// bytes and tshark's first byte of them).
const FieldMap_t c_field_map[] = {
    {"Subevent_Code", "le_meta_subevent", cEvt},
    {"Num_HCI_Command_Packets", "num_command_packets", cEvt},
    {"Command_Opcode", "opcode", cEvt},
    {"AFH_Mode", "afh_mode", cEvt},
    {"Access_Latency", "access_latency", cCmd},
    {"Advertising_Handle", "advertising_handle", cCmd},
    {"Advertising_SID", "advertising_sid", cBoth},
    {"Air_Mode", "air_mode", cEvt},
    {"All_PHYs", "all_phys", cCmd},
    {"Allow_Role_Switch", "allow_role_switch", cCmd},
    {"Authenticated_Payload_Timeout", "authenticated_payload_timeout", cBoth},
    {"BD_ADDR", "bd_addr", cBoth},
    {"BIG_Handle", "big_handle", cBoth},
    {"BIG_Sync_Delay", "big_sync_delay", cEvt},
    {"BN", "bn", cBoth},
    {"CIG_ID", "cig_id", cBoth},
    {"CIG_Sync_Delay", "cig_sync_delay", cEvt},
    {"CIS_Count", "cis_count", cBoth},
    {"CIS_ID", "cis_id", cBoth},
    {"CIS_Sync_Delay", "cis_sync_delay", cEvt},
    {"CTE_Count", "cte_count", cCmd},
    {"CTE_Enable", "cte_enable", cCmd},
    {"CTE_Length", "cte_length", cCmd},
    {"CTE_Request_Interval", "cte_request_interval", cCmd},
    {"CTE_Type", "cte_type", cBoth},
    {"CTE_Types", "cte_types", cCmd},
    {"Channel_Index", "channel_index", cEvt},
    {"Channel_Selection_Algorithm", "channel_selection_algorithm", cEvt},
    {"Clock", "clock", cEvt},
    // tshark shows the offset without the valid flag (bit 15).
    {"Clock_Offset", "clock_offset", cBoth, 0x7FFF},
    {"Clock_Offset_Valid", "clock_offset_valid", cCmd},
    {"Connection_Handle", "connection_handle", cBoth},
    {"Continuation_Number", "continuation_number", cBoth},
    {"Controller_Delay", "controller_delay", cCmd},
    {"Current_Mode", "current_mode", cEvt},
    {"Current_Path_Loss", "current_path_loss", cEvt},
    {"Data_Block_Length", "data_block_length", cEvt},
    {"Data_Length", "data_length", cEvt},
    {"Data_Path_Direction", "data_path_direction", cCmd},
    {"Data_Path_ID", "data_path_id", cCmd},
    {"Data_Status", "data_status", cEvt},
    {"Delay_Variation", "delay_variation", cBoth},
    {"ESCO_Loopback_Mode", "esco_loopback_mode", cCmd},
    {"Encryption", "encryption", cCmd},
    {"Encryption_Enable", "encryption_enable", cBoth},
    {"Encryption_Mode", "encryption_mode", cEvt},
    {"Event_Type", "event_type", cEvt},
    {"Extended_Inquiry_Length", "extended_inquiry_length", cBoth},
    {"FEC_Required", "fec_required", cCmd},
    {"Failed_Contact_Counter", "failed_contact_counter", cEvt},
    {"Filter_Condition_Type", "filter_condition_type", cCmd},
    {"Filter_Type", "filter_type", cCmd},
    {"Flow_Control_Mode", "flow_control_mode", cBoth},
    {"Flow_Direction", "flow_direction", cBoth},
    {"Fragment", "fragment", cEvt},
    {"Framing", "framing", cBoth},
    {"Hardware_Code", "hardware_code", cEvt},
    {"High_Hysteresis", "high_hysteresis", cCmd},
    {"High_Threshold", "high_threshold", cCmd},
    {"IAC_LAP", "iac_lap", cEvt},
    {"IO_Capability", "io_capability", cBoth},
    {"IRC", "irc", cBoth},
    {"ISO_Interval", "iso_interval", cBoth},
    {"Input_Bandwidth", "input_bandwidth", cCmd},
    {"Input_Coded_Data_Size", "input_coded_data_size", cCmd},
    {"Input_Data_Path", "input_data_path", cCmd},
    {"Input_PCM_Data_Format", "input_pcm_data_format", cCmd},
    {"Input_PCM_Sample_Payload_MSB_Position", "input_pcm_sample_payload_msb_position", cCmd},
    {"Input_Transport_Unit_Size", "input_transport_unit_size", cCmd},
    {"Interval", "interval", cBoth},
    {"Key_Flag", "key_flag", cBoth},
    {"Key_Type", "key_type", cBoth},
    {"LAP", "lap", cCmd},
    {"LE_Scan_Enable", "le_scan_enable", cCmd},
    {"LE_Scan_Interval", "le_scan_interval", cCmd},
    {"LE_Scan_Type", "le_scan_type", cCmd},
    {"LE_Scan_Window", "le_scan_window", cCmd},
    {"LE_Supported_Host", "le_supported_host", cCmd},
    {"LMP_Handle", "lmp_handle", cEvt},
    {"LPO_Allowed", "lpo_allowed", cCmd},
    {"LT_ADDR", "lt_addr", cBoth},
    {"Latency", "latency", cBoth},
    {"Link_Quality", "link_quality", cEvt},
    {"Link_Supervision_Timeout", "link_supervision_timeout", cEvt},
    {"Link_Type", "link_type", cEvt},
    {"Local_SAM_Index", "local_sam_index", cEvt},
    {"Local_SAM_RX_Availability", "local_sam_rx_availability", cEvt},
    {"Local_SAM_TX_Availability", "local_sam_tx_availability", cEvt},
    {"Loopback_Mode", "loopback_mode", cBoth},
    {"Low_Hysteresis", "low_hysteresis", cCmd},
    {"Low_Threshold", "low_threshold", cCmd},
    {"MSE", "mse", cCmd},
    {"MWS_Channel_Type", "mws_channel_type", cCmd},
    {"MWS_RX_Center_Frequency", "mws_rx_center_frequency", cCmd},
    {"MWS_RX_Channel_Bandwidth", "mws_rx_channel_bandwidth", cCmd},
    {"MWS_TX_Center_Frequency", "mws_tx_center_frequency", cCmd},
    {"MWS_TX_Channel_Bandwidth", "mws_tx_channel_bandwidth", cCmd},
    {"Max_ACL_Data_Packet_Length", "max_acl_data_packet_length", cEvt},
    {"Max_CTE_Length", "max_cte_length", cEvt},
    {"Max_Encryption_Key_Size", "max_encryption_key_size", cEvt},
    {"Max_Extended_Advertising_Events", "max_extended_advertising_events", cCmd},
    {"Max_Latency", "max_latency", cCmd},
    {"Max_Num_Keys", "max_num_keys", cEvt},
    {"Max_PDU", "max_pdu", cBoth},
    {"Max_Page_Number", "max_page_number", cEvt},
    {"Max_Period_Length", "max_period_length", cCmd},
    {"Max_RX_Latency", "max_rx_latency", cEvt},
    {"Max_RX_Octets", "max_rx_octets", cEvt},
    {"Max_RX_Time", "max_rx_time", cEvt},
    {"Max_SDU", "max_sdu", cBoth},
    {"Max_Sampled_CTEs", "max_sampled_ctes", cCmd},
    {"Max_TX_Latency", "max_tx_latency", cEvt},
    {"Max_TX_Octets", "max_tx_octets", cEvt},
    {"Max_TX_Power", "max_tx_power", cEvt},
    {"Max_TX_Time", "max_tx_time", cEvt},
    {"Max_Transport_Latency", "max_transport_latency", cCmd},
    {"Min_Local_Timeout", "min_local_timeout", cBoth},
    {"Min_Period_Length", "min_period_length", cCmd},
    {"Min_Remote_Timeout", "min_remote_timeout", cBoth},
    {"Min_TX_Power", "min_tx_power", cEvt},
    {"Min_Time_Spent", "min_time_spent", cCmd},
    {"Modulation_Index", "modulation_index", cCmd},
    {"NSE", "nse", cBoth},
    // tshark shows the 28 bits of a clock.
    {"Next_Broadcast_Instant", "next_broadcast_instant", cEvt, 0x0FFFFFFF},
    {"Notification_Type", "notification_type", cBoth},
    {"Num_BIS", "num_bis", cBoth},
    {"Num_Handles", "num_handles", cBoth},
    {"Num_Keys", "num_keys", cEvt},
    {"Num_Keys_Deleted", "num_keys_deleted", cEvt},
    {"Num_Keys_Read", "num_keys_read", cEvt},
    {"Num_Keys_Written", "num_keys_written", cEvt},
    {"Num_Responses", "num_responses", cBoth},
    {"Numeric_Value", "numeric_value", cEvt},
    {"OOB_Data_Present", "oob_data_present", cBoth},
    {"Output_Bandwidth", "output_bandwidth", cCmd},
    {"Output_Coded_Data_Size", "output_coded_data_size", cCmd},
    {"Output_Data_Path", "output_data_path", cCmd},
    {"Output_PCM_Data_Format", "output_pcm_data_format", cCmd},
    {"Output_PCM_Sample_Payload_MSB_Position", "output_pcm_sample_payload_msb_position", cCmd},
    {"Output_Transport_Unit_Size", "output_transport_unit_size", cCmd},
    {"PHY", "phy", cBoth},
    {"PHY_Options", "phy_options", cCmd},
    {"PIN_Code_Length", "pin_code_length", cCmd},
    {"PIN_Type", "pin_type", cBoth},
    {"PTO", "pto", cBoth},
    {"Packet_Status", "packet_status", cEvt},
    {"Packet_Type", "packet_type", cBoth},
    {"Packing", "packing", cCmd},
    {"Page_Number", "page_number", cBoth},
    {"Page_Scan_Mode", "page_scan_mode", cBoth},
    {"Page_Scan_Repetition_Mode", "page_scan_repetition_mode", cBoth},
    {"Passkey", "passkey", cBoth},
    {"Payload_Type", "payload_type", cCmd},
    {"Peak_Bandwidth", "peak_bandwidth", cBoth},
    {"Peer_Clock_Accuracy", "peer_clock_accuracy", cEvt},
    {"Periodic_Advertising_Interval", "periodic_advertising_interval", cEvt},
    {"Primary_Advertising_PHY", "primary_advertising_phy", cCmd},
    {"Primary_PHY", "primary_phy", cEvt},
    {"RF_RX_Path_Compensation_Value", "rf_rx_path_compensation_value", cBoth},
    {"RF_TX_Path_Compensation_Value", "rf_tx_path_compensation_value", cBoth},
    {"RSSI", "rssi", cEvt},
    {"RTN", "rtn", cCmd},
    {"RX_PHYs", "rx_phys", cCmd},
    {"Reason", "reason", cBoth},
    {"Receive_Codec_Frame_Size", "receive_codec_frame_size", cCmd},
    {"Remote_SAM_Index", "remote_sam_index", cEvt},
    {"Remote_SAM_RX_Availability", "remote_sam_rx_availability", cEvt},
    {"Remote_SAM_TX_Availability", "remote_sam_tx_availability", cEvt},
    {"Remote_Timing_Accuracy", "remote_timing_accuracy", cCmd},
    {"Resolving_List_Size", "resolving_list_size", cEvt},
    {"Retransmission_Effort", "retransmission_effort", cCmd},
    {"Role", "role", cBoth},
    {"SDU_Interval", "sdu_interval", cBoth},
    {"Sample_Count", "sample_count", cEvt},
    {"Scan_Enable", "scan_enable", cBoth},
    {"Scan_Request_Notification_Enable", "scan_request_notification_enable", cCmd},
    {"Secondary_Advertising_Max_Skip", "secondary_advertising_max_skip", cCmd},
    {"Secondary_Advertising_PHY", "secondary_advertising_phy", cCmd},
    {"Secondary_PHY", "secondary_phy", cEvt},
    {"Service_Data", "service_data", cBoth},
    {"Service_Type", "service_type", cBoth},
    {"Simple_Pairing_Mode", "simple_pairing_mode", cBoth},
    {"Simple_Pairing_Options", "simple_pairing_options", cEvt},
    {"Skip", "skip", cCmd},
    {"Slot_Durations", "slot_durations", cBoth},
    {"Slot_Offset", "slot_offset", cEvt},
    {"Sniff_Attempt", "sniff_attempt", cCmd},
    {"Status", "status", cEvt},
    {"Subrate_Factor", "subrate_factor", cEvt},
    {"Subrate_Max", "subrate_max", cCmd},
    {"Subrate_Min", "subrate_min", cCmd},
    {"Suggested_Max_TX_Octets", "suggested_max_tx_octets", cEvt},
    {"Suggested_Max_TX_Time", "suggested_max_tx_time", cEvt},
    {"Sync_CTE_Type", "sync_cte_type", cCmd},
    {"Sync_Handle", "sync_handle", cBoth},
    {"Sync_Mode", "sync_mode", cCmd},
    {"Sync_Timeout", "sync_timeout", cCmd},
    {"Sync_Train_Interval", "sync_train_interval", cEvt},
    {"TX_PHYs", "tx_phys", cCmd},
    {"TX_Power", "tx_power", cEvt},
    {"Timeout", "timeout", cBoth},
    {"Token_Bucket_Size", "token_bucket_size", cBoth},
    {"Token_Rate", "token_rate", cBoth},
    {"Total_Num_Data_Blocks", "total_num_data_blocks", cEvt},
    {"Transmit_Codec_Frame_Size", "transmit_codec_frame_size", cCmd},
    {"Which_Clock", "which_clock", cBoth},
    {"Zone_Entered", "zone_entered", cEvt},
};

// Disagreements that are known and are not this check's to fix: each names
// the packet (command or event name) and tshark's field. They are printed,
// not failed, until the definition is corrected (or tshark is).
struct KnownDifference_t {
  // Must equal Packet_t::label exactly. A Command Complete therefore needs the "Command Complete
  // of " prefix, and an LE Meta event needs its subevent's name after the colon.
  const char* packet;
  // The full tshark name including "bthci_cmd." or "bthci_evt.", or "*" for every field of the
  // packet.
  const char* field;
  const char* reason;
};
// A row only excuses values that differ. Fields of these packets that do agree are compared and
// counted like any others.
const KnownDifference_t c_known_differences[] = {
    // The inquiry results are read parameter by parameter (all addresses,
    // then all modes, ...), as the inquiry results window reads them;
    // tshark takes one whole response after the other, so the two agree
    // only for a single response.
    {"Inquiry Result", "*", "HCIDef.txt: inquiry responses read parameter by parameter"},
    {"Inquiry Result with RSSI", "*", "HCIDef.txt: inquiry responses read parameter by parameter"},
    // tshark 4.0 reads this command's fields out of order (the packet is
    // Advertising_Handle, CTE_Length, CTE_Type, CTE_Count, Switching_Pattern_Length).
    {"LE_Set_Connectionless_CTE_Transmit_Parameters", "bthci_cmd.cte_length", "tshark reads the fields out of order"},
    {"LE_Set_Connectionless_CTE_Transmit_Parameters", "bthci_cmd.cte_type", "tshark reads the fields out of order"},
};

// Asked only after a comparison has failed. The first matching row wins, and null means the
// difference is a test failure.
const KnownDifference_t* KnownDifference(const std::string& packet, const std::string& field) {
  for (const KnownDifference_t& known : c_known_differences)
    if (packet == known.packet && (std::string(known.field) == "*" || field == known.field)) return &known;
  return nullptr;
}

// ---- generated values -----------------------------------------------------

const BTProtocolContainer_t* g_building = nullptr;

// Lets a present_if or enabled_if condition read the request being built. The condition callback
// gets no request from Generate, so the request is reached through g_building, which must be set
// while conditions are evaluated.
bool BuildingParamValue(const char* name, uint32* value, const void*) {
  bool is_signed = false;
  return success(g_building->FindIntParameterValue(name, *value, is_signed));
}

// Only the integer lookup is supplied, so the conditions evaluated here have to rest on integer
// parameters alone.
const ExtractFunctions_t c_building_functions = {&BuildingParamValue, nullptr, nullptr, nullptr, nullptr};

// The size test comes first because the subtraction would wrap around for a tail longer than the
// text. For "CIS_Count" and "_Count" the comparison starts at 9 - 6 = 3.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Arrays of these two types are generated with the length chosen just before them; the other array
// types are filled to their full size.
bool IsVariableArray(int32 type) {
  return type == eHCIPT_uint8_array_omit_pad_bytes || type == eHCIPT_utf8_array_omit_pad_bytes;
}

// Draws request values from one seeded random sequence. Every value depends on all draws before
// it, so adding a parameter or command to the definitions changes the values of everything
// generated later. The standard fixes the output of mt19937 but not how the distributions use it,
// so values can also differ between standard libraries.
class Generator_t {
 public:
  explicit Generator_t(uint32 seed) : m_rng(seed) {}

  // Both ends are included. A high below low is raised to low, because the distribution requires
  // an ordered range: Pick(1, 0) gives 1.
  uint32 Pick(uint32 low, uint32 high) {
    if (high < low) high = low;
    return (uint32)std::uniform_int_distribution<uint64>(low, high)(m_rng);
  }

  // A request for the parameters that are present with the values chosen so
  // far; forced values (a subevent code) are taken as they are. Counts stay
  // small so that repeated groups fit a packet, and a length that precedes an
  // array is at most that array's size (a variable array's actual length).
  BTProtocolContainer_t Generate(const List_t<HCIParamInfo_t>& params, const std::map<std::string, uint32>& forced) {
    BTProtocolContainer_t request;
    // The conditions below look up values through this pointer, so it must be set before the loop.
    // It points to a local object and is therefore cleared before returning.
    g_building = &request;
    // -1 means that no length parameter came directly before, so a variable array chooses its own
    // length.
    int32 pending_length = -1;
    // A count may exceed one only where the description repeats its entries
    // ("BD_ADDR[1]", ...); elsewhere it describes a single entry.
    m_max_count = 1;
    for (int32 i = 0; i < params.CountItems(); i++)
      if (EndsWith(params.ItemAt(i)->Name(), "[1]")) m_max_count = 2;
    for (int32 i = 0; i < params.CountItems(); i++) {
      const HCIParamInfo_t& param = *params.ItemAt(i);
      // These entries get no value in the request: parameters that exist only in the binary
      // message or are absent from it, and aggregates.
      if (param.BinaryMessageOnly() || param.NotInBinaryMessage() || IsAggregateType(param.Type())) continue;
      bool satisfied = true;
      // A condition that cannot be evaluated counts as not satisfied, and the parameter is left
      // out. Parameters are visited in order, so a condition can only see values chosen for
      // earlier ones.
      if (param.PresentIf() && (!param.PresentIf()->Evaluate(&satisfied, c_building_functions, nullptr) || !satisfied))
        continue;
      if (param.EnabledIf() && (!param.EnabledIf()->Evaluate(&satisfied, c_building_functions, nullptr) || !satisfied))
        continue;
      // Looked up only after the conditions, so a forced value does not bring in a parameter whose
      // condition fails.
      auto found = forced.find(param.Name());
      if (found != forced.end()) {
        request.AddIntParameter(param.Name(), found->second, false);
        continue;
      }
      const HCIParamInfo_t* next = i + 1 < params.CountItems() ? params.ItemAt(i + 1) : nullptr;
      // A length is recognised by its place and name: a plain number without an enumeration,
      // ending in "Length", directly before an array. The length has to be chosen here so that the
      // array after it can be made to match.
      if (next != nullptr && IsArrayType(next->Type()) && !IsArrayType(param.Type()) &&
          param.Enum() == nullptr && EndsWith(param.Name(), "Length")) {
        // From 0, so empty arrays are covered, up to 16 or the array's own maximum if that is
        // smaller. An array of at most 8 bytes gets a length from 0 to 8.
        pending_length = (int32)Pick(0, std::min<uint32>(next->MaxAbsolute(), 16));
        request.AddIntParameter(param.Name(), (uint32)pending_length, false);
        // Skips the reset at the end of the loop, which would lose the length before the array is
        // reached.
        continue;
      }
      AddValue(param, request, pending_length);
      // A length belongs to the next generated parameter only. Without the reset a later variable
      // array would take it over.
      pending_length = -1;
    }
    g_building = nullptr;
    return request;
  }

 private:
  // The order of the branches matters: addresses and arrays are stored as text and return first,
  // then enumerations and bitmaps restrict the value, and only what is left is drawn from a
  // numeric range.
  void AddValue(const HCIParamInfo_t& param, BTProtocolContainer_t& request, int32 length) {
    const int32 type = param.Type();
    const std::string name = param.Name();
    char text[64];
    if (type == eHCIPT_bdaddr) {
      // Two halves of 24 bits make the 12 hex digits of an address. The zero padding keeps the
      // width fixed: 0x1A and 0xFFFFFF give "00001AFFFFFF".
      std::snprintf(text, sizeof text, "%06X%06X", Pick(0, 0xFFFFFF), Pick(0, 0xFFFFFF));
      request.AddStringParameter(param.Name(), text);
      return;
    }
    if (IsArrayType(type)) {
      const bool is_text = type == eHCIPT_utf8_array || type == eHCIPT_utf8_array_omit_pad_bytes;
      // For an array the maximum is its number of elements, not the largest value of an element.
      uint32 count = param.MaxAbsolute();
      // A length of 0 is a valid choice and gives an empty value; only a negative one means that
      // none was chosen.
      if (IsVariableArray(type)) count = length >= 0 ? (uint32)length : Pick(0, std::min<uint32>(count, 16));
      // Byte arrays are zeros: tshark parses advertising and inquiry-response
      // data inside them, and random bytes there are malformed structures.
      std::string value;
      // Text gets one lower-case letter per element, bytes get hex pairs separated by blanks. A
      // count of 3 gives three letters or "00 00 00".
      for (uint32 i = 0; i < count; i++) {
        if (is_text) {
          value.push_back((char)('a' + Pick(0, 25)));
        } else {
          value += i ? " 00" : "00";
        }
      }
      request.AddStringParameter(param.Name(), value.c_str());
      return;
    }
    const List_t<HCIEnumValue_t>* names = param.Enum();
    // Error codes and opcodes take their names from the database's shared lists, which replace an
    // enumeration of the parameter itself.
    if (type == eHCIPT_errorcode8) names = g_hcidef_db.ErrorCodeEnum();
    if (type == eHCIPT_opcode16) names = g_hcidef_db.OpcodeEnum();
    if (names != nullptr && names->CountItems() > 0) {
      // Only listed values are drawn, so reserved codes do not appear. The check for an empty list
      // above keeps the upper index from wrapping around.
      const HCIEnumValue_t* entry = names->ItemAt((int32)Pick(0, (uint32)names->CountItems() - 1));
      request.AddIntParameter(param.Name(), entry->Value(), false);
      return;
    }
    if (param.Bitmap() != nullptr) {
      uint32 value = 0;
      // Each described flag is set or left out with equal chance. Bits the description does not
      // name stay 0, and a value of 0 is possible.
      for (int32 i = 0; i < param.Bitmap()->CountItems(); i++)
        if (Pick(0, 1)) value |= param.Bitmap()->ItemAt(i)->Value();
      request.AddIntParameter(param.Name(), value, false);
      return;
    }
    uint32 value;
    if (IsSignedType(type)) {
      // The limits are reinterpreted as signed 32-bit numbers and must be in order. The result is
      // kept as its two's complement, so -20 is passed on as 0xFFFFFFEC with the signed flag set
      // below.
      value = (uint32)(int32)std::uniform_int_distribution<int64>((int32)param.MinAbsolute(),
                                                                 (int32)param.MaxAbsolute())(m_rng);
    } else if (IsBitfieldType(type)) {
      // The range follows from the width of the field: bits 8 to 11 are 4 bits, so 0 to 15. The
      // 64-bit shift keeps a field of the full 32 bits valid.
      value = Pick(0, (uint32)((1ull << (param.BitfieldMSB() - param.BitfieldLSB() + 1)) - 1));
    } else if (name.rfind("Num_", 0) == 0 || name.rfind("Number_", 0) == 0 || EndsWith(name, "_Count")) {
      // At least one entry, so that repeated groups are really exercised. With a "[1]" parameter
      // in the description the count is 1 or 2, otherwise 1.
      value = Pick(std::max<uint32>(param.MinAbsolute(), 1), std::min<uint32>(param.MaxAbsolute(), m_max_count));
    } else {
      value = Pick(param.MinAbsolute(), param.MaxAbsolute());
    }
    // The signed flag has to follow the type, since the 32 bits alone do not tell -20 from
    // 4294967276.
    request.AddIntParameter(param.Name(), value, IsSignedType(type));
  }

  std::mt19937 m_rng;
  // Set anew by each Generate call from the whole parameter list, because the count is drawn
  // before its repeated entries are reached.
  uint32 m_max_count = 1;
};

// ---- the packets and what our decoder made of them ------------------------

struct Packet_t {
  // Also the key for c_known_differences and for the printed lists, so all rounds of one command
  // or event share it.
  std::string label;  // what the failure messages name
  bool is_command;
  // A command starts with its opcode, low byte first, and a length byte; an event starts with its
  // code and a length byte.
  std::vector<uint8> bytes;  // without the H4 packet type
  // The fields in the order our decoder reported them, which the comparison by position relies on.
  std::vector<Field_t> ours;
};

// Builds the whole capture in memory: a 24-byte file header, then for each packet a 16-byte record
// header, the direction, the H4 type and the packet. The records keep the order of the vector,
// which later pairs them with tshark's packets.
void WritePcap(const std::string& path, const std::vector<Packet_t>& packets) {
  std::vector<uint8> file;
  // Stores the low byte first on every host, so the file does not depend on the machine's byte
  // order.
  auto put32 = [&](uint32 v) {
    uint8 b[4];
    WriteUINT32LittleEndian(b, v);
    file.insert(file.end(), b, b + 4);
  };
  // The pcap magic number. A reader tells the byte order of the headers from the order of these
  // four bytes.
  put32(0xA1B2C3D4);
  // Two 16-bit numbers, 2 and 4, each with its low byte first.
  file.push_back(2), file.push_back(0), file.push_back(4), file.push_back(0);  // version 2.4
  put32(0);       // time zone
  put32(0);       // accuracy
  put32(65535);   // snapshot length
  put32(201);     // LINKTYPE_BLUETOOTH_HCI_H4_WITH_PHDR
  uint32 second = 0;
  for (const Packet_t& packet : packets) {
    // 4 bytes of direction and 1 byte of H4 type come before the packet. A Reset command of 3
    // bytes gives a record of 8.
    const uint32 length = 4 + 1 + (uint32)packet.bytes.size();
    // The packet's number serves as its time in seconds, with a fraction of 0, so times rise
    // evenly and are the same in each run.
    put32(second++);
    put32(0);
    // The captured length and the length on the wire are equal: no packet is cut short.
    put32(length);
    put32(length);
    uint8 direction[4];
    // The direction is part of the packet data and is big-endian, unlike the pcap headers around
    // it. 0 means sent by the host, 1 means received from the controller.
    WriteUINT32BigEndian(direction, packet.is_command ? 0 : 1);
    file.insert(file.end(), direction, direction + 4);
    // The H4 packet type: 1 for a command, 4 for an event.
    file.push_back(packet.is_command ? 1 : 4);
    file.insert(file.end(), packet.bytes.begin(), packet.bytes.end());
  }
  // The string is built from a range, not from a C string, so the many zero bytes are kept.
  testenv::WriteFile(path, std::string(file.begin(), file.end()));
}

// ---- tshark's side --------------------------------------------------------

struct TheirField_t {
  std::string name;
  // The bare value that TheirValue converts.
  std::string show;
  // The readable line with tshark's explanation. It is searched for "Unknown", which the bare
  // value does not show.
  std::string showname;
};
struct TheirPacket_t {
  std::string summary;  // the showname of the bthci_cmd / bthci_evt protocol
  // In the order of the PDML lines, without their nesting: a field inside another one is simply
  // the next entry.
  std::vector<TheirField_t> fields;
};

std::string Attribute(const std::string& line, const char* key) {
  // The leading blank and the =" after the key make the match exact, so looking for "show" does
  // not find "showname".
  const std::string pattern = std::string(" ") + key + "=\"";
  const size_t start = line.find(pattern);
  if (start == std::string::npos) return "";
  const size_t from = start + pattern.size();
  const size_t end = line.find('"', from);
  // A missing attribute and an empty one both give "". XML escapes in the value are left as they
  // are.
  return end == std::string::npos ? "" : line.substr(from, end - from);
}

std::string FindTshark() {
  // Searches the folders in PATH order and takes the first executable tshark, as a shell would. An
  // empty result makes the test skip itself instead of failing.
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':'))
    if (!folder.empty() && access((folder + "/tshark").c_str(), X_OK) == 0) return folder + "/tshark";
  return "";
}

// One tshark run over the file; its PDML cut into packets. Only reading: the
// home and configuration folders point into the test's own folder.
bool RunTshark(const std::string& tshark, const std::string& pcap, std::vector<TheirPacket_t>* packets,
               std::string* error) {
  const std::string home = testenv::Dir() + "/tshark-home";
  const std::string output = testenv::Dir() + "/crosscheck.pdml";
  // The paths are quoted for the shell because they may contain blanks. Error output goes to a
  // file of its own, since mixed into the PDML it would disturb the line-by-line reading below.
  // The -n option turns off name resolution.
  const std::string command = "mkdir -p '" + home + "' && HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                              "' XDG_CACHE_HOME='" + home + "' '" + tshark + "' -n -r '" + pcap +
                              "' -T pdml > '" + output + "' 2> '" + output + ".err'";
  // This is the status of the whole shell command, so a failed mkdir is reported here as well.
  const int rc = std::system(command.c_str());
  std::ifstream in(output);
  if (rc != 0 || !in) {
    std::ifstream err(output + ".err");
    std::stringstream text;
    text << err.rdbuf();
    *error = "tshark failed (" + std::to_string(rc) + "): " + text.str();
    return false;
  }
  std::string line;
  // The PDML is read as lines, not as XML. This relies on tshark starting each packet, proto and
  // field element on a line of its own.
  while (std::getline(in, line)) {
    if (line.find("<packet>") != std::string::npos) {
      // Every packet element opens an entry, even when nothing in it is kept, so that the
      // positions match the packets written to the pcap.
      packets->emplace_back();
      continue;
    }
    // Skips the head of the PDML before the first packet, where there is no entry to add to.
    if (packets->empty()) continue;
    const std::string name = Attribute(line, "name");
    if (line.find("<proto ") != std::string::npos) {
      if (name == "bthci_cmd" || name == "bthci_evt") packets->back().summary = Attribute(line, "showname");
      // A malformed packet is marked by a protocol element. It is stored as a field so that the
      // comparison finds it in the same list.
      if (name == "_ws.malformed") packets->back().fields.push_back({name, "", Attribute(line, "showname")});
      continue;
    }
    if (line.find("<field ") == std::string::npos) continue;
    // Drops the frame and transport fields. A position of 0 from rfind means that the name starts
    // with the prefix.
    if (name.rfind("bthci_", 0) != 0 && name != "_ws.malformed" && name != "_ws.expert.message") continue;
    packets->back().fields.push_back({name, Attribute(line, "show"), Attribute(line, "showname")});
  }
  return true;
}

// ---- comparison -----------------------------------------------------------

std::string BaseName(const std::string& name) {
  // Repeated entries share one row of the table: "BD_ADDR[1]" becomes "BD_ADDR", and a name
  // without an index is unchanged.
  const size_t bracket = name.find('[');
  return bracket == std::string::npos ? name : name.substr(0, bracket);
}

// The name must match exactly, including case, and the row must apply to this kind of packet.
// "Status" is found for an event but gives null for a command.
const FieldMap_t* MapOf(const std::string& ours, bool is_command) {
  for (const FieldMap_t& entry : c_field_map)
    if (ours == entry.ours && (entry.where & (is_command ? cCmd : cEvt))) return &entry;
  return nullptr;
}

// Our value in tshark's terms: a number, or an address as 12 hex digits.
std::string OurValue(const Field_t& field) {
  // A count of 0 marks a value held as text. Only its hex digits are kept, in upper case, so
  // separators and case cannot cause a difference.
  if (field.count == 0) {
    std::string hex;
    for (char c : field.text)
      if (std::isxdigit((unsigned char)c)) hex.push_back((char)std::toupper((unsigned char)c));
    return hex;
  }
  // The sign decides the text: 0xFFFFFFEC becomes "-20" when signed and "4294967276" when not.
  return field.is_signed ? std::to_string((int32)field.value) : std::to_string(field.value);
}

std::string TheirValue(const std::string& show) {
  // A colon is taken as the sign of an address: "0a:1b:2c:3d:4e:5f" becomes "0A1B2C3D4E5F", the
  // form OurValue produces.
  if (show.find(':') != std::string::npos) {
    std::string hex;
    for (char c : show)
      if (std::isxdigit((unsigned char)c)) hex.push_back((char)std::toupper((unsigned char)c));
    return hex;
  }
  char* end = nullptr;
  // Base 0 accepts decimal and hex alike, so "0x0c03" and "3075" both become "3075".
  const long long value = std::strtoll(show.c_str(), &end, 0);
  // Text that is not a number as a whole gets a "?" in front. It then cannot equal one of our
  // values by chance and still shows up readably in a failure message.
  if (end == show.c_str() || *end != 0) return "?" + show;
  return std::to_string(value);
}

// Hooks recorders for message boxes and assertions into the program for the length of one test, so
// that the test can check at its end that no assertion fired.
class TsharkCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is shared by the process. Entries left by an earlier test would fail the check at
    // the end of this one.
    Assertions().clear();
    SetBoxPresenter(&m_boxes);
    SetAssertObserver(RecordAssertion);
    g_allow_decode_errors = false;
  }
  // The hooks are process-wide and the presenter is a member of this fixture, so both must be
  // removed before the fixture is destroyed.
  void TearDown() override {
    SetAssertObserver(nullptr);
    SetBoxPresenter(nullptr);
  }

  ScriptedBoxPresenter_t m_boxes;
};

// The shipped file with every command's return parameters as its parameters
// and every event as a command of group 0 (opcode = event code), so that the
// encoder can build Command Complete events and events from generated values.
std::string MirrorText(const std::string& shipped) {
  std::stringstream in(shipped);
  std::string line, text, events;
  // in_events stays true once the first EVENT line is seen, so the shipped file must list its
  // events after all commands. Everything before is treated as command sections, everything after
  // as events.
  bool in_vendor = false, in_events = false, in_le_meta = false;
  std::string subevent_code;                 // the LE Meta event's first parameter
  std::map<int, std::string> subevents;      // its parameters by subevent
  while (std::getline(in, line)) {
    // Keywords are tested without their indentation, while most lines are copied whole. A blank
    // line gives an empty word and matches none of them.
    const size_t first = line.find_first_not_of(" \t");
    const std::string word = first == std::string::npos ? "" : line.substr(first);
    // A vendor section is dropped completely: the flag is set before its SECTION line is looked at
    // and lasts past its closing brace, until the next SECTION or EVENT.
    if (word.rfind("SECTION ", 0) == 0) in_vendor = word.find("0x3F") != std::string::npos;
    if (word.rfind("EVENT ", 0) == 0) {
      in_events = true;
      in_vendor = false;
      // The code is searched from the end of the line, so a "0x" inside the quoted name does not
      // mislead.
      const size_t code = word.rfind("0x");
      if (word.compare(code, 4, "0x3E") == 0) {
        // The EVENT line of LE Meta is not copied, because one description per subevent replaces
        // it at the closing brace.
        in_le_meta = true;
        continue;
      }
      // Turns an 8-bit event code into a 16-bit opcode: EVENT "X" 0x05 becomes COMMAND "X" 0x0005.
      // The name and its quotes are kept.
      events += "COMMAND " + word.substr(6, code - 6) + "0x00" + word.substr(code + 2) + "\n";
      continue;
    }
    if (in_events) {
      if (word.rfind("RETURN_PARAMETERS", 0) == 0 || word.rfind("HCI_COMMAND_PACKET", 0) == 0) continue;
      if (in_le_meta) {
        // Each subevent's description writes its own pair of braces, so those of the event are
        // left out.
        if (word.rfind("{", 0) == 0) continue;
        if (word.rfind("}", 0) == 0) {
          // One description per subevent: its parameters without the condition.
          // Every code of the enumeration, also those without parameters.
          for (int subevent = 0; subevent <= 0xFF; subevent++) {
            // The lookup creates an empty entry for a subevent without lines. Its description then
            // holds only the subevent code.
            const std::string& lines = subevents[subevent];
            char opcode[16];
            // Opcodes from 0x0100 on cannot collide with the events, which use 0x0000 to 0x00FF.
            // Subevent 0x0A becomes 0x010A.
            std::snprintf(opcode, sizeof opcode, "0x%04X", 0x100 + subevent);
            events += std::string("COMMAND \"LE Meta ") + std::to_string(subevent) + "\" " + opcode + "\n{\n" +
                      subevent_code + lines + "}\n";
          }
          in_le_meta = false;
          continue;
        }
        // Matched character by character, blanks included. A condition spaced differently in the
        // definition file would not be recognised.
        const std::string condition = "present_if ( \"Subevent_Code\" = ";
        const size_t at = line.find(condition);
        if (at == std::string::npos) {
          // A line without the condition applies to all subevents and is put in front of each
          // description.
          subevent_code += line + "\n";
        } else {
          const int subevent = (int)std::strtol(line.c_str() + at + condition.size(), nullptr, 0);
          // Cuts out the condition up to its closing parenthesis. The description already stands
          // for a single subevent, so the parameter is now unconditional.
          subevents[subevent] += line.substr(0, at) + line.substr(line.find(')', at) + 1) + "\n";
        }
        continue;
      }
      events += line + "\n";
      continue;
    }
    if (in_vendor) continue;
    // The command's own parameters go away, and its CC_PARAM lines take their place.
    if (word.rfind("PARAM ", 0) == 0) continue;
    if (word.rfind("CC_PARAM ", 0) == 0) {
      // Removing the first three characters turns CC_PARAM into PARAM; the indentation is put back
      // in front.
      text += line.substr(0, first) + word.substr(3) + "\n";
      continue;
    }
    text += line + "\n";
  }
  // The events are gathered separately so that they can be closed off as one section of their own
  // after the last command section.
  return text + "SECTION \"Events\" 0x00\n{\n" + events + "}\n";
}

// Works in three steps: generate, encode and decode all packets, let tshark read them in one run,
// then compare packet by packet at the same position. Most checks use EXPECT, so one bad packet
// does not hide the others.
TEST_F(TsharkCrossCheck, EveryStandardCommandAndEventDecodesAsTsharkDecodesIt) {
  const std::string tshark = FindTshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed: the cross-check against its HCI dissector is skipped";
  // The database is global to the process. Loading over another test's definition would mix the
  // two, so the test steps aside.
  if (g_hcidef_db.CountCommands() != 0)
    GTEST_SKIP() << "the HCI database of this process already holds another definition; run this test alone";

  std::ifstream shipped_file(std::string(HARPWISE_DEFS_DIR) + "/HCIDef.txt");
  ASSERT_TRUE(shipped_file.good());
  std::stringstream shipped;
  shipped << shipped_file.rdbuf();
  // Both files are put into the program folder, from which the databases load them by name.
  testenv::WriteFile(deftest::ProgramDir() + "/HCIDef.txt", shipped.str());
  testenv::WriteFile(deftest::ProgramDir() + "/CrossCheckMirror.txt", MirrorText(shipped.str()));
  ASSERT_EQ(0, g_hcidef_db.Load());
  HCIDefDB_t mirror("CrossCheckMirror.txt");
  ASSERT_EQ(0, mirror.Load());

  std::vector<Packet_t> packets;
  // A fixed seed, so a failure can be repeated with the same packets.
  Generator_t generator(20261216);
  RecordingEncoder_t encoder;
  RecordingDecoder_t decoder;
  // Keeps the packet even when decoding fails, with the fields reported up to then. The decoder is
  // reused, so its fields are cleared first.
  auto decode = [&](Packet_t& packet) {
    decoder.fields.clear();
    const status_t status = packet.is_command
                                ? decoder.DecodeCommand(packet.bytes.data(), (int32)packet.bytes.size())
                                : decoder.DecodeEvent(packet.bytes.data(), (int32)packet.bytes.size());
    EXPECT_EQ(0, status) << packet.label << " does not decode: " << Hex(packet.bytes.data(), (int32)packet.bytes.size());
    packet.ours = decoder.fields;
    packets.push_back(packet);
  };
  // The parameters of a mirror description as bytes.
  auto encode_mirror = [&](const HCICommandInfo_t* description, const BTProtocolContainer_t& request,
                           std::vector<uint8>* bytes, int32 capacity) {
    ListEncoder_t list_encoder;
    // One element more than needed, so the vector is not empty for a request without parameters.
    std::vector<uint8> used((size_t)request.CountParams() + 1, 0);
    // Larger than both capacities passed in, 252 and 255.
    std::vector<uint8> buffer(256);
    int32 count = 0;
    const status_t status = list_encoder.AddParamsToCommandBuffer(description, request, buffer.data(), capacity,
                                                                  used.data(), &count, nullptr, nullptr);
    // The bytes counted are added whatever the status is; the callers check the status.
    bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + count);
    return status;
  };

  constexpr int cRounds = 3;
  for (int32 c = 0; c < g_hcidef_db.CountCommands(); c++) {
    const HCICommandInfo_t* command = g_hcidef_db.CommandAt(c);
    // The upper 6 bits of an opcode are its group, and 0x3F is the group for vendor commands.
    if ((command->Opcode() >> 10) == 0x3F) continue;  // vendor-specific: tshark cannot know them
    for (int round = 0; round < cRounds; round++) {
      BTProtocolContainer_t request = generator.Generate(command->Params(), {});
      // EncodeCommand gets nothing but the request and the buffer, so the request itself has to
      // name the command.
      request.AddIntParameter("opcode", command->Opcode(), false);
      uint8 bytes[HCICommandEncoder_t::cMaxPacketSize];
      encoder.reports.clear();
      const status_t status = encoder.EncodeCommand(request, bytes);
      EXPECT_EQ(0, status) << command->Name() << ": "
                           << (encoder.reports.empty() ? "" : encoder.reports.back());
      // Leaves the remaining rounds too, so one command that cannot be encoded is reported once,
      // not three times.
      if (!success(status)) break;
      // The size comes from the packet: 3 bytes of opcode and length, then as many bytes as the
      // length in bytes[2] says.
      Packet_t packet{command->Name(), true, std::vector<uint8>(bytes, bytes + 3 + bytes[2]), {}};
      decode(packet);

      // In the mirror the same opcode describes the return parameters. A command without any gets
      // no Command Complete event here.
      const HCICommandInfo_t* results = mirror.FindCommand(command->Opcode());
      if (results == nullptr || results->CountParams() == 0) continue;
      // The event code, a length filled in below, one allowed command packet, and two bytes for
      // the opcode.
      Packet_t complete{std::string("Command Complete of ") + command->Name(), false, {0x0E, 0, 1, 0, 0}, {}};
      WriteUINT16LittleEndian(&complete.bytes[3], command->Opcode());
      // An event holds at most 255 parameter bytes, and 3 are already used by the packet count and
      // the opcode.
      EXPECT_EQ(0, encode_mirror(results, generator.Generate(results->Params(), {}), &complete.bytes, 252))
          << complete.label;
      // The length leaves out the code and the length byte. With a status alone the event has 6
      // bytes and the length is 4.
      complete.bytes[1] = (uint8)(complete.bytes.size() - 2);
      decode(complete);
    }
  }
  for (int32 e = 0; e < g_hcidef_db.CountEvents(); e++) {
    const HCIEventInfo_t* event = g_hcidef_db.EventAt(e);
    if (event->Code() == 0x0E) continue;  // built for every command above
    // A single empty variant makes the loop below run once, without forced values, for an ordinary
    // event.
    std::vector<std::map<std::string, uint32>> variants = {{}};
    if (event->Code() == 0x3E) {
      variants.clear();
      // Relies on the subevent code being the first parameter of the LE Meta event.
      const List_t<HCIEnumValue_t>* subevents = event->Params().ItemAt(0)->Enum();
      ASSERT_NE(nullptr, subevents);
      for (int32 i = 0; i < subevents->CountItems(); i++)
        variants.push_back({{"Subevent_Code", subevents->ItemAt(i)->Value()}});
    }
    for (const auto& forced : variants) {
      // The same numbering as in MirrorText: the event code itself, or 0x100 plus the subevent.
      const HCICommandInfo_t* description =
          mirror.FindCommand(forced.empty() ? event->Code() : (uint16)(0x100 + forced.begin()->second));
      ASSERT_NE(nullptr, description) << event->Name();
      for (int round = 0; round < cRounds; round++) {
        Packet_t packet{event->Name(), false, {(uint8)event->Code(), 0}, {}};
        if (!forced.empty()) {
          const List_t<HCIEnumValue_t>* subevents = event->Params().ItemAt(0)->Enum();
          for (int32 i = 0; i < subevents->CountItems(); i++)
            if (subevents->ItemAt(i)->Value() == forced.begin()->second)
              packet.label += std::string(": ") + subevents->ItemAt(i)->Name();
        }
        EXPECT_EQ(0, encode_mirror(description, generator.Generate(description->Params(), forced), &packet.bytes,
                                   255))
            << packet.label;
        // The looped-back command is a Reset.
        if (event->Code() == 0x19) packet.bytes.insert(packet.bytes.end(), {0x03, 0x0C, 0x00});
        // Set last, because the encoded parameters and the Reset command above both count towards
        // it.
        packet.bytes[1] = (uint8)(packet.bytes.size() - 2);
        decode(packet);
      }
    }
  }

  const std::string pcap = testenv::Dir() + "/crosscheck.pcap";
  WritePcap(pcap, packets);
  std::vector<TheirPacket_t> theirs;
  std::string error;
  ASSERT_TRUE(RunTshark(tshark, pcap, &theirs, &error)) << error;
  // Packets are paired by position alone, so a different number would make every comparison
  // meaningless.
  ASSERT_EQ(packets.size(), theirs.size());

  // Sets, so that a packet or parameter met in several rounds is listed once and in alphabetical
  // order.
  std::set<std::string> unknown, known_seen, not_mapped;
  std::map<std::string, std::string> malformed;  // name: the first such packet
  int compared = 0;
  for (size_t p = 0; p < packets.size(); p++) {
    const Packet_t& packet = packets[p];
    const TheirPacket_t& their = theirs[p];
    const std::string prefix = packet.is_command ? "bthci_cmd." : "bthci_evt.";
    // All of tshark's values for one field, in packet order and already converted. Empty when
    // tshark shows no such field.
    auto values_of = [&](const std::string& name) {
      std::vector<std::string> values;
      for (const TheirField_t& field : their.fields)
        if (field.name == prefix + name) values.push_back(TheirValue(field.show));
      return values;
    };
    // The opcode or event code.
    const std::vector<std::string> code = values_of(packet.is_command ? "opcode" : "code");
    // Decimal, as TheirValue returns it: the command bytes 03 0C are opcode 0x0C03 and give
    // "3075".
    const std::string ours_code = std::to_string(packet.is_command ? ReadUINT16LittleEndian(packet.bytes.data())
                                                                  : packet.bytes[0]);
    EXPECT_TRUE(!code.empty() && code[0] == ours_code)
        << packet.label << ": " << (packet.is_command ? "opcode" : "event code") << " ours " << ours_code
        << ", tshark's " << (code.empty() ? "none" : code[0]);
    // The opcode or event code was still checked above; only the parameters cannot be compared.
    if (their.summary.find("Unknown") != std::string::npos) {
      unknown.insert(packet.label);
      continue;
    }
    // tshark may know the event but not the LE subevent or the command it completes. The protocol
    // summary does not reveal that, so the fields are searched.
    bool knows = true;
    for (const TheirField_t& field : their.fields) {
      if ((field.name == "bthci_evt.le_meta_subevent" || field.name == "bthci_evt.opcode") &&
          field.showname.find("Unknown") != std::string::npos)
        knows = false;
      // Only listed, not failed, and the fields tshark did read are still compared. emplace keeps
      // the bytes of the first such packet.
      if (field.name == "_ws.malformed")
        malformed.emplace(packet.label, Hex(packet.bytes.data(), (int32)packet.bytes.size()));
    }
    if (!knows) {
      unknown.insert(packet.label);
      continue;
    }
    // Each mapped parameter: in order when both sides have it equally often,
    // else ours must be among tshark's values of that field.
    std::map<std::string, std::vector<std::string>> ours_by_field;
    for (const Field_t& field : packet.ours) {
      if (field.name == "opcode" || field.name == "event") continue;
      const FieldMap_t* entry = MapOf(BaseName(field.name), packet.is_command);
      if (entry == nullptr) {
        // This also lists a name whose row applies only to the other kind of packet.
        not_mapped.insert(BaseName(field.name));
        continue;
      }
      if (field.count == 0 && field.text.size() != 12) continue;  // only addresses as texts
      // A copy, since the packet is constant here. The mask turns a Clock_Offset of 0x9234 into
      // 0x1234; an address is compared by its text and is not affected.
      Field_t masked = field;
      masked.value &= entry->mask;
      // Repeated entries end up under one tshark name in their order, so "BD_ADDR[0]" and
      // "BD_ADDR[1]" are the first and second value of bd_addr.
      ours_by_field[entry->theirs].push_back(OurValue(masked));
    }
    for (const auto& [name, ours] : ours_by_field) {
      const std::vector<std::string> their_values = values_of(name);
      if (their_values.empty()) continue;  // tshark decodes this packet's fields under other names
      for (size_t i = 0; i < ours.size(); i++) {
        bool same;
        // Ours 5, 6 against tshark's 5, 6 is compared by position, so swapped values are found.
        // Against 5, 6, 7 the positions no longer correspond, and each of ours only has to occur.
        if (their_values.size() == ours.size())
          same = their_values[i] == ours[i];
        else
          same = std::find(their_values.begin(), their_values.end(), ours[i]) != their_values.end();
        compared++;
        if (!same) {
          // A listed difference is noted for the output and skips the failure below.
          if (const KnownDifference_t* known = KnownDifference(packet.label, prefix + name)) {
            known_seen.insert(packet.label + " " + prefix + name + ": " + known->reason);
            continue;
          }
        }
        EXPECT_TRUE(same) << packet.label << ": field " << prefix << name << " ours " << ours[i] << ", tshark's "
                          << (their_values.size() == ours.size() ? their_values[i] : "one of " + std::to_string(their_values.size()))
                          << "  packet " << Hex(packet.bytes.data(), (int32)packet.bytes.size());
      }
    }
  }
  // The lists below are information only and do not affect the result. The number of compared
  // values shows whether the check still covers anything.
  std::printf("tshark cross-check: %zu packets, %d values compared\n", packets.size(), compared);
  std::printf("not known to tshark (%zu):\n", unknown.size());
  for (const std::string& name : unknown) std::printf("  %s\n", name.c_str());
  std::printf("malformed for tshark (%zu):\n", malformed.size());
  for (const auto& [name, bytes] : malformed) std::printf("  %s: %s\n", name.c_str(), bytes.c_str());
  std::printf("known differences seen (%zu):\n", known_seen.size());
  for (const std::string& text : known_seen) std::printf("  %s\n", text.c_str());
  std::string names;
  for (const std::string& name : not_mapped) names += (names.empty() ? "" : ", ") + name;
  std::printf("parameters not compared (no clear tshark field, %zu): %s\n", not_mapped.size(), names.c_str());
  // An assertion raised while loading, encoding or decoding fails the test even if all values
  // agree. Checked last, so the lists are printed first.
  EXPECT_TRUE(Assertions().empty());
}

}  // namespace
