// Whether the machine runs a 64-bit operating system, whatever this
// program's own word size: the launcher picks the game client build from it.
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_SYSTEM_BITNESS_H
#define LAUNCHER_PLATFORM_SYSTEM_BITNESS_H

#include <string_view>

namespace platform {

// True for a 64-bit process, and for a 32-bit process on a 64-bit kernel.
bool is64BitSystem();

// The decision on a kernel machine name (uname's "machine").
bool isMachine64Bit(std::string_view machine);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_SYSTEM_BITNESS_H
