#pragma once
// Completing a pending installation of the script extension: the installer
// leaves the module's files in "KESSA_TEMP_INSTALL" in the program folder
// (Kessa.pm and auto/Kessa/Kessa.so), and the first program start copies them
// into the system interpreter's site folder.
//
// Nothing is copied unless the folder and each file are regular (no symbolic
// links), belong to the owner of the program file and cannot be written by
// group or others, and the module loads into the running interpreter. Each
// file is copied under a temporary name and renamed into place.
#include <string>

#include "win32support/supportdefs.h"

// What the installation asks of the interpreter; replaceable for tests.
struct PerlInterpreter_t {
  // The site folder for architecture-dependent modules ("installsitearch");
  // false when there is no interpreter.
  bool (*site_folder)(std::string& out) = nullptr;
  // Whether the module in the folder loads into the interpreter.
  bool (*module_loads)(const std::string& folder) = nullptr;
};
void SetPerlInterpreter(const PerlInterpreter_t* perl);  // null: the system's perl

// The install itself; boxes are shown here. 0 when nothing was pending or it
// succeeded, else the failure's status.
status_t FinalizeKessaInstall();
