// What the download windows share: Locate folders, status texts, cancel.
#include "download/ui/downloadwindowsupport.h"

#include <cstdio>
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btprotocol/btprotocolcontainer.h"
#include "win32support/assertsupport.h"
#include "win32support/ui/filedialogs.h"

// Serves the windows that start downloads with folder memory for their file dialogs, status line
// texts, the protocol derived from a transport name, and the cancel request. Folders go in and out
// through g_app.Prefs(), filed by key and purpose, so the two folder functions must map a purpose
// to the same preference. A state number passes through SharedDownloadStatusFormat to
// ShowDownloadStatusText, which fills in the percentage. The functions keep no state of their own,
// so they need no order of calls.
std::string LocateStartFolder(const std::string& field_text, const std::string& key, int purpose) {
  std::string folder;
  if (!field_text.empty() && success(FindExistingFolder(field_text.c_str(), folder))) return folder;
  BTPrefs_t& prefs = g_app.Prefs();
  const char* remembered = purpose == eDLWPT_minidriver ? prefs.GetLastMinidriverPath(key.c_str())
                           : purpose == eDLWPT_firmware ? prefs.GetLastFirmwarePath(key.c_str())
                           : purpose == eDLWPT_config   ? prefs.GetLastConfigPath(key.c_str())
                                                        : prefs.GetLastBurnImagePath(key.c_str());
  return remembered != nullptr ? remembered : "";
}

void RememberLocateFolder(const char* chosen, const std::string& key, int purpose) {
  std::string folder;
  // A choice without an existing folder leaves whatever was remembered before untouched.
  if (!success(FindExistingFolder(chosen, folder))) return;
  BTPrefs_t& prefs = g_app.Prefs();
  if (purpose == eDLWPT_minidriver) prefs.SetLastMinidriverPath(key.c_str(), folder.c_str());
  if (purpose == eDLWPT_firmware) prefs.SetLastFirmwarePath(key.c_str(), folder.c_str());
  if (purpose == eDLWPT_config) prefs.SetLastConfigPath(key.c_str(), folder.c_str());
  if (purpose == eDLWPT_burn_image) prefs.SetLastBurnImagePath(key.c_str(), folder.c_str());
}

// Some formats hold no %d; the value that ShowDownloadStatusText passes is then ignored. The
// doubled percent sign prints one, so state 15 with value 40 reads "Downloading firmware, 40%
// completed".
const char* SharedDownloadStatusFormat(uint32 state) {
  switch (state) {
    case 0:
      return "Idle";
    case 1:
      return "Requesting";
    case 7:
      return "Downloading minidriver, %d%% completed";
    case 15:
      return "Downloading firmware, %d%% completed";
    case 19:
      return "Downloading config, %d%% completed";
    case 21:
      return "Verifying firmware, %d%% completed";
    case 23:
      return "Verifying config, %d%% completed";
    case 26:
      return "Download completed";
    case 27:
      return "Cancelled by client or user";
    case 29:
      return "Error downloading minidriver at %d%%";
    case 30:
      return "Error in media select/erase";
    case 31:
      return "Error downloading firmware at %d%%";
    case 32:
      return "Error downloading config at %d%%";
    case 34:
      return "Error verifying firmware at %d%%";
    case 35:
      return "Error verifying config at %d%%";
    default:
      return nullptr;
  }
}

bool ShowDownloadStatusText(ControlHelper_t& window, WindowHandle_t status_line, const char* format, int value) {
  if (format == nullptr) {
    ASSERT_FAILED("Unhandled state in status string generation");
    return false;
  }
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  window.SetControlText(status_line, text);
  return true;
}

DownloadStatus_t MakeDownloadStatus(uint32 state, status_t status, int32 attempts, uint8 percent) {
  DownloadStatus_t record;
  record.state = state;
  record.status = status;
  record.attempts = attempts;
  record.percent = percent;
  return record;
}

void PostDownloadCancel(const char* transport) {
  BTCommandContainer_t request;
  request.SetCommand('abtd');
  request.SetTransport(transport);
  AppLink().PostRequest(request);
}

// Traced for "com3@115200slip": the text after the @ is "115200slip", the suffix test cuts four
// characters, 115200 passes the range check, and the result has that rate, no flow control and
// SLIP on. A "com" name without an @ keeps rate 0.
TranProtocol_t NeededDownloadProtocol(BTTransportProtocol_t protocol, const char* transport) {
  if (std::strncmp(transport, "com", 3) != 0) return TranProtocol_t(protocol, 0, true, false);
  const char* at = std::strchr(transport, '@');
  const size_t length = std::strlen(transport);
  const bool nfc = length >= 3 && std::strcmp(transport + length - 3, "nfc") == 0;
  const bool slip = length >= 4 && std::strcmp(transport + length - 4, "slip") == 0;
  uint32 rate = 0;
  if (at != nullptr) {
    std::string rate_text(at + 1);
    // A name ends in at most one of the two suffixes. Neither contains an @, so the first @ lies
    // before the suffix and rate_text is at least as long as what is cut off.
    if (nfc) rate_text.resize(rate_text.size() - 3);
    if (slip) rate_text.resize(rate_text.size() - 4);
    ASSERT_TEXT(rate_text.size() <= 7, "transport_name_len < sizeof(rate_text)");
    if (!ConvertStringToUINT32(rate_text.c_str(), rate) || rate < cBTTS_min_baud_rate || rate > cBTTS_max_baud_rate) {
      ASSERT_FAILED("baud_rate >= 75 && baud_rate <= 8000000");
      rate = 0;
    }
  }
  return TranProtocol_t(protocol, rate, !(nfc || slip), slip);
}
