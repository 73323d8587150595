#include "launcher_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/named_mutex.h"
#include "support/file_contents.h"
#include "support/json_reader.h"

namespace fs = std::filesystem;

namespace {

// Beside the installation rather than in it, so that a read-only
// installation still has its events written, and the file check never sees
// the file.
fs::path eventFileFor(const TempInstall& install) {
  // An installation at /tmp/x gets /tmp/x.events.txt. The name depends on the installation alone,
  // so a second LauncherRun on the same one uses the same file, and the earlier object should be
  // gone before the next is built, since its destructor removes that file.
  return install.root().parent_path() / (install.root().filename().string() + ".events.txt");
}

ChildOptions launcherOptions(const TempInstall& install, UiKind ui, std::vector<std::string> env) {
  ChildOptions options;
  options.cwd = install.root().string();
  // The console UI prints its plain lines; wait() drains them.
  options.pipeStdout = ui == UiKind::kConsoleUi;
  if (kWindowsLauncher) {
    // UI.dll and QvMain.dll are found beside launcher.exe; UI.dll is the
    // console UI, the only module with a Windows build.
    if (ui != UiKind::kConsoleUi) ADD_FAILURE() << "only the console UI has a Windows build";
    env.push_back("LAUNCHER_UI_AUTO=1");
    env.push_back("LAUNCHER_UI_EVENTS=" + launcherPath(eventFileFor(install)));
    options.env = std::move(env);
    return options;
  }
  // libQvMain.so is found by name, like libUI.so. A sanitized launcher's
  // dlopen does not search the executable's RUNPATH, so both folders go on
  // the library path; the UI module's folder comes first, ahead of the
  // console UI that sits beside the program.
  std::string events = eventFileFor(install).string();
  if (ui == UiKind::kTestUi) {
    env.push_back("LD_LIBRARY_PATH=" TEST_UI_FOLDER ":" PROGRAM_FOLDER);
    env.push_back("TESTUI_EVENTS=" + events);
  } else if (ui == UiKind::kMinimalUi) {
    env.push_back("LD_LIBRARY_PATH=" MINIMAL_UI_FOLDER ":" PROGRAM_FOLDER);
    env.push_back("MINIMAL_UI_EVENTS=" + events);
  } else {
    env.push_back("LD_LIBRARY_PATH=" PROGRAM_FOLDER);
    env.push_back("LAUNCHER_UI_AUTO=1");
    env.push_back("LAUNCHER_UI_EVENTS=" + events);
  }
  options.env = std::move(env);
  return options;
}

// Each run starts a new event file: an earlier run's lines are not its own.
fs::path freshEventFile(const TempInstall& install) {
  fs::path file = eventFileFor(install);
  std::error_code ignored;
  // A missing file is the normal case on a first run, hence the ignored error.
  fs::remove(file, ignored);
  return file;
}

}  // namespace

std::string launcherPath(const std::filesystem::path& path) {
  return kWindowsLauncher ? "Z:" + path.string() : path.string();
}

ChildProcess startUnderEmulator(const std::string& program, const std::vector<std::string>& args,
                                const ChildOptions& options) {
#if defined(LAUNCHER_EMULATOR)
  // scripts/wine-run execs the loader, so the child's process is the
  // program's own: killing it kills the program, its exit status is the
  // program's.
  std::vector<std::string> all = {"--prefix", LAUNCHER_WINEPREFIX, program};
  all.insert(all.end(), args.begin(), args.end());
  return ChildProcess(LAUNCHER_EMULATOR, all, options);
#else
  return ChildProcess(program, args, options);
#endif
}

std::string windowsMutexSeenAs(const std::string& name) {
#if defined(LAUNCHER_EMULATOR)
  ChildOptions options;
  options.pipeStdin = true;
  options.pipeStdout = true;
  ChildProcess holder = startUnderEmulator(WINDOWS_BIN_FOLDER "/named_mutex_holder.exe", {name}, options);
  std::string line = holder.readLine(std::chrono::seconds(120)).value_or("no answer");
  if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows line end
  holder.closeStdin();
  if (!holder.wait(std::chrono::seconds(60)).has_value()) ADD_FAILURE() << "the mutex holder did not end";
  return line;
#else
  ADD_FAILURE() << "no Windows build: " << name;
  return "";
#endif
}

bool launcherOrGameRuns() {
  if (kWindowsLauncher)
    return windowsMutexSeenAs("VarnoUpdate") != "created" || windowsMutexSeenAs("plork") != "created";
  return platform::openNamedMutex("VarnoUpdate") || platform::openNamedMutex("plork");
}

