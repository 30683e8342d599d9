// The device mapper of the USB transports, the owner map of device paths and
// the server's USB services.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "btclientserver/bttransportusbmapper.h"
#include "platform/oserror.h"
#include "platform/registry.h"
#include "platform/usbdevicemapper_sysfs.h"
#include "platform/usbdriver.h"
#include "win32support/assertsupport.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

namespace {

// Mapping by place in the hub tree is used only if this value is the string 0; ReadSettings does
// the test.
const char cSimpleMappingKey[] = "Software\\Corvanta\\Harpwise\\USESIMPLEUSBMAPPING";
// Only the existence of this key counts, and only when mapping by place is on.
const char cNoForceKey[] = "Software\\Corvanta\\Harpwise\\DONOTFORCEFAILEDUSBMAPPINGTOUSB0";
// ResolveUSBDevicePath records here, under the transport's identifier, the path it last found.
const char cMappingsKey[] = "Software\\Corvanta\\Harpwise\\USBMAPPINGS";

// Null gives the empty string. The cast is needed because tolower is undefined for negative
// values, which a plain char may hold.
std::string Folded(const char* text) {
  std::string folded = text != nullptr ? text : "";
  for (char& c : folded) c = (char)tolower((unsigned char)c);
  return folded;
}

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

status_t ErrorStatus(uint32 error) { return ConvertCertainErrorToStatus(error); }

// The physical-object name a driver device reports: 16-bit characters, each
// taken as one byte.
status_t ReadObjectName(BTDriverHandle_t* handle, std::string& name) {
  // Room for 50 characters of two bytes each.
  uint8 buffer[100] = {};
  uint32 returned = 0;
  if (!handle->Control(IOCTL_TevrinUSB_GET_PDO_NAME, nullptr, 0, buffer, sizeof(buffer), &returned))
    return ConvertLastErrorToStatus();
  name.clear();
  // Takes two bytes at a time, low byte first: 41 00 gives A. A zero character ends the name, an
  // odd byte at the end is ignored, and a character above 0xFF makes the whole name an error.
  for (uint32 i = 0; i + 1 < returned; i += 2) {
    const uint16 c = (uint16)(buffer[i] | (buffer[i + 1] << 8));
    if (c == 0) break;
    if (c > 0xFF) return eSTAT_unknown_error;
    name.push_back((char)c);
  }
  return eSTAT_ok;
}

}  // namespace

// ---- USBDeviceOwnerMap_t -------------------------------------------------------------

bool USBDeviceOwnerMap_t::Claim(const char* path, const void* transport) {
  // Paths are compared without regard to case. A claim repeated by the same transport succeeds,
  // one by another transport fails and leaves the owner as it was.
  if (path == nullptr) return false;
  const std::string key = Folded(path);
  auto it = m_owners.find(key);
  if (it != m_owners.end()) return it->second == transport;
  m_owners[key] = transport;
  return true;
}

// Only the holder can release a path; a call from any other transport changes nothing.
void USBDeviceOwnerMap_t::Release(const char* path, const void* transport) {
  if (path == nullptr) return;
  auto it = m_owners.find(Folded(path));
  if (it != m_owners.end() && it->second == transport) m_owners.erase(it);
}

bool USBDeviceOwnerMap_t::IsClaimedBy(const char* path, const void* transport) const {
  if (path == nullptr) return false;
  auto it = m_owners.find(Folded(path));
  return it != m_owners.end() && it->second == transport;
}

bool USBDeviceOwnerMap_t::IsClaimed(const char* path) const {
  return path != nullptr && m_owners.count(Folded(path)) > 0;
}

// ---- USBDeviceMapper_t -----------------------------------------------------------------

USBDeviceMapper_t::USBDeviceMapper_t(USBMapperSurroundings_t* surroundings, bool force_first_device)
    : m_surroundings(surroundings),
      m_force_first_device(force_first_device),
      m_simple_fallback(false),
      m_miss_counter(0),
      m_exploration_requested(false) {}

// A pending timeout is cancelled so that the timeout manager is not left with a destroyed mapper.
USBDeviceMapper_t::~USBDeviceMapper_t() {
  if (TimeoutActive()) Cancel();
}

