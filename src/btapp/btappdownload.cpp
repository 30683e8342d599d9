// The application's part in the download windows: the auto-close of a window
// whose serial download completed, and the two menu commands they switch.
#include <cstring>

#include "btapp/btapp.h"
#include "win32support/messagecodes.h"

WindowHandle_t g_hDLWindowToClose = nullptr;
std::string g_sDLWindowTran;

void BTApp_t::DownloadCompleted(const char* transport) {
  // The server thread only posts: it never waits for the windows.
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_download_completed);
  message->AddSTRING('tran', transport != nullptr ? transport : "", 0, -1);
  PostAsynchMessage(message);
}

void BTApp_t::AutoCloseDownloadWindow(const char* transport) {
  if (g_hDLWindowToClose == nullptr) return;
  // A download that completes on another transport (a script's) leaves the
  // recorded window alone.
  if (transport == nullptr || g_sDLWindowTran != transport) return;
  WindowHandle_t handle = g_hDLWindowToClose;
  g_hDLWindowToClose = nullptr;
  const std::string recorded = g_sDLWindowTran;
  List_t<BTToolWindow_t>& windows = ToolWindows(eTWK_download);
  for (int32 i = 0; i < windows.CountItems(); ++i) {
    if (windows.ItemAt(i)->WindowHandle() == handle) {
      windows.ItemAt(i)->Close();
      break;
    }
  }
  // Posted behind the close, so the HCI control window takes the transport
  // once the download window has let it go.
  CreateHCIControlWindow(recorded.c_str());
}

void BTApp_t::EnableReleaseConfigMenuItem(bool enable) {
  if (MainFrameWindowHandle() == nullptr || IsQuitting()) return;
  EnableMenuItem(eCMD_release_config, enable);
}

void BTApp_t::EnableBurnImageMenuItem(bool enable) {
  if (MainFrameWindowHandle() == nullptr || IsQuitting()) return;
  EnableMenuItem(eCMD_burn_image, enable);
}
