// TEMPORARY STUB - replaced by the real implementation.
#include "win32support/supportdefs.h"
#include "platform/boxpresenter.h"
void* g_message_box_owner = nullptr;
bool* g_message_drain_flag = nullptr;
uint32 ShowMessageBox(void* o, const char* c, const char* t, int i, uint32 b) { MessageBoxRequest_t r; r.owner = o; r.caption = c ? c : ""; r.text = t ? t : ""; r.icon_kind = i; r.buttons = b; return GetBoxPresenter()->Present(r); }
bool IsWindowsNT() { return true; }
