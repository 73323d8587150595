// What the system reports about itself for report records: memory figures
// of the machine and of this process, a description of the system, and
// the first IPv4 address of the host name.
//
// Each call asks the kernel afresh; no state, no locks, any thread. Not
// for signal handlers (they allocate and read files).
#ifndef LAUNCHER_PLATFORM_SYSTEM_FACTS_H
#define LAUNCHER_PLATFORM_SYSTEM_FACTS_H

#include <cstdint>
#include <string>

namespace platform {

// All in bytes except memoryLoad; a figure that cannot be read stays 0.
struct MemoryFigures {
  uint64_t totalPhysical = 0;      // MemTotal
  uint32_t memoryLoad = 0;         // percent of physical memory not available
  uint64_t totalPageFile = 0;      // commit limit (CommitLimit)
  uint64_t availablePageFile = 0;  // commit limit minus committed memory (Committed_AS), 0 when over
  uint64_t workingSet = 0;         // the process's resident set (VmRSS)
  uint64_t privateCommitted = 0;   // the process's private writable memory (VmData + VmStk)
};
// The machine's figures and those of process `processId` (0: this one).
MemoryFigures memoryFigures(int processId = 0);

// The distribution's name (PRETTY_NAME of /etc/os-release, or NAME) and the
// kernel release, joined by a blank; either part may be missing.
std::string systemDescription();

// The host name resolved to its first IPv4 address as dotted-quad text;
// empty when the name cannot be read or does not resolve to one.
std::string firstHostAddress();

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_SYSTEM_FACTS_H
