#include <windows.h>

#include "platform/system_bitness.h"

namespace platform {

bool is64BitSystem() {
  if constexpr (sizeof(void*) == 8) return true;
  // A 32-bit program on 64-bit Windows runs under WoW64. Either sign
  // counts: the process is marked as such, or the system has the folder
  // of the 32-bit system files that only a 64-bit system keeps apart
  // (32-bit Windows answers ERROR_CALL_NOT_IMPLEMENTED).
  BOOL wow64 = FALSE;
  if (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64) return true;
  wchar_t folder[MAX_PATH];
  return ::GetSystemWow64DirectoryW(folder, MAX_PATH) > 0;
}

}  // namespace platform
