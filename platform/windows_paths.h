// What the Windows implementations of platform/ share about handles and
// paths: the path the system resolves an open handle to, which the opens
// below a folder compare with the path they asked for (an 8.3 alias or,
// under Wine, a link of the host resolves elsewhere). Included only by the
// _windows.cc files. Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_WINDOWS_PATHS_H
#define LAUNCHER_PLATFORM_WINDOWS_PATHS_H

#include <string>

namespace platform {

// The path the system resolves handle (a HANDLE) to ("\\?\C:\..."); empty
// with errno when it cannot say.
std::wstring finalPath(void* handle);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_WINDOWS_PATHS_H
