// The server's side of the USB and SDIO transports: making them, the USB
// services (owner map, mapping, mapper) and the driver statistics messages of
// the windows.
#include <cstring>
#include <memory>

#include "btclientserver/btserver.h"
#include "btclientserver/bttransportusb.h"
#include "btclientserver/bttransportusbmapper.h"
#include "btprotocol/transportidentifier.h"
#include "platform/usbdriver_notify.h"
#include "platform/waitable.h"
#include "win32support/debuglog.h"
#include "win32support/eventtrigger.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"

namespace {

class ServerUSBHost_t : public USBDeviceServices_t::Host_t {
 public:
  explicit ServerUSBHost_t(BTServer_t* server) : m_server(server) {}
  BTTransport_t* FindUSBTransport(const char* identifier) const override { return m_server->FindTransport(identifier); }
  TimeoutManager_t* USBTimeoutManager() override { return &m_server->GetTimeoutManager(); }
  bool USBExclusiveAccessSetting() const override { return m_server->USBExclusiveAccess(); }

 private:
  BTServer_t* m_server;
};

}  // namespace

// The kernel's device-change notices, served on the event thread: a USB
// device that came or went makes the mapper's next watchdog pass look at the
// tree again.
class USBDeviceChangeTrigger_t final : public EventTrigger_t {
 public:
  USBDeviceChangeTrigger_t(USBDeviceServices_t* services, int fd)
      : EventTrigger_t("USBDeviceChange", new WaitableDescriptor_t(fd, false), true), m_services(services) {}
  void Triggered() override {
    if (m_notifier != nullptr && m_notifier->ReadNotices()) m_services->RequestUSBExploration();
  }
  USBDeviceNotifier_t* m_notifier = nullptr;

 private:
  USBDeviceServices_t* m_services;
};

struct USBServicesHolder_t {
  explicit USBServicesHolder_t(BTServer_t* server) : host(server), services(&host) {
    // Without the notices (no netlink in a sandbox) the mapper still looks
    // again after every miss.
    if (notifier.Open()) {
      change = std::make_unique<USBDeviceChangeTrigger_t>(&services, notifier.Fd());
      change->m_notifier = &notifier;
    }
  }
  ServerUSBHost_t host;
  USBDeviceServices_t services;
  USBDeviceNotifier_t notifier;
  std::unique_ptr<USBDeviceChangeTrigger_t> change;
  // Whether the event thread serves the change trigger.
  bool change_served = false;
};

USBDeviceServices_t* BTServer_t::USBServices() {
  if (m_usb == nullptr) m_usb = new USBServicesHolder_t(this);
  if (m_usb->change && !m_usb->change_served) {
    // With every place of the event thread taken (by the user's transports
    // and scripts) the notices wait: the mapper still looks again after every
    // miss, and a later use takes a place that has come free.
    if (RoomForEventTriggers(1)) {
      AddEventTrigger(m_usb->change.get());
      m_usb->change_served = true;
    } else {
      LogDebugMessage(
          "USB device-change notices are not watched for now: all %d places of the event thread are in use\n",
          (int)cMaxEventTriggers);
    }
  }
  return &m_usb->services;
}

void BTServer_t::DeleteUSBServices() {
  if (m_usb != nullptr && m_usb->change_served) RemoveEventTrigger(m_usb->change.get());
  delete m_usb;
  m_usb = nullptr;
}

void BTServer_t::RequestUSBExploration() { USBServices()->RequestUSBExploration(); }

status_t BTServer_t::OpenDriverTransport(const char* identifier) {
  BTTransport_t* transport;
  if (IsSDIOIdentifier(identifier))
    transport = new BTTransportSDIO_t(this, identifier);
  else
    transport = new BTTransportUSB_t(this, USBServices(), identifier);
  return MakeTransport(transport);
}

void BTServer_t::HandleDriverStatisticsMessage(uint32 code, const char* identifier) {
  BTTransport_t* transport = identifier != nullptr ? FindTransport(identifier) : nullptr;
  BTTransportUSB_t* usb = dynamic_cast<BTTransportUSB_t*>(transport);
  BTTransportSDIO_t* sdio = dynamic_cast<BTTransportSDIO_t*>(transport);
  switch (code) {
    case eWMSG_read_usb_statistics: {
      uint8 record[cUSBDriverStatsSize] = {};
      const status_t status = usb != nullptr ? usb->ReadDeviceState(record) : (status_t)eSTAT_invalid_transport;
      NotifyUSBDeviceState(identifier, status, success(status) ? record : nullptr);
      return;
    }
    case eWMSG_read_sdio_statistics: {
      uint8 record[cSDIODriverStatsSize] = {};
      const status_t status = sdio != nullptr ? sdio->ReadDeviceState(record) : (status_t)eSTAT_invalid_transport;
      NotifySDIODeviceState(identifier, status, success(status) ? record : nullptr);
      return;
    }
    case eWMSG_clear_usb_statistics:
      if (usb != nullptr) usb->ResetDevice();
      return;
    case eWMSG_clear_sdio_statistics:
      if (sdio != nullptr) sdio->ResetDevice();
      return;
    default:
      return;
  }
}
