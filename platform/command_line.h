// The launcher's own command line, read back from the process at any time,
// so a callback that is handed nothing (the game start) sees the same
// arguments the entry received.
//
// Stateless; any thread. Reads the kernel's copy at every call.
#ifndef LAUNCHER_PLATFORM_COMMAND_LINE_H
#define LAUNCHER_PLATFORM_COMMAND_LINE_H

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// argv of this process, program path first, in the launcher's narrow
// encoding. Empty when the command line cannot be read.
std::vector<std::string> processArguments();

// Splits a kernel command-line block (each argument followed by one zero
// byte) into its arguments; empty arguments are kept. A last argument
// without its zero byte (a truncated block) is kept as well.
std::vector<std::string> splitCommandLineBlock(std::string_view block);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_COMMAND_LINE_H
