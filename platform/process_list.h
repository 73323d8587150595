// The processes of the calling user and their termination, as the launcher
// needs them to end other running launchers.
//
// A process's name is the file name of its executable (the last component
// of /proc/<pid>/exe, without the kernel's " (deleted)" mark for a replaced
// file), so a renamed copy of a program has another name. Processes of
// other users and processes whose executable cannot be read (zombies,
// kernel threads) are not listed; the calling process never is.
//
// Termination is SIGKILL through a pidfd, so a process id reused after the
// listing cannot hit a stranger. A killed process ends by that signal: unlike
// the Windows original, no exit code (such as 0) can be handed to it.
//
// On Windows the list is a CreateToolhelp32Snapshot of the processes, each
// kept when its token's user is ours (OpenProcess, OpenProcessToken); a
// name is the image's file name with its extension ("launcher.exe"), and
// names compare without regard to case, as file names do there. The
// handle is the process's HANDLE, which pins the process object as a
// pidfd does; TerminateProcess ends it with exit code 1 (never 0, which
// would read as success), and waiting is WaitForSingleObject.
//
// Any thread; nothing is cached.
#ifndef LAUNCHER_PLATFORM_PROCESS_LIST_H
#define LAUNCHER_PLATFORM_PROCESS_LIST_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessEntry {
  pid_t pid = 0;
  std::string executableName;
};

// The file name of the executable of the program called `program`:
// "launcher" here, "launcher.exe" on Windows.
std::string executableFileName(std::string_view program);

// Whether two executable names name the same program: exactly equal here;
// equal without regard to ASCII case on Windows.
bool sameExecutableName(std::string_view a, std::string_view b);

// The process that started the calling one (on Windows from the process
// snapshot); 0 when it cannot be told.
pid_t parentProcessId();

// nullopt when the process table cannot be read at all.
std::optional<std::vector<ProcessEntry>> listUserProcesses();

// The executable's file name of one process of the calling user, or empty.
std::string processExecutableName(pid_t pid);

// A process opened for termination; empty when opening failed.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool valid() const;
  pid_t pid() const { return pid_; }
  // Sends SIGKILL; true when the signal was delivered.
  bool terminate();
  // Waits until the process has ended (its files, and so its locks, are
  // released by then); false on timeout.
  bool waitForExit(std::chrono::milliseconds timeout);

 private:
  friend ProcessHandle openProcessForTermination(pid_t pid);
#if defined(_WIN32)
  void* handle_ = nullptr;  // the process's HANDLE
#else
  int fd_ = -1;  // the pidfd
#endif
  pid_t pid_ = 0;
};

// Opens a process of the calling user other than the calling process.
ProcessHandle openProcessForTermination(pid_t pid);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_PROCESS_LIST_H
