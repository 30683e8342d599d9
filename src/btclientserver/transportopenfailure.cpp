/*
 * Turns a "file not found" status from opening a transport into a sentence about what was looked
 * up. The kind of the identifier selects the registry key to consult, and the answer separates a
 * mapping that leads to a missing device from a mapping that does not exist. Other statuses and
 * kinds give an empty string.
 */
#include "btclientserver/transportopenfailure.h"

#include <cstdio>
#include <string>

#include "btprotocol/transportidentifier.h"
#include "platform/oserror.h"
#include "platform/registry.h"
#include "platform/serialport.h"
#include "platform/usbdriver.h"
#include "win32support/usererrorsupport.h"

namespace {

std::string Sentence(const char* format, const std::string& a, const std::string& b = "", const std::string& c = "",
                     const std::string& d = "") {
  char text[512];
  // Four arguments are passed whatever the format uses; printf ignores the surplus ones. A longer
  // sentence is cut to 511 characters.
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str(), c.c_str(), d.c_str());
  return text;
}

// The device named by a value of the driver-device key, or empty.
std::string DriverDevice(const std::string& name) {
  std::string device;
  // Clearing on failure lets callers test for empty alone, whether the value is missing,
  // unreadable or blank.
  if (!success(RegGetString(eREG_machine, BT_DRIVER_DEVICE_MAP_KEY, name.c_str(), device))) device.clear();
  return device;
}

}  // namespace

std::string DescribeOpenFailure(const char* identifier, status_t status) {
  if (identifier == nullptr || status != ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND)) return std::string();
  switch (TransportKindOf(identifier)) {
    case eTK_com: {
      SerialIdentifier_t serial;
      if (!ParseSerialIdentifier(identifier, serial)) return std::string();
      const std::string port = "COM" + std::to_string(serial.port);
      std::string mapped;
      // An empty mapping is treated like a missing one, so the user gets the hint on how to create
      // it.
      if (success(RegGetString(eREG_machine, SERIAL_PORT_MAP_KEY, port.c_str(), mapped)) && !mapped.empty()) {
        return Sentence("%s is %s in %s, which does not exist.", port, mapped, SERIAL_PORT_MAP_KEY);
      }
      return Sentence(
          "%s has no entry in %s and no serial device has that name; map it: hwdev store set machine '%s' %s "
          "<device path> sz",
          port, SERIAL_PORT_MAP_KEY, SERIAL_PORT_MAP_KEY, port);
    }
    case eTK_usb: {
      // Skipping the three letters of "usb" leaves the unit: "usb0" yields a value name ending in
      // "-0". The sdio case skips four.
      const std::string name = std::string("TevrinUSB-") + (identifier + 3);
      const std::string device = DriverDevice(name);
      if (!device.empty())
        return Sentence("%s is %s (%s in %s), which was not found.", identifier, device, name,
                        BT_DRIVER_DEVICE_MAP_KEY);
      return Sentence("%s: no USB Bluetooth controller found.", identifier);
    }
    case eTK_sdio: {
      const std::string name = std::string("TevrinSDIO-") + (identifier + 4);
      const std::string device = DriverDevice(name);
      if (!device.empty())
        return Sentence("%s is %s (%s in %s), which was not found.", identifier, device, name,
                        BT_DRIVER_DEVICE_MAP_KEY);
      return Sentence("%s has no driver device: %s has no value %s.", identifier, BT_DRIVER_DEVICE_MAP_KEY, name);
    }
    default:
      return std::string();
  }
}