// 48 is the character 0, so index 3 gives a name ending in -3.
std::string USBDeviceMapper_t::SimpleName(uint32 driver_index) {
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "\\\\.\\TevrinUSB-%c", (char)(48 + driver_index));
  return buffer;
}

bool USBDeviceMapper_t::IsBound(const USBHubLocation_t& location) const {
  for (const USBDeviceMapping_t& m : m_mappings)
    if (m.location == location) return true;
  return false;
}

// The pointer leads into m_mappings and is void as soon as a mapping is added or the list is
// cleared.
USBDeviceMapping_t* USBDeviceMapper_t::FindMapping(uint32 transport_index) {
  for (USBDeviceMapping_t& m : m_mappings)
    if (m.transport_index == transport_index) return &m;
  return nullptr;
}

// Turns an identifier such as usb3 or usb12 into a device path. The digits start at the fourth
// character and the first three are not checked. A transport that already has a binding is looked
// up again at its recorded place; one without goes through MapAnew.
status_t USBDeviceMapper_t::GetDevicePath(const char* identifier, std::string& path) {
  const size_t length = identifier != nullptr ? strlen(identifier) : 0;
  if (length != 4 && length != 5) return eSTAT_invalid_transport;
  uint32 index = 0;
  for (size_t i = 3; i < length; i++) {
    if (identifier[i] < '0' || identifier[i] > '9') return eSTAT_invalid_transport;
    index = index * 10 + (uint32)(identifier[i] - '0');
  }
  // Also keeps transport_index within the busy table that ListFreeDriverDevices indexes with it.
  if (index > c_max_tran_index) return eSTAT_invalid_transport;
  if (m_simple_fallback) {
    path = SimpleName(index);
    return eSTAT_ok;
  }
  if (USBDeviceMapping_t* mapping = FindMapping(index)) return ResolveMapping(*mapping, path);
  return MapAnew(index, path);
}

// Fills names by driver index with the object names of the devices this transport could use. An
// entry stays empty if the device cannot be opened or is bound to another transport that is busy.
// If a device opens but cannot give its name, the whole list is emptied and the error returned.
status_t USBDeviceMapper_t::ListFreeDriverDevices(uint32 transport_index, std::vector<std::string>& names) {
  names.assign(cMaxDriverDevices, std::string());
  std::vector<bool> busy(c_max_tran_index + 1, false);
  for (uint32 n = 0; n <= c_max_tran_index; n++)
    if (n != transport_index && m_surroundings != nullptr) busy[n] = m_surroundings->USBTransportBusy(n);
  bool any = false;
  for (uint32 j = 0; j < cMaxDriverDevices; j++) {
    bool taken = false;
    // A binding alone does not block a device; the transport holding it must also be busy.
    for (const USBDeviceMapping_t& m : m_mappings) taken = taken || (m.driver_index == j && busy[m.transport_index]);
    if (taken) continue;
    BTDriverHandle_t* handle = BTDriverOpen(SimpleName(j).c_str());
    if (handle == nullptr) continue;
    std::string name;
    const status_t status = ReadObjectName(handle, name);
    // Fetched before the close, which may set another error.
    const uint32 error = PlatformGetLastError();
    BTDriverClose(handle);
    if (!success(status)) {
      names.assign(cMaxDriverDevices, std::string());
      // A driver that cannot name its devices leaves only the simple mapping.
      if (status == ErrorStatus(ERROR_INVALID_PARAMETER) && error == ERROR_INVALID_PARAMETER && m_mappings.empty())
        m_simple_fallback = true;
      return status;
    }
    names[j] = name;
    any = any || !name.empty();
  }
  return any ? (status_t)eSTAT_ok : (status_t)eSTAT_device_not_present;
}

