#pragma once
// The program file and its folder (the folder of /proc/self/exe), with an
// override for tests, and the per-user state folder used when the program
// folder cannot be written.
#include <string>

// Full path of the program file; false when it cannot be determined (last error set).
bool PlatformGetProgramPath(std::string& out);
// Makes the program folder this folder (tests); null removes the override.
// HARPWISE_PROGRAM_DIR in the environment does the same for a whole process.
void PlatformSetProgramFolderOverride(const char* folder);
// $XDG_STATE_HOME/harpwise, else ~/.local/state/harpwise; created on demand (mode 0700).
std::string PlatformUserStateFolder();
// True when files can be created in the folder.
bool PlatformFolderWritable(const std::string& folder);
// The folder where the program writes its own files (assertion logs): the
// program folder when writable, else the per-user state folder.
std::string PlatformWritableProgramFolder();
