#pragma once
// What a download window hands to the server thread: the serial boot
// download request ('rqdl') with the preset and the images of a loaded
// download operation, and the starter that the local client runs on the
// event thread for it and for the HCI download window's 'rhdl'.
#include "download/hexrecord.h"
#include "win32support/asynchmessagetrigger.h"
#include "win32support/supportdefs.h"

class BTTransport_t;
class DevicePreset_t;
class DownloadOperation_t;

class DownloadRequest_t : public AsynchMessage_t {
 public:
  // Takes the preset and images out of the operation, which is then deleted.
  DownloadRequest_t(uint32 code, DownloadOperation_t* operation);
  ~DownloadRequest_t() override;
  DownloadRequest_t(const DownloadRequest_t&) = delete;
  DownloadRequest_t& operator=(const DownloadRequest_t&) = delete;

  // Each may be null; whatever is still here when the message goes is freed.
  DevicePreset_t* m_preset = nullptr;
  FirmwareImage_t* m_minidriver = nullptr;
  FirmwareImage_t* m_firmware = nullptr;
  FirmwareImage_t* m_config = nullptr;
  // -1 none, -2 reprogram the IF PLL, else the RAM runtime launch address.
  int32 m_image_launch_address = -1;
};

// Event thread: starts the window download of the message on the transport.
// A serial download needs the download protocol and no running download; an
// HCI download the HCI protocol. Otherwise nothing starts and the images go
// with the message.
void StartWindowDownload(BTTransport_t* transport, AsynchMessage_t* message);
