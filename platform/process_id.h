// This process's number, as the system shows it (ps, the task manager):
// the launcher names its temporary files after it so that two launchers
// never pick the same name.
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_PROCESS_ID_H
#define LAUNCHER_PLATFORM_PROCESS_ID_H

namespace platform {

// getpid(); GetCurrentProcessId() on Windows.
unsigned long currentProcessId();

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_PROCESS_ID_H
