// TEMPORARY STUB - replaced by the real implementation.
#include "win32support/usererrorsupport.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include "platform/oserror.h"
UserError_t* UserError_t::ms_first_installed = nullptr;
uint32 UserError_t::ms_static_init_magic = 0xA11C001;
thread_local char g_status_detail[256];
UserError_t::UserError_t(status_t s, const char* m) : m_status(s), m_message(m), m_next(nullptr) { Register(this); }
void UserError_t::Register(UserError_t* e) { UserError_t** p = &ms_first_installed; while (*p) p = &(*p)->m_next; *p = e; }
status_t ConvertCertainErrorToStatus(uint32 e) { return (e & 0x0FFFFFFF) ? (status_t)((e & 0x0FFFFFFF) | 0xC0000000) : eSTAT_unknown_error; }
status_t ConvertLastErrorToStatus() { return ConvertCertainErrorToStatus(PlatformGetLastError()); }
status_t ConvertErrnoValueToStatus(int) { return eSTAT_unknown_error; }
status_t ConvertErrnoToStatus() { return ConvertErrnoValueToStatus(errno); }
status_t ConvertCommErrorToStatus(int) { return ConvertLastErrorToStatus(); }
status_t ConvertCommErrorWordToStatus(status_t s, int, uint32, const CommStatus_t&) { return s; }
const char* FindRegisteredErrorString(status_t s) { for (UserError_t* e = UserError_t::ms_first_installed; e; e = e->m_next) if (e->m_status == s) return e->m_message; return "Unknown application-specific error"; }
const char* GetUserErrorString(status_t s) { return FindRegisteredErrorString(s); }
void GetStatusText(const char* prefix, status_t s, std::string& out) { char b[16]; snprintf(b, sizeof b, " (%08X)", (uint32)s); out = std::string(prefix ? prefix : "") + GetUserErrorString(s) + b; }
std::string StatusText(status_t s, const char* prefix) { std::string t; GetStatusText(prefix, s, t); return t; }
void SetStatusDetail(const char* f, ...) { va_list a; va_start(a, f); vsnprintf(g_status_detail, sizeof g_status_detail, f, a); va_end(a); }
