#include "platform/system_bitness.h"

#include <sys/utsname.h>

namespace platform {

bool is64BitSystem() {
  if constexpr (sizeof(void*) == 8) return true;
  // A 32-bit process learns the kernel's architecture from uname, which a
  // 64-bit kernel answers with its own name unless a 32-bit personality
  // was asked for.
  struct utsname names {};
  if (::uname(&names) != 0) return false;
  return isMachine64Bit(names.machine);
}

}  // namespace platform
