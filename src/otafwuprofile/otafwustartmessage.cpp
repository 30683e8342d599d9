/*
 * Builds the two messages a window sends about updates: one carries the preset and images that
 * start an update, the other only asks for the current state. Both name the link by transport plus
 * either a connection handle or a device address. Ownership moves from the operation into the
 * start message and from there to the caller of the Take methods.
 */
#include "otafwuprofile/otafwustartmessage.h"

#include <utility>

#include "download/downloadoperation.h"
#include "prefs/devicepreset.h"
#include "win32support/messagecodes.h"

OTAFWUStartMessage_t::OTAFWUStartMessage_t(const char* transport, uint16 handle, DownloadOperation_t* operation)
    : AsynchMessage_t(eWMSG_otafwu_start) {
  SetSTRING('tran', transport, 0);
  SetUINT16('conH', handle, 0);
  TakeFrom(operation);
}

OTAFWUStartMessage_t::OTAFWUStartMessage_t(const char* transport, const uint8* bd_addr, DownloadOperation_t* operation)
    : AsynchMessage_t(eWMSG_otafwu_start) {
  SetSTRING('tran', transport, 0);
  SetBYTEARRAY('bdad', bd_addr, 6, 0);
  TakeFrom(operation);
}

OTAFWUStartMessage_t::~OTAFWUStartMessage_t() {
  delete m_preset;
  delete m_firmware;
  delete m_config;
}

void OTAFWUStartMessage_t::TakeFrom(DownloadOperation_t* operation) {
  // The three pointers then keep their null defaults, and the Take methods return null.
  if (operation == nullptr) return;
  m_preset = operation->TakeDevicePreset();
  m_firmware = operation->TakeFirmware();
  m_config = operation->TakeConfig();
  delete operation;
}

// Each Take method leaves null behind, so the destructor deletes only what was not taken and a
// second call returns null.
DevicePreset_t* OTAFWUStartMessage_t::TakePreset() { return std::exchange(m_preset, nullptr); }
FirmwareImage_t* OTAFWUStartMessage_t::TakeFirmware() { return std::exchange(m_firmware, nullptr); }
FirmwareImage_t* OTAFWUStartMessage_t::TakeConfig() { return std::exchange(m_config, nullptr); }

AsynchMessage_t* NewOTAFWUStateRequest(const char* transport, uint16 handle, const uint8* bd_addr) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_otafwu_state_request);
  message->SetSTRING('tran', transport, 0);
  if (bd_addr != nullptr)
    message->SetBYTEARRAY('bdad', bd_addr, 6, 0);
  else
    message->SetUINT16('conH', handle, 0);
  return message;
}
