#include <windows.h>

#include <dbghelp.h>
#include <psapi.h>

#include <csignal>
#include <cstdlib>
#include <exception>

#include "platform/crash_stack.h"

namespace {

// What a thread that overflowed its stack still has for the crash
// handler's frames; Windows keeps this much below the guard page.
constexpr ULONG kGuarantee = 64 * 1024;

}  // namespace

bool installCrashStack() {
  // The system keeps the guarantee per thread and ends it with the thread;
  // asking again for the same size changes nothing.
  ULONG size = kGuarantee;
  return ::SetThreadStackGuarantee(&size) != FALSE;
}

namespace platform {

struct CrashContext {
  const CONTEXT* context;
};

namespace {

// The C run time's own exit code for abort (and so for terminate and a
// pure virtual call, which abort), and the system's status for a C run
// time function called with an invalid parameter.
constexpr UINT kAbortExitCode = 3;
constexpr UINT kInvalidParameterExitCode = 0xC0000417;  // STATUS_INVALID_CRUNTIME_PARAMETER

// Written once at installation; only read on the crash path.
CrashFilter gFilter = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER gPreviousFilter = nullptr;
_invalid_parameter_handler gPreviousInvalidParameter = nullptr;
_purecall_handler gPreviousPureCall = nullptr;
void (*gPreviousAbort)(int) = SIG_DFL;
std::terminate_handler gPreviousTerminate = nullptr;
bool gInstalled = false;

// Storage of the crash path, static so that an overflowed stack's
// guarantee is enough; used by the one thread handling the crash.
CONTEXT gCapturedContext;
CONTEXT gWalkContext;
wchar_t gWidePath[32768];
wchar_t gCommandLine[32768];
unsigned char gAttributeStorage[256];

size_t toUtf8(const wchar_t* wide, char* out, size_t capacity) {
  if (capacity == 0) return 0;
  int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(capacity), nullptr, nullptr);
  if (length <= 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(length - 1);
}

bool fromUtf8(const char* text, wchar_t* out, size_t capacity) {
  return ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out, static_cast<int>(capacity)) > 0;
}

// A thread of the hooks' own, with a stack of its own, builds the report
// of a stack overflow: the overflowed thread has too little stack left for
// the walk and the reporter's start.
HANDLE gOverflowRequest = nullptr;
HANDLE gOverflowDone = nullptr;
const CONTEXT* gOverflowContext = nullptr;

DWORD WINAPI overflowThread(void*) {
  ::WaitForSingleObject(gOverflowRequest, INFINITE);
  gFilter(CrashContext{gOverflowContext});
  ::SetEvent(gOverflowDone);
  return 0;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW && gOverflowRequest != nullptr) {
    gOverflowContext = pointers->ContextRecord;
    ::SetEvent(gOverflowRequest);
    ::WaitForSingleObject(gOverflowDone, INFINITE);
    return EXCEPTION_EXECUTE_HANDLER;
  }
  gFilter(CrashContext{pointers->ContextRecord});
  // The process ends with the exception's code, as without a filter, and
  // without the system's error window.
  return EXCEPTION_EXECUTE_HANDLER;
}

// A crash that is no exception: the context is the caller's own.
[[noreturn]] void crashHere(UINT exitCode) {
  ::RtlCaptureContext(&gCapturedContext);
  gFilter(CrashContext{&gCapturedContext});
  ::TerminateProcess(::GetCurrentProcess(), exitCode);
  std::_Exit(static_cast<int>(exitCode));
}

void onInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
  crashHere(kInvalidParameterExitCode);
}

void onPureCall() { crashHere(kAbortExitCode); }

void onAbort(int) { crashHere(kAbortExitCode); }

[[noreturn]] void onTerminate() { crashHere(kAbortExitCode); }

void restoreHandlers() {
  if (!gInstalled) return;
  ::SetUnhandledExceptionFilter(gPreviousFilter);
  ::_set_invalid_parameter_handler(gPreviousInvalidParameter);
  ::_set_purecall_handler(gPreviousPureCall);
  std::signal(SIGABRT, gPreviousAbort);
  std::set_terminate(gPreviousTerminate);
  gInstalled = false;
}

HMODULE moduleOf(uintptr_t address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module))
    return nullptr;
  return module;
}

// StackWalk64's helpers without the symbol handler (SymInitialize would
// allocate and read every module's symbols on the crash path): module bases
// from the loader; on x86 no unwind tables, so the walk follows frame
// pointers and the heuristics dbghelp has for frames without them.
DWORD64 CALLBACK moduleBase(HANDLE, DWORD64 address) {
  return reinterpret_cast<uintptr_t>(moduleOf(static_cast<uintptr_t>(address)));
}

