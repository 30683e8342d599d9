#pragma once
// Starting the program that hosts the server, for a script that found none.
#include "win32support/supportdefs.h"

// Starts the program at path, detached from the script (its own session,
// standard streams on /dev/null, no inherited descriptors), with argument as
// its only argument when given and HARPWISE_SHOW=minimized in its environment.
// The path is executed directly (no shell, no search) and only when it is
// absolute and names a regular executable file that neither its group nor
// others may write. Returns once the program image has started, or the status
// of the failure (with a detail sentence naming the path).
status_t LaunchServerProgram(const char* path, const char* argument);
