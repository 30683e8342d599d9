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

int main(int argc, char** argv) {
#ifdef HARPWISE_HAVE_HCI_CONTROL_WINDOW
  RegisterHCIControlWindows();
#endif
#ifdef HARPWISE_HAVE_DIAGNOSTICS_WINDOW
  RegisterDiagnosticsWindows();
#endif
  return HarpwiseMain(argc, argv);
}
