#include "platform/system_bitness.h"

#include <sys/utsname.h>

namespace platform {

bool isMachine64Bit(std::string_view machine) {
  // Every 64-bit kernel architecture names itself with "64" (x86_64,
  // aarch64, arm64, ppc64le, riscv64, mips64, sparc64, loongarch64, ia64),
  // except these two.
  return machine.find("64") != std::string_view::npos || machine == "s390x" || machine == "alpha";
}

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
