#include "platform/process_list.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform {
namespace {

// Called through syscall(): Debian 12's <sys/pidfd.h> lacks C linkage
// declarations for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfdKill(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

// A process that has ended and been reaped has no /proc folder, so stat fails and it counts as not
// ours.
bool ownedByUs(pid_t pid) {
  struct stat info {};
  std::string dir = "/proc/" + std::to_string(pid);
  return ::stat(dir.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// /proc also holds names such as "self" and "meminfo". The whole name must be a number: "123"
// gives 123, while "12ab" stops early and a value too large for pid_t reports an error.
std::optional<pid_t> parsePid(const char* text) {
  pid_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || rest != end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string executableFileName(std::string_view program) { return std::string(program); }

pid_t parentProcessId() { return ::getppid(); }

bool sameExecutableName(std::string_view a, std::string_view b) { return a == b; }

std::string processExecutableName(pid_t pid) {
  if (!ownedByUs(pid)) return {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // readlink cuts a long target without an error, so a completely filled buffer may hold a partial
  // path and gives no name.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return {};
  std::string path(target, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::vector<ProcessEntry>> listUserProcesses() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  const pid_t self = ::getpid();
  std::vector<ProcessEntry> entries;
  while (struct dirent* entry = ::readdir(proc)) {
    std::optional<pid_t> pid = parsePid(entry->d_name);
    if (!pid || *pid == self) continue;
    std::string name = processExecutableName(*pid);
    // An empty name also covers a process that ended after readdir returned it; it is skipped
    // without failing the list.
    if (!name.empty()) entries.push_back({*pid, std::move(name)});
  }
  ::closedir(proc);
  return entries;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
  // Only the descriptor is reset, since it alone decides validity and ownership; the moved-from
  // handle keeps its old pid.
  other.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

bool ProcessHandle::valid() const { return fd_ >= 0; }

// Success means the signal was sent, not that the process is gone; waitForExit tells that.
bool ProcessHandle::terminate() { return fd_ >= 0 && pidfdKill(fd_); }

bool ProcessHandle::waitForExit(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  // A pidfd becomes readable once its process has ended.
  struct pollfd ended {
    fd_, POLLIN, 0
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Passing the time still left keeps interrupted waits from extending the total. A passed
    // deadline becomes 0, which still checks once; a negative value would make poll wait without
    // limit.
    int ready = ::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

ProcessHandle openProcessForTermination(pid_t pid) {
  ProcessHandle handle;
  if (pid <= 0 || pid == ::getpid()) return handle;
  int fd = pidfdOpen(pid);
  if (fd < 0) return handle;
  // The pidfd pins the process; checking the owner after opening makes sure
  // the id was not handed to another user's process in between.
  if (!ownedByUs(pid)) {
    ::close(fd);
    return handle;
  }
  // Filled in only after every check has passed, so the early returns above hand back an empty
  // handle.
  handle.fd_ = fd;
  handle.pid_ = pid;
  return handle;
}

}  // namespace platform
