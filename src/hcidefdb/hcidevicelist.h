#pragma once
// The supported-devices entries of a command or an event: one block of bytes
// each (the support byte, the NUL-terminated name pattern and, for byte 2, the
// NUL-terminated comment), owned by the list.
#include "win32support/list.h"

typedef OwningList_t<char> HCIDeviceList_t;

// Creates the list on first use; copies the name and the comment.
void AddDeviceEntry(HCIDeviceList_t*& devices, const char* name, bool supported, const char* comment);
// Without entries every device is supported; otherwise the last entry whose
// pattern is "*" or begins the device name (case ignored) decides.
bool IsDeviceSupported(const HCIDeviceList_t* devices, const char* device, const char** comment);
