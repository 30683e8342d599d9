// The USB topology read from the kernel's device tree.
#include "platform/usbdevicemapper_sysfs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/oserror.h"
#include "platform/usbdriver.h"

namespace {

std::string DevicesFolder() { return BTDriverSysfsRoot() + "/bus/usb/devices/"; }

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// False means the file could not be opened or held no line; a blank line succeeds with an empty
// value, which callers must check for themselves.
bool ReadAttribute(const std::string& device, const char* name, std::string& value) {
  std::ifstream in(DevicesFolder() + device + "/" + name);
  if (!in || !std::getline(in, value)) return false;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return true;
}

// The whole text must parse as hexadecimal: "e0" gives 224, while an absent, empty or partly
// numeric value gives -1.
long HexAttribute(const std::string& device, const char* name) {
  std::string value;
  if (!ReadAttribute(device, name, value) || value.empty()) return -1;
  char* end = nullptr;
  const long n = strtol(value.c_str(), &end, 16);
  return end != nullptr && *end == '\0' ? n : -1;
}

}  // namespace

uint32_t USBTopologyRootHub(int host_controller_index, std::string& root_hub) {
  if (host_controller_index < 0 || host_controller_index > 99) return ERROR_INVALID_PARAMETER;
  const std::string name = "usb" + std::to_string(host_controller_index + 1);
  if (!Exists(DevicesFolder() + name)) return ERROR_FILE_NOT_FOUND;
  root_hub = name;
  return 0;
}

// The first level below a root hub is joined with a dash and deeper levels with a dot: "usb1" port
// 2 gives "1-2", and "1-2" port 3 gives "1-2.3".
std::string USBTopologyChildName(const std::string& hub, int port) {
  if (hub.compare(0, 3, "usb") == 0) return hub.substr(3) + "-" + std::to_string(port);
  return hub + "." + std::to_string(port);
}

uint32_t USBTopologyHubPortCount(const std::string& hub, int& ports) {
  if (!Exists(DevicesFolder() + hub)) return ERROR_FILE_NOT_FOUND;
  std::string value;
  if (!ReadAttribute(hub, "maxchild", value)) return ERROR_INVALID_DATA;
  const int n = atoi(value.c_str());
  // atoi gives 0 for text that is no number, so this one check rejects that as well as a count of
  // zero; ports is written only on success.
  if (n <= 0 || n > 255) return ERROR_INVALID_DATA;
  ports = n;
  return 0;
}

uint32_t USBTopologyPortConnection(const std::string& hub, int port, USBPortConnection_t& info) {
  info = USBPortConnection_t();
  if (!Exists(DevicesFolder() + hub)) return ERROR_FILE_NOT_FOUND;
  const std::string child = USBTopologyChildName(hub, port);
  // An empty port is a success, told apart by connected staying false from the reset above.
  if (!Exists(DevicesFolder() + child)) return 0;
  info.connected = true;
  info.device = child;
  const long cls = HexAttribute(child, "bDeviceClass");
  const long sub = HexAttribute(child, "bDeviceSubClass");
  const long vendor = HexAttribute(child, "idVendor");
  // The -1 of an unreadable attribute becomes 0 here; a plain cast would turn it into 0xFF, or
  // 0xFFFF for the vendor.
  info.device_class = cls < 0 ? 0 : (uint8_t)cls;
  info.device_subclass = sub < 0 ? 0 : (uint8_t)sub;
  info.vendor = vendor < 0 ? 0 : (uint16_t)vendor;
  info.is_hub = cls == 0x09;
  return 0;
}
