// Commands 252 and 253: the counters the USB or SDIO driver keeps for one
// device, shown in a box whose OK button clears them.
#include <string>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btclientserver/bttransportusbstats.h"
#include "win32support/debuglog.h"
#include "win32support/ui/mdichildwindow.h"
#include "win32support/usererrorsupport.h"

// Requests a driver's counters from the server and shows the reply. OnDriverStatistics derives the
// transport from the focused window's title and sends a request with the last argument false; the
// reply comes back later as a message, which ShowDriverStatistics turns into a box. OK on a
// successful reply sends the request again with true, which clears the counters.
void BTApp_t::OnDriverStatistics(bool usb) {
  std::string title;
  MDIChildWindow_t* focused = FocusedWindow();
  if (focused != nullptr) focused->GetTitle(title);
  const std::string transport = DriverStatisticsTransport(usb, focused != nullptr ? title.c_str() : nullptr);
  AppLink().RequestDriverStatistics(usb, transport.c_str(), false);
}

void BTApp_t::ShowDriverStatistics(bool usb, const AsynchMessage_t& message) {
  const char* transport = message.CountSTRING('tran') > 0 ? message.GetSTRING('tran', 0) : "";
  // A reply without a status counts as failed, so its data is not read.
  const status_t status = message.CountINT32('stat') > 0 ? message.GetINT32('stat', 0) : eSTAT_unknown_error;
  std::string text;
  uint32 buttons = eMBB_ok;
  if (!success(status)) {
    text = StatusText(status, "Get stats failed: ");
  } else {
    int32 size = 0;
    const uint8* record = message.CountBYTEARRAY('data') > 0 ? message.GetBYTEARRAY('data', size, 0) : nullptr;
    const int32 expected = usb ? cUSBStatsRecordSize : cSDIOStatsRecordSize;
    // The record comes from the driver: a short one shows what it holds.
    if (record == nullptr || size != expected)
      LogDebugMessage("%s statistics record of %d bytes instead of %d\n", usb ? "USB" : "SDIO", (int)size,
                      (int)expected);
    // A wrong size is only logged: the formatter gets the actual size, or null and 0 when the
    // reply has no data.
    text = DriverStatisticsText(usb, record, size);
    buttons = eMBB_ok_cancel;
  }
  LogDebugMessage("%s\n", text.c_str());
  text += "\nClick Ok to clear the stats, cancel to preserve them";
  const std::string caption = DriverStatisticsCaption(usb, transport);
  const uint32 answer = ShowMessageBox(nullptr, caption.c_str(), text.c_str(), eMBI_information, buttons);
  // The failure box also answers OK, so the status test keeps that from sending a clear request.
  if (success(status) && answer == eMBA_ok) AppLink().RequestDriverStatistics(usb, transport, true);
}
