// WindowsChild: a program started by a Windows test with pipes to its
// standard input and from its standard output, ended (TerminateProcess)
// by the destructor when it still runs, so no test leaves processes
// behind. The stand-in of tests/support/child_process.h, which is POSIX.
// Used from the test's own thread only.
#ifndef LAUNCHER_TESTS_PLATFORM_WINDOWS_CHILD_H
#define LAUNCHER_TESTS_PLATFORM_WINDOWS_CHILD_H

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class WindowsChild {
 public:
  // Arguments are quoted whole; none may hold a quote.
  WindowsChild(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    if (!::CreatePipe(&childIn, &stdin_, &inherit, 0) || !::CreatePipe(&stdout_, &childOut, &inherit, 0))
      return;
    ::SetHandleInformation(stdin_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(stdout_, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& argument : arguments) line += L" \"" + argument + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &started)) {
      ::CloseHandle(started.hThread);
      process_ = started.hProcess;
      pid_ = started.dwProcessId;
    }
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
  }
  ~WindowsChild() {
    closeStdin();
    if (process_ != nullptr) {
      if (running()) ::TerminateProcess(process_, 99);
      ::WaitForSingleObject(process_, 10000);
      ::CloseHandle(process_);
    }
    if (stdout_ != nullptr) ::CloseHandle(stdout_);
  }
  WindowsChild(const WindowsChild&) = delete;
  WindowsChild& operator=(const WindowsChild&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_; }

  // One line of the child's output without its line end; nullopt at the
  // end of the output or after the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      DWORD available = 0;
      if (!::PeekNamedPipe(stdout_, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
      if (available == 0) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        ::Sleep(10);
        continue;
      }
      char chunk[256];
      DWORD got = 0;
      if (!::ReadFile(stdout_, chunk, sizeof chunk, &got, nullptr) || got == 0) return std::nullopt;
      buffered_.append(chunk, got);
    }
  }

  void closeStdin() {
    if (stdin_ != nullptr) ::CloseHandle(stdin_);
    stdin_ = nullptr;
  }
  bool running() const { return process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // The exit code once ended; nullopt on timeout.
  std::optional<DWORD> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (process_ == nullptr ||
        ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }
  void kill() {
    if (process_ != nullptr) ::TerminateProcess(process_, 99);
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE stdin_ = nullptr;
  HANDLE stdout_ = nullptr;
  std::string buffered_;
};

#endif  // LAUNCHER_TESTS_PLATFORM_WINDOWS_CHILD_H
