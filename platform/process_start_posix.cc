#include "platform/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/current_directory.h"
#include "platform/text_encoding.h"

extern char** environ;

namespace platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writes the errno of a failed start to the error pipe; the launcher side
// counts any byte received as a failure.
void reportErrno(int fd, int error) {
  const char* bytes = reinterpret_cast<const char*>(&error);
  size_t left = sizeof error;
  while (left > 0) {
    ssize_t put = ::write(fd, bytes, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    left -= static_cast<size_t>(put);
  }
}

// Runs in the grandchild: a clean signal state (a launcher that ignores or
// blocks signals must not hand that on), no inherited descriptors beyond
// the standard three, then the program.
[[noreturn]] void execProgram(const char* path, char* const* argv, int errorPipe) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
  // Marked close-on-exec rather than closed, so the error pipe still works
  // if the exec fails; kernels without the flag leave descriptors as they are.
  ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, environ);
  reportErrno(errorPipe, errno);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> splitParameters(std::string_view parameters) {
  std::vector<std::string> arguments;
  size_t at = 0;
  while (at < parameters.size()) {
    size_t begin = parameters.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    size_t end = parameters.find_first_of(" \t", begin);
    if (end == std::string_view::npos) end = parameters.size();
    arguments.emplace_back(parameters.substr(begin, end - begin));
    at = end;
  }
  return arguments;
}

std::string resolveProgram(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  std::string local = currentDirectoryNarrow() + "/" + program;
  if (isExecutableFile(local)) return local;
  const char* searchPath = std::getenv("PATH");
  std::string_view folders = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    size_t end = folders.find(':');
    std::string_view folder = folders.substr(0, end);
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    // An empty entry means the current directory, which was searched first.
    if (folder.empty()) continue;
    std::string candidate = std::string(folder) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

bool startDetached(const std::string& program, const std::vector<std::string>& arguments) {
  std::string path = resolveProgram(program);
  if (path.empty()) return false;

  // Everything the children need exists before the fork: after it they
  // must not allocate.
  std::vector<std::string> owned;
  owned.reserve(arguments.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes its end, so the reader sees end-of-file.
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return false;

  pid_t intermediate = ::fork();
  if (intermediate < 0) {
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    return false;
  }
  if (intermediate == 0) {
    // A session of its own detaches the program from the launcher's
    // terminal and process group; the second fork hands it to the system's
    // reaper as soon as this process exits, so no zombie stays with us.
    ::close(errorPipe[0]);
    ::setsid();
    pid_t programPid = ::_Fork();
    if (programPid == 0) execProgram(path.c_str(), argv.data(), errorPipe[1]);
    if (programPid < 0) reportErrno(errorPipe[1], errno);
    ::_exit(0);
  }

  ::close(errorPipe[1]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  size_t got = 0;
  char* into = reinterpret_cast<char*>(&error);
  for (;;) {
    ssize_t count = ::read(errorPipe[0], into + got, sizeof error - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<size_t>(count);
    if (got == sizeof error) break;
  }
  ::close(errorPipe[0]);
  return got == 0;
}

bool startProgram(const std::wstring& program, const std::wstring& parameters) {
  return startDetached(narrow(program), splitParameters(narrow(parameters)));
}

}  // namespace platform
