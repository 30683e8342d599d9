#pragma once
// What the download window and the HCI download window do alike: the
// folders their Locate dialogs start in and remember, the status line texts
// they share, the status line itself, the protocol they need on their
// transport and the request that cancels a running download on a transport.
#include <string>

#include "btclientserver/tranprotocol.h"
#include "download/downloadvocabulary.h"
#include "win32support/ui/controlhelper.h"

// The purposes of the remembered paths.
enum DLWindowPathPurpose_t : int {
  eDLWPT_minidriver = 0,
  eDLWPT_firmware,
  eDLWPT_config,
  eDLWPT_burn_image,
};

// The folder a Locate dialog starts in: that of the file field's text when it
// names an existing folder, else the one remembered under the window's key for
// the purpose (eDLWPT_minidriver, _firmware, _config or _burn_image).
std::string LocateStartFolder(const std::string& field_text, const std::string& key, int purpose);
// Remembers the folder of the chosen file for the purpose (nothing when it
// has no existing folder).
void RememberLocateFolder(const char* chosen, const std::string& key, int purpose);

// The status line formats both windows show alike (one %d), or null for a
// state whose text is the window's own.
const char* SharedDownloadStatusFormat(uint32 state);
// Writes the format, with its value, into the status line; an unknown state
// (no format) is an assertion and leaves the line as it is.
bool ShowDownloadStatusText(ControlHelper_t& window, WindowHandle_t status_line, const char* format, int value);
// The record of a 'dlst' notification's values.
DownloadStatus_t MakeDownloadStatus(uint32 state, status_t status, int32 attempts, uint8 percent);
// The protocol a download window needs on its transport: for an identifier
// that does not begin with "com", the protocol without a rate; for "com<n>@<rate>",
// optionally followed by "nfc" or "slip", the protocol at that rate (75 to
// 8,000,000, else an assertion and no rate) with flow control unless either
// suffix is given, and with SLIP framing for "slip".
TranProtocol_t NeededDownloadProtocol(BTTransportProtocol_t protocol, const char* transport);
// Asks the server to cancel the download running on the transport.
void PostDownloadCancel(const char* transport);
