#pragma once
// The USB topology as the device mapper walks it: host controllers, hubs and
// their ports, read from the kernel's device tree (/sys/bus/usb/devices, or
// the tree under $HARPWISE_SYSFS_ROOT). These stand in for the host
// controller and hub requests: host controller i is bus i + 1, whose root hub
// is "usb<i + 1>"; a hub's ports are its "maxchild"; the device on port p of
// hub "1-2" is "1-2.p" (of the root hub "usb1": "1-p"). Every name is the
// device's folder name in the tree. Failures are Win32-style errors.
#include <cstdint>
#include <string>

struct USBPortConnection_t {
  bool connected = false;
  bool is_hub = false;
  uint16_t vendor = 0;
  uint8_t device_class = 0;
  uint8_t device_subclass = 0;
  std::string device;  // the folder name of the device on the port
};

// ERROR_FILE_NOT_FOUND when there is no such host controller.
uint32_t USBTopologyRootHub(int host_controller_index, std::string& root_hub);
// The hub's port count; ERROR_FILE_NOT_FOUND for a hub that is gone,
// ERROR_INVALID_DATA for a device that is no hub.
uint32_t USBTopologyHubPortCount(const std::string& hub, int& ports);
// What sits on one port (connected false when nothing does).
uint32_t USBTopologyPortConnection(const std::string& hub, int port, USBPortConnection_t& info);
// The name of the device on port p of the hub.
std::string USBTopologyChildName(const std::string& hub, int port);
