// The USB device mapper over device trees built by the tests (the kernel's
// /sys/bus/usb/devices layout in the test's folder): the simple mapping, the
// topology mapping's bindings to hub ports, a replugged port, the busy rule,
// hub modules, the fallback to the first device, and the watchdog.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "btclientserver/bttransporttcp.h"
#include "btclientserver/bttransportusbmapper.h"
#include "platform/usbdevicemapper_sysfs.h"
#include "usbtest.h"

using namespace usbtest;

namespace {

const char kMapping[] = "Software\\Corvanta\\Harpwise\\USESIMPLEUSBMAPPING";
const char kNoForce[] = "Software\\Corvanta\\Harpwise\\DONOTFORCEFAILEDUSBMAPPINGTOUSB0";
const char kMappings[] = "Software\\Corvanta\\Harpwise\\USBMAPPINGS";

// A device tree of the kernel's form: one folder per device with its
// attribute files.
class FakeUSBTree {
 public:
  FakeUSBTree() {
    static int count = 0;
    m_root = testenv::Dir() + "/sys" + std::to_string(++count);
    m_devices = m_root + "/bus/usb/devices";
    Make(m_devices);
    setenv("HARPWISE_SYSFS_ROOT", m_root.c_str(), 1);
    USBDriverTableReset();
  }
  ~FakeUSBTree() {
    unsetenv("HARPWISE_SYSFS_ROOT");
    USBDriverTableReset();
  }
  void RootHub(int bus, int ports) { Device("usb" + std::to_string(bus), 9, 0, 0, 0x1D6B, ports); }
  void Hub(const std::string& name, int ports, uint16 vendor = 0x05E3) { Device(name, 9, 0, 0, vendor, ports); }
  void Controller(const std::string& name, uint16 vendor = 0x0A12) { Device(name, 0xE0, 1, 1, vendor, 0); }
  // A device that is no controller (a keyboard).
  void Other(const std::string& name, uint16 vendor = 0x046D) { Device(name, 0, 0, 0, vendor, 0); }
  void Unplug(const std::string& name) {
    const std::string folder = m_devices + "/" + name;
    for (const char* file :
         {"bDeviceClass", "bDeviceSubClass", "bDeviceProtocol", "idVendor", "maxchild", "busnum", "devnum"})
      unlink((folder + "/" + file).c_str());
    rmdir(folder.c_str());
  }

 private:
  void Make(const std::string& path) {
    std::string at;
    for (size_t i = 1; i <= path.size(); i++)
      if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
  void Write(const std::string& file, const std::string& text) { std::ofstream(file) << text << "\n"; }
  void Device(const std::string& name, int cls, int sub, int proto, uint16 vendor, int ports) {
    const std::string folder = m_devices + "/" + name;
    Make(folder);
    char hex[8];
    snprintf(hex, sizeof hex, "%02x", cls);
    Write(folder + "/bDeviceClass", hex);
    snprintf(hex, sizeof hex, "%02x", sub);
    Write(folder + "/bDeviceSubClass", hex);
    snprintf(hex, sizeof hex, "%02x", proto);
    Write(folder + "/bDeviceProtocol", hex);
    snprintf(hex, sizeof hex, "%04x", vendor);
    Write(folder + "/idVendor", hex);
    if (ports > 0) Write(folder + "/maxchild", std::to_string(ports));
    Write(folder + "/busnum", name.compare(0, 3, "usb") == 0 ? name.substr(3) : name.substr(0, name.find('-')));
    Write(folder + "/devnum", std::to_string(++m_devnum));
  }

  std::string m_root, m_devices;
  int m_devnum = 0;
};

class USBMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_host.timeouts = &m_owner.timeouts;
    for (const char* key : {kMapping, kNoForce, kMappings}) RegDeleteKey(eREG_machine, key);
  }
  void TearDown() override {
    for (BTTransport_t* t : m_host.transports) delete t;
  }
  void Topology() { ASSERT_EQ(0, RegSetString(eREG_machine, kMapping, "", "0")); }
  std::string Resolve(const char* identifier, status_t expected = eSTAT_ok) {
    std::string path;
    EXPECT_EQ(expected, m_services.ResolveUSBDevicePath(identifier, path)) << identifier << " " << path;
    return path;
  }
  // A transport of that name outside idle, as far as the mapper can tell.
  void Busy(const char* identifier) {
    BTTransportTCP_t* t = new BTTransportTCP_t(&m_owner, identifier);
    t->StoreProtocol(kHCI);
    m_host.transports.push_back(t);
  }
  // The standard bench: root hub of bus 1 with a 4-port hub on its port 1,
  // controllers on that hub's ports 2 and 3.
  void TwoControllers() {
    m_tree.RootHub(1, 4);
    m_tree.Hub("1-1", 4);
    m_tree.Controller("1-1.2");
    m_tree.Controller("1-1.3");
  }

