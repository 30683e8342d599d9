#pragma once
// The parameter memory of one transport: what its traffic said, per
// connection handle (at most 44 connections), per device address (44), per
// connection being set up (44 pending, keyed by the peer's address), per
// device an inquiry found (200), and for the transport as a whole.
//
// It decodes every packet it is offered with decoders of its own (HCI,
// diagnostics, and HID once the HID profile supplies its decoder), collects
// the decoded fields, and files them: most fields go to the transport group
// and to the groups of the connection and device the packet names; a few
// commands and events follow a connection from its set-up to its end, record
// inquiry results and link keys, and forget connections on a reset.
//
// Full lists drop a middle group (index 22, discovered devices index 100),
// so that both the oldest and the newest stay.
//
// Guarded by the local client's mutex; it has no lock of its own.
#include <string>
#include <vector>

#include "diagnostics/diagdecoder.h"
#include "hcidefdb/codec/hcidecoder.h"
#include "prefs/parameterprefsgroup.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class ReportDescriptor_t;
class TransportParameterPrefs_t;

// Where the memory reports that its connections ('chch') or its device
// addresses ('bdch') changed. Called with the local client's lock held.
class ParameterPrefsNotices_t {
 public:
  virtual ~ParameterPrefsNotices_t() = default;
  virtual void ConnectionsChanged(const char* transport) = 0;
  virtual void BDAddrsChanged() = 0;
};

// Decodes a HID transaction into the memory's HID field slot
// (TransportParameterPrefs_t::HIDFieldDecoded), asking it for the report
// descriptor (ActiveReportDescriptor). The HID profile installs it; until
// then HID data teaches the memory nothing.
typedef status_t (*ParameterPrefsHIDDecoder_t)(TransportParameterPrefs_t* memory, const uint8* bytes, int32 length);
void SetParameterPrefsHIDDecoder(ParameterPrefsHIDDecoder_t decoder);

// The fields of the packet being learned. Its slots and their texts are
// reused from packet to packet, so learning does not allocate once they have
// grown to the traffic.
class LearnedFields_t {
 public:
  struct Field_t {
    std::string name;
    std::string text;
    uint32 value = 0;
    bool has_int = false;
    bool has_text = false;
  };
  void AddInt(const char* name, uint32 value);
  void AddText(const char* name, const char* text);
  void Clear() { m_count = 0; }
  bool Empty() const { return m_count == 0; }
  int32 Count() const { return m_count; }
  const Field_t& At(int32 index) const { return m_fields[(size_t)index]; }
  // The first field of the name, or null.
  const Field_t* Find(const char* name) const;
  bool FindInt(const char* name, uint32& value) const;
  // Null when absent or without a text.
  const char* FindText(const char* name) const;

 private:
  Field_t& Next();
  std::vector<Field_t> m_fields;
  int32 m_count = 0;
};

class TransportParameterPrefs_t : public HCIDecoder_t, public DiagDecoder_t {
 public:
  enum : int32 {
    cMaxConnections = 44,
    cMaxPendingConnections = 44,
    cMaxBDAddrGroups = 44,
    cMaxDiscoveredDevices = 200,
  };
  enum : uint16 {
    cMaxHandle = 0x0FFF
  };

  TransportParameterPrefs_t(const char* transport, ParameterPrefsNotices_t* notices);
  ~TransportParameterPrefs_t() override;

  const char* Transport() const { return m_transport; }

  // ---- Learning (bytes from the opcode or event code on) -------------------------
  void LearnFromCommand(const uint8* bytes, int32 length);
  void LearnFromEvent(const uint8* bytes, int32 length);
  void LearnFromDiagCommand(const uint8* bytes, int32 length);
  void LearnFromDiagEvent(const uint8* bytes, int32 length);
  void LearnFromHIDData(const uint8* bytes, int32 length, ReportDescriptor_t* descriptor);
  void LearnFromACLHandle(uint16 handle);
  // Deletes every connection group; 'chch' when there was one.
  void ClearConnections();

  // ---- Field slots of the decoders -----------------------------------------------
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override;
  void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text, const char* extra) override;
  void HIDFieldDecoded(const char* name, uint32 value, bool has_value, bool is_signed, const char* text);
  ReportDescriptor_t* ActiveReportDescriptor() const { return m_report_descriptor; }

  // ---- The groups ------------------------------------------------------------------
  ParameterPrefsGroup_t& TransportGroup() { return m_transport_params; }
  const List_t<ParameterPrefsGroup_t>& Connections() const { return m_connection_params; }
  const List_t<ParameterPrefsGroup_t>& PendingConnections() const { return m_pending_connections; }
  const List_t<ParameterPrefsGroup_t>& BDAddrGroups() const { return m_bd_addr_params; }
  const List_t<ParameterPrefsGroup_t>& DiscoveredDevices() const { return m_discovered_devices; }
  // Null when absent; the create forms make the group (a full list first
  // drops its middle one). A new connection group posts 'chch'; created
  // tells whether a group was made.
  ParameterPrefsGroup_t* FindConnectionGroup(uint16 handle, bool create, bool* created = nullptr);
  ParameterPrefsGroup_t* FindPendingConnection(const char* bd_addr, bool create);
  ParameterPrefsGroup_t* FindBDAddrGroup(const char* bd_addr, bool create);
  ParameterPrefsGroup_t* FindDiscoveredDevice(const char* bd_addr, bool create, bool* created = nullptr);

 private:
  // Returns false (with a debug line) when the decode failed or the
  // container was not empty on entry.
  bool BeginLearning();
  void StoreDecodedParameters();
  void StoreLinkKeys(const char* count_name);
  void LearnInquiryResults();
  void LearnCreateConnection();
  void LearnAcceptConnection();
  void LearnAddSCOConnection();
  void LearnConnectionComplete();
  void LearnConnectionFailed();
  void LearnDisconnectionComplete();
  // Copies an integer field into the group; false (with a debug line naming
  // the packet) when the field is missing.
  bool CopyInt(ParameterPrefsGroup_t* group, const char* field, const char* as, const char* packet);
  void Skipped(const char* packet, const char* field);

  char* m_transport;
  ParameterPrefsNotices_t* m_notices;
  List_t<ParameterPrefsGroup_t> m_connection_params;
  List_t<ParameterPrefsGroup_t> m_pending_connections;
  List_t<ParameterPrefsGroup_t> m_bd_addr_params;
  List_t<ParameterPrefsGroup_t> m_discovered_devices;
  ParameterPrefsGroup_t m_transport_params;
  LearnedFields_t m_decode_container;
  ReportDescriptor_t* m_report_descriptor;
  // Device addresses of a packet's further "BD_ADDR" fields, whose groups
  // are made once the packet's values are filed.
  std::vector<std::string> m_more_addresses;
  int32 m_num_more_addresses;
};
