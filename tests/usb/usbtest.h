#pragma once
// What the USB and SDIO transport tests share: the recording owner of the
// transport tests, the emulator rig with simulated driver devices in front
// of it, and command helpers that wait for the controller's answer.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../transport/transporttest.h"
#include "btclientserver/bttransportusb.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/oserror.h"
#include "simdevice.h"
#include "win32support/usererrorsupport.h"

namespace usbtest {

using namespace transporttest;

const TranProtocol_t kHCI(eBTTP_hci);
const TranProtocol_t kIdle(eBTTP_idle);
const TranProtocol_t kDownload(eBTTP_download);

class DriverTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadShippedHCIDefinitions());
    std::string why;
    // Without the emulator the simulator answers a small set itself.
    m_have_rig = m_rig.Start(&why);
  }
  void TearDown() override {
    for (BTTransport_t*& transport : m_transports) DropTransport(transport);
    m_devices.clear();
  }

  SimDevice* Device(const std::string& driver_name, const std::vector<std::string>& extra = {}) {
    m_devices.emplace_back(new SimDevice(m_rig));
    std::string why;
    EXPECT_TRUE(m_devices.back()->Start(driver_name, &why, extra)) << why;
    return m_devices.back().get();
  }

  template <typename Transport>
  Transport* Keep(Transport* transport) {
    m_transports.push_back(transport);
    m_owner.Serve(transport);
    return transport;
  }

  // Sends a command and waits for its Command Complete or Command Status on
  // that transport.
  Bytes Command(BTTransport_t* transport, BTCommandContainer_t* request) {
    const size_t before = m_owner.events.size();
    transport->SendHCICommand(request, false);
    const uint16 opcode = (uint16)g_hcidef_db.FindCommandByName(request->FindStringParameterValue("opcode"))->Opcode();
    Bytes found;
    m_owner.PumpUntil([&] {
      for (size_t i = before; i < m_owner.events.size(); i++) {
        const Bytes& e = m_owner.events[i];
        if (m_owner.event_transports[i] != transport->Identifier()) continue;
        const bool complete = e[0] == 0x0E && e.size() >= 5 && (e[3] | (e[4] << 8)) == opcode;
        const bool status = e[0] == 0x0F && e.size() >= 6 && (e[4] | (e[5] << 8)) == opcode;
        if (complete || status) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  Bytes Command(BTTransport_t* transport, const char* name,
                std::initializer_list<std::pair<const char*, uint32>> params = {}) {
    m_requests.emplace_back(CommandRequest(name, params));
    return Command(transport, m_requests.back().get());
  }
  Bytes WaitForEvent(BTTransport_t* transport, uint8 code, size_t from = 0) {
    Bytes found;
    m_owner.PumpUntil([&] {
      for (size_t i = from; i < m_owner.events.size(); i++)
        if (m_owner.events[i][0] == code && m_owner.event_transports[i] == transport->Identifier()) {
          found = m_owner.events[i];
          return true;
        }
      return false;
    });
    return found;
  }
  std::string Address(BTTransport_t* transport) {
    const Bytes e = Command(transport, "Read_BD_ADDR");
    if (e.size() != 12) return "";
    char text[13];
    BD_ADDRBytesToString(e.data() + 6, text);
    return text;
  }
  // Connects a to b (page scan on b, b accepts); the two handles.
  bool Connect(BTTransport_t* a, BTTransport_t* b, uint16& handle_a, uint16& handle_b) {
    const std::string address_a = Address(a);
    const std::string address_b = Address(b);
    if (address_a.empty() || address_a == address_b) return false;
    if (Command(b, "Write_Scan_Enable", {{"Scan_Enable", 2}}).size() < 6) return false;
    const size_t mark = m_owner.events.size();
    m_requests.emplace_back(CommandRequest("Create_Connection", {{"Packet_Type", 0xCC18},
                                                                 {"Page_Scan_Repetition_Mode", 1},
                                                                 {"Page_Scan_Mode", 0},
                                                                 {"Clock_Offset_Valid", 0},
                                                                 {"Clock_Offset", 0},
                                                                 {"Allow_Role_Switch", 1}}));
    m_requests.back()->AddStringParameter("BD_ADDR", address_b.c_str());
    Command(a, m_requests.back().get());
    if (WaitForEvent(b, 0x04, mark).size() != 12) return false;
    m_requests.emplace_back(CommandRequest("Accept_Connection_Request", {{"Role", 1}}));
    m_requests.back()->AddStringParameter("BD_ADDR", address_a.c_str());
    Command(b, m_requests.back().get());
    const Bytes complete_a = WaitForEvent(a, 0x03, mark);
    const Bytes complete_b = WaitForEvent(b, 0x03, mark);
    if (complete_a.size() != 13 || complete_b.size() != 13 || complete_a[2] != 0 || complete_b[2] != 0) return false;
    handle_a = (uint16)(complete_a[3] | (complete_a[4] << 8));
    handle_b = (uint16)(complete_b[3] | (complete_b[4] << 8));
    return true;
  }

  // Serves the transports until the device's journal holds the text.
  bool PumpUntilJournal(SimDevice* device, const std::string& part) {
    return m_owner.PumpUntil([&] { return device->Journal().find(part) != std::string::npos; }, 10000);
  }

  testenv::BtVirt m_rig;
  bool m_have_rig = false;
  RecordingOwner m_owner;
  std::vector<std::unique_ptr<SimDevice>> m_devices;
  std::vector<BTTransport_t*> m_transports;
  std::vector<std::unique_ptr<BTCommandContainer_t>> m_requests;
};

}  // namespace usbtest
