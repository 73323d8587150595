// Starting another program the way a desktop shell does: directly (never
// through a command interpreter, so nothing in the arguments is
// interpreted), detached from the launcher in a session of its own,
// inheriting the launcher's current directory and environment, not waited
// for, and leaving no zombie behind. The launcher uses it to start the game
// client.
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

// Starts program (resolved with resolveProgram) with arguments after its
// own name, detached. True once the program has been executed; false when
// it is not found, cannot be executed, or no process can be created. The
// started program's fate is not followed.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments);

// The shell-start form: a wide program name and a parameters text (split
// with splitParameters), both converted with narrow().
bool startProgram(const std::wstring& program, const std::wstring& parameters);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_PROCESS_START_H