PVOID CALLBACK functionTable(HANDLE, DWORD64 address) {
#if defined(_WIN64)
  DWORD64 imageBase = 0;
  return ::RtlLookupFunctionEntry(address, &imageBase, nullptr);
#else
  (void)address;
  return nullptr;
#endif
}

// One argument for the command line, in quotes when it holds a blank; a
// quote cannot be passed (the reporter's arguments hold none).
bool appendArgument(size_t& used, const char* argument) {
  static wchar_t wide[4096];
  if (!fromUtf8(argument, wide, sizeof wide / sizeof wide[0])) return false;
  bool quote = wide[0] == L'\0';
  for (const wchar_t* c = wide; *c != L'\0'; ++c) {
    if (*c == L'"') return false;
    if (*c == L' ' || *c == L'\t') quote = true;
  }
  const size_t capacity = sizeof gCommandLine / sizeof gCommandLine[0];
  const auto put = [&used, capacity](wchar_t c) {
    if (used + 1 >= capacity) return false;
    gCommandLine[used++] = c;
    gCommandLine[used] = L'\0';
    return true;
  };
  if (used > 0 && !put(L' ')) return false;
  if (quote && !put(L'"')) return false;
  for (const wchar_t* c = wide; *c != L'\0'; ++c) {
    if (!put(*c)) return false;
  }
  return !quote || put(L'"');
}

void permissionsOf(const MEMORY_BASIC_INFORMATION& information, char* permissions) {
  DWORD protect = information.State == MEM_COMMIT ? information.Protect : PAGE_NOACCESS;
  const DWORD access = protect & 0xFF;
  const bool guarded = (protect & PAGE_GUARD) != 0;
  const bool read = !guarded && (access == PAGE_READONLY || access == PAGE_READWRITE ||
                                 access == PAGE_WRITECOPY || access == PAGE_EXECUTE_READ ||
                                 access == PAGE_EXECUTE_READWRITE || access == PAGE_EXECUTE_WRITECOPY);
  const bool write = access == PAGE_READWRITE || access == PAGE_WRITECOPY ||
                     access == PAGE_EXECUTE_READWRITE || access == PAGE_EXECUTE_WRITECOPY;
  const bool execute = access == PAGE_EXECUTE || access == PAGE_EXECUTE_READ ||
                       access == PAGE_EXECUTE_READWRITE || access == PAGE_EXECUTE_WRITECOPY;
  permissions[0] = read ? 'r' : '-';
  permissions[1] = write ? 'w' : '-';
  permissions[2] = execute ? 'x' : '-';
  permissions[3] = information.Type == MEM_IMAGE ? 'i' : information.Type == MEM_MAPPED ? 's' : 'p';
  permissions[4] = '\0';
}

}  // namespace

bool installCrashHooks(CrashFilter filter) {
  if (gInstalled) return true;
  gFilter = filter;
  // No error window of the system's for a crash: the report is the answer.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  gOverflowRequest = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  gOverflowDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = gOverflowRequest != nullptr && gOverflowDone != nullptr
                      ? ::CreateThread(nullptr, 256 * 1024, &overflowThread, nullptr, 0, nullptr)
                      : nullptr;
  if (thread == nullptr) {
    gOverflowRequest = nullptr;
  } else {
    ::CloseHandle(thread);
  }
  gPreviousFilter = ::SetUnhandledExceptionFilter(&onUnhandledException);
  gPreviousInvalidParameter = ::_set_invalid_parameter_handler(&onInvalidParameter);
  gPreviousPureCall = ::_set_purecall_handler(&onPureCall);
  gPreviousAbort = std::signal(SIGABRT, &onAbort);
  gPreviousTerminate = std::set_terminate(&onTerminate);
  gInstalled = true;
  std::atexit(&restoreHandlers);
  return true;
}

CrashRegisters crashRegisters(const CrashContext& context) {
  const CONTEXT& c = *context.context;
  CrashRegisters registers;
#if defined(_WIN64)
  const CrashRegisters::Named general[] = {{"RAX:", c.Rax}, {"RBX:", c.Rbx}, {"RCX:", c.Rcx}, {"RDX:", c.Rdx},
                                           {"RSI:", c.Rsi}, {"RDI:", c.Rdi}, {"R8:", c.R8},   {"R9:", c.R9},
                                           {"R10:", c.R10}, {"R11:", c.R11}, {"R12:", c.R12}, {"R13:", c.R13},
                                           {"R14:", c.R14}, {"R15:", c.R15}};
  registers.instruction = c.Rip;
  registers.stack = c.Rsp;
  registers.frame = c.Rbp;
#else
  const CrashRegisters::Named general[] = {{"EAX:", c.Eax}, {"EBX:", c.Ebx}, {"ECX:", c.Ecx},
                                           {"EDX:", c.Edx}, {"ESI:", c.Esi}, {"EDI:", c.Edi}};
  registers.instruction = c.Eip;
  registers.stack = c.Esp;
  registers.frame = c.Ebp;
  registers.instructionName = "EIP";
  registers.stackName = "ESP";
  registers.frameName = "EBP";
#endif
  for (const CrashRegisters::Named& named : general) registers.general[registers.generalCount++] = named;
  registers.flags = c.EFlags;
  registers.cs = c.SegCs;
  registers.ss = c.SegSs;
  registers.fs = c.SegFs;
  registers.gs = c.SegGs;
  return registers;
}

