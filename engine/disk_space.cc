#include "engine/disk_space.h"

#include <sys/statvfs.h>

#include "engine/engine_sink.h"
#include "launcher/status.h"

std::optional<uint64_t> freeBytes(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

std::string notEnoughSpaceLine(uint64_t needed, uint64_t available) {
  constexpr uint64_t kMegabyte = 1000 * 1000;
  uint64_t neededMb = (needed + kMegabyte - 1) / kMegabyte;
  uint64_t freeMb = available / kMegabyte;
  return "not enough disk space: " + std::to_string(neededMb) + " MB needed, " + std::to_string(freeMb) +
         " MB free";
}

bool reportIfShortOfSpace(EngineSink& sink, const std::string& path, uint64_t needed) {
  std::optional<uint64_t> available = freeBytes(path);
  if (!available || *available >= needed) return false;
  sink.appendLogA(notEnoughSpaceLine(needed, *available));
  sink.setStatus(std::wstring(launcher::status::kUpdateError) + launcher::status::kFailureCodePrefix +
                 std::to_wstring(launcher::failure::kNotEnoughSpace));
  return true;
}
