#pragma once
// What the USB and SDIO transport tests share: the emulator fixture of the
// transport tests (recording owner, rig, commands that wait for the
// controller's answer) with simulated driver devices in front of the rig.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../transport/emulatortransporttest.h"
#include "btclientserver/bttransportusb.h"
#include "btclientserver/bttransportusbmapper.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/oserror.h"
#include "simdevice.h"
#include "win32support/usererrorsupport.h"

namespace usbtest {

using namespace transporttest;

const TranProtocol_t kHCI(eBTTP_hci);
const TranProtocol_t kIdle(eBTTP_idle);
const TranProtocol_t kDownload(eBTTP_download);

// The server's part for the USB transports, played by the test: the
// transports it finds by identifier, its time-outs, and the exclusive-access
// setting.
class TestHost : public USBDeviceServices_t::Host_t {
 public:
  BTTransport_t* FindUSBTransport(const char* identifier) const override {
    for (BTTransport_t* t : transports)
      if (strcmp(t->Identifier(), identifier) == 0) return t;
    return nullptr;
  }
  TimeoutManager_t* USBTimeoutManager() override { return timeouts; }
  bool USBExclusiveAccessSetting() const override { return exclusive; }
  std::vector<BTTransport_t*> transports;
  TimeoutManager_t* timeouts = nullptr;
  bool exclusive = false;
};

class DriverTransportTest : public EmulatorTransportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadShippedHCIDefinitions());
    std::string why;
    // Without the emulator the simulator answers a small set itself.
    m_have_rig = m_rig.Start(&why);
  }
  void TearDown() override {
    EmulatorTransportTest::TearDown();
    m_devices.clear();
  }

  SimDevice* Device(const std::string& driver_name, const std::vector<std::string>& extra = {}) {
    m_devices.emplace_back(new SimDevice(m_rig));
    std::string why;
    EXPECT_TRUE(m_devices.back()->Start(driver_name, &why, extra)) << why;
    return m_devices.back().get();
  }

  // Brings a and b to HCI, resets both and connects a to b (call it under
  // ASSERT_NO_FATAL_FAILURE).
  void StartAndConnect(BTTransport_t* a, BTTransport_t* b, uint16& handle_a, uint16& handle_b) {
    ASSERT_EQ(0, a->SetProtocol(kHCI, nullptr, nullptr));
    ASSERT_EQ(0, b->SetProtocol(kHCI, nullptr, nullptr));
    Command(a, "Reset");
    Command(b, "Reset");
    ASSERT_EQ(13u, Command(a, "Read_Buffer_Size").size());
    Connect(a, b, handle_a, handle_b);
  }

  // Serves the transports until the device's journal holds the text.
  bool PumpUntilJournal(SimDevice* device, const std::string& part) {
    return m_owner.PumpUntil([&] { return device->Journal().find(part) != std::string::npos; }, 10000);
  }

  bool m_have_rig = false;
  std::vector<std::unique_ptr<SimDevice>> m_devices;
};

}  // namespace usbtest