// Decides whether the controller on port 1 of a hub forms one module with that hub. The hub's
// vendor must be cMakerVendorId or the controller's own, and ports 2 and 3 must be empty or hold
// plain devices of class 0 from a matching vendor. A no is eSTAT_ok with member false; an error
// status means that the ports could not be read.
status_t USBDeviceMapper_t::IsHubModuleMember(const std::string& hub, int32 parent_vendor, uint16 vendor,
                                              bool& member) {
  member = false;
  // WalkHub is given -1 for a root hub, which has no vendor to compare.
  if (parent_vendor < 0) return eSTAT_ok;
  if (parent_vendor != cMakerVendorId && parent_vendor != vendor) return eSTAT_ok;
  for (int port = 2; port <= 3; port++) {
    USBPortConnection_t info;
    const uint32 error = USBTopologyPortConnection(hub, port, info);
    if (error != 0) return ErrorStatus(error);
    if (!info.connected) continue;
    if (info.is_hub) return eSTAT_ok;
    if (info.vendor != parent_vendor && info.vendor != vendor && info.vendor != cMakerVendorId) return eSTAT_ok;
    if (info.device_class != 0 || info.device_subclass != 0) return eSTAT_ok;
  }
  member = true;
  return eSTAT_ok;
}

// Walks one hub and, by recursion, the hubs below it. Collect gathers unbound controllers, locate
// follows one recorded place, and check returns 1 as soon as anything is connected at a bound
// place. Otherwise the result is eSTAT_ok if a device was found, or the first error met, or
// eSTAT_device_not_present.
status_t USBDeviceMapper_t::WalkHub(Walk_t& walk, const std::string& hub, int32 parent_vendor, bool module,
                                    const USBHubLocation_t& here, size_t next_element) {
  int ports = 0;
  const uint32 count_error = USBTopologyHubPortCount(hub, ports);
  if (count_error != 0) return ErrorStatus(count_error);
  int first = 1, last = ports;
  if (walk.mode == eMode_locate) {
    // The target was a module, recorded under the place of its hub. The controller can then only
    // be on port 1 of a hub with three or four ports.
    if (module) {
      if (ports != 3 && ports != 4) return eSTAT_device_not_present;
      last = 1;
    } else {
      if (next_element >= walk.target.elements.size()) return eSTAT_device_not_present;
      const auto& element = walk.target.elements[next_element];
      // Each element holds a port and the port count of its hub. With (2, 4) recorded, a hub of
      // seven ports at this place is a different one, and the binding no longer fits.
      if (ports != element.second) return eSTAT_device_not_present;
      first = last = element.first;
    }
  }
  status_t result = eSTAT_device_not_present;
  for (int port = first; port <= last; port++) {
    USBPortConnection_t info;
    if (USBTopologyPortConnection(hub, port, info) != 0 || !info.connected) continue;
    const USBHubLocation_t at_port = here.Plus((uint8)port, (uint8)ports);
    if (info.is_hub) {
      // A module is bound under its hub's place, so the hub itself has to be tested before going
      // below it.
      if (walk.mode == eMode_check && IsBound(at_port)) return 1;
      bool child_module = false;
      size_t child_next = next_element;
      if (walk.mode == eMode_locate) {
        if (module) return eSTAT_device_not_present;
        child_next = next_element + 1;
        // The bound device sat inside that hub.
        if (child_next >= walk.target.elements.size()) child_module = true;
      }
      const status_t child = WalkHub(walk, info.device, info.vendor, child_module, at_port, child_next);
      if (walk.mode == eMode_check && child == 1) return 1;
      // One device found outweighs errors in other branches; without any, the first real error is
      // kept in preference to a plain absence.
      if (child == eSTAT_ok)
        result = eSTAT_ok;
      else if (!success(child) && result == eSTAT_device_not_present)
        result = child;
      continue;
    }
    // The recorded place lies deeper, but what is plugged in here is not a hub.
    if (walk.mode == eMode_locate && !module && next_element + 1 < walk.target.elements.size())
      return eSTAT_device_not_present;
    // Any connected device at a bound place counts, whether or not it is a controller.
    if (walk.mode == eMode_check) {
      if (IsBound(at_port)) return 1;
      continue;
    }
    if (!USBSysfsDeviceIsBTController(info.device)) continue;
    bool member = false;
    if (port == 1 && (ports == 3 || ports == 4)) {
      const status_t test = IsHubModuleMember(hub, parent_vendor, info.vendor, member);
      if (!success(test)) {
        member = false;
        if (result == eSTAT_ok) result = test;
      }
    }
    // A module is recorded at its hub and any other controller at its own port. The locate branch
    // depends on the same choice.
    const USBHubLocation_t location = member ? here : at_port;
    if (walk.mode == eMode_locate && member != module) return eSTAT_device_not_present;
    // A place bound to one transport is not offered to another.
    if (walk.mode == eMode_collect && IsBound(location)) continue;
    walk.devices.push_back(USBBusDevice_t{location, info.device, std::string()});
    result = eSTAT_ok;
  }
  return result;
}

