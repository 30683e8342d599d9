#pragma once
// Which device a "usb<N>" identifier opens. The simple mapping takes N as the
// driver's device number; the topology mapping binds each identifier to the
// USB port (a hub location) where its controller was first found and from
// then on opens whichever controller sits at that port. A watchdog forgets
// every binding once all bound ports have stayed empty for about two seconds
// while no USB transport is in use.
//
// The store (machine scope, under Software\Corvanta\Harpwise):
//   "USESIMPLEUSBMAPPING"  default value, text: "0" selects the topology
//                          mapping; anything else, or no key, the simple one
//   "DONOTFORCEFAILEDUSBMAPPINGTOUSB0"  present: no fallback to the first
//                          device when no controller is connected at all
//   "USBMAPPINGS"          one text value per identifier with the device path
//                          of its last resolution (written, never read)
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btclientserver/bttransportusb.h"
#include "win32support/timeoutmanager.h"

// A chain of (a, b) pairs: (host controller index, 99), then (port, port
// count) for every hub on the way and for the device's own port.
struct USBHubLocation_t {
  std::vector<std::pair<uint8, uint8>> elements;
  bool operator==(const USBHubLocation_t& other) const { return elements == other.elements; }
  USBHubLocation_t Plus(uint8 a, uint8 b) const {
    USBHubLocation_t next = *this;
    next.elements.emplace_back(a, b);
    return next;
  }
};

struct USBDeviceMapping_t {
  uint8 transport_index;
  USBHubLocation_t location;
  uint8 driver_index;
};

struct USBBusDevice_t {
  USBHubLocation_t location;
  std::string driver_key;   // the device's name in the device tree
  std::string object_name;  // set at most once
};

// The server's record of which transport holds which device path; paths
// that differ only in letter case are one path.
class USBDeviceOwnerMap_t {
 public:
  bool Claim(const char* path, const void* transport);
  void Release(const char* path, const void* transport);
  bool IsClaimedBy(const char* path, const void* transport) const;
  bool IsClaimed(const char* path) const;

 private:
  std::map<std::string, const void*> m_owners;
};

// What the mapper asks of its surroundings: whether a "usb<n>" transport is
// open outside idle, and the timeout manager its watchdog runs on.
class USBMapperSurroundings_t {
 public:
  virtual ~USBMapperSurroundings_t() = default;
  virtual bool USBTransportBusy(uint32 index) const = 0;
  virtual TimeoutManager_t* MapperTimeoutManager() = 0;
};

class USBDeviceMapper_t : public Timeout_t {
 public:
  enum : uint32 {
    c_max_tran_index = 250,
    cMaxDriverDevices = 40,
    cWatchdogUs = 200000,
    cMaxMisses = 10
  };
  // The hub-module test's vendor: a controller maker's 16-bit USB vendor ID.
  enum : uint16 {
    cMakerVendorId = 0x5A11
  };

  USBDeviceMapper_t(USBMapperSurroundings_t* surroundings, bool force_first_device);
  ~USBDeviceMapper_t() override;

  status_t GetDevicePath(const char* identifier, std::string& path);
  void StartExploration();
  void RequestExploration() { m_exploration_requested = true; }
  void TimeoutExpired(uint64 now_us) override;

  bool SimpleFallback() const { return m_simple_fallback; }
  int32 CountMappings() const { return (int32)m_mappings.size(); }
  const USBDeviceMapping_t* MappingAt(int32 i) const { return &m_mappings[(size_t)i]; }
  uint8 MissCounter() const { return m_miss_counter; }

  static std::string SimpleName(uint32 driver_index);

 private:
  enum Mode_t {
    eMode_collect,
    eMode_locate,
    eMode_check
  };
  struct Walk_t {
    Mode_t mode;
    std::vector<USBBusDevice_t> devices;
    USBHubLocation_t target;  // locate: the location looked for
  };

  status_t ListFreeDriverDevices(uint32 transport_index, std::vector<std::string>& names);
  status_t Explore(Walk_t& walk);
  status_t WalkHub(Walk_t& walk, const std::string& hub, int32 parent_vendor, bool module, const USBHubLocation_t& here,
                   size_t next_element);
  status_t IsHubModuleMember(const std::string& hub, int32 parent_vendor, uint16 vendor, bool& member);
  bool IsBound(const USBHubLocation_t& location) const;
  USBDeviceMapping_t* FindMapping(uint32 transport_index);
  status_t MapAnew(uint32 transport_index, std::string& path);
  status_t ResolveMapping(USBDeviceMapping_t& mapping, std::string& path);

  USBMapperSurroundings_t* m_surroundings;
  bool m_force_first_device;
  bool m_simple_fallback;
  std::vector<USBDeviceMapping_t> m_mappings;
  uint8 m_miss_counter;
  bool m_exploration_requested;
};

// The USB services of the server: the owner map, the mapping in force (read
// from the store on first use) and the mapper, replaced after a failed
// resolution.
class USBDeviceServices_t : public USBTransportServices_t, public USBMapperSurroundings_t {
 public:
  // The server (or a test) answers for open transports and the timeouts.
  class Host_t {
   public:
    virtual ~Host_t() = default;
    virtual BTTransport_t* FindUSBTransport(const char* identifier) const = 0;
    virtual TimeoutManager_t* USBTimeoutManager() = 0;
    virtual bool USBExclusiveAccessSetting() const = 0;
  };
  explicit USBDeviceServices_t(Host_t* host);
  ~USBDeviceServices_t() override;

  bool ClaimUSBDevicePath(const char* path, BTTransport_t* transport) override;
  void ReleaseUSBDevicePath(const char* path, BTTransport_t* transport) override;
  status_t ResolveUSBDevicePath(const char* identifier, std::string& path) override;
  void UpdateUSBDeviceMapper() override;
  bool USBExclusiveAccess() const override { return m_host->USBExclusiveAccessSetting(); }
  // A device-change notice.
  void RequestUSBExploration();

  bool USBTransportBusy(uint32 index) const override;
  TimeoutManager_t* MapperTimeoutManager() override { return m_host->USBTimeoutManager(); }

  bool TopologyMapping();
  USBDeviceMapper_t* Mapper() { return m_mapper.get(); }
  // Whether the device the path names is the transport's.
  bool PathClaimedBy(const char* path, const BTTransport_t* transport) const;
  static std::string DeviceKey(const char* path);

 private:
  void ReadSettings();

  Host_t* m_host;
  USBDeviceOwnerMap_t m_owners;
  std::map<const BTTransport_t*, std::string> m_claims;
  std::unique_ptr<USBDeviceMapper_t> m_mapper;
  bool m_settings_read;
  bool m_topology;
  bool m_force_first_device;
};
