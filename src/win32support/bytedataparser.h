#pragma once
// TEMPORARY STUB - replaced by the real implementation (keep this signature: hwdev calls it).
#include <string>
#include "win32support/supportdefs.h"
uint8* ParseByteData(const char* text, int& length, void* edit_window, int* line, std::string* error);
