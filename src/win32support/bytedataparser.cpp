// TEMPORARY STUB - replaced by the real implementation.
#include "win32support/bytedataparser.h"
uint8* ParseByteData(const char*, int& length, void*, int*, std::string*) { length = -1; return nullptr; }
