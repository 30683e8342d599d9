#pragma once
// The parameter memory: for each transport, the parameter values its traffic
// showed (TransportParameterPrefs_t), so that windows and dialogs can propose
// them instead of asking the user to copy them by hand. Nothing of it is
// saved; it lives as long as the local client that owns it.
//
// Every operation but CollectKnownBDAddrs and IsKnownBDAddr names a
// transport and works on that transport's memory, making it, empty, when
// none exists yet (queries too). Texts returned point into the memory and
// stay valid only while the caller holds the local client's lock
// (BTLocalClient_t::LockParameterPrefs); callers copy them before unlocking.
//
// Device addresses are 12 hexadecimal digits, most significant byte first,
// as the decoders write them; inside one transport they are compared exactly,
// the two queries over all transports compare them without regard to case.
#include <string>
#include <vector>

#include "btclientserver/btlocalclient.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "prefs/transportparameterprefs.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class ParameterPrefs_t : public BTParameterMemorySlot_t, public ParameterMemory_t {
 public:
  // notices may be null (nothing is told).
  explicit ParameterPrefs_t(ParameterPrefsNotices_t* notices);
  ~ParameterPrefs_t() override;
  ParameterPrefs_t(const ParameterPrefs_t&) = delete;
  ParameterPrefs_t& operator=(const ParameterPrefs_t&) = delete;

  // The transport's memory, made when absent.
  TransportParameterPrefs_t* FindTransport(const char* transport);
  int32 CountTransports() const { return m_transports.CountItems(); }

  // ---- Learning ----------------------------------------------------------------------
  void LearnFromCommand(const char* transport, const uint8* bytes, int32 count) override;
  void LearnFromEvent(const char* transport, const uint8* bytes, int32 count) override;
  void LearnFromDiagCommand(const char* transport, const uint8* bytes, int32 count) override;
  void LearnFromDiagEvent(const char* transport, const uint8* bytes, int32 count) override;
  void LearnFromHIDData(const char* transport, const uint8* bytes, int32 count,
                        ReportDescriptor_t* descriptor) override;
  void LearnFromACLHandle(const char* transport, uint16 handle) override;
  void ClearConnections(const char* transport) override;

  // ---- Queries ------------------------------------------------------------------------
  bool HasBDAddrParameter(const char* transport, const char* address, const char* name) override;
  bool HasConnectionParameter(const char* transport, uint16 handle, const char* name) override;
  bool IsDiscoveredDevice(const char* transport, const char* address) override;
  // A new array (the caller deletes it) or null when no group passes; count
  // is set in either case. filter: 0 all, 1 ACL links, 2 other links; a
  // connection whose link type is unknown passes every filter.
  uint16* ListConnectionHandles(const char* transport, int32 filter, uint16& count);
  std::vector<uint16> ListConnectionHandles(const char* transport, int link_kind) override;
  const char* GetTransportStringParameter(const char* transport, const char* name) override;
  bool GetTransportIntParameter(const char* transport, const char* name, uint32& value) override;
  bool GetConnectionIntParameter(const char* transport, uint16 handle, const char* name, uint32& value) override;
  bool GetBDAddrIntParameter(const char* transport, const char* address, const char* name, uint32& value) override;
  bool GetDiscoveredDeviceIntParameter(const char* transport, const char* address, const char* name,
                                       uint32& value) override;
  const char* GetConnectionStringParameter(const char* transport, uint16 handle, const char* name) override;
  const char* GetBDAddrStringParameter(const char* transport, const char* address, const char* name) override;
  // "BD_ADDR" becomes the text in every connection group, every BD_ADDR
  // group and the transport group (not in pending or discovered devices).
  void SetBDAddrInAllGroups(const char* transport, const char* address);
  // Key of the oldest pending connection, or null.
  const char* GetFirstPendingConnectionBDAddr(const char* transport);
  // A connection of an unknown link type counts only under filter 0.
  bool IsConnectionHandleKnown(const char* transport, uint16 handle, int32 filter) override;
  // Every address known on any transport (device groups, discovered devices,
  // and the "BD_ADDR" of the transport group and of every connection), once
  // each, in upper case, ascending.
  void CollectKnownBDAddrs(std::vector<std::string>& addresses);
  std::vector<std::string> CollectKnownBDAddrs() override;
  bool IsCollectedBDAddr(const char* bd_addr) override;
  // The transport group's or a connection's "BD_ADDR", or a device group's
  // key, on any transport.
  bool IsKnownBDAddr(const char* address);

 private:
  ParameterPrefsNotices_t* m_notices;
  List_t<TransportParameterPrefs_t> m_transports;
};

// Makes every local client made from now on own a parameter memory whose
// change notices go to its windows ('chch', 'bdch').
void InstallParameterPrefs();
