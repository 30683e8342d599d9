#pragma once
// A small file-backed key/value store standing in for the registry: keys are
// folders, each key's values live in one text file written atomically.
// Machine scope: $HARPWISE_REGISTRY_DIR/machine, else /var/lib/harpwise/registry.
// User scope:    $HARPWISE_REGISTRY_DIR/user, else ~/.config/harpwise/registry.
// Key paths are written as in the registry ("Software\Corvanta\Harpwise"),
// compared without regard to case; the value name "" is the key's default value.
// Failures are returned as statuses (0xC0000000 | Win32 error).
#include <cstdint>
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

enum RegScope_t { eREG_machine = 0, eREG_user = 1 };
enum RegType_t { eREGT_none = 0, eREGT_sz = 1, eREGT_binary = 3, eREGT_dword = 4, eREGT_qword = 11 };

struct RegValue_t {
  RegType_t type = eREGT_none;
  std::vector<uint8_t> data;  // sz: the text without terminator; dword: 4 bytes LE; qword: 8 bytes LE
};

// The folder that holds a scope's keys.
std::string RegScopeRoot(RegScope_t scope);

bool RegKeyExists(RegScope_t scope, const char* key);
status_t RegCreateKey(RegScope_t scope, const char* key);
// Deletes a key with its values and subkeys.
status_t RegDeleteKey(RegScope_t scope, const char* key);
status_t RegDeleteValue(RegScope_t scope, const char* key, const char* value_name);
status_t RegEnumSubkeys(RegScope_t scope, const char* key, std::vector<std::string>& names);
status_t RegEnumValues(RegScope_t scope, const char* key, std::vector<std::string>& names);

// Missing key or value: the status of ERROR_FILE_NOT_FOUND (0xC0000002).
status_t RegGetValue(RegScope_t scope, const char* key, const char* value_name, RegValue_t& out);
// Creates the key when absent.
status_t RegSetValue(RegScope_t scope, const char* key, const char* value_name, const RegValue_t& value);

status_t RegGetDWORD(RegScope_t scope, const char* key, const char* value_name, uint32& out);
status_t RegSetDWORD(RegScope_t scope, const char* key, const char* value_name, uint32 value);
status_t RegGetString(RegScope_t scope, const char* key, const char* value_name, std::string& out);
status_t RegSetString(RegScope_t scope, const char* key, const char* value_name, const char* value);
status_t RegGetBinary(RegScope_t scope, const char* key, const char* value_name, std::vector<uint8_t>& out);
status_t RegSetBinary(RegScope_t scope, const char* key, const char* value_name, const void* data, size_t size);
