#pragma once
// The sentence that names what a failed open looked for, for the program's
// log line and its box: the status and its text stay as they are (scripts
// match them); this only says which port, store entry or device was missing.
#include <string>

#include "win32support/supportdefs.h"

// Empty when the status is not "The file could not be found" or the
// identifier is of no kind that looks something up.
std::string DescribeOpenFailure(const char* identifier, status_t status);
