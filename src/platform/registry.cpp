// TEMPORARY STUB - replaced by the real implementation.
#include "platform/registry.h"
static const status_t kNotFound = (status_t)0xC0000002;
std::string RegScopeRoot(RegScope_t) { return ""; }
bool RegKeyExists(RegScope_t, const char*) { return false; }
status_t RegCreateKey(RegScope_t, const char*) { return kNotFound; }
status_t RegDeleteKey(RegScope_t, const char*) { return kNotFound; }
status_t RegDeleteValue(RegScope_t, const char*, const char*) { return kNotFound; }
status_t RegEnumSubkeys(RegScope_t, const char*, std::vector<std::string>&) { return kNotFound; }
status_t RegEnumValues(RegScope_t, const char*, std::vector<std::string>&) { return kNotFound; }
status_t RegGetValue(RegScope_t, const char*, const char*, RegValue_t&) { return kNotFound; }
status_t RegSetValue(RegScope_t, const char*, const char*, const RegValue_t&) { return kNotFound; }
status_t RegGetDWORD(RegScope_t, const char*, const char*, uint32&) { return kNotFound; }
status_t RegSetDWORD(RegScope_t, const char*, const char*, uint32) { return kNotFound; }
status_t RegGetString(RegScope_t, const char*, const char*, std::string&) { return kNotFound; }
status_t RegSetString(RegScope_t, const char*, const char*, const char*) { return kNotFound; }
status_t RegGetBinary(RegScope_t, const char*, const char*, std::vector<uint8_t>&) { return kNotFound; }
status_t RegSetBinary(RegScope_t, const char*, const char*, const void*, size_t) { return kNotFound; }