// Runs the walk over the root hubs. Locate tries only the recorded root. The other modes go on
// until four numbers in a row past the last root found give nothing: with roots 0 and 1, limit is
// 2 and numbers 2 to 5 are still tried.
status_t USBDeviceMapper_t::Explore(Walk_t& walk) {
  int32 limit = 0;
  int32 first = 0;
  if (walk.mode == eMode_check) {
    for (const USBDeviceMapping_t& m : m_mappings)
      if (!m.location.elements.empty()) limit = std::max<int32>(limit, m.location.elements[0].first + 1);
  } else if (walk.mode == eMode_locate) {
    if (walk.target.elements.empty()) return eSTAT_device_not_present;
    first = limit = walk.target.elements[0].first;
  }
  status_t result = eSTAT_device_not_present;
  for (int32 i = first; walk.mode == eMode_locate ? i == first : i < limit + 4; i++) {
    std::string root;
    const uint32 error = USBTopologyRootHub(i, root);
    if (error != 0) {
      // From now on GetDevicePath answers with simple names and does no further walks.
      if (error == ERROR_ACCESS_DENIED) m_simple_fallback = true;
      continue;
    }
    limit = std::max(limit, i + 1);
    USBHubLocation_t here;
    // The 99 fills the place of a port count. The walk starts comparing at element 1, so it is
    // never checked against a hub.
    here.elements.emplace_back((uint8)i, (uint8)99);
    const status_t walked = WalkHub(walk, root, -1, false, here, 1);
    if (walk.mode == eMode_check && walked == 1) return 1;
    if (walk.mode == eMode_locate) result = walked;
    if (walk.mode == eMode_collect && !success(walked) && result == eSTAT_device_not_present) result = walked;
  }
  // Still zero only if no root hub could be opened. That is an error and not an absence, so
  // TimeoutExpired does not count it as a miss.
  if (limit == 0) return eSTAT_unknown_error;
  if (walk.mode == eMode_collect) return walk.devices.empty() ? result : (status_t)eSTAT_ok;
  if (walk.mode == eMode_locate)
    return success(result) && walk.devices.size() == 1
               ? (status_t)eSTAT_ok
               : (success(result) ? (status_t)eSTAT_device_not_present : result);
  return result;
}

// Finds a device for a transport without a binding: it lists the free driver devices, collects the
// unbound controllers from the hub tree and joins the two by object name. The fallback paths
// return a simple name without recording a binding, so the next call searches again.
status_t USBDeviceMapper_t::MapAnew(uint32 transport_index, std::string& path) {
  std::vector<std::string> names;
  const status_t listed = ListFreeDriverDevices(transport_index, names);
  if (!success(listed)) {
    if (m_simple_fallback && listed != eSTAT_device_not_present) {
      path = SimpleName(transport_index);
      return eSTAT_ok;
    }
    // No controller at all: the first device, unless the store says no.
    if (listed == eSTAT_device_not_present && m_force_first_device && !m_simple_fallback) {
      path = SimpleName(0);
      return eSTAT_ok;
    }
    return listed;
  }
  Walk_t walk;
  walk.mode = eMode_collect;
  const status_t explored = Explore(walk);
  if (walk.devices.empty()) {
    if (m_simple_fallback) {
      path = SimpleName(transport_index);
      return eSTAT_ok;
    }
    if (m_force_first_device) {
      // Possibly the wrong chip; the transport's log line names the device.
      path = SimpleName(0);
      return eSTAT_ok;
    }
    return explored;
  }
  // On Linux a device's object name is its name in the device tree, known
  // from the walk itself.
  for (USBBusDevice_t& device : walk.devices) device.object_name = device.driver_key;
  // Records the place along with the driver index, because the place is what ResolveMapping
  // searches by later. The watchdog stops, as the transport is about to use the device.
  auto bind = [&](uint32 j, const USBBusDevice_t& device) {
    path = "usb:" + names[j];
    m_mappings.push_back(USBDeviceMapping_t{(uint8)transport_index, device.location, (uint8)j});
    if (TimeoutActive()) Cancel();
    return (status_t)eSTAT_ok;
  };
  // The device with the transport's own number is preferred, then the lowest one that matches. If
  // transport 1 finds entry 1 empty and entries 0 and 2 matching, it gets 0.
  if (transport_index < cMaxDriverDevices && !names[transport_index].empty()) {
    for (const USBBusDevice_t& device : walk.devices)
      if (SameName(device.object_name, names[transport_index])) return bind(transport_index, device);
  }
  for (uint32 j = 0; j < cMaxDriverDevices; j++) {
    if (names[j].empty()) continue;
    for (const USBBusDevice_t& device : walk.devices)
      if (SameName(device.object_name, names[j])) return bind(j, device);
  }
  return success(explored) ? (status_t)eSTAT_device_not_present : explored;
}

