// The part of system_bitness.h that is the same on every system.
#include "platform/system_bitness.h"

namespace platform {

bool isMachine64Bit(std::string_view machine) {
  // Every 64-bit kernel architecture names itself with "64" (x86_64,
  // aarch64, arm64, ppc64le, riscv64, mips64, sparc64, loongarch64, ia64),
  // except these two.
  return machine.find("64") != std::string_view::npos || machine == "s390x" || machine == "alpha";
}

}  // namespace platform
