// Runs small crashing programs (copied with the crash reporter into a
// temporary folder) and checks their report files and crash records.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "platform/text_encoding.h"
#include "raw_http_server.h"
#include "report/crash_handler.h"
#include "support/temp_install.h"

// Handed to posix_spawn, so the crashing program runs with the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ in builds with AddressSanitizer. The flag decides whether a
// case marked skipUnderAsan runs.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Taken from the running executable, so the result does not depend on the current directory. The
// crash program and the reporter are expected beside the test program.
fs::path binaryFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A port nobody listens on: bound, read and closed again.
uint16_t closedPort() {
  RawHttpServer probe([](const RawRequest&, int) { return std::string(); });
  return probe.port();
}

// The defaults describe a program that could not be started: not ended, no signal, exit code -1.
struct Outcome {
  bool ended = false;  // within the time limit
  int signal = 0;      // 0 when it did not end by a signal
  int exitCode = -1;   // when it exited
  double seconds = 0;
};

// Starts the program and polls for its end, so a crash handler that hangs cannot block the test
// run. A failed start returns the default Outcome.
Outcome runProgram(const fs::path& program, const std::string& kind, const std::string& server) {
  std::string programText = program.string();
  // argv needs pointers to writable characters and a closing null. programText is a local copy
  // that outlives the spawn call.
  std::vector<char*> arguments = {programText.data(), const_cast<char*>(kind.c_str()),
                                  const_cast<char*>(server.c_str()), nullptr};
  pid_t child = 0;
  auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  if (posix_spawn(&child, programText.c_str(), nullptr, nullptr, arguments.data(), environ) != 0)
    return outcome;
  int status = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    // WNOHANG makes waitpid return at once while the child still runs, so the loop can watch the
    // 20-second limit.
    if (waitpid(child, &status, WNOHANG) == child) {
      outcome.ended = true;
      outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Past the limit the child is killed and then collected, so no process is left behind. ended
  // stays false, which tells the caller about the timeout.
  if (!outcome.ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

// Joins two bytes into one unit, low byte first: 41 00 becomes 0x0041, "A". The casts to unsigned
// char keep bytes from 0x80 up from being sign-extended into the high bits. An odd last byte is
// ignored.
std::string fromUtf16le(const std::string& bytes) {
  std::wstring wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return platform::toUtf8(wide);
}

const std::string kHex16 = "[0-9A-F]{16}";

// Checks one report line by line (a single pattern over the whole report
// would overflow the regex engine's recursion). Empty when well-formed,
// otherwise what is wrong.
std::string reportProblem(const std::string& report) {
  std::vector<std::string> lines;
  // With <= the empty piece after a final newline is kept: "a\n" gives "a" and "". The last check
  // of the report relies on that piece.
  for (size_t start = 0; start <= report.size();) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    lines.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  size_t at = 0;
  // Moves on to the next line only after a full match. A failed try leaves the position alone, so
  // the same line can be tested against another pattern; the loops and the optional block below
  // depend on this.
  const auto expect = [&](const std::string& pattern) {
    if (at >= lines.size() || !std::regex_match(lines[at], std::regex(pattern))) return false;
    ++at;
    return true;
  };
  const auto problem = [&](const std::string& what) {
    return what + " at line " + std::to_string(at) + ": " + (at < lines.size() ? lines[at] : "(end)");
  };
  if (!expect("ExceptionTime: \\d{4}-\\d\\d-\\d\\d \\[\\d\\d:\\d\\d:\\d\\d\\]")) return problem("time");
  if (!expect("Fault address:  " + kHex16 + " [0-9A-F]{2}:" + kHex16 + " .*"))
    return problem("fault address");
  if (!expect("") || !expect("Registers:")) return problem("registers title");
  // RBP and RSP are absent because they stand on the SS:RSP line. The order of the names is
  // checked too, as each match moves one line on.
  for (const char* name :
       {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "R8", "R9", "R10", "R11", "R12", "R13", "R14", "R15"}) {
    if (!expect(std::string(name) + ":" + kHex16)) return problem(name);
  }
  if (!expect("CS:RIP:[0-9A-F]{4}:" + kHex16)) return problem("CS:RIP");
  if (!expect("SS:RSP:[0-9A-F]{4}:" + kHex16 + "  RBP:" + kHex16)) return problem("SS:RSP");
  if (!expect("FS:[0-9A-F]{4}  GS:[0-9A-F]{4}") || !expect("Flags:[0-9A-F]{8}")) return problem("segments");
  if (!expect("") || !expect("Call stack:")) return problem("call stack title");
  if (!expect("Address           Frame             Logical addr          Module"))
    return problem("column header");
  const std::string frame = kHex16 + "  " + kHex16 + "  [0-9A-F]{4}:" + kHex16 + " .*";
  // At least one frame is required. The loop takes any further ones and stops at the first line of
  // another form, which must be the blank line before the dump.
  if (!expect(frame)) return problem("fault frame");
  while (expect(frame)) {
  }
  if (!expect("") || !expect("StackDump:")) return problem("dump title");
  if (!expect("StackBase: " + kHex16) || !expect("DumpSize: 2048")) return problem("dump head");
  // Every byte is followed by a blank, the last one included. A line may hold fewer than 16 bytes,
  // and the number of lines is not checked.
  while (expect("0x" + kHex16 + ": ([0-9A-F]{2} ){1,16}")) {
  }
  // The region block of the first unreadable address, when the dump met one.
  if (expect("={59}")) {
    while (at < lines.size() && !std::regex_match(lines[at], std::regex("={59}"))) ++at;
    if (!expect("={59}") || !expect("")) return problem("region block end");
  }
  // The remaining piece must be the empty one after the final newline, so extra text at the end
  // counts as a problem.
  if (!expect("") || at != lines.size()) return problem("report end");
  return "";
}

// Cuts the text before each "ExceptionTime: ". Text before the first one is dropped, the last
// piece runs to the end, and a text without any gives an empty list.
std::vector<std::string> splitReports(const std::string& text) {
  std::vector<std::string> reports;
  for (size_t start = text.find("ExceptionTime: "); start != std::string::npos;) {
    size_t next = text.find("ExceptionTime: ", start + 1);
    reports.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
    start = next;
  }
  return reports;
}

// The body's values by key. Values are not encoded, so a value runs up to
// the next "&" that starts one of the record's known keys.
std::map<std::string, std::string> bodyValues(const std::string& body) {
  // LogType is left out: it opens the body with no "&" before it, and the caller checks it
  // separately.
  std::vector<std::string> keys = {"Version", "NationCode", "IPAddress", "OSInfo", "LogTime", "SvrGroup",
                                   "Channel", "CharID",     "WID",       "DGID",   "Pos"};
  for (int i = 1; i <= 8; ++i) keys.push_back("Context" + std::to_string(i));
  // Keyed by position, so walking the map visits the keys in the order of the body, whatever their
  // order in the list above.
  std::map<size_t, std::string> starts;
  for (const std::string& key : keys) {
    size_t at = body.find("&" + key + "=");
    if (at != std::string::npos) starts[at] = key;
  }
  std::map<std::string, std::string> values;
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    // The 2 stands for "&" and "=". In "LogType=X&Version=1&Pos=2" the match for Version is at 9,
    // so its value starts at 9 + 7 + 2 = 18 and ends at 19, where "&Pos=" begins.
    size_t valueStart = it->first + it->second.size() + 2;
    size_t valueEnd = std::next(it) == starts.end() ? body.size() : std::next(it)->first;
    values[it->second] = body.substr(valueStart, valueEnd - valueStart);
  }
  return values;
}

// One row of the crash table. kind is passed to the crash program as its first argument and also
// names the test.
struct CrashCase {
  const char* kind;
  std::vector<int> signals;  // any of these
  int reports;               // reports (and records) one run leaves
  bool skipUnderAsan;
};

class CrashReport : public testing::TestWithParam<CrashCase> {};

// Runs one kind of crash three times in the same folder, so the report file and the spool file
// collect the results of all runs. The files and the received requests are checked after the last
// run.
TEST_P(CrashReport, ReportsAndEndsWithItsSignal) {
  const CrashCase& c = GetParam();
  if (c.skipUnderAsan && kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reports the heap corruption itself and exits before any crash";
  }
  TempInstall install;
  const fs::path program = install.path("crash_program");
  fs::copy_file(binaryFolder() / "crash_program", program);
  // The reporter is copied next to the crashing program, into the folder where the reports are
  // later read.
  fs::copy_file(binaryFolder() / crash::kReporterName, install.path(crash::kReporterName));
  RawHttpServer server([](const RawRequest&, int) { return RawHttpServer::response("HTTP/1.1 200 OK"); });
  const std::string address = "127.0.0.1:" + std::to_string(server.port());

  // Twice with a server, then once with none reachable.
  for (int run = 0; run < 3; ++run) {
    const bool reachable = run < 2;
    Outcome outcome =
        runProgram(program, c.kind, reachable ? address : "127.0.0.1:" + std::to_string(closedPort()));
    ASSERT_TRUE(outcome.ended) << c.kind << " run " << run << " still running";
    // A program that survives its crash returns an exit code and has signal 0, which no row lists.
    EXPECT_NE(std::find(c.signals.begin(), c.signals.end(), outcome.signal), c.signals.end())
        << c.kind << " ended with signal " << outcome.signal << ", exit code " << outcome.exitCode;
    // The limit also holds for the run whose server cannot be reached: a failed delivery must not
    // keep the crashed program alive much longer than kReporterSeconds.
    EXPECT_LT(outcome.seconds, crash::kReporterSeconds + 3.0) << c.kind;
    // Checked after the second run, when both runs with a server should have delivered: with one
    // report per run, two requests.
    if (run == 1) {
      EXPECT_TRUE(server.waitForRequests(static_cast<size_t>(2 * c.reports), 5));
    }
  }

  const std::string text = fromUtf16le(install.read("crash_program.RPT"));
  std::vector<std::string> reports = splitReports(text);
  // Three runs, three times the reports: the run without a server must still write its report, and
  // later runs must add to the file, not replace it.
  ASSERT_EQ(reports.size(), static_cast<size_t>(3 * c.reports)) << text;
  for (const std::string& report : reports) {
    EXPECT_EQ(reportProblem(report), "") << report;
  }

  std::vector<RawRequest> requests = server.requests();
  // The third run was given another port, so the count stays at two runs' worth.
  ASSERT_EQ(requests.size(), static_cast<size_t>(2 * c.reports));
  for (const RawRequest& request : requests) {
    EXPECT_EQ(request.head.rfind("POST /api/logs/ HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(request.body.rfind("LogType=WCLOG_LAUNCHER_RPT&", 0), 0u);
    std::map<std::string, std::string> values = bodyValues(request.body);
    // Eleven named keys and eight Context keys make 19, so a missing key shows up here.
    EXPECT_EQ(values.size(), 19u) << request.body;
    // The nation code that the crash program sets itself when its second argument is not "-".
    EXPECT_EQ(values["NationCode"], "KR");
    EXPECT_TRUE(
        std::regex_match(values["Context1"], std::regex("\\d{4}-\\d\\d-\\d\\d \\[\\d\\d:\\d\\d:\\d\\d\\]")));
    EXPECT_TRUE(std::regex_match(values["Context2"], std::regex(kHex16 + " [0-9A-F]{2}:" + kHex16 + "\n")));
    EXPECT_EQ(values["Context3"].rfind("\nRegisters:\nRAX:", 0), 0u);
    EXPECT_EQ(values["Context4"].rfind("Address           Frame", 0), 0u);
    EXPECT_EQ(values["Context5"].rfind("\nStackBase: ", 0), 0u);
    // The block between the rules of equals signs may appear in the report file, but not in the
    // record's stack dump.
    EXPECT_EQ(values["Context5"].find("====="), std::string::npos);
    EXPECT_TRUE(std::regex_match(values["Context6"],
                                 std::regex("MemInfo = \nTotal Mem : \\d+ MByte\nUsed Mem : \\d+ MByte\n"
                                            "Used VM : \\d+ MByte\nPF : -?\\d+ MB\n\n")))
        << values["Context6"];
    EXPECT_EQ(values["Context7"], "LoadMesh = ");
    EXPECT_EQ(values["Context8"], "MD5Item =     LoadStuff = ");
    // The report file's texts are the record's texts.
    EXPECT_NE(text.find(values["Context4"]), std::string::npos);
    EXPECT_NE(text.find(values["Context5"]), std::string::npos);
  }
  // Delivered records are spooled; the undelivered one is not.
  const std::string spooled = fromUtf16le(install.read("WCLogTmp.RPT"));
  // "Context1/" is counted as the mark of one record. With one report per run the total is two,
  // although the report file holds three.
  size_t spooledRecords = 0;
  for (size_t at = spooled.find("Context1/"); at != std::string::npos;
       at = spooled.find("Context1/", at + 1)) {
    ++spooledRecords;
  }
  EXPECT_EQ(spooledRecords, static_cast<size_t>(2 * c.reports));
}

// An uncaught exception ends in std::terminate, which aborts, hence SIGABRT for "throw". The heap
// row accepts two signals, since damaged allocator data can cause either a bad access or an abort.
// The kind serves as the test name, so it must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashReport,
    testing::Values(CrashCase{"null", {SIGSEGV}, 1, false}, CrashCase{"abort", {SIGABRT}, 1, false},
                    CrashCase{"throw", {SIGABRT}, 1, false}, CrashCase{"heap", {SIGSEGV, SIGABRT}, 1, true},
                    CrashCase{"overflow", {SIGSEGV}, 1, false},
                    CrashCase{"thread_overflow", {SIGSEGV}, 1, false},
                    // Two threads crash at once: one report and one record.
                    CrashCase{"two_threads", {SIGSEGV}, 1, false}),
    [](const testing::TestParamInfo<CrashCase>& param) { return std::string(param.param.kind); });

// Without settings from the program, the reporter reads the installation's
// report server and nation code from the launcher's current directory.
TEST(CrashReportFile, ReporterTakesTheInstallationsSettings) {
  // Started first, because its port goes into the configuration file written below.
  RawHttpServer server([](const RawRequest&, int) { return RawHttpServer::response("HTTP/1.1 200 OK"); });
  TempInstall install;
  install.write("launcher/operator.cfg",
                TempInstall::loopbackOperatorConfig(
                    "[report]\nserver = 127.0.0.1:" + std::to_string(server.port()) + "\n"));
  // "US" differs from the "KR" that the crash program would set itself, so the value in the record
  // shows which source was used.
  install.write("launcher/update.cfg", "<info code=\"US\"><first value=\"http://127.0.0.1:1\"/></info>\n");
  const fs::path program = install.path("crash_program");
  fs::copy_file(binaryFolder() / "crash_program", program);
  fs::copy_file(binaryFolder() / crash::kReporterName, install.path(crash::kReporterName));
  // "-" makes the crash program skip setReporterSettings.
  Outcome outcome = runProgram(program, "abort", "-");
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.signal, SIGABRT);
  // The request has to be there before the next line reads the first element of the list.
  ASSERT_TRUE(server.waitForRequests(1, 5));
  EXPECT_EQ(bodyValues(server.requests()[0].body)["NationCode"], "US");
}

TEST(CrashReportFile, ExtensionOfTheFileNameBecomesRpt) {
  struct Case {
    const char* executable;
    const char* report;
  };
  // Only the last dot of the file name counts: "launcher.bin.x" loses ".x" and keeps ".bin". A dot
  // in a folder name is left alone, and a leading dot starts no extension, so ".hidden" gets
  // ".RPT" added.
  const Case cases[] = {
      {"/opt/game/launcher.exe", "/opt/game/launcher.RPT"},
      {"/opt/game/launcher", "/opt/game/launcher.RPT"},
      {"/opt/game.v2/launcher", "/opt/game.v2/launcher.RPT"},
      {"/opt/game/a.ex", "/opt/game/a.RPT"},
      {"/opt/game/launcher.bin.x", "/opt/game/launcher.bin.RPT"},
      {"/opt/game/.hidden", "/opt/game/.hidden.RPT"},
  };
  for (const Case& c : cases) EXPECT_EQ(crash::reportFilePathFor(c.executable), c.report) << c.executable;
}

}  // namespace
