#include <windows.h>

#include <tlhelp32.h>

#include <vector>

#include "platform/process_list.h"
#include "platform/text_encoding.h"

namespace platform {
namespace {

// The exit code a terminated launcher ends with: not 0, so whoever waits
// for it does not read success.
constexpr UINT kTerminatedExitCode = 1;

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD needed = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  std::vector<unsigned char> sid;
  if (needed > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    DWORD length = ::GetLengthSid(user->User.Sid);
    auto* bytes = static_cast<unsigned char*>(user->User.Sid);
    sid.assign(bytes, bytes + length);
  }
  ::CloseHandle(token);
  return sid;
}

bool ownedByUs(HANDLE process) {
  static const std::vector<unsigned char> ours = tokenUser(::GetCurrentProcess());
  return !ours.empty() && tokenUser(process) == ours;
}

std::string imageFileName(HANDLE process) {
  wchar_t path[MAX_PATH * 4];
  DWORD length = sizeof path / sizeof path[0];
  if (!::QueryFullProcessImageNameW(process, 0, path, &length) || length == 0) return {};
  std::wstring full(path, length);
  size_t slash = full.find_last_of(L"\\/");
  return narrow(slash == std::wstring::npos ? full : full.substr(slash + 1));
}

}  // namespace

std::string executableFileName(std::string_view program) { return std::string(program) + ".exe"; }

pid_t parentProcessId() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  pid_t parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = static_cast<pid_t>(entry.th32ParentProcessID);
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

bool sameExecutableName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string processExecutableName(pid_t pid) {
  if (pid <= 0) return {};
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return {};
  std::string name = ownedByUs(process) ? imageFileName(process) : std::string();
  ::CloseHandle(process);
  return name;
}

std::optional<std::vector<ProcessEntry>> listUserProcesses() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = ::GetCurrentProcessId();
  std::vector<ProcessEntry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == self) continue;
    // Only a process we can open and that runs as this user; the snapshot's
    // own name is the image's file name already.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    bool ours = ownedByUs(process);
    ::CloseHandle(process);
    if (ours) entries.push_back({static_cast<pid_t>(entry.th32ProcessID), narrow(entry.szExeFile)});
  }
  ::CloseHandle(snapshot);
  return entries;
}

ProcessHandle::~ProcessHandle() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : handle_(other.handle_), pid_(other.pid_) {
  other.handle_ = nullptr;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = other.handle_;
    pid_ = other.pid_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool ProcessHandle::valid() const { return handle_ != nullptr; }

bool ProcessHandle::terminate() {
  if (handle_ == nullptr) return false;
  // The handle pins the process object, so the id cannot have been reused
  // by another process; one that has ended already is not hit again.
  if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) return false;
  return ::TerminateProcess(handle_, kTerminatedExitCode) != FALSE;
}

bool ProcessHandle::waitForExit(std::chrono::milliseconds timeout) {
  if (handle_ == nullptr) return false;
  const long long count = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD wait = count >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(count);
  return ::WaitForSingleObject(handle_, wait) == WAIT_OBJECT_0;
}

ProcessHandle openProcessForTermination(pid_t pid) {
  ProcessHandle handle;
  if (pid <= 0 || static_cast<DWORD>(pid) == ::GetCurrentProcessId()) return handle;
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
  if (process == nullptr) return handle;
  // Checked through the opened handle, so the id cannot have passed to
  // another user's process in between.
  if (!ownedByUs(process)) {
    ::CloseHandle(process);
    return handle;
  }
  handle.handle_ = process;
  handle.pid_ = pid;
  return handle;
}

}  // namespace platform
