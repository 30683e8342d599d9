// The program's entry: the composition root. Every tool window library and
// feature layer registers itself here, then the window framework hands control
// to the application object g_app.
#include "btapp/btapp.h"
#include "diagnostics/ui/diagnosticswindow.h"
#include "download/ui/downloadwindow.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "hidprofile/hidprofilehooks.h"
#include "hidprofile/ui/hidprofilewindow.h"
#include "l2cap/transportl2capstate.h"
#include "otafwuprofile/otafwulogdecoder.h"
#include "otafwuprofile/ui/otafwuwindow.h"
#include "sco/scotestrequests.h"
#include "sco/scoteststatus.h"
#include "sco/ui/scowindow.h"
#include "throughputtests/throughputtestrequests.h"
#include "throughputtests/ui/throughputwindow.h"
#include "win32support/ui/programentry.h"

int main(int argc, char** argv) {
  RegisterHCIControlWindows();
  RegisterDiagnosticsWindows();
  RegisterL2CAPLayer();
  RegisterOTAFWUDecoder();
  RegisterOTAFWUWindows();
  RegisterHIDProfile();
  RegisterHIDProfileWindows();
  InstallThroughputTests();
  RegisterThroughputWindows();
  InstallSCOTestDecoders();
  InstallSCOTests();
  SetScoSpeechBandwidthSource(&SCO_SPEECH_BANDWIDTH_HZ);
  RegisterSCOWindows();
  RegisterDownloadWindows();
  return HarpwiseMain(argc, argv);
}
