// The Windows crash report: small crashing programs (copied with the crash
// reporter into a temporary folder) run as Windows programs, here under
// Wine. Each crash must leave one well-formed report in its .RPT file, post
// one crash record to a loopback server and end with the crash's own exit
// code: the exception's code, or the C run time's 3 for an abort.
#include <winsock2.h>
// After the socket header, which must come first.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash_stack.h"
#include "platform/text_encoding.h"
#include "report/crash_handler.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

fs::path binaryFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

struct Outcome {
  bool ended = false;
  DWORD exitCode = 0;
};

Outcome runProgram(const fs::path& program, const std::string& kind, const std::string& server) {
  std::wstring line =
      L"\"" + program.wstring() + L"\" " + platform::widen(kind) + L" " + platform::widen(server);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  Outcome outcome;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started))
    return outcome;
  ::CloseHandle(started.hThread);
  // Generous: the reporter alone may take its five seconds.
  if (::WaitForSingleObject(started.hProcess, 60000) == WAIT_OBJECT_0) {
    outcome.ended = true;
    ::GetExitCodeProcess(started.hProcess, &outcome.exitCode);
  } else {
    ::TerminateProcess(started.hProcess, 99);
    ::WaitForSingleObject(started.hProcess, 10000);
  }
  ::CloseHandle(started.hProcess);
  return outcome;
}

std::string fromUtf16le(const std::string& bytes) {
  std::wstring wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return platform::toUtf8(wide);
}

const std::string kHex = "[0-9A-F]{" + std::to_string(platform::kAddressDigits) + "}";

// One report, line by line; empty when well-formed, otherwise what is wrong.
std::string reportProblem(const std::string& report) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= report.size();) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    lines.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  size_t at = 0;
  const auto expect = [&](const std::string& pattern) {
    if (at >= lines.size() || !std::regex_match(lines[at], std::regex(pattern))) return false;
    ++at;
    return true;
  };
  const auto problem = [&](const std::string& what) {
    return what + " at line " + std::to_string(at) + ": " + (at < lines.size() ? lines[at] : "(end)");
  };
  if (!expect("ExceptionTime: \\d{4}-\\d\\d-\\d\\d \\[\\d\\d:\\d\\d:\\d\\d\\]")) return problem("time");
  // The module of the fault: crash_program.exe itself or a system DLL.
  if (!expect("Fault address:  " + kHex + " [0-9A-F]{2}:" + kHex + " .*\\.(exe|dll|EXE|DLL)"))
    return problem("fault address");
  if (!expect("") || !expect("Registers:")) return problem("registers title");
  for (const char* name : {"EAX", "EBX", "ECX", "EDX", "ESI", "EDI"}) {
    if (!expect(std::string(name) + ":" + kHex)) return problem(name);
  }
  if (!expect("CS:EIP:[0-9A-F]{4}:" + kHex)) return problem("CS:EIP");
  if (!expect("SS:ESP:[0-9A-F]{4}:" + kHex + "  EBP:" + kHex)) return problem("SS:ESP");
  if (!expect("FS:[0-9A-F]{4}  GS:[0-9A-F]{4}") || !expect("Flags:[0-9A-F]{8}")) return problem("segments");
  if (!expect("") || !expect("Call stack:")) return problem("call stack title");
  if (!expect("Address   Frame     Logical addr  Module")) return problem("column header");
  const std::string frame = kHex + "  " + kHex + "  [0-9A-F]{4}:" + kHex + " .*";
  if (!expect(frame)) return problem("fault frame");
  while (expect(frame)) {
  }
  if (!expect("") || !expect("StackDump:")) return problem("dump title");
  if (!expect("StackBase: " + kHex) || !expect("DumpSize: 2048")) return problem("dump head");
  while (expect("0x" + kHex + ": ([0-9A-F]{2} ){1,16}")) {
  }
  if (expect("={59}")) {
    while (at < lines.size() && !std::regex_match(lines[at], std::regex("={59}"))) ++at;
    if (!expect("={59}") || !expect("")) return problem("region block end");
  }
  if (!expect("") || at != lines.size()) return problem("report end");
  return "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t found = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// The report server on 127.0.0.1: answers every request with 200 and keeps
