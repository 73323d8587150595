#include <windows.h>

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