// Tests call this again with the same arguments to get the expected contents, so the result must
// depend on the arguments alone. The version seeds the noise, which makes data/common.bin differ
// from version to version.
std::map<std::string, std::string> versionFiles(int version, size_t size, size_t fillerSize) {
  std::string number = std::to_string(version);
  std::map<std::string, std::string> files = {
      {"data/common.bin", noise(size, static_cast<unsigned>(version))},
      {"data/v" + number + ".txt", "version " + number},
      {"readme.txt", "readme of " + number}};
  if (fillerSize > 0) {
    std::string line = "filler text of version " + number + "\n";
    std::string filler;
    // The loop below overshoots by less than one line before resize cuts it back, so this reserve
    // covers the longest the string gets.
    filler.reserve(fillerSize + line.size());
    while (filler.size() < fillerSize) filler += line;
    filler.resize(fillerSize);
    files["data/filler.txt"] = std::move(filler);
  }
  return files;
}

std::map<std::string, std::string> deltaVersionFiles(int version, size_t size, size_t fillerSize,
                                                     size_t newSize) {
  std::map<std::string, std::string> files = versionFiles(version, size, fillerSize);
  // The seed is fixed, unlike in versionFiles, so all versions start from the same bytes. For
  // version 1 the loop does nothing and the file equals the one versionFiles made.
  std::string common = noise(size, 1);
  // Edits accumulate: version 3 carries the marks of both 2 and 3, so each version differs from
  // the one before by a single mark.
  for (int v = 2; v <= version; ++v) {
    const std::string mark = "edit of version " + std::to_string(v);
    // With size 150000 and a 17-byte mark the modulus is 149983, giving offset 8198 for version 2
    // and 12297 for version 3. The modulus keeps the whole mark inside the data. When size is no
    // larger than the mark the offset is 0, and the substr below trims what replace added.
    size_t at = static_cast<size_t>(v) * 4099 % (size > mark.size() ? size - mark.size() : 1);
    common.replace(at, mark.size(), mark);
  }
  files["data/common.bin"] = common.substr(0, size);
  if (newSize > 0) files["data/new" + std::to_string(version) + ".bin"] = noise(newSize, 1000u + version);
  return files;
}

void prepareInstall(const TempInstall& install, const PatchServer& server) {
  install.write("launcher/update.cfg", server.updateConfig());
  install.write("launcher/operator.cfg", server.operatorConfig());
}

// Files beyond those listed go unnoticed. mismatch receives the first differing path in map order
// and is left alone on success; it may be null.
bool holdsFiles(const TempInstall& install, const std::map<std::string, std::string>& files,
                std::string* mismatch) {
  for (const auto& [name, contents] : files) {
    if (!install.exists(name) || slurp(install.path(name)) != contents) {
      if (mismatch != nullptr) *mismatch = name;
      return false;
    }
  }
  return true;
}

std::string expectedRecordText(int version) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<info>\r\n\t<version value=\"" +
         std::to_string(version) + "\"/>\r\n</info>\r\n";
}

LauncherRun::LauncherRun(const TempInstall& install, UiKind ui, std::vector<std::string> env,
                         const std::vector<std::string>& args)
    : ui_(ui),
      eventFile_(freshEventFile(install)),
      process_(startUnderEmulator(LAUNCHER_PROGRAM, args, launcherOptions(install, ui, std::move(env)))) {}

LauncherRun::~LauncherRun() {
  // The child, if it still runs, is ended by its own destructor.
  std::error_code ignored;
  fs::remove(eventFile_, ignored);
}

std::optional<ChildExit> LauncherRun::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (ui_ == UiKind::kConsoleUi) {
    // Until the end of output, so a full pipe never holds the launcher up.
    // Under Wine the output may never end: a wineserver the launcher
    // started keeps the pipe open after the launcher has gone, so the
    // launcher's end is looked for between the reads.
    while (std::chrono::steady_clock::now() < deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (kWindowsLauncher) left = std::min(left, std::chrono::milliseconds(200));
      if (process_.readLine(std::max(left, std::chrono::milliseconds(1)))) continue;
      if (!kWindowsLauncher || !process_.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the output may have ended
    }
  }
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return process_.wait(std::max(left, std::chrono::milliseconds(0)));
}

