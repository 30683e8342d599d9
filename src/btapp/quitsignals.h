#pragma once
// SIGTERM, SIGINT and SIGHUP start the program's orderly shut-down, the same
// one as closing the main window or the idle quit: the packet log is flushed
// and closed and the transports are closed before the process ends.
//
// The handler only writes the signal's number into a pipe; a watcher thread
// reads it and asks the application to quit. A second signal of the same kind
// while the shut-down runs ends the process at once (the default action).

// Installs the handlers and starts the watcher; quit is called on the watcher
// thread and must be safe to call from any thread. Once per process.
void InstallQuitSignals(void (*quit)());
// The signal that started the shut-down, or 0.
int QuitSignalReceived();
// The exit status for a run that a signal ended: 130 for SIGINT, else 0;
// the status the program gives otherwise when no signal came.
int ExitStatusAfterQuitSignal(int status_otherwise);

// An exit() that does not come from the program's own way out, while the
// server thread still runs: Qt's answer to a lost display connection. It
// would run the static destructors under the running server. Once installed
// (after the server started), such an exit runs shut_down (the orderly
// shut-down, on the exiting thread) and ends the process with status 1.
void InstallShutDownOnForeignExit(void (*shut_down)());
// The program's own shut-down has run; a later exit() is the normal end.
void MarkOrderlyShutDown();
