// ChildProcess: a program started by a test (posix_spawn), with optional
// pipes to its stdin and from its stdout, a chosen working folder and extra
// environment variables. The destructor kills and reaps a child that is
// still running, so no test leaves processes behind.
// Used from the test's own thread only.
#ifndef LAUNCHER_TESTS_SUPPORT_CHILD_PROCESS_H
#define LAUNCHER_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct ChildOptions {
  std::vector<std::string> env;  // "NAME=value", replacing inherited variables of that name
  std::string cwd;               // empty: the test's current folder
  bool pipeStdin = false;
  bool pipeStdout = false;
};

struct ChildExit {
  bool exited = false;  // ended through exit (code valid) rather than a signal
  int code = 0;         // exit status byte: the launcher's -1 is 255
  int signal = 0;       // the ending signal when !exited
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // One line from the child's stdout without the newline; nullopt at end of
  // output or after the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void closeStdin();

  // True while the child has not ended.
  bool running();
  // Waits for the end; nullopt on timeout (the child keeps running).
  std::optional<ChildExit> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void kill();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
  std::optional<ChildExit> exit_;
};

#endif  // LAUNCHER_TESTS_SUPPORT_CHILD_PROCESS_H
