// What the crash report needs of the system, each part safe on the crash
// path (inside a signal handler on Linux, inside the unhandled-exception
// filter on Windows): the alternate stack the handler runs on, the hooks
// that lead every kind of crash to one filter, the registers and call
// stack of the crashed thread, memory reads that cannot fault, the region
// and module of an address, a clock, the report file's writes and the
// start of the crash reporter with a bounded wait.
//
// installCrashStack() gives the calling thread its own alternate stack,
// released when the thread ends (on Windows: the stack the system keeps
// for a thread that overflowed its own). The crash handler's installation
// calls it for the main thread; every long-lived thread the launcher starts
// should call it first thing. Calling it again on the same thread does
// nothing.
//
// Everything else is called by report/crash_handler.cc alone: the hooks at
// static initialisation, the rest on the crash path, by one thread at a
// time. No function used on the crash path allocates or takes a lock of
// the C library's (the dynamic loader's recursive lock in logicalAddress
// and, on Windows, the loader's and the C run time's descriptor locks
// aside); the reporter's start on Windows is CreateProcessW, which does
// use the process heap.
#ifndef LAUNCHER_PLATFORM_CRASH_STACK_H
#define LAUNCHER_PLATFORM_CRASH_STACK_H

#include <cstddef>
#include <cstdint>

// False when the stack cannot be mapped or installed.
bool installCrashStack();

namespace platform {

// The system's record of the crashed thread (a ucontext_t, a CONTEXT).
struct CrashContext;

// Called once per crash on the crashing thread; when it returns, the hooks
// end the process the way the crash would have: with the fatal signal on
// Linux, with the exception's code (or the C run time's own exit code for
// an abort or an invalid parameter) on Windows.
using CrashFilter = void (*)(const CrashContext& context);

// Leads the fatal signals (segmentation fault, bus error, illegal
// instruction, arithmetic fault, abort) and an uncaught C++ exception on
// Linux, or unhandled exceptions (SetUnhandledExceptionFilter), the C run
// time's invalid-parameter and pure-call handlers, abort and an uncaught
// C++ exception on Windows, to filter. The previous handlers are put back
// at exit. False when they cannot be installed.
bool installCrashHooks(CrashFilter filter);

// The registers of the crashed thread, in the order the report lists them:
// RAX to R15 on x86-64, EAX to EDI on x86.
struct CrashRegisters {
  struct Named {
    const char* name;  // with its colon: "RAX:"
    uint64_t value;
  };
  Named general[16] = {};
  int generalCount = 0;
  uint64_t instruction = 0, stack = 0, frame = 0, flags = 0;
  unsigned cs = 0, ss = 0, fs = 0, gs = 0;
  const char* instructionName = "RIP";  // "EIP" on x86
  const char* stackName = "RSP";
  const char* frameName = "RBP";
};
CrashRegisters crashRegisters(const CrashContext& context);

// Hexadecimal digits of an address: 16 on a 64-bit build, 8 on a 32-bit one.
inline constexpr int kAddressDigits = static_cast<int>(sizeof(void*) * 2);

// One line of the call stack: a code address and the frame it runs in.
struct CrashFrame {
  uintptr_t code = 0;
  uintptr_t frame = 0;
};
// The crashed thread's frames, the fault's own first (its instruction and
// frame registers), at most capacity of them. Linux follows the saved frame
// pointers (each frame holds the caller's frame pointer, then the return
// address) and stops before a frame that is misaligned, unreadable or
// (after the first) not above the one before; Windows walks with dbghelp's
// StackWalk64 from the exception's context.
int crashFrames(const CrashContext& context, CrashFrame* frames, int capacity);

// Prepares what readMemory needs; called once at installation.
bool initMemoryReader();
// Copies memory that may be unmapped or unreadable without faulting; false
// when any of it cannot be read.
bool readMemory(uintptr_t address, void* out, size_t length);

// The memory region holding an address, or the gap around an unmapped one.
// Linux: a line of /proc/self/maps. Windows: VirtualQuery's region, its
// permissions written the same way ("rw-" and "p" for private memory, "s"
// for a mapped view, "i" for a module's image) and the mapped file's path.
struct Region {
  bool mapped = false;
  uintptr_t start = 0;
  uintptr_t end = 0;
  char permissions[5] = {};  // "rw-p"
  uint64_t offset = 0;
  char path[512] = {};  // file, "[stack]", ... ; empty for anonymous memory
  bool readable() const { return mapped && permissions[0] == 'r'; }
};
// The region holding the address; false when the memory map cannot be read.
bool findRegion(uintptr_t address, Region& region);

// The loaded module holding a code address: its path (UTF-8; the
// executable's own path for the main program), the 1-based number of its
// segment (Linux: loadable segment; Windows: section of the image) and the
// offset inside it. True when a segment holds the address; `module` is
// filled as soon as the module is known.
bool logicalAddress(uintptr_t address, char* module, size_t moduleCapacity, unsigned& section,
                    uint64_t& offset);

// The executable's path (UTF-8, "/" between folders on every system) into
// out; false when it cannot be read or does not fit. Also remembered for
// logicalAddress. Called at installation.
bool crashExecutablePath(char* out, size_t capacity);

// The calling thread's id, never 0.
long crashThreadId();
void crashSleepMilliseconds(long milliseconds);
long long crashMonotonicMilliseconds();
// Seconds since 1970-01-01 UTC.
long long crashClockSeconds();
// Local time minus UTC, in seconds, now; read at installation (the local
// time calls are not safe on the crash path).
long localUtcOffsetSeconds();

// The report file: opened for appending (created when missing), written
// whole, flushed to the disk and closed. -1 when it cannot be opened.
int openCrashReport(const char* path);
void writeCrashBytes(int file, const void* bytes, size_t length);
void closeCrashReport(int file);

// One text handed to the reporter; sent with its terminating NUL.
struct CrashText {
  const char* data;
  size_t size;  // without the NUL
};
// Starts program (arguments: argv, program first, null-terminated) in the
// current directory with the texts on its standard input, NUL-separated,
// and waits for it at most seconds; a reporter still running then is
// ended.
void runCrashReporter(const char* program, char* const* arguments, const CrashText* texts, int count,
                      int seconds);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_CRASH_STACK_H
