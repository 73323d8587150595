// The launcher's process entry: decides whether the launcher may run at
// all, loads the UI module "UI", builds the long-lived objects (UI object,
// InterfaceHandler, torrent side, engine, callbacks), enforces one launcher
// per user with the named mutex "VarnoUpdate", gives the main thread to the
// UI's run() and takes everything down in the reverse order of creation.
//
// Exit codes: -1 when the launcher refuses to run, 0 when the game client
// runs (the named mutex "plork" exists), otherwise the result of run().
//
// Main thread only.
#ifndef LAUNCHER_SHELL_ENTRY_H
#define LAUNCHER_SHELL_ENTRY_H

// argv as the process received it, in the launcher's narrow encoding.
int launcherMain(int argc, char** argv);

// One pass over the user's processes that kills every other process whose
// executable is the launcher's (platform::executableFileName("launcher"):
// exactly "launcher" here, "launcher.exe" in any letter case on Windows);
// true when at least one was opened for termination. Never the calling
// process.
bool terminateOtherLaunchers();

#endif  // LAUNCHER_SHELL_ENTRY_H