  FakeUSBTree m_tree;
  RecordingOwner m_owner;
  TestHost m_host;
  USBDeviceServices_t m_services{&m_host};
};

TEST_F(USBMapperTest, WithoutTheSettingTheSimpleMappingHoldsAndTheResultIsRecorded) {
  TwoControllers();
  EXPECT_EQ("\\\\.\\TevrinUSB-A", Resolve("usb17"));
  EXPECT_EQ("\\\\.\\TevrinUSB-9", Resolve("usb9"));
  Resolve("usb45", eSTAT_invalid_transport);
  std::string recorded;
  EXPECT_EQ(0, RegGetString(eREG_machine, kMappings, "usb17", recorded));
  EXPECT_EQ("\\\\.\\TevrinUSB-A", recorded);
  EXPECT_FALSE(m_services.TopologyMapping());
}

TEST_F(USBMapperTest, OtherValuesOfTheSettingKeepTheSimpleMapping) {
  for (const char* value : {"1", "00x", "zero", "000000000"}) {
    USBDeviceServices_t services(&m_host);
    ASSERT_EQ(0, RegSetString(eREG_machine, kMapping, "", value));
    EXPECT_FALSE(services.TopologyMapping()) << value;
  }
}

TEST_F(USBMapperTest, TheTopologyMappingBindsEachIdentifierToAPort) {
  Topology();
  TwoControllers();
  EXPECT_EQ("usb:1-1.2", Resolve("usb0"));
  EXPECT_EQ("usb:1-1.3", Resolve("usb1"));
  ASSERT_EQ(2, m_services.Mapper()->CountMappings());
  const USBDeviceMapping_t* first = m_services.Mapper()->MappingAt(0);
  EXPECT_EQ(0, first->transport_index);
  const std::vector<std::pair<uint8, uint8>> location = {{0, 99}, {1, 4}, {2, 4}};
  EXPECT_EQ(location, first->location.elements);
  EXPECT_EQ(0, first->driver_index);
  // Asked again, the bindings answer.
  EXPECT_EQ("usb:1-1.2", Resolve("usb0"));
  Resolve("usb7x", eSTAT_invalid_transport);
  Resolve("usb123", eSTAT_invalid_transport);
}

TEST_F(USBMapperTest, TheIdentifierFollowsThePortNotTheController) {
  Topology();
  TwoControllers();
  ASSERT_EQ("usb:1-1.2", Resolve("usb0"));
  m_tree.Unplug("1-1.2");
  // Another controller arrives on port 4 first and takes the free driver
  // number; a third then goes into the bound port 2.
  m_tree.Controller("1-1.4");
  USBDriverTableRefresh();
  m_tree.Controller("1-1.2", 0x0BDA);
  EXPECT_EQ("usb:1-1.2", Resolve("usb0"));
  EXPECT_EQ(2, m_services.Mapper()->MappingAt(0)->driver_index) << "the newcomer's driver number";
}

TEST_F(USBMapperTest, AnEmptyBoundPortStartsAgainWithoutBindings) {
  Topology();
  TwoControllers();
  ASSERT_EQ("usb:1-1.2", Resolve("usb0"));
  m_tree.Unplug("1-1.2");
  // The bound port is empty: the mapper is replaced and usb0 binds anew.
  EXPECT_EQ("usb:1-1.3", Resolve("usb0"));
  EXPECT_EQ(1, m_services.Mapper()->CountMappings());
}

TEST_F(USBMapperTest, ADeviceOfABusyTransportIsNotOffered) {
  Topology();
  ASSERT_EQ(0, RegCreateKey(eREG_machine, kNoForce));
  m_tree.RootHub(1, 4);
  m_tree.Hub("1-1", 4);
  m_tree.Controller("1-1.2");
  ASSERT_EQ("usb:1-1.2", Resolve("usb0"));
  Busy("usb0");
  ASSERT_TRUE(m_services.ClaimUSBDevicePath("usb:1-1.2", m_host.transports.back()));
  std::string path;
  EXPECT_EQ(eSTAT_device_not_present, m_services.Mapper()->GetDevicePath("usb1", path));
  // The server then asks a mapper without bindings, which offers the device
  // again; the transport that holds it keeps it.
  BTTransportUSB_t usb1(&m_owner, &m_services, "usb1");
  EXPECT_EQ(eSTAT_device_not_present, usb1.OpenStatus());
  EXPECT_TRUE(m_services.PathClaimedBy("usb:1-1.2", m_host.transports.back()));
}