// each request's body. Winsock directly, one connection at a time, as the
// reporter posts one record per connection.
class RecordServer {
 public:
  RecordServer() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener_ == INVALID_SOCKET ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordServer() {
    ::closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    ::WSACleanup();
  }
  int port() const { return port_; }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bodies_;
  }
  bool waitFor(size_t wanted) {
    for (int i = 0; i < 1000; ++i) {
      if (bodies().size() >= wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  void serve() {
    for (;;) {
      SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;  // closed by the destructor
      std::string request;
      char chunk[4096];
      size_t headEnd = std::string::npos;
      size_t wanted = 0;
      for (;;) {
        int got = ::recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<size_t>(got));
        if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
          std::smatch match;
          std::string head = request.substr(0, headEnd);
          if (std::regex_search(head, match, std::regex("Content-Length: (\\d+)", std::regex::icase)))
            wanted = std::stoul(match[1]);
        }
        if (headEnd != std::string::npos && request.size() >= headEnd + 4 + wanted) break;
      }
      if (headEnd != std::string::npos) {
        std::lock_guard<std::mutex> hold(mutex_);
        bodies_.push_back(request.substr(headEnd + 4));
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(client, answer, sizeof answer - 1, 0);
      ::shutdown(client, SD_SEND);
      ::closesocket(client);
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

struct CrashCase {
  const char* kind;
  DWORD exitCode;
};

class WindowsCrashReport : public testing::TestWithParam<CrashCase> {};

TEST_P(WindowsCrashReport, ReportsPostsAndEndsWithTheCrashsCode) {
  const CrashCase& c = GetParam();
  TempInstall install;
  const fs::path program = install.path("crash_program.exe");
  fs::copy_file(binaryFolder() / "crash_program.exe", program);
  fs::copy_file(binaryFolder() / "crash_reporter.exe", install.path("crash_reporter.exe"));
  RecordServer server;
  ASSERT_GT(server.port(), 0);

  Outcome outcome = runProgram(program, c.kind, "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(outcome.ended) << c.kind << " still running";
  EXPECT_EQ(outcome.exitCode, c.exitCode) << c.kind << std::hex << " ended with 0x" << outcome.exitCode;

  ASSERT_TRUE(install.exists("crash_program.RPT")) << c.kind;
  const std::string text = fromUtf16le(install.read("crash_program.RPT"));
  ASSERT_EQ(count(text, "ExceptionTime: "), 1u) << text;
  EXPECT_EQ(reportProblem(text.substr(text.find("ExceptionTime: "))), "") << text;

  ASSERT_TRUE(server.waitFor(1)) << c.kind << ": no crash record";
  const std::vector<std::string> bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  EXPECT_EQ(body.rfind("LogType=WCLOG_LAUNCHER_RPT&", 0), 0u) << body;
  EXPECT_NE(body.find("&NationCode=KR"), std::string::npos) << body;
  EXPECT_NE(body.find("&Context3=\nRegisters:\nEAX:"), std::string::npos) << body;
  EXPECT_NE(body.find("&Context6=MemInfo = \nTotal Mem : "), std::string::npos) << body;
  // The record's call stack is the report's.
  size_t stackStart = body.find("&Context4=");
  ASSERT_NE(stackStart, std::string::npos);
  // Values are not encoded: this one runs up to the next key, whichever
  // context that is.
  const size_t stackEnd = body.find("&Context", stackStart + 1);
  std::string stack = body.substr(
      stackStart + 10, stackEnd == std::string::npos ? std::string::npos : stackEnd - stackStart - 10);
  EXPECT_EQ(stack.rfind("Address   Frame", 0), 0u) << stack;
  EXPECT_NE(text.find(stack), std::string::npos) << stack;
  // The delivered record is spooled.
  EXPECT_EQ(count(fromUtf16le(install.read("WCLogTmp.RPT")), "Context1/"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowsCrashReport,
                         testing::Values(CrashCase{"null", EXCEPTION_ACCESS_VIOLATION}, CrashCase{"abort", 3},
                                         CrashCase{"throw", 3},
                                         CrashCase{"overflow", EXCEPTION_STACK_OVERFLOW},
                                         CrashCase{"thread_overflow", EXCEPTION_STACK_OVERFLOW},
                                         // Two threads crash at once: one report and one record.
                                         CrashCase{"two_threads", EXCEPTION_ACCESS_VIOLATION}),
                         [](const testing::TestParamInfo<CrashCase>& param) {
                           return std::string(param.param.kind);
                         });

}  // namespace
