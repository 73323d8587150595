#include "report/crash_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/crash_stack.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"
#include "report/crash_text.h"

extern char** environ;

namespace crash {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
constexpr int kDumpSize = 2048;
// A runaway recursion chains hundreds of thousands of frames; the report
// keeps the innermost ones.
constexpr int kMaxFrames = 256;
constexpr int kOtherCrashWaitSeconds = 2 * kReporterSeconds + 5;
constexpr const char* kRule = "===========================================================\n";

// Written at installation (and by setReporterSettings before threads run);
// only read on the crash path.
char gReportPath[PATH_MAX + 8];
char gExecutablePath[PATH_MAX];
char gReporterPath[PATH_MAX + 32];
char gServerArgument[1024];
char gCodeArgument[1024];
char* gReporterArguments[6];
long gUtcOffsetSeconds = 0;
struct sigaction gPreviousActions[kSignalCount];
std::terminate_handler gPreviousTerminate = nullptr;
bool gInstalled = false;

std::atomic<long> gCrashingThread{0};  // the thread handling a crash; 0 when none
std::atomic<bool> gCrashHandled{false};

// The texts of one report, built once and written to the file and to the
// reporter. Static, so the crash path needs little stack; used only by the
// thread that owns gCrashingThread.
char gTimeStorage[64];
char gFaultStorage[PATH_MAX + 128];
char gFaultContextStorage[128];
char gRegisterStorage[2048];
char gCallStackStorage[kMaxFrames * (PATH_MAX / 8 + 64) + 256];
char gDumpStorage[kDumpSize * 3 + (kDumpSize / 16) * 24 + 128];
char gRegionStorage[2048];
char gModule[PATH_MAX];

long currentThreadId() { return ::syscall(SYS_gettid); }

void sleepMilliseconds(long milliseconds) {
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

long monotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void writeAll(int fd, const TextBuffer& text) { writeUtf16(fd, text.data(), text.size()); }

// Local time from the offset taken at installation: localtime itself is
// not safe in a signal handler.
void formatTime(TextBuffer& out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long seconds = static_cast<long long>(now.tv_sec) + gUtcOffsetSeconds;
  long long days = seconds / 86400;
  long long secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long dayOfEra = days - era * 146097;
  long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  long long monthIndex = (5 * dayOfYear + 2) / 153;
  long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const auto two = [&out](long long value) {
    if (value < 10) out.text("0");
    out.decimal(value);
  };
  if (year < 1000) out.text("0");
  out.decimal(year).text("-");
  two(month);
  out.text("-");
  two(day);
  out.text(" [");
  two(secondOfDay / 3600);
  out.text(":");
  two(secondOfDay / 60 % 60);
  out.text(":");
  two(secondOfDay % 60);
  out.text("]");
}

void logicalLine(uintptr_t address, unsigned& section, uint64_t& offset) {
  section = 0;
  offset = 0;
  gModule[0] = '\0';
  if (!logicalAddress(address, gModule, sizeof gModule, section, offset)) {
    section = 0;
    offset = 0;
    gModule[0] = '\0';
  }
}

struct Registers {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rsp, rbp, flags;
  unsigned cs, ss, fs, gs;
};

Registers registersOf(const ucontext_t& context) {
  const greg_t* g = context.uc_mcontext.gregs;
  const auto r = [g](int index) { return static_cast<uint64_t>(g[index]); };
  Registers registers{};
  registers.rax = r(REG_RAX);
  registers.rbx = r(REG_RBX);
  registers.rcx = r(REG_RCX);
  registers.rdx = r(REG_RDX);
  registers.rsi = r(REG_RSI);
  registers.rdi = r(REG_RDI);
  registers.r8 = r(REG_R8);
  registers.r9 = r(REG_R9);
  registers.r10 = r(REG_R10);
  registers.r11 = r(REG_R11);
  registers.r12 = r(REG_R12);
  registers.r13 = r(REG_R13);
  registers.r14 = r(REG_R14);
  registers.r15 = r(REG_R15);
  registers.rip = r(REG_RIP);
  registers.rsp = r(REG_RSP);
  registers.rbp = r(REG_RBP);
  registers.flags = r(REG_EFL);
  // CS, GS and FS in the low words of CSGSFS; the kernel puts SS in the top.
  const uint64_t segments = r(REG_CSGSFS);
  registers.cs = static_cast<unsigned>(segments & 0xFFFF);
  registers.gs = static_cast<unsigned>((segments >> 16) & 0xFFFF);
  registers.fs = static_cast<unsigned>((segments >> 32) & 0xFFFF);
  registers.ss = static_cast<unsigned>((segments >> 48) & 0xFFFF);
  return registers;
}

void formatRegisters(const Registers& r, TextBuffer& out) {
  const struct {
    const char* name;
    uint64_t value;
  } general[] = {{"RAX:", r.rax}, {"RBX:", r.rbx}, {"RCX:", r.rcx}, {"RDX:", r.rdx}, {"RSI:", r.rsi},
                 {"RDI:", r.rdi}, {"R8:", r.r8},   {"R9:", r.r9},   {"R10:", r.r10}, {"R11:", r.r11},
                 {"R12:", r.r12}, {"R13:", r.r13}, {"R14:", r.r14}, {"R15:", r.r15}};
  out.text("\nRegisters:\n");
  for (const auto& line : general) out.text(line.name).hex(line.value, 16).text("\n");
  out.text("CS:RIP:").hex(r.cs, 4).text(":").hex(r.rip, 16).text("\n");
  out.text("SS:RSP:").hex(r.ss, 4).text(":").hex(r.rsp, 16).text("  RBP:").hex(r.rbp, 16).text("\n");
  out.text("FS:").hex(r.fs, 4).text("  GS:").hex(r.gs, 4).text("\n");
  out.text("Flags:").hex(r.flags, 8).text("\n");
}

void callStackLine(uintptr_t code, uintptr_t frame, TextBuffer& out) {
  unsigned section;
  uint64_t offset;
  logicalLine(code, section, offset);
  out.hex(code, 16).text("  ").hex(frame, 16).text("  ").hex(section, 4).text(":").hex(offset, 16).text(" ");
  out.text(gModule).text("\n");
}

// The frame-pointer chain: each frame holds the caller's frame pointer and
// then the return address. The walk stops before a frame that is
// misaligned, unreadable or (after the first) not above the one before.
void formatCallStack(uintptr_t rip, uintptr_t rbp, TextBuffer& out) {
  out.text("Address           Frame             Logical addr          Module\n");
  callStackLine(rip, rbp, out);
  uintptr_t frame = rbp;
  uintptr_t previous = 0;
  for (int lines = 1; lines < kMaxFrames; ++lines) {
    uintptr_t words[2];
    if (frame == 0 || frame % sizeof(uintptr_t) != 0) break;
    if (lines > 1 && frame <= previous) break;
    if (!readMemory(frame, words, sizeof words)) break;
    callStackLine(words[1], words[0], out);
    previous = frame;
    frame = words[0];
  }
}

void formatRegion(const Region& region, uintptr_t address, TextBuffer& out) {
  const size_t page = 4096;
  out.text("\n").text(kRule);
  if (region.mapped) {
    out.text("BaseAddress : ").hex(region.start, 16).text("\n");
    out.text("RegionSize : ").hex(region.end - region.start, 16).text("\n");
    out.text("Protect : ").text(region.permissions).text("\n");
    out.text("Offset : ").hex(region.offset, 16).text("\n");
    out.text("Mapped : ").text(region.path[0] != '\0' ? region.path : "(anonymous)").text("\n");
  } else {
    uintptr_t base = address & ~(page - 1);
    out.text("BaseAddress : ").hex(base, 16).text("\n");
    out.text("RegionSize : ").hex(region.end > base ? region.end - base : 0, 16).text("\n");
    out.text("State : MEM_FREE\n");
  }
  out.text(kRule);
}

// 2,048 bytes upwards from the stack pointer, region by region; at the
// first address that cannot be read the region's block ends the dump.
void formatStackDump(uintptr_t stackPointer, TextBuffer& dump, TextBuffer& regionBlock) {
  dump.text("\nStackBase: ").hex(stackPointer, 16).text("\nDumpSize: ").decimal(kDumpSize);
  uintptr_t position = stackPointer;
  int remaining = kDumpSize;
  while (remaining > 0) {
    Region region;
    bool known = findRegion(position, region);
    unsigned char bytes[kDumpSize];
    size_t take = 0;
    if (known && region.readable()) {
      uintptr_t available = region.end - position;
      take = static_cast<size_t>(remaining) < available ? static_cast<size_t>(remaining) : available;
      if (!readMemory(position, bytes, take)) take = 0;
    }
    if (take == 0) {
      if (known) formatRegion(region, position, regionBlock);
      return;
    }
    for (size_t i = 0; i < take; ++i) {
      if (remaining % 16 == 0) dump.text("\n0x").hex(position, 16).text(": ");
      dump.hex(bytes[i], 2).text(" ");
      ++position;
      --remaining;
    }
  }
}

bool sendAll(int socket, const char* data, size_t length, long deadline) {
  while (length > 0) {
    long left = deadline - monotonicMilliseconds();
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

// Starts the reporter beside the executable with the crash texts on its
// standard input (NUL-separated) and waits for it, at most kReporterSeconds;
// a reporter still running then is killed. A raw clone without the C
// library's fork handlers: those take the allocator's locks, which the
// crashed thread may hold. The child only rearranges descriptors and execs.
void runReporter(const TextBuffer* const* contexts, int count) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
  long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::dup2(sockets[1], STDIN_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::syscall(SYS_execve, gReporterPath, gReporterArguments, environ);
    ::syscall(SYS_exit_group, 127);
  }
  ::close(sockets[1]);
  if (child < 0) {
    ::close(sockets[0]);
    return;
  }
  const long deadline = monotonicMilliseconds() + kReporterSeconds * 1000L;
  for (int i = 0; i < count; ++i) {
    if (!sendAll(sockets[0], contexts[i]->data(), contexts[i]->size() + 1, deadline)) break;  // with its NUL
  }
  ::shutdown(sockets[0], SHUT_WR);
  ::close(sockets[0]);
  const auto pid = static_cast<pid_t>(child);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;  // ended, or reaped elsewhere
    if (monotonicMilliseconds() >= deadline) break;
    sleepMilliseconds(10);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void crashFilter(const ucontext_t& context) {
  const long self = currentThreadId();
  long expected = 0;
  if (!gCrashingThread.compare_exchange_strong(expected, self)) {
    // A fault inside the handler itself ends at once; a crash on another
    // thread waits for the first crash to end the process.
    if (expected == self) return;
    for (int waited = 0; waited < kOtherCrashWaitSeconds * 100; ++waited) sleepMilliseconds(10);
    return;
  }
  if (gCrashHandled) return;

  // A FIFO in the report's place must not hold the crash for ever; the
  // open is async-signal-safe in its const char* form.
  platform::RegularFile opened =
      platform::openRegularFile(gReportPath, {.access = platform::FileOpenMode::Access::kWrite,
                                              .existing = platform::FileOpenMode::Existing::kOpenOrCreate,
                                              .append = true});
  if (!opened) return;
  const int file = opened.release();

  const Registers registers = registersOf(context);
  TextBuffer time(gTimeStorage, sizeof gTimeStorage);
  TextBuffer fault(gFaultStorage, sizeof gFaultStorage);
  TextBuffer faultContext(gFaultContextStorage, sizeof gFaultContextStorage);
  TextBuffer registerText(gRegisterStorage, sizeof gRegisterStorage);
  TextBuffer callStack(gCallStackStorage, sizeof gCallStackStorage);
  TextBuffer dump(gDumpStorage, sizeof gDumpStorage);
  TextBuffer region(gRegionStorage, sizeof gRegionStorage);

  formatTime(time);
  unsigned section;
  uint64_t offset;
  logicalLine(registers.rip, section, offset);
  fault.text("Fault address:  ").hex(registers.rip, 16).text(" ").hex(section, 2).text(":").hex(offset, 16);
  fault.text(" ").text(gModule).text("\n");
  faultContext.hex(registers.rip, 16).text(" ").hex(section, 2).text(":").hex(offset, 16).text("\n");
  formatRegisters(registers, registerText);
  formatCallStack(registers.rip, registers.rbp, callStack);
  formatStackDump(registers.rsp, dump, region);

  const auto plain = [file](const char* text) { writeUtf16(file, text, std::strlen(text)); };
  plain("ExceptionTime: ");
  writeAll(file, time);
  plain("\n");
  writeAll(file, fault);
  writeAll(file, registerText);
  plain("\nCall stack:\n");
  writeAll(file, callStack);
  plain("\n");
  plain("StackDump:");
  writeAll(file, dump);
  writeAll(file, region);
  plain("\n");
  ::fdatasync(file);
  ::close(file);

  const TextBuffer* contexts[] = {&time, &faultContext, &registerText, &callStack, &dump};
  runReporter(contexts, 5);
  gCrashHandled = true;
}

// Ends the process with the signal's default action, so the parent sees
// the crash. In a handler the signal stays blocked until the handler
// returns, and is then delivered; outside one it is delivered at once.
void endWithSignal(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), currentThreadId(), signal);
}

void onFatalSignal(int signal, siginfo_t*, void* context) {
  crashFilter(*static_cast<ucontext_t*>(context));
  endWithSignal(signal);
}

[[noreturn]] void onTerminate() {
  ucontext_t context{};  // getcontext leaves the segment and flag words alone
  if (::getcontext(&context) == 0) crashFilter(context);
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  endWithSignal(SIGABRT);
  ::sigprocmask(SIG_UNBLOCK, &abortOnly, nullptr);
  ::_exit(128 + SIGABRT);
}

void buildReporterArguments() {
  int count = 0;
  gReporterArguments[count++] = gReporterPath;
  if (gServerArgument[0] != '\0' || gCodeArgument[0] != '\0') {
    static char serverFlag[] = "--server";
    static char codeFlag[] = "--code";
    gReporterArguments[count++] = serverFlag;
    gReporterArguments[count++] = gServerArgument;
    gReporterArguments[count++] = codeFlag;
    gReporterArguments[count++] = gCodeArgument;
  }
  gReporterArguments[count] = nullptr;
}

void restoreHandlers() {
  if (!gInstalled) return;
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &gPreviousActions[i], nullptr);
  std::set_terminate(gPreviousTerminate);
  gInstalled = false;
}

bool install() {
  ssize_t length = ::readlink("/proc/self/exe", gExecutablePath, sizeof gExecutablePath - 1);
  if (length <= 0) return false;
  gExecutablePath[length] = '\0';
  setExecutablePath(gExecutablePath);
  std::string reportPath = reportFilePathFor(gExecutablePath);
  if (reportPath.size() >= sizeof gReportPath) return false;
  std::memcpy(gReportPath, reportPath.c_str(), reportPath.size() + 1);
  std::string folder(gExecutablePath, static_cast<size_t>(length));
  folder.resize(folder.rfind('/') + 1);
  std::string reporter = folder + kReporterName;
  if (reporter.size() >= sizeof gReporterPath) return false;
  std::memcpy(gReporterPath, reporter.c_str(), reporter.size() + 1);
  buildReporterArguments();

  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) gUtcOffsetSeconds = local.tm_gmtoff;
  if (!initMemoryReader()) return false;
  installCrashStack();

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

// Installed before the entry runs, as the design wants.
[[maybe_unused]] const bool kInstalled = install();

}  // namespace

std::string reportFilePathFor(const std::string& executable) {
  size_t nameStart = executable.rfind('/');
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  size_t dot = executable.rfind('.');
  // Only a dot inside the file name, and not its first character, starts
  // an extension: "launcher" gives "launcher.RPT", never the program itself.
  if (dot == std::string::npos || dot <= nameStart) return executable + ".RPT";
  return executable.substr(0, dot + 1) + "RPT";
}

void setReporterSettings(const ReportSettings& settings) {
  const std::string code = platform::toUtf8(settings.nationCode);
  if (settings.server.size() >= sizeof gServerArgument || code.size() >= sizeof gCodeArgument) return;
  std::memcpy(gServerArgument, settings.server.c_str(), settings.server.size() + 1);
  std::memcpy(gCodeArgument, code.c_str(), code.size() + 1);
  buildReporterArguments();
}

}  // namespace crash
