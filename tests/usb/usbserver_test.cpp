// The USB and SDIO transports through the server and its script clients:
// a write the SDIO driver holds does not hold the server thread, 'trEr' and
// 'usbx' reach a USB transport, and the windows' statistics requests read
// and clear the driver's record.
#include "../server/servertestsupport.h"
#include "simdevice.h"
#include "win32support/messagecodes.h"

using namespace servertest;

namespace {

// The rig is declared before the devices built on it, so it is destroyed after them. Tests fetch
// their devices before they open transports, because the transports find a device by its driver
// name.
class DriverServerTest : public ServerFixture {
 protected:
  void SetUp() override {
    std::string why;
    m_rig.Start(&why);  // without the emulator the simulator answers itself
    ServerFixture::SetUp();
  }
  // The server goes down while the simulated devices still exist, and only then are the devices
  // released.
  void TearDown() override {
    ServerFixture::TearDown();
    m_devices.clear();
  }
  // The fixture owns the device and the pointer holds until TearDown: adding another device may
  // move the unique_ptrs in the vector but not the objects they point to. A failed start is
  // recorded, yet the pointer is still returned.
  usbtest::SimDevice* Device(const std::string& driver_name) {
    m_devices.emplace_back(new usbtest::SimDevice(m_rig));
    std::string why;
    EXPECT_TRUE(m_devices.back()->Start(driver_name, &why)) << why;
    return m_devices.back().get();
  }
  // A failed assertion here leaves only this helper, so the calling test goes on with its next
  // line.
  void OpenHCI(ScriptClient& client, const char* transport) {
    ASSERT_EQ(0, Open(client, transport).Status());
    BTCommandContainer_t request = Request('setP', 20);
    request.SetTransport(transport);
    request.SetProtocol("HCI");
    ASSERT_EQ(0, Call(client, request).Status());
  }

  testenv::BtVirt m_rig;
  std::vector<std::unique_ptr<usbtest::SimDevice>> m_devices;
};

TEST_F(DriverServerTest, AWriteTheSDIODriverHoldsDoesNotDelayAnotherClientsVersionReply) {
  usbtest::SimDevice* device = Device("TevrinSDIO-0");
  auto writer = Connect();
  auto other = Connect();
  OpenHCI(*writer, "sdio0");
  // The delay is set after the protocol, so the writes of the setup are not held up and the Reset
  // is the one that waits.
  ASSERT_EQ("ok", device->Control("event driver write_delay 600"));
  BTCommandContainer_t reset = Request('hcmd', 30);
  reset.SetTransport("sdio0");
  reset.AddStringParameter("opcode", "Reset");
  ASSERT_TRUE(writer->Send(reset));
  // Without this wait the version request could be answered before the Reset had reached the
  // driver, and the test would prove nothing.
  ASSERT_TRUE(device->WaitForJournal("driver write delayed 600 ms"));
  const BTEventContainer_t version = Call(*other, Request('vers', 31));
  EXPECT_EQ(0, version.Status());
  // If the Reset's reply were already here, the 600 ms would have run out before the version reply
  // and the order would show nothing.
  EXPECT_TRUE(writer->NothingArrives(0)) << "the Reset is still with the driver";
  BTEventContainer_t done;
  ASSERT_TRUE(writer->Receive(done));
  // The token ties this reply to the Reset sent as 30; the version request used 31.
  EXPECT_EQ(30u, done.Token());
  EXPECT_EQ(0, done.Status());
}

TEST_F(DriverServerTest, TolerateFramingErrorsAndExclusiveAccessReachAUSBTransport) {
  usbtest::SimDevice* device = Device("TevrinUSB-0");
  auto client = Connect();
  // The request names no transport and goes out before usb0 is opened, since the open is what
  // passes the setting on to the driver.
  BTCommandContainer_t exclusive = Request('usbx', 40);
  exclusive.SetEnableFlag(true);
  ASSERT_EQ(0, Call(*client, exclusive).Status());
  OpenHCI(*client, "usb0");
  EXPECT_TRUE(device->WaitForJournal("driver SET_EXCLUSIVE"));
  BTCommandContainer_t tolerate = Request('trEr', 41);
  tolerate.SetTransport("usb0");
  EXPECT_EQ(0, Call(*client, tolerate).Status());
  // Only a USB transport checks its reads against its packets.
  Device("TevrinSDIO-0");
  OpenHCI(*client, "sdio0");
  BTCommandContainer_t elsewhere = Request('trEr', 42);
  elsewhere.SetTransport("sdio0");
  EXPECT_EQ(eSTAT_invalid_transport, Call(*client, elsewhere).Status());
}

// Both transports are open at once, so each request must find its own driver. The record sizes, 56
// bytes for SDIO and 244 for USB, would show a mix-up.
TEST_F(DriverServerTest, TheWindowsReadAndClearTheDriversRecords) {
  usbtest::SimDevice* sdio = Device("TevrinSDIO-0");
  usbtest::SimDevice* usb = Device("TevrinUSB-0");
  auto client = Connect();
  OpenHCI(*client, "sdio0");
  OpenHCI(*client, "usb0");
  const struct {
    bool usb;
    const char* transport;
    uint32 answer;
    int32 size;
    usbtest::SimDevice* device;
  } cases[] = {{false, "sdio0", eWMSG_sdio_device_state, 56, sdio}, {true, "usb0", eWMSG_usb_device_state, 244, usb}};
  for (const auto& c : cases) {
    // The qualified names call BTLocalClient_t's own functions directly, without virtual dispatch.
    if (c.usb)
      m_server->BTLocalClient_t::RequestUSBDeviceState(c.transport);
    else
      m_server->BTLocalClient_t::RequestSDIODeviceState(c.transport);
    std::unique_ptr<AsynchMessage_t> state = m_windows.WaitFor(c.answer);
    ASSERT_TRUE(state) << c.transport;
    EXPECT_EQ(0, state->GetINT32('stat', 0)) << c.transport;
    int32 size = 0;
    // Exactly one byte array must be present before it is fetched; its length comes back through
    // size.
    ASSERT_EQ(1, state->CountBYTEARRAY('data'));
    state->GetBYTEARRAY('data', size, 0);
    EXPECT_EQ(c.size, size);
    if (c.usb)
      m_server->BTLocalClient_t::ClearUSBDeviceState(c.transport);
    else
      m_server->BTLocalClient_t::ClearSDIODeviceState(c.transport);
    // The clearing is checked in the journal of the case's own device.
    EXPECT_TRUE(c.device->WaitForJournal("driver CLEAR_STATS")) << c.transport;
  }
  // A USB request names no SDIO transport.
  m_server->BTLocalClient_t::RequestUSBDeviceState("sdio0");
  // A refused request is still answered, with the USB message and an error status, so a window
  // that asked is not left waiting.
  std::unique_ptr<AsynchMessage_t> wrong = m_windows.WaitFor(eWMSG_usb_device_state);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(eSTAT_invalid_transport, wrong->GetINT32('stat', 0));
}

}  // namespace
