#pragma once
// A small file-backed key/value store standing in for the registry: keys are
// folders, each key's values live in one text file written atomically.
// Machine scope: $HARPWISE_REGISTRY_DIR/machine, else /var/lib/harpwise/registry.
// User scope:    $HARPWISE_REGISTRY_DIR/user, else ~/.config/harpwise/registry.
// Key paths are written as in the registry ("Software\Corvanta\Harpwise"),
// compared without regard to case; the value name "" is the key's default value.
// Failures are returned as statuses (0xC0000000 | Win32 error).
//
// Layout on disk: a key "A\B" is the folder <root>/A/B (a new folder takes the
// spelling given; an existing one is found without regard to ASCII case). A key
// exists when its folder does, with or without values. Key components "", ".",
// "..", any containing '/', and any beginning with ".hwreg." (the store's own
// files) are refused with the status of ERROR_INVALID_NAME (0xC000007B). The
// empty key path names the scope's root. Missing keys and values give the
// status of ERROR_FILE_NOT_FOUND (0xC0000002); a scope that cannot be written
// gives that of ERROR_ACCESS_DENIED (0xC0000005) on writes, reads still work.
//
// A key's values live in <folder>/.hwreg.values, replaced atomically (temporary
// file in the same folder, fsync, rename) under an flock of <folder>/.hwreg.lock,
// so writers in several processes never lose each other's values:
//   HWREG 1
//   <name> TAB <type> TAB <data> LF      one line per value, in creation order
// <type> is "sz", "dword", "qword", "binary" or "none". Names and sz data are
// escaped so that every byte round-trips: "\\" backslash, "\t" tab, "\n" line
// feed, "\r" carriage return, "\xHH" any other byte below 0x20 and 0x7F; other
// bytes (UTF-8 included) stand as themselves. The default value has the empty
// name. dword and qword data are written as 0x-hexadecimal (decimal is read too),
// binary and none data as two lower-case hex digits per byte. A file that is not
// in this form gives the status of ERROR_INVALID_DATA (0xC000000D) and is never
// rewritten. User-scope files are 0600 and folders 0700; machine scope 0644/0755.
// Typed getters give ERROR_INVALID_DATA for a value of another type.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/basictypes.h"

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
