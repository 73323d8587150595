/*
 * Gathers figures by reading text files under /proc and the os-release files, and asks uname and
 * the resolver for the rest. Memory figures all pass through one line scanner that reopens its
 * file for each key, so figures of one call are read at slightly different moments. Failures
 * surface as zeros or empty strings, not as errors.
 */
#include "platform/system_facts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

// The "kB" value of a "Key:   123 kB" line of a /proc status-style file,
// in bytes; 0 when the key is missing.
uint64_t kernelFigure(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  const size_t keyLength = std::strlen(key);
  while (std::getline(in, line)) {
    // The size test comes before the index, and the colon rejects longer keys that merely begin
    // with this one.
    if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':') {
      // strtoull skips the blanks and stops at " kB": "VmRSS:   200 kB" gives 200 * 1024 = 204800.
      return std::strtoull(line.c_str() + keyLength + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

MemoryFigures memoryFigures(int processId) {
  const std::string status =
      processId == 0 ? "/proc/self/status" : "/proc/" + std::to_string(processId) + "/status";
  MemoryFigures figures;
  figures.totalPhysical = kernelFigure("/proc/meminfo", "MemTotal");
  uint64_t available = kernelFigure("/proc/meminfo", "MemAvailable");
  // The guard prevents a division by zero and an unsigned wrap. With 16000 total and 4000
  // available, the load is 12000 * 100 / 16000 = 75.
  if (figures.totalPhysical > 0 && available <= figures.totalPhysical) {
    figures.memoryLoad =
        static_cast<uint32_t>((figures.totalPhysical - available) * 100 / figures.totalPhysical);
  }
  figures.totalPageFile = kernelFigure("/proc/meminfo", "CommitLimit");
  uint64_t committed = kernelFigure("/proc/meminfo", "Committed_AS");
  // Commitments may exceed the limit, and the unsigned difference would then wrap to a huge
  // number.
  figures.availablePageFile = committed < figures.totalPageFile ? figures.totalPageFile - committed : 0;
  figures.workingSet = kernelFigure(status.c_str(), "VmRSS");
  figures.privateCommitted = kernelFigure(status.c_str(), "VmData") + kernelFigure(status.c_str(), "VmStk");
  return figures;
}

std::string systemDescription() {
  std::string name;
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    std::string plainName;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) name = unquote(line.substr(12));
      if (line.rfind("NAME=", 0) == 0) plainName = unquote(line.substr(5));
    }
    // NAME is held apart so that PRETTY_NAME wins whichever line comes first; the second file is
    // read only if the first gave neither.
    if (name.empty()) name = plainName;
    if (!name.empty()) break;
  }
  utsname system{};
  std::string release = ::uname(&system) == 0 ? system.release : "";
  if (name.empty()) return release;
  return release.empty() ? name : name + " " + release;
}

std::string firstHostAddress() {
  char hostName[260] = {};
  // One byte less than the zeroed buffer, so a terminator remains even if the name is cut.
  if (::gethostname(hostName, sizeof hostName - 1) != 0) return "";
  addrinfo hints{};
  // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::string result = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr ? text : "";
  ::freeaddrinfo(found);
  return result;
}

}  // namespace platform
