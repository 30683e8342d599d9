// The program's entry: the tool window libraries register their windows, then
// the window framework hands control to the application object g_app.
#include "btapp/btapp.h"
#include "win32support/ui/programentry.h"

#ifdef HARPWISE_HAVE_HCI_CONTROL_WINDOW
#include "hcicontrolwindow/hcicontrolwindow.h"
#endif
#ifdef HARPWISE_HAVE_DIAGNOSTICS_WINDOW
#include "diagnostics/ui/diagnosticswindow.h"
#endif
#ifdef HARPWISE_HAVE_L2CAP
#include "l2cap/transportl2capstate.h"
#endif
#ifdef HARPWISE_HAVE_OTAFWU
#include "otafwuprofile/otafwulogdecoder.h"
#endif
#ifdef HARPWISE_HAVE_OTAFWU_WINDOW
#include "otafwuprofile/ui/otafwuwindow.h"
#endif
#ifdef HARPWISE_HAVE_HID_PROFILE
#include "hidprofile/hidprofilehooks.h"
#endif
#ifdef HARPWISE_HAVE_HID_WINDOW
#include "hidprofile/ui/hidprofilewindow.h"
#endif
#ifdef HARPWISE_HAVE_THROUGHPUT_TESTS
#include "throughputtests/throughputtestrequests.h"
#endif
#ifdef HARPWISE_HAVE_THROUGHPUT_WINDOW
#include "throughputtests/ui/throughputwindow.h"
#endif
#ifdef HARPWISE_HAVE_SCO_TESTS
#include "sco/scoteststatus.h"
#include "sco/scotestrequests.h"
#endif
#ifdef HARPWISE_HAVE_SCO_WINDOW
#include "sco/ui/scowindow.h"
#endif
#ifdef HARPWISE_HAVE_DOWNLOAD_WINDOWS
#include "download/ui/downloadwindow.h"
#endif

int main(int argc, char** argv) {
#ifdef HARPWISE_HAVE_HCI_CONTROL_WINDOW
  RegisterHCIControlWindows();
#endif
#ifdef HARPWISE_HAVE_DIAGNOSTICS_WINDOW
  RegisterDiagnosticsWindows();
#endif
#ifdef HARPWISE_HAVE_L2CAP
  RegisterL2CAPLayer();
#endif
#ifdef HARPWISE_HAVE_OTAFWU
  RegisterOTAFWUDecoder();
#endif
#ifdef HARPWISE_HAVE_OTAFWU_WINDOW
  RegisterOTAFWUWindows();
#endif
#ifdef HARPWISE_HAVE_HID_PROFILE
  RegisterHIDProfile();
#endif
#ifdef HARPWISE_HAVE_HID_WINDOW
  RegisterHIDProfileWindows();
#endif
#ifdef HARPWISE_HAVE_THROUGHPUT_TESTS
  InstallThroughputTests();
#endif
#ifdef HARPWISE_HAVE_THROUGHPUT_WINDOW
  RegisterThroughputWindows();
#endif
#ifdef HARPWISE_HAVE_SCO_TESTS
  InstallSCOTestDecoders();
  InstallSCOTests();
  SetScoSpeechBandwidthSource(&SCO_SPEECH_BANDWIDTH_HZ);
#endif
#ifdef HARPWISE_HAVE_SCO_WINDOW
  RegisterSCOWindows();
#endif
#ifdef HARPWISE_HAVE_DOWNLOAD_WINDOWS
  RegisterDownloadWindows();
#endif
  return HarpwiseMain(argc, argv);
}