int crashFrames(const CrashContext& context, CrashFrame* frames, int capacity) {
  // StackWalk64 changes the context it walks with.
  gWalkContext = *context.context;
  STACKFRAME64 frame{};
#if defined(_WIN64)
  const DWORD machine = IMAGE_FILE_MACHINE_AMD64;
  frame.AddrPC.Offset = gWalkContext.Rip;
  frame.AddrFrame.Offset = gWalkContext.Rbp;
  frame.AddrStack.Offset = gWalkContext.Rsp;
#else
  const DWORD machine = IMAGE_FILE_MACHINE_I386;
  frame.AddrPC.Offset = gWalkContext.Eip;
  frame.AddrFrame.Offset = gWalkContext.Ebp;
  frame.AddrStack.Offset = gWalkContext.Esp;
#endif
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Mode = AddrModeFlat;
  int count = 0;
  while (count < capacity) {
    if (!::StackWalk64(machine, ::GetCurrentProcess(), ::GetCurrentThread(), &frame, &gWalkContext, nullptr,
                       &functionTable, &moduleBase, nullptr))
      break;
    if (frame.AddrPC.Offset == 0) break;
    frames[count++] = {static_cast<uintptr_t>(frame.AddrPC.Offset),
                       static_cast<uintptr_t>(frame.AddrFrame.Offset)};
  }
  if (count == 0 && capacity > 0) {
    // Not even the fault's own frame: the registers say it.
    CrashRegisters registers = crashRegisters(context);
    frames[count++] = {static_cast<uintptr_t>(registers.instruction),
                       static_cast<uintptr_t>(registers.frame)};
  }
  return count;
}

bool initMemoryReader() { return true; }

bool readMemory(uintptr_t address, void* out, size_t length) {
  // The system copies and reports a page it cannot read instead of
  // faulting.
  SIZE_T copied = 0;
  return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), out, length,
                             &copied) &&
         copied == length;
}

bool findRegion(uintptr_t address, Region& region) {
  region = Region{};
  MEMORY_BASIC_INFORMATION information{};
  if (::VirtualQuery(reinterpret_cast<LPCVOID>(address), &information, sizeof information) == 0) {
    // Beyond the addresses a program has: no region at all.
    region.start = address;
    region.end = 0;
    return true;
  }
  const auto base = reinterpret_cast<uintptr_t>(information.BaseAddress);
  region.start = base;
  region.end = base + information.RegionSize;
  if (information.State == MEM_FREE) return true;
  region.mapped = true;
  permissionsOf(information, region.permissions);
  const auto allocation = reinterpret_cast<uintptr_t>(information.AllocationBase);
  region.offset = base - allocation;
  DWORD length = 0;
  const DWORD capacity = sizeof gWidePath / sizeof gWidePath[0];
  if (information.Type == MEM_IMAGE) {
    length = ::GetModuleFileNameW(reinterpret_cast<HMODULE>(information.AllocationBase), gWidePath, capacity);
  } else if (information.Type == MEM_MAPPED) {
    length = ::GetMappedFileNameW(::GetCurrentProcess(), information.BaseAddress, gWidePath, capacity);
  }
  if (length > 0 && length < capacity) toUtf8(gWidePath, region.path, sizeof region.path);
  return true;
}

bool logicalAddress(uintptr_t address, char* module, size_t moduleCapacity, unsigned& section,
                    uint64_t& offset) {
  HMODULE handle = moduleOf(address);
  if (handle == nullptr) return false;
  const DWORD capacity = sizeof gWidePath / sizeof gWidePath[0];
  DWORD length = ::GetModuleFileNameW(handle, gWidePath, capacity);
  if (length > 0 && length < capacity) toUtf8(gWidePath, module, moduleCapacity);
  // The image's own section table, as the loader mapped it.
  const auto base = reinterpret_cast<uintptr_t>(handle);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  const auto* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<uintptr_t>(dos->e_lfanew));
  if (headers->Signature != IMAGE_NT_SIGNATURE) return false;
  // IMAGE_FIRST_SECTION, without its C casts: the table follows the
  // optional header.
  const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      reinterpret_cast<const unsigned char*>(&headers->OptionalHeader) +
      headers->FileHeader.SizeOfOptionalHeader);
  const uintptr_t relative = address - base;
  for (unsigned i = 0; i < headers->FileHeader.NumberOfSections; ++i) {
    const uintptr_t start = sections[i].VirtualAddress;
    const uintptr_t size = sections[i].Misc.VirtualSize > sections[i].SizeOfRawData
                               ? sections[i].Misc.VirtualSize
                               : sections[i].SizeOfRawData;
    if (relative >= start && relative < start + size) {
      section = i + 1;
      offset = relative - start;
      return true;
    }
  }
  return false;
}