// Looks for the controller at its recorded place and takes whichever driver index it has now,
// which may differ from last time. There is no fallback to another device: a failure goes back to
// ResolveUSBDevicePath, which starts over with an empty mapper.
status_t USBDeviceMapper_t::ResolveMapping(USBDeviceMapping_t& mapping, std::string& path) {
  std::vector<std::string> names;
  status_t status = ListFreeDriverDevices(mapping.transport_index, names);
  if (!success(status)) return status;
  Walk_t walk;
  walk.mode = eMode_locate;
  walk.target = mapping.location;
  status = Explore(walk);
  if (!success(status)) return status;
  const std::string& name = walk.devices.front().driver_key;
  for (uint32 j = 0; j < cMaxDriverDevices; j++) {
    if (names[j].empty() || !SameName(names[j], name)) continue;
    mapping.driver_index = (uint8)j;
    if (TimeoutActive()) Cancel();
    path = "usb:" + names[j];
    return eSTAT_ok;
  }
  return eSTAT_device_not_present;
}

// Does nothing while a timeout is already running. The counter starts at 1 so that the first
// expiry really explores.
void USBDeviceMapper_t::StartExploration() {
  if (TimeoutActive() || m_surroundings == nullptr || m_surroundings->MapperTimeoutManager() == nullptr) return;
  m_exploration_requested = false;
  m_miss_counter = 1;
  Schedule(m_surroundings->MapperTimeoutManager(), GetSystemTimeUs() + cWatchdogUs);
}

// Drops the bindings after repeated misses. Each exploration that finds no bound place occupied
// raises the counter; at cMaxMisses all mappings are cleared and the timer is not set again. Any
// other outcome sets the counter to 0, after which the timer keeps running but explores only once
// m_exploration_requested is raised.
void USBDeviceMapper_t::TimeoutExpired(uint64 now_us) {
  // Stands for a hit, so an expiry without an exploration does not count as a miss.
  status_t result = 1;
  if (m_miss_counter > 0 || m_exploration_requested) {
    m_exploration_requested = false;
    Walk_t walk;
    walk.mode = eMode_check;
    result = Explore(walk);
  }
  TimeoutManager_t* manager = m_surroundings != nullptr ? m_surroundings->MapperTimeoutManager() : nullptr;
  if (result != eSTAT_device_not_present) {
    m_miss_counter = 0;
    if (manager != nullptr) Schedule(manager, now_us + cWatchdogUs);
    return;
  }
  m_miss_counter++;
  if (m_miss_counter >= cMaxMisses) {
    m_mappings.clear();
    return;
  }
  if (manager != nullptr) Schedule(manager, now_us + cWatchdogUs);
}

// ---- USBDeviceServices_t -------------------------------------------------------------

USBDeviceServices_t::USBDeviceServices_t(Host_t* host)
    : m_host(host), m_settings_read(false), m_topology(false), m_force_first_device(true) {}

USBDeviceServices_t::~USBDeviceServices_t() {}

