#include "platform/crash_stack.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/regular_file.h"

extern char** environ;

namespace {

// Room for the handler's frames, the dynamic loader's module walk and the
// larger frames of sanitizer builds; mapped lazily, so mostly never touched.
constexpr size_t kStackSize = 256 * 1024;

class ThreadCrashStack {
 public:
  bool install() {
    if (memory_ != nullptr) return true;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* memory =
        ::mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    // A guard page below, so an overflow of the handler itself faults
    // instead of writing over other memory.
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, kStackSize + page);
      return false;
    }
    memory_ = memory;
    size_ = kStackSize + page;
    return true;
  }

  ~ThreadCrashStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

bool installCrashStack() {
  thread_local ThreadCrashStack stack;
  return stack.install();
}

namespace platform {

struct CrashContext {
  const ucontext_t* context;
};

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

// Written once at installation; only read on the crash path.
CrashFilter gFilter = nullptr;
struct sigaction gPreviousActions[kSignalCount];
std::terminate_handler gPreviousTerminate = nullptr;
bool gInstalled = false;
int gPipe[2] = {-1, -1};
char gExecutablePath[4096];

void copyText(char* target, size_t capacity, const char* source) {
  if (capacity == 0) return;
  size_t length = std::strlen(source);
  if (length >= capacity) length = capacity - 1;
  std::memcpy(target, source, length);
  target[length] = '\0';
}

// Ends the process with the signal's default action, so the parent sees
// the crash. In a handler the signal stays blocked until the handler
// returns, and is then delivered; outside one it is delivered at once.
void endWithSignal(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), crashThreadId(), signal);
}

void onFatalSignal(int signal, siginfo_t*, void* context) {
  gFilter(CrashContext{static_cast<ucontext_t*>(context)});
  endWithSignal(signal);
}

[[noreturn]] void onTerminate() {
  ucontext_t context{};  // getcontext leaves the segment and flag words alone
  if (::getcontext(&context) == 0) gFilter(CrashContext{&context});
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  endWithSignal(SIGABRT);
  ::sigprocmask(SIG_UNBLOCK, &abortOnly, nullptr);
  ::_exit(128 + SIGABRT);
}

void restoreHandlers() {
  if (!gInstalled) return;
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &gPreviousActions[i], nullptr);
  std::set_terminate(gPreviousTerminate);
  gInstalled = false;
}