bool crashExecutablePath(char* out, size_t capacity) {
  const DWORD wideCapacity = sizeof gWidePath / sizeof gWidePath[0];
  DWORD length = ::GetModuleFileNameW(nullptr, gWidePath, wideCapacity);
  if (length == 0 || length >= wideCapacity) return false;
  size_t bytes = toUtf8(gWidePath, out, capacity);
  if (bytes == 0) return false;
  for (size_t i = 0; i < bytes; ++i) {
    if (out[i] == '\\') out[i] = '/';
  }
  return true;
}

long crashThreadId() { return static_cast<long>(::GetCurrentThreadId()); }

void crashSleepMilliseconds(long milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

long long crashMonotonicMilliseconds() { return static_cast<long long>(::GetTickCount64()); }

long long crashClockSeconds() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // 100-nanosecond ticks since 1601-01-01.
  return static_cast<long long>((ticks - 116444736000000000ULL) / 10000000ULL);
}

long localUtcOffsetSeconds() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = ::GetTimeZoneInformation(&zone);
  if (which == TIME_ZONE_ID_INVALID) return 0;
  long bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  // The bias is UTC minus local time, in minutes.
  return -bias * 60;
}

int openCrashReport(const char* path) {
  if (!fromUtf8(path, gWidePath, sizeof gWidePath / sizeof gWidePath[0])) return -1;
  // FILE_APPEND_DATA alone: each write lands at the end.
  HANDLE file = ::CreateFileW(gWidePath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  // Handles are 32-bit values on every Windows, also in 64-bit processes.
  return static_cast<int>(reinterpret_cast<intptr_t>(file));
}

void writeCrashBytes(int file, const void* bytes, size_t length) {
  auto handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
  const auto* data = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < length) {
    DWORD wrote = 0;
    const size_t left = length - done;
    if (!::WriteFile(handle, data + done, left > 0x10000 ? 0x10000 : static_cast<DWORD>(left), &wrote,
                     nullptr) ||
        wrote == 0)
      break;
    done += wrote;
  }
}

void closeCrashReport(int file) {
  auto handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
  ::FlushFileBuffers(handle);
  ::CloseHandle(handle);
}

void runCrashReporter(const char* program, char* const* arguments, const CrashText* texts, int count,
                      int seconds) {
  size_t used = 0;
  gCommandLine[0] = L'\0';
  for (char* const* argument = arguments; *argument != nullptr; ++argument) {
    if (!appendArgument(used, *argument)) return;
  }
  static wchar_t wideProgram[32768];
  if (!fromUtf8(program, wideProgram, sizeof wideProgram / sizeof wideProgram[0])) return;

  // Room in the pipe for every text, so that no write waits for the
  // reporter.
  DWORD room = 4096;
  for (int i = 0; i < count; ++i) room += static_cast<DWORD>(texts[i].size + 1);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, room)) return;
  ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);

  // Only the pipe's reading end is handed on, whatever else of ours is
  // inheritable.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(gAttributeStorage);
  bool listed = size > 0 && size <= sizeof gAttributeStorage &&
                ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &readEnd,
                                            sizeof readEnd, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = listed ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = readEnd;
  startup.lpAttributeList = listed ? attributes : nullptr;
  PROCESS_INFORMATION started{};
  const BOOL created = ::CreateProcessW(wideProgram, gCommandLine, nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                        nullptr, nullptr, &startup.StartupInfo, &started);
  if (listed) ::DeleteProcThreadAttributeList(attributes);
  ::CloseHandle(readEnd);
  if (!created) {
    ::CloseHandle(writeEnd);
    return;
  }
  const long long deadline = crashMonotonicMilliseconds() + seconds * 1000LL;
  for (int i = 0; i < count; ++i) {
    DWORD wrote = 0;
    // With its NUL.
    if (!::WriteFile(writeEnd, texts[i].data, static_cast<DWORD>(texts[i].size + 1), &wrote, nullptr)) break;
  }
  ::CloseHandle(writeEnd);
  long long left = deadline - crashMonotonicMilliseconds();
  if (::WaitForSingleObject(started.hProcess, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(started.hProcess, 1);
    ::WaitForSingleObject(started.hProcess, 1000);
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
}

}  // namespace platform