// offset_ moves only past complete lines. If the unread part is "a\nbc", "a" is stored, offset_
// grows by 2, and "bc" is read again by the next call. Until the file exists, the lines gathered
// so far are returned.
std::vector<std::string> LauncherRun::events() {
  std::ifstream in(eventFile_, std::ios::binary);
  if (in) {
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line still being written has no newline yet; it is read next time.
    size_t end = chunk.rfind('\n');
    if (end != std::string::npos) {
      std::istringstream complete(chunk.substr(0, end + 1));
      for (std::string line; std::getline(complete, line);) lines_.push_back(translate(line));
      offset_ += end + 1;
    }
  }
  return lines_;
}

std::vector<std::string> LauncherRun::fresh() {
  // Called for its effect on lines_. Because freshFrom_ is separate from offset_, calls to
  // events() or statuses() in between take nothing away from fresh().
  events();
  std::vector<std::string> out(lines_.begin() + static_cast<std::ptrdiff_t>(freshFrom_), lines_.end());
  freshFrom_ = lines_.size();
  return out;
}

std::vector<std::string> LauncherRun::statuses() { return statusesIn(events()); }

std::string LauncherRun::translate(const std::string& raw) const {
  if (ui_ != UiKind::kConsoleUi) return raw;
  // {"op":"setStatus","args":["DOWNLOADING."]} -> "setStatus DOWNLOADING."
  std::optional<JsonValue> value = parseJson(raw);
  const JsonValue* op = value ? value->find("op") : nullptr;
  const JsonValue* args = value ? value->find("args") : nullptr;
  // Kept as a visible line, so bad output shows up in the events instead of vanishing.
  if (op == nullptr || op->kind != JsonValue::Kind::kString) return "malformed " + raw;
  std::string line = op->text;
  if (args != nullptr) {
    // Arguments that are neither strings nor numbers are skipped.
    for (const JsonValue& arg : args->items) {
      if (arg.kind == JsonValue::Kind::kString || arg.kind == JsonValue::Kind::kNumber)
        line += " " + arg.text;
    }
  }
  return line;
}

std::vector<std::string> statusesIn(const std::vector<std::string>& events) {
  const std::string op = "setStatus ";
  std::vector<std::string> out;
  for (const std::string& line : events)
    if (line.rfind(op, 0) == 0) out.push_back(line.substr(op.size()));
  return out;
}

std::map<std::string, std::string> snapshot(const TempInstall& install) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(install.root())) {
    // Folders are not recorded, so an added or removed empty folder makes no difference to a
    // comparison.
    if (!entry.is_regular_file()) continue;
    std::string name = std::filesystem::relative(entry.path(), install.root()).string();
    if (name.rfind("launcher/update/", 0) == 0 || name.rfind("launcher/FileInfo.dat", 0) == 0) continue;
    out[name] = slurp(entry.path());
  }
  return out;
}

std::string firstDifference(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  for (const auto& [name, contents] : before) {
    auto found = after.find(name);
    if (found == after.end()) return name + " is gone";
    if (found->second != contents) return name + " changed";
  }
  for (const auto& [name, contents] : after)
    if (before.find(name) == before.end()) return name + " is new";
  return {};
}

bool loggedContaining(const std::vector<std::string>& events, const std::vector<std::string>& parts) {
  for (const std::string& line : events) {
    // The prefix matches both appendLog and appendLogA lines.
    if (line.rfind("appendLog", 0) != 0) continue;
    for (const std::string& part : parts)
      if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string logText(const std::vector<std::string>& events) {
  std::string text;
  for (const std::string& line : events)
    if (line.rfind("appendLog", 0) == 0) text += "  " + line + "\n";
  return text;
}

// On a timeout the event list is empty and statusOut keeps whatever the caller had in it.
std::vector<std::string> runToEnd(const TempInstall& install, bool check, std::string& statusOut) {
  std::vector<std::string> env = {"LAUNCHER_UI_TIMEOUT=120"};
  if (check) env.push_back("LAUNCHER_UI_THEN=check");
  LauncherRun launcher(install, UiKind::kConsoleUi, env);
  // Failing runs end within the stall limits (each mirror once, the
  // torrent's limit, the HTTP fallback) plus a margin for a slow machine.
  std::optional<ChildExit> end = launcher.wait(std::chrono::seconds(150));
  if (!end.has_value()) {
    launcher.kill();
    launcher.wait(std::chrono::seconds(10));
    ADD_FAILURE() << "the launcher did not end";
    return {};
  }
  // The exit code is not judged here; callers go by the status. A failed expectation still lets
  // the events be returned for the caller's message.
  EXPECT_TRUE(end->exited) << "signal " << end->signal;
  std::vector<std::string> statuses = launcher.statuses();
  statusOut = statuses.empty() ? "" : statuses.back();
  return launcher.events();
}
