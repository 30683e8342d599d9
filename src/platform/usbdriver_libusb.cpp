// USB Bluetooth controllers through libusb (filled in below).
#include "platform/oserror.h"
#include "platform/usbdriver.h"

BTDriverHandle_t* BTDriverOpenLibusb(const std::string& port_chain) {
  PlatformSetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}
