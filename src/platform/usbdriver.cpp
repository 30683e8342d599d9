// Driver names, the USB driver table and the open of a driver device.
#include "platform/usbdriver.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/oserror.h"
#include "platform/registry.h"

namespace {

constexpr int cDriverNumbers = 40;
// Four characters once unescaped, which is the length that BTDriverResolveName compares and
// strips.
const char cDevicePrefix[] = "\\\\.\\";

// Both fields together identify one arrival of a controller: replugged at the same port it keeps
// its name but gets another devnum, so the old slot no longer matches.
struct DriverSlot_t {
  std::string device;  // sysfs name, "" when free
  std::string devnum;  // the kernel's device number when it was seen
};

// Guards g_table; a refresh holds it across freeing and numbering, so no other caller sees the
// table half updated.
std::mutex g_table_lock;
DriverSlot_t g_table[cDriverNumbers];

// One line of a sysfs attribute file, without its line end; "" when absent.
std::string ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool IsDeviceName(const std::string& name) {
  // Devices are "usbN" (root hubs) and "B-P[.P...]"; interfaces carry a ':'.
  if (name.empty() || name[0] == '.') return false;
  if (name.find(':') != std::string::npos) return false;
  return name.find('-') != std::string::npos || name.compare(0, 3, "usb") == 0;
}

// Compares text, not numbers, so the attributes must be two lower-case hex digits: "e0" matches,
// "E0" does not.
bool IsBTClass(const std::string& cls, const std::string& sub, const std::string& proto) {
  return cls == "e0" && sub == "01" && proto == "01";
}

}  // namespace

std::string BTDriverSysfsRoot() {
  const char* root = getenv("HARPWISE_SYSFS_ROOT");
  // Only an absolute path is taken; an unset, empty or relative value falls back to /sys.
  return root != nullptr && root[0] == '/' ? std::string(root) : std::string("/sys");
}

bool USBSysfsDeviceIsBTController(const std::string& device) {
  const std::string base = BTDriverSysfsRoot() + "/bus/usb/devices/" + device;
  if (IsBTClass(ReadAttribute(base + "/bDeviceClass"), ReadAttribute(base + "/bDeviceSubClass"),
                ReadAttribute(base + "/bDeviceProtocol")))
    return true;
  // Composite devices name the class on their first interface.
  const std::string first = BTDriverSysfsRoot() + "/bus/usb/devices/" + device + ":1.0";
  return IsBTClass(ReadAttribute(first + "/bInterfaceClass"), ReadAttribute(first + "/bInterfaceSubClass"),
                   ReadAttribute(first + "/bInterfaceProtocol"));
}

// Scans the tree into a sorted list, then reconciles the table with it. With A at 0 and B at 1,
// unplugging A and plugging in C gives C number 0 while B keeps 1.
std::vector<std::string> USBDriverTableRefresh() {
  struct Seen_t {
    std::string device, devnum;
    long bus, number;
  };
  std::vector<Seen_t> seen;
  const std::string folder = BTDriverSysfsRoot() + "/bus/usb/devices";
  // A folder that cannot be opened counts as no controllers at all, so the passes below then free
  // every number.
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (!IsDeviceName(name) || name.compare(0, 3, "usb") == 0) continue;
      if (!USBSysfsDeviceIsBTController(name)) continue;
      const std::string base = folder + "/" + name;
      // devnum is kept as text for matching slots and as a number for sorting, since "10" would
      // sort before "9" as text.
      Seen_t s{name, ReadAttribute(base + "/devnum"), atol(ReadAttribute(base + "/busnum").c_str()),
               atol(ReadAttribute(base + "/devnum").c_str())};
      seen.push_back(s);
    }
    closedir(dir);
  }
  // The kernel numbers devices as they arrive on a bus.
  std::sort(seen.begin(), seen.end(),
            [](const Seen_t& a, const Seen_t& b) { return a.bus != b.bus ? a.bus < b.bus : a.number < b.number; });
  std::lock_guard<std::mutex> hold(g_table_lock);
  // Numbers of unplugged controllers come free (a new device number at the
  // same port is another arrival).
  for (DriverSlot_t& slot : g_table) {
    if (slot.device.empty()) continue;
    const bool present = std::any_of(
        seen.begin(), seen.end(), [&](const Seen_t& s) { return s.device == slot.device && s.devnum == slot.devnum; });
    // Freeing comes before numbering, so a newcomer can take a number given up in this same
    // refresh.
    if (!present) slot = DriverSlot_t();
  }
  for (const Seen_t& s : seen) {
    bool numbered = false;
    for (const DriverSlot_t& slot : g_table)
      numbered = numbered || (slot.device == s.device && slot.devnum == s.devnum);
    if (numbered) continue;
    // Takes the lowest free slot. When all 40 are in use the controller stays unnumbered, and a
    // later refresh tries it again.
    for (DriverSlot_t& slot : g_table) {
      if (!slot.device.empty()) continue;
      slot.device = s.device;
      slot.devnum = s.devnum;
      break;
    }
  }
  std::vector<std::string> names;
  // Free slots are included, so the result has 40 entries and its index is the driver number.
  for (const DriverSlot_t& slot : g_table) names.push_back(slot.device);
  return names;
}

