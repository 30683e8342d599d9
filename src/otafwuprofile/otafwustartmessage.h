#pragma once
// The material of an update started from a window ('rota'): the preset and
// the loaded images travel inside the message to the server thread. The
// transport's L2CAP state takes them out when it starts the update; whatever
// is still in the message when it is deleted (no such transport, no L2CAP)
// is deleted with it.
#include "win32support/asynchmessagetrigger.h"
#include "win32support/supportdefs.h"

class DevicePreset_t;
class DownloadOperation_t;
class FirmwareImage_t;

class OTAFWUStartMessage_t : public AsynchMessage_t {
 public:
  // Takes the preset and the images over from the operation and deletes it.
  // By handle: 'tran' and 'conH'; by BD_ADDR (six bytes, least significant
  // first): 'tran' and 'bdad'.
  OTAFWUStartMessage_t(const char* transport, uint16 handle, DownloadOperation_t* operation);
  OTAFWUStartMessage_t(const char* transport, const uint8* bd_addr, DownloadOperation_t* operation);
  ~OTAFWUStartMessage_t() override;
  OTAFWUStartMessage_t(const OTAFWUStartMessage_t&) = delete;
  OTAFWUStartMessage_t& operator=(const OTAFWUStartMessage_t&) = delete;

  DevicePreset_t* TakePreset();
  FirmwareImage_t* TakeFirmware();
  FirmwareImage_t* TakeConfig();

 private:
  void TakeFrom(DownloadOperation_t* operation);

  DevicePreset_t* m_preset = nullptr;
  FirmwareImage_t* m_firmware = nullptr;
  FirmwareImage_t* m_config = nullptr;
};

// 'rofs': the window asks for the current state of the updates on a link
// (by handle, or by BD_ADDR when bd_addr is not null).
AsynchMessage_t* NewOTAFWUStateRequest(const char* transport, uint16 handle, const uint8* bd_addr);
