// What a failed open names: the COM port and its COMPORTS entry, the USB
// controller, the SDIO driver device, read from the real store.
#include "btclientserver/transportopenfailure.h"

#include <gtest/gtest.h>

#include "platform/oserror.h"
#include "platform/registry.h"
#include "platform/serialport.h"
#include "platform/usbdriver.h"
#include "win32support/usererrorsupport.h"

namespace {

// COM231 and sdio7 are left out of the store and COM232 and sdio8 are put in with dead paths, so
// each transport shows both of its texts: nothing mapped, and mapped to something that is not
// there.
TEST(OpenFailureTest, NamesWhatWasLookedFor) {
  // The key has to exist before a value can be set under it, here and for the driver devices
  // below.
  ASSERT_EQ(0, RegCreateKey(eREG_machine, SERIAL_PORT_MAP_KEY));
  ASSERT_EQ(0, RegSetString(eREG_machine, SERIAL_PORT_MAP_KEY, "COM232", "/nonexistent/ttyX"));
  ASSERT_EQ(0, RegCreateKey(eREG_machine, BT_DRIVER_DEVICE_MAP_KEY));
  ASSERT_EQ(0, RegSetString(eREG_machine, BT_DRIVER_DEVICE_MAP_KEY, "TevrinSDIO-8", "sim:/nonexistent/socket"));
  const status_t not_found = ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND);
  const struct {
    const char* identifier;
    status_t status;
    const char* said;
  } cases[] = {
      {"com231@115200", not_found,
       "COM231 has no entry in Software\\Corvanta\\Harpwise\\COMPORTS and no serial device has that name; map it: "
       "hwdev store set machine 'Software\\Corvanta\\Harpwise\\COMPORTS' COM231 <device path> sz"},
      {"com232@115200", not_found,
       "COM232 is /nonexistent/ttyX in Software\\Corvanta\\Harpwise\\COMPORTS, which does not exist."},
      {"usb0", not_found, "usb0: no USB Bluetooth controller found."},
      {"sdio7", not_found,
       "sdio7 has no driver device: Software\\Corvanta\\Harpwise\\DRIVERDEVICES has no value TevrinSDIO-7."},
      {"sdio8", not_found,
       "sdio8 is sim:/nonexistent/socket (TevrinSDIO-8 in Software\\Corvanta\\Harpwise\\DRIVERDEVICES), which was "
       "not found."},
      // Other failures and other transports add nothing.
      {"com231@115200", eSTAT_device_not_present, ""},
      {"net127.0.0.1", not_found, ""},
      {nullptr, not_found, ""},
  };
  // The null identifier is a case of its own, so the failure message prints (none) in its place.
  for (const auto& c : cases) {
    EXPECT_EQ(c.said, DescribeOpenFailure(c.identifier, c.status)) << (c.identifier ? c.identifier : "(none)");
  }
  // Only the two values are taken out again, so that later tests do not find them; the two keys
  // stay.
  RegDeleteValue(eREG_machine, SERIAL_PORT_MAP_KEY, "COM232");
  RegDeleteValue(eREG_machine, BT_DRIVER_DEVICE_MAP_KEY, "TevrinSDIO-8");
}

}  // namespace