void USBDriverTableReset() {
  std::lock_guard<std::mutex> hold(g_table_lock);
  for (DriverSlot_t& slot : g_table) slot = DriverSlot_t();
}

// Tries a direct device name, then the store, then the driver table. The error is preset to
// ERROR_FILE_NOT_FOUND and is not cleared on success, so it means something only when the result
// is false; device is written only on success.
bool BTDriverResolveName(const char* name, std::string& device, uint32_t& error) {
  error = ERROR_FILE_NOT_FOUND;
  if (name == nullptr) return false;
  std::string text = name;
  if (text.compare(0, 4, "usb:") == 0 || text.compare(0, 4, "sim:") == 0) {
    device = text;
    return true;
  }
  if (text.compare(0, 4, cDevicePrefix) != 0) return false;
  const std::string driver_name = text.substr(4);
  std::string mapped;
  if (RegGetString(eREG_machine, BT_DRIVER_DEVICE_MAP_KEY, driver_name.c_str(), mapped) == 0) {
    // A store entry must itself be a direct name, as it is not resolved again. A bad one ends the
    // lookup here instead of falling through to the table.
    if (mapped.compare(0, 4, "usb:") != 0 && mapped.compare(0, 4, "sim:") != 0) {
      error = ERROR_BAD_PATHNAME;
      return false;
    }
    device = mapped;
    return true;
  }
  if (driver_name.compare(0, 10, "TevrinUSB-") == 0 && driver_name.size() == 11) {
    // Characters after '9' carry the count on by character code: ':' is 10, 'A' is 17 and 'W' is
    // 39, the last one in range.
    const int number = driver_name[10] - '0';
    if (number < 0 || number >= cDriverNumbers) return false;
    // Rescans on each lookup, so a controller plugged in since the last one can be found.
    const std::vector<std::string> table = USBDriverTableRefresh();
    if (table[(size_t)number].empty()) return false;
    device = "usb:" + table[(size_t)number];
    return true;
  }
  return false;
}

BTDriverHandle_t* BTDriverOpen(const char* name) {
  std::string device;
  uint32_t error = 0;
  if (!BTDriverResolveName(name, device, error)) {
    PlatformSetLastError(error);
    return nullptr;
  }
  // A resolved name starts with "sim:" or "usb:", so the test for one settles the other, and
  // dropping four characters leaves the socket path or the port chain.
  if (device.compare(0, 4, "sim:") == 0) return BTDriverOpenSimulated(device.substr(4));
  return BTDriverOpenLibusb(device.substr(4));
}

// The virtual destructor runs the backend's own cleanup; a null handle does nothing.
void BTDriverClose(BTDriverHandle_t* handle) { delete handle; }
