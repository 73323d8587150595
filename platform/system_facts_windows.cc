#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <psapi.h>

#include "platform/system_facts.h"

namespace platform {
namespace {

// The version the system itself reports: GetVersionExW answers what the
// program's manifest claims to support, not what runs.
std::string versionText() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  FARPROC address = ntdll != nullptr ? ::GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (address == nullptr) return {};
  RtlGetVersionFunction getVersion = nullptr;
  __builtin_memcpy(&getVersion, &address, sizeof getVersion);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (getVersion(&version) != 0) return {};
  return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
         std::to_string(version.dwBuildNumber);
}

const char* architectureName(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    default:
      return "";
  }
}

}  // namespace

MemoryFigures memoryFigures(int processId) {
  MemoryFigures figures;
  MEMORYSTATUSEX machine{};
  machine.dwLength = sizeof machine;
  if (::GlobalMemoryStatusEx(&machine)) {
    figures.totalPhysical = machine.ullTotalPhys;
    figures.memoryLoad = machine.dwMemoryLoad;
    figures.totalPageFile = machine.ullTotalPageFile;
    figures.availablePageFile = machine.ullAvailPageFile;
  }
  HANDLE process =
      processId == 0 ? ::GetCurrentProcess()
                     : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(processId));
  if (process == nullptr) return figures;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof counters)) {
    figures.workingSet = counters.WorkingSetSize;
    // The commit charge is reported in both fields; some systems fill in
    // only the older one.
    figures.privateCommitted = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
  }
  if (processId != 0) ::CloseHandle(process);
  return figures;
}

std::string systemDescription() {
  // "Windows", the version and build, and the machine's architecture as
  // the system runs it (a 32-bit launcher on 64-bit Windows says x64).
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  std::string text = "Windows";
  const std::string version = versionText();
  if (!version.empty()) text += " " + version;
  const std::string architecture = architectureName(system.wProcessorArchitecture);
  if (!architecture.empty()) text += " " + architecture;
  return text;
}

std::string firstHostAddress() {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
  std::string result;
  char hostName[260] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::gethostname(hostName, sizeof hostName - 1) == 0 &&
      ::getaddrinfo(hostName, nullptr, &hints, &found) == 0 && found != nullptr) {
    char text[INET_ADDRSTRLEN] = {};
    auto* address = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) result = text;
    ::freeaddrinfo(found);
  }
  ::WSACleanup();
  return result;
}

}  // namespace platform