uint64_t parseHex(const char*& cursor, const char* end) {
  uint64_t value = 0;
  for (; cursor < end; ++cursor) {
    char c = *cursor;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// Parses one maps line ("start-end perms offset dev inode   path").
bool parseMapsLine(const char* line, const char* end, Region& region) {
  const char* cursor = line;
  region.start = parseHex(cursor, end);
  if (cursor >= end || *cursor != '-') return false;
  ++cursor;
  region.end = parseHex(cursor, end);
  if (cursor >= end || *cursor != ' ') return false;
  ++cursor;
  for (int i = 0; i < 4; ++i) region.permissions[i] = cursor + i < end ? cursor[i] : '?';
  region.permissions[4] = '\0';
  cursor += 5;
  if (cursor >= end) return false;
  region.offset = parseHex(cursor, end);
  // Skip device and inode, then the blanks before the path.
  for (int field = 0; field < 2; ++field) {
    while (cursor < end && *cursor == ' ') ++cursor;
    while (cursor < end && *cursor != ' ') ++cursor;
  }
  while (cursor < end && *cursor == ' ') ++cursor;
  size_t length = static_cast<size_t>(end - cursor);
  if (length >= sizeof region.path) length = sizeof region.path - 1;
  std::memcpy(region.path, cursor, length);
  region.path[length] = '\0';
  region.mapped = true;
  return true;
}

struct ModuleSearch {
  uintptr_t address;
  char* module;
  size_t capacity;
  bool moduleFound;
  bool sectionFound;
  unsigned section;
  uint64_t offset;
};

int visitModule(dl_phdr_info* info, size_t, void* opaque) {
  auto& search = *static_cast<ModuleSearch*>(opaque);
  if (search.address < info->dlpi_addr) return 0;
  const uintptr_t relative = search.address - info->dlpi_addr;
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  unsigned loadIndex = 0;
  for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    ++loadIndex;
    if (header.p_vaddr < low) low = header.p_vaddr;
    if (header.p_vaddr + header.p_memsz > high) high = header.p_vaddr + header.p_memsz;
    // The segment's end counts as inside it.
    if (!search.sectionFound && relative >= header.p_vaddr && relative <= header.p_vaddr + header.p_memsz) {
      search.sectionFound = true;
      search.section = loadIndex;
      search.offset = relative - header.p_vaddr;
    }
  }
  if (!search.sectionFound && (relative < low || relative > high)) return 0;
  search.moduleFound = true;
  const char* name = info->dlpi_name;
  copyText(search.module, search.capacity, name != nullptr && name[0] != '\0' ? name : gExecutablePath);
  return 1;
}

bool sendAll(int socket, const char* data, size_t length, long long deadline) {
  while (length > 0) {
    long long left = deadline - crashMonotonicMilliseconds();
    if (left <= 0) return false;
    pollfd ready{socket, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
      if (errno == EINTR) continue;
      return false;
    }
    ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

bool installCrashHooks(CrashFilter filter) {
  if (gInstalled) return true;
  gFilter = filter;
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Other fatal signals wait while one is handled, so one report is built
  // at a time per thread.
  for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &action, &gPreviousActions[i]);
  gPreviousTerminate = std::set_terminate(&onTerminate);
  gInstalled = true;
  std::atexit(&restoreHandlers);
  return true;
}

CrashRegisters crashRegisters(const CrashContext& context) {
  const greg_t* g = context.context->uc_mcontext.gregs;
  const auto r = [g](int index) { return static_cast<uint64_t>(g[index]); };
  CrashRegisters registers;
  const CrashRegisters::Named general[] = {{"RAX:", r(REG_RAX)}, {"RBX:", r(REG_RBX)}, {"RCX:", r(REG_RCX)},
                                           {"RDX:", r(REG_RDX)}, {"RSI:", r(REG_RSI)}, {"RDI:", r(REG_RDI)},
                                           {"R8:", r(REG_R8)},   {"R9:", r(REG_R9)},   {"R10:", r(REG_R10)},
                                           {"R11:", r(REG_R11)}, {"R12:", r(REG_R12)}, {"R13:", r(REG_R13)},
                                           {"R14:", r(REG_R14)}, {"R15:", r(REG_R15)}};
  for (const CrashRegisters::Named& named : general) registers.general[registers.generalCount++] = named;
  registers.instruction = r(REG_RIP);
  registers.stack = r(REG_RSP);
  registers.frame = r(REG_RBP);
  registers.flags = r(REG_EFL);
  // CS, GS and FS in the low words of CSGSFS; the kernel puts SS in the top.
  const uint64_t segments = r(REG_CSGSFS);
  registers.cs = static_cast<unsigned>(segments & 0xFFFF);
  registers.gs = static_cast<unsigned>((segments >> 16) & 0xFFFF);
  registers.fs = static_cast<unsigned>((segments >> 32) & 0xFFFF);
  registers.ss = static_cast<unsigned>((segments >> 48) & 0xFFFF);
  return registers;
}

int crashFrames(const CrashContext& context, CrashFrame* frames, int capacity) {
  if (capacity <= 0) return 0;
  const CrashRegisters registers = crashRegisters(context);
  frames[0] = {static_cast<uintptr_t>(registers.instruction), static_cast<uintptr_t>(registers.frame)};
  int count = 1;
  uintptr_t frame = static_cast<uintptr_t>(registers.frame);
  uintptr_t previous = 0;
  while (count < capacity) {
    uintptr_t words[2];
    if (frame == 0 || frame % sizeof(uintptr_t) != 0) break;
    if (count > 1 && frame <= previous) break;
    if (!readMemory(frame, words, sizeof words)) break;
    frames[count++] = {words[1], words[0]};
    previous = frame;
    frame = words[0];
  }
  return count;
}

bool initMemoryReader() {
  if (gPipe[0] >= 0) return true;
  return ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

bool readMemory(uintptr_t address, void* out, size_t length) {
  // The kernel copies from our address space into the pipe and reports
  // EFAULT instead of faulting, so unreadable memory is found without ever
  // changing its protection. Chunks stay below the pipe's capacity.
  if (gPipe[0] < 0) return false;
  auto* target = static_cast<unsigned char*>(out);
  while (length > 0) {
    size_t piece = length < 4096 ? length : 4096;
    // The raw system call: a sanitizer's write() wrapper would check, and
    // report, the stack's red zones that a dump reads through.
    ssize_t wrote = ::syscall(SYS_write, gPipe[1], address, piece);
    if (wrote <= 0) return false;
    ssize_t got = ::read(gPipe[0], target, static_cast<size_t>(wrote));
    if (got != wrote) return false;
    address += static_cast<size_t>(wrote);
    target += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

bool findRegion(uintptr_t address, Region& region) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return false;
  char buffer[8192];
  size_t held = 0;
  bool done = false;
  bool found = false;
  uintptr_t gapStart = 0;
  region = Region{};
  while (!done && !found) {
    ssize_t got = ::read(maps, buffer + held, sizeof buffer - held);
    if (got <= 0) done = true;
    if (got > 0) held += static_cast<size_t>(got);
    size_t lineStart = 0;
    for (size_t i = 0; i < held && !found; ++i) {
      if (buffer[i] != '\n') continue;
      Region line;
      if (parseMapsLine(buffer + lineStart, buffer + i, line)) {
        if (address >= line.start && address < line.end) {
          region = line;
          found = true;
        } else if (address < line.start) {
          // Unmapped: the gap from the previous mapping's end up to this one.
          region.start = gapStart;
          region.end = line.start;
          ::close(maps);
          return true;
        } else {
          gapStart = line.end;
        }
      }
      lineStart = i + 1;
    }
    std::memmove(buffer, buffer + lineStart, held - lineStart);
    held -= lineStart;
    if (held == sizeof buffer) held = 0;  // a line longer than the buffer: skip it
  }
  ::close(maps);
  if (!found) {
    region.start = gapStart;
    region.end = 0;
  }
  return true;
}

bool logicalAddress(uintptr_t address, char* module, size_t moduleCapacity, unsigned& section,
                    uint64_t& offset) {
  ModuleSearch search{address, module, moduleCapacity, false, false, 0, 0};
  dl_iterate_phdr(&visitModule, &search);
  if (!search.sectionFound) return false;
  section = search.section;
  offset = search.offset;
  return true;
}

bool crashExecutablePath(char* out, size_t capacity) {
  if (capacity == 0) return false;
  ssize_t length = ::readlink("/proc/self/exe", out, capacity - 1);
  if (length <= 0) return false;
  out[length] = '\0';
  copyText(gExecutablePath, sizeof gExecutablePath, out);
  return true;
}

long crashThreadId() { return ::syscall(SYS_gettid); }

void crashSleepMilliseconds(long milliseconds) {
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

long long crashMonotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long crashClockSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec);
}

long localUtcOffsetSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  return localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
}

int openCrashReport(const char* path) {
  // A FIFO in the report's place must not hold the crash for ever; this
  // form of the open is async-signal-safe.
  RegularFile opened = openRegularFile(path, {.access = FileOpenMode::Access::kWrite,
                                              .existing = FileOpenMode::Existing::kOpenOrCreate,
                                              .append = true});
  return opened.release();
}

void writeCrashBytes(int file, const void* bytes, size_t length) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < length) {
    ssize_t wrote = ::write(file, data + done, length - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
}

void closeCrashReport(int file) {
  ::fdatasync(file);
  ::close(file);
}

// A raw clone without the C library's fork handlers: those take the
// allocator's locks, which the crashed thread may hold. The child only
// rearranges descriptors and execs.
void runCrashReporter(const char* program, char* const* arguments, const CrashText* texts, int count,
                      int seconds) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
  long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::dup2(sockets[1], STDIN_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::syscall(SYS_execve, program, arguments, environ);
    ::syscall(SYS_exit_group, 127);
  }
  ::close(sockets[1]);
  if (child < 0) {
    ::close(sockets[0]);
    return;
  }
  const long long deadline = crashMonotonicMilliseconds() + seconds * 1000LL;
  for (int i = 0; i < count; ++i) {
    if (!sendAll(sockets[0], texts[i].data, texts[i].size + 1, deadline)) break;  // with its NUL
  }
  ::shutdown(sockets[0], SHUT_WR);
  ::close(sockets[0]);
  const auto pid = static_cast<pid_t>(child);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;  // ended, or reaped elsewhere
    if (crashMonotonicMilliseconds() >= deadline) break;
    crashSleepMilliseconds(10);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