TEST_F(USBMapperTest, WithNoControllerAtAllTheFirstDeviceIsTakenUnlessTheStoreSaysNo) {
  Topology();
  m_tree.RootHub(1, 4);
  m_tree.Other("1-3");
  EXPECT_EQ("\\\\.\\TevrinUSB-0", Resolve("usb3"));
  USBDeviceServices_t refusing(&m_host);
  ASSERT_EQ(0, RegCreateKey(eREG_machine, kNoForce));
  std::string path;
  EXPECT_EQ(eSTAT_device_not_present, refusing.ResolveUSBDevicePath("usb3", path));
}

TEST_F(USBMapperTest, AControllerInsideAHubModuleIsBoundToTheModulesHub) {
  Topology();
  m_tree.RootHub(1, 4);
  m_tree.Hub("1-2", 3, USBDeviceMapper_t::cMakerVendorId);
  m_tree.Controller("1-2.1", USBDeviceMapper_t::cMakerVendorId);
  m_tree.Other("1-2.2", USBDeviceMapper_t::cMakerVendorId);
  ASSERT_EQ("usb:1-2.1", Resolve("usb0"));
  const std::vector<std::pair<uint8, uint8>> hub_location = {{0, 99}, {2, 4}};
  EXPECT_EQ(hub_location, m_services.Mapper()->MappingAt(0)->location.elements);
  // The same controller behind a hub of a stranger's make is an ordinary
  // device on port 1.
  USBDeviceServices_t services(&m_host);
  m_tree.Unplug("1-2.2");
  m_tree.Other("1-2.2", 0x046D);
  std::string path;
  ASSERT_EQ(0, services.ResolveUSBDevicePath("usb0", path));
  const std::vector<std::pair<uint8, uint8>> port_location = {{0, 99}, {2, 4}, {1, 3}};
  EXPECT_EQ(port_location, services.Mapper()->MappingAt(0)->location.elements);
}

TEST_F(USBMapperTest, WithoutADeviceChangeNoticeAPortSeenOccupiedIsNotLookedAtAgain) {
  Topology();
  TwoControllers();
  ASSERT_EQ("usb:1-1.2", Resolve("usb0"));
  USBDeviceMapper_t* mapper = m_services.Mapper();
  m_services.UpdateUSBDeviceMapper();
  ASSERT_TRUE(m_owner.PumpUntil([&] { return mapper->MissCounter() == 0; }, 2000));
  m_tree.Unplug("1-1.2");
  // Ten watchdog periods without a notice: the pass trusts the last look.
  m_owner.PumpUntil([] { return false; }, 2400);
  EXPECT_EQ(1, mapper->CountMappings());
  EXPECT_EQ(0, mapper->MissCounter());
  m_services.RequestUSBExploration();
  ASSERT_TRUE(m_owner.PumpUntil([&] { return mapper->MissCounter() > 0; }, 2000)) << "the notice makes it look";
}

TEST_F(USBMapperTest, TheWatchdogForgetsBindingsAfterTenEmptyPasses) {
  Topology();
  TwoControllers();
  ASSERT_EQ("usb:1-1.2", Resolve("usb0"));
  USBDeviceMapper_t* mapper = m_services.Mapper();
  m_services.UpdateUSBDeviceMapper();
  ASSERT_TRUE(mapper->TimeoutActive());
  // While the bound port is occupied the watchdog keeps its bindings.
  m_owner.PumpUntil([&] { return mapper->MissCounter() == 0; }, 2000);
  EXPECT_EQ(1, mapper->CountMappings());
  EXPECT_TRUE(mapper->TimeoutActive());
  m_tree.Unplug("1-1.2");
  m_services.RequestUSBExploration();
  ASSERT_TRUE(m_owner.PumpUntil([&] { return mapper->CountMappings() == 0; }, 6000));
  EXPECT_FALSE(mapper->TimeoutActive());
}

}  // namespace
