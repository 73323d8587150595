// Starting another program the way a desktop shell does: directly (never
// through a command interpreter, so nothing in the arguments is
// interpreted), detached from the launcher in a session of its own,
// inheriting the launcher's current directory and environment but not its
// standard streams, not waited for, and leaving no zombie behind. The
// launcher uses it to start the game client, or the runner that starts a
// Windows game client.
//
// The started program's standard input is /dev/null; its standard output
// and error are a descriptor the caller chooses (a log file), else
// /dev/null: a script that reads the launcher's output through a pipe must
// see that pipe end when the launcher ends, not when the game does.
//
// Stateless; any thread. Safe in a process with other threads: everything
// is prepared before the fork, and the forked children only call
// async-signal-safe functions.
#ifndef LAUNCHER_PLATFORM_PROCESS_START_H
#define LAUNCHER_PLATFORM_PROCESS_START_H

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The parameters text as a program's arguments: split at blanks (spaces and
// tabs), runs of blanks and leading or trailing ones giving no empty
// argument. Quotes and every other character are kept as they are.
std::vector<std::string> splitParameters(std::string_view parameters);

// The file to execute for program. A name with a "/" is used as it is; a
// bare name is looked up in the current directory (the installation folder)
// first, then in each folder of PATH. Only executable regular files count.
// Empty when a bare name is found nowhere.
std::string resolveProgram(const std::string& program);

// A bare name looked up in the absolute folders of PATH only (unset PATH:
// /usr/local/bin:/usr/bin:/bin): never in the current directory, which is
// the installation and holds what patches put there, and never through an
// empty or relative entry, which would mean it. Only executable regular
// files count. Empty when not found, or when name holds a "/".
std::string findOnSearchPath(const std::string& name);

struct DetachedStartOptions {
  // The descriptor that becomes the program's standard output and standard
  // error; -1 for /dev/null. The caller's: it is neither closed nor moved.
  int outputFd = -1;
  // A bare name is looked up with findOnSearchPath instead of
  // resolveProgram.
  bool searchPathOnly = false;
};

// Starts program with arguments after its own name (argv[0] is program as
// given), detached. 0 once the program has been executed; otherwise the
// errno of the failure: ENOENT for a bare name found nowhere, else what
// execve reported in the started process (ENOENT, EACCES, ENOEXEC...), or
// what creating it or opening /dev/null reported. The started program's
// fate is not followed.
int startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const DetachedStartOptions& options = {});

// startDetachedProgram with the default options: true once executed.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments);

// The shell-start form: a wide program name and a parameters text. On
// Windows the system's shell start (ShellExecuteExW, "open"), as a
// double-click on the program starts it: the parameters text is the
// program's command line after its name, as it is (its run time splits
// it); a bare name is looked for in the current directory, then where the
// shell looks; the program's manifest applies (a client that asks for
// elevation gets the system's consent prompt instead of failing), and no
// standard stream is handed on. Elsewhere startDetachedProgram with both
// converted with narrow() and the parameters split with splitParameters.
// 0 once started, else the errno of the failure (ENOENT for a program
// found nowhere).
int startThroughShell(const std::wstring& program, const std::wstring& parameters);

// startThroughShell: true once started.
bool startProgram(const std::wstring& program, const std::wstring& parameters);

// Whether the game client is started through startThroughShell: on
// Windows, where the shell start is how the player's desktop starts a
// program. Elsewhere the launcher starts it with startDetachedProgram,
// with its output captured and a runner for a Windows client.
#if defined(_WIN32)
inline constexpr bool kGameStartsThroughShell = true;
#else
inline constexpr bool kGameStartsThroughShell = false;
#endif

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_PROCESS_START_H
