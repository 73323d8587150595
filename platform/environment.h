// The process's environment as a whole, for settings read by a name
// pattern rather than one name (the UI modules' automatic mode takes every
// LAUNCHER_UI_* entry), and the paths such settings name.
//
// Linux: the entries of environ as they are, bytes in the launcher's
// narrow encoding by convention. Windows: the wide environment block
// (GetEnvironmentStringsW) in UTF-8, so that a value outside the ANSI code
// page (a folder named in Korean on a Western system) survives; the
// block's "=C:=C:\..." entries, which have no name, come along.
//
// Callers: modules/ui-auto/auto_settings.cc, when a UI module is loaded.
// A snapshot; any thread, as long as no other thread changes the
// environment meanwhile.
#ifndef LAUNCHER_PLATFORM_ENVIRONMENT_H
#define LAUNCHER_PLATFORM_ENVIRONMENT_H

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "NAME=value" entries, in the order the system keeps them.
std::vector<std::string> environmentEntries();

// The path a value of environmentEntries() names: its bytes (Linux), its
// UTF-8 read as Unicode (Windows).
std::filesystem::path pathFromEnvironment(std::string_view value);

// The text of such a value, for a message: widened from the narrow
// encoding (Linux), from UTF-8 (Windows).
std::wstring textFromEnvironment(std::string_view value);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_ENVIRONMENT_H
