// What the Windows implementations of platform/ share: the errno a Win32
// error stands for (the headers here report errno values on every system)
// and the system's message for an error, in the narrow encoding.
// Included only by the _windows.cc files. Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_WINDOWS_ERRORS_H
#define LAUNCHER_PLATFORM_WINDOWS_ERRORS_H

#include <string>

namespace platform {

// The errno value for a GetLastError() code; EIO for one without a match.
int errnoFromWindowsError(unsigned long error);

// FormatMessageW's text for the code, trimmed, or "error <code>".
std::string windowsErrorMessage(unsigned long error);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_WINDOWS_ERRORS_H
