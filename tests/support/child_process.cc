/*
 * Starts a program with posix_spawn and lets a test exchange data with it, watch it and collect
 * how it ended. The constructor builds argv and the environment, connects the requested pipes to
 * descriptors 0 and 1 and keeps the parent's ends. readLine cuts lines out of the bytes gathered
 * in buffered_. wait and kill both go through running, which reaps an ended child and stores the
 * result in exit_; from then on the pid is not used again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// Inherited entries whose name also occurs in extra are dropped, then extra is appended: A=1, B=2
// with extra A=9 gives B=2, A=9.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers borrow the strings' buffers, so the strings must stay alive and unchanged until the
// spawn call is over. The closing null marks the end of the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ChildExit decode(int status) {
  ChildExit result;
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : 0;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = mergedEnvironment(options.env);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of spawned programs; the dup2 copies on 0 and 1
  // lack the flag and survive.
  if (options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (options.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipeStdin) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  if (options.pipeStdout) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);

  if (options.pipeStdin) {
    ::close(inPipe[0]);
    stdin_ = inPipe[1];
  }
  // While the parent held a write end, readLine could not see end of output after the child exits.
  if (options.pipeStdout) {
    ::close(outPipe[1]);
    stdout_ = outPipe[0];
  }
  if (error == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
  // An empty exit_ means the pid has not been reaped here, so the system cannot have given it to
  // another process.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (stdout_ < 0) return std::nullopt;
    // Recomputed on every pass, so the timeout covers the whole call and not each read.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd waitFor {
      stdout_, POLLIN, 0
    };
    int ready = ::poll(&waitFor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[256];
    ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  // WNOHANG yields 0 while the child lives. A status can be collected only once, hence the copy in
  // exit_.
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) exit_ = decode(status);
  return !exit_;
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_;
}

void ChildProcess::kill() {
  if (running()) ::kill(pid_, SIGKILL);
}