// Reads the store once; later changes there have no effect on this object. The mapper exists only
// if mapping by place is on.
void USBDeviceServices_t::ReadSettings() {
  if (m_settings_read) return;
  m_settings_read = true;
  RegValue_t value;
  m_topology = false;
  if (RegGetValue(eREG_machine, cSimpleMappingKey, "", value) == 0 && value.type == eREGT_sz &&
      value.data.size() <= 8) {
    const std::string text(value.data.begin(), value.data.end());
    int number = -1;
    char extra = 0;
    // The extra character catches trailing text: 0 converts one item and is accepted, 0x converts
    // two and is not.
    if (sscanf(text.c_str(), "%d%c", &number, &extra) == 1 && number == 0) m_topology = true;
  }
  // Forcing stays on unless mapping by place is on and the key exists as well.
  m_force_first_device = !(m_topology && RegKeyExists(eREG_machine, cNoForceKey));
  if (m_topology) m_mapper.reset(new USBDeviceMapper_t(this, m_force_first_device));
}

bool USBDeviceServices_t::TopologyMapping() {
  ReadSettings();
  return m_topology;
}

std::string USBDeviceServices_t::DeviceKey(const char* path) {
  // A device has several names (its driver name, its port chain): the
  // device they name is the key, so that two transports never share one.
  std::string device;
  uint32 error = 0;
  // A path that cannot be resolved serves as its own key, so it can still be claimed.
  if (path != nullptr && BTDriverResolveName(path, device, error)) return device;
  return path != nullptr ? path : "";
}

// A transport holds at most one device. Claiming another gives up the old one first, and it stays
// given up even if the new claim fails. Claiming the same device again succeeds.
bool USBDeviceServices_t::ClaimUSBDevicePath(const char* path, BTTransport_t* transport) {
  if (path == nullptr) return false;
  const std::string key = DeviceKey(path);
  auto held = m_claims.find(transport);
  if (held != m_claims.end() && held->second != key) {
    m_owners.Release(held->second.c_str(), transport);
    m_claims.erase(held);
  }
  if (!m_owners.Claim(key.c_str(), transport)) return false;
  m_claims[transport] = key;
  return true;
}

void USBDeviceServices_t::ReleaseUSBDevicePath(const char* path, BTTransport_t* transport) {
  // By the key recorded at the claim: the path may name another device by
  // now (or none).
  auto held = m_claims.find(transport);
  if (held == m_claims.end()) return;
  m_owners.Release(held->second.c_str(), transport);
  m_claims.erase(held);
}

// Resolves the path at the time of the call, so another name of the claimed device matches too.
bool USBDeviceServices_t::PathClaimedBy(const char* path, const BTTransport_t* transport) const {
  return m_owners.IsClaimedBy(DeviceKey(path).c_str(), transport);
}

// Finds the path for an identifier, by simple name or through the mapper, and stores it on
// success. The second attempt with a new mapper also drops the bindings of all other transports,
// which are then mapped anew when next asked for.
status_t USBDeviceServices_t::ResolveUSBDevicePath(const char* identifier, std::string& path) {
  ReadSettings();
  status_t status;
  if (!m_topology) {
    status = BTTransportUSB_t::GetSimpleUSBDevicePath(identifier, path);
  } else {
    status = m_mapper->GetDevicePath(identifier, path);
    if (status != eSTAT_ok) {
      // A failed resolution starts again from a mapper without bindings.
      m_mapper.reset(new USBDeviceMapper_t(this, m_force_first_device));
      status = m_mapper->GetDevicePath(identifier, path);
    }
  }
  if (status == eSTAT_ok) RegSetString(eREG_machine, cMappingsKey, identifier, path.c_str());
  return status;
}

// A transport that does not exist counts as not busy, as does one whose protocol is idle.
bool USBDeviceServices_t::USBTransportBusy(uint32 index) const {
  char identifier[16];
  snprintf(identifier, sizeof(identifier), "usb%u", (unsigned)index);
  BTTransport_t* transport = m_host != nullptr ? m_host->FindUSBTransport(identifier) : nullptr;
  return transport != nullptr && transport->Protocol().Protocol() != eBTTP_idle;
}

// The watchdog is started only when every USB transport is idle; a single busy one is enough to
// leave the bindings alone.
void USBDeviceServices_t::UpdateUSBDeviceMapper() {
  if (!TopologyMapping() || !m_mapper) return;
  for (uint32 n = 0; n <= USBDeviceMapper_t::c_max_tran_index; n++)
    if (USBTransportBusy(n)) return;
  m_mapper->StartExploration();
}

void USBDeviceServices_t::RequestUSBExploration() {
  if (m_mapper) m_mapper->RequestExploration();
}
