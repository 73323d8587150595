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

// A descriptor of this file, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec copy of fd numbered 3 or above, so that moving the copies
// onto 0, 1 and 2 in the child can neither overwrite one another nor leave
// a descriptor that was already 0, 1 or 2 marked close-on-exec (a launcher
// started with a closed standard stream gets those numbers back from open).
int copyAboveStandardStreams(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// What the grandchild needs, all prepared before the fork.
struct ChildSetup {
  const char* path;
  char* const* argv;
  int input;   // becomes 0
  int output;  // becomes 1 and 2
  int errorPipe;
};

// Runs in the grandchild: a clean signal state (a launcher that ignores or
// blocks signals must not hand that on), the chosen standard streams, no
// other inherited descriptors, then the program.
[[noreturn]] void execProgram(const ChildSetup& setup) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
  // The sources are all above 2, so each dup2 makes a new descriptor
  // without the close-on-exec flag.
  if (::dup2(setup.input, 0) < 0 || ::dup2(setup.output, 1) < 0 || ::dup2(setup.output, 2) < 0) {
    reportErrno(setup.errorPipe, errno);
    ::_exit(127);
  }
  // Marked close-on-exec rather than closed, so the error pipe still works
  // if the exec fails; kernels without the flag leave descriptors as they are.
  ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(setup.path, setup.argv, environ);
  reportErrno(setup.errorPipe, errno);
  ::_exit(127);
}

bool isAbsoluteFolder(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

// The first executable regular file named program in the folders of PATH
// that pass accept; empty when none.
template <typename Accept>
std::string searchPath(const std::string& program, Accept accept) {
  const char* searchPath = std::getenv("PATH");
  std::string_view folders = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    size_t end = folders.find(':');
    std::string_view folder = folders.substr(0, end);
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    if (!accept(folder)) continue;
    std::string candidate = std::string(folder) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace

std::string resolveProgram(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  std::string local = currentDirectoryNarrow() + "/" + program;
  if (isExecutableFile(local)) return local;
  // An empty entry means the current directory, which was searched first.
  return searchPath(program, [](std::string_view folder) { return !folder.empty(); });
}

std::string findOnSearchPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  return searchPath(name, isAbsoluteFolder);
}

int startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const DetachedStartOptions& options) {
  std::string path = options.searchPathOnly && program.find('/') == std::string::npos
                         ? findOnSearchPath(program)
                         : resolveProgram(program);
  if (path.empty()) return ENOENT;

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

  OwnedFd nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullInput.get() < 0) return errno;
  nullInput.reset(copyAboveStandardStreams(nullInput.get()));
  if (nullInput.get() < 0) return errno;
  OwnedFd output(options.outputFd >= 0 ? copyAboveStandardStreams(options.outputFd)
                                       : ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (output.get() < 0) return errno;
  if (output.get() < 3) {
    output.reset(copyAboveStandardStreams(output.get()));
    if (output.get() < 0) return errno;
  }

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes its end, so the reader sees end-of-file.
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return errno;
  OwnedFd readEnd(pipeEnds[0]);
  OwnedFd writeEnd(pipeEnds[1]);
  for (OwnedFd* end : {&readEnd, &writeEnd}) {
    if (end->get() < 3) {
      end->reset(copyAboveStandardStreams(end->get()));
      if (end->get() < 0) return errno;
    }
  }
  const ChildSetup setup{path.c_str(), argv.data(), nullInput.get(), output.get(), writeEnd.get()};

  pid_t intermediate = ::fork();
  if (intermediate < 0) return errno;
  if (intermediate == 0) {
    // A session of its own detaches the program from the launcher's
    // terminal and process group; the second fork hands it to the system's
    // reaper as soon as this process exits, so no zombie stays with us.
    ::setsid();
    pid_t programPid = ::_Fork();
    if (programPid == 0) execProgram(setup);
    if (programPid < 0) reportErrno(setup.errorPipe, errno);
    ::_exit(0);
  }

  writeEnd.reset(-1);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  size_t got = 0;
  char* into = reinterpret_cast<char*>(&error);
  for (;;) {
    ssize_t count = ::read(readEnd.get(), into + got, sizeof error - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<size_t>(count);
    if (got == sizeof error) break;
  }
  if (got == 0) return 0;
  // A report cut short still means the start failed.
  return got == sizeof error && error != 0 ? error : EIO;
}

bool startDetached(const std::string& program, const std::vector<std::string>& arguments) {
  return startDetachedProgram(program, arguments) == 0;
}

int startThroughShell(const std::wstring& program, const std::wstring& parameters) {
  return startDetachedProgram(narrow(program), splitParameters(narrow(parameters)));
}

}  // namespace platform
