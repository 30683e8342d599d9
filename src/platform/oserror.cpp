// TEMPORARY STUB - replaced by the real implementation.
#include "platform/oserror.h"
#include <cerrno>
#include <cstring>
static thread_local uint32_t t_last_error = 0;
uint32_t PlatformGetLastError() { return t_last_error; }
void PlatformSetLastError(uint32_t e) { t_last_error = e; }
uint32_t Win32ErrorFromErrno(int e) { return ePLATFORM_ERRNO_BASE + (uint32_t)e; }
uint32_t PlatformSetLastErrorFromErrno(int e) { t_last_error = Win32ErrorFromErrno(e); return t_last_error; }
const char* PlatformSystemErrorMessage(uint32_t) { return nullptr; }
