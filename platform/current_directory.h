// The process's current directory, which is the installation folder for the
// whole run. Any thread; reads the kernel's value at every call.
#ifndef LAUNCHER_PLATFORM_CURRENT_DIRECTORY_H
#define LAUNCHER_PLATFORM_CURRENT_DIRECTORY_H

#include <string>

namespace platform {

// Narrow path in the launcher's narrow encoding; empty when it cannot be read.
std::string currentDirectoryNarrow();
// The same, widened.
std::wstring currentDirectory();

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_CURRENT_DIRECTORY_H
