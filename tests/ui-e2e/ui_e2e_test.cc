// The real launcher program end to end with each UI module in automatic
// mode: it updates a temporary installation from an update server on
// 127.0.0.1 (filled by the operator tool's release pipeline), checks and
// repairs the game files and starts a stand-in game client. What happened is
// read back from the UI's event file, the installation and the client's
// record. The desktop module also saves screenshots of its window.
// These tests take the user's real named mutexes, so they hold the CTest
// resource lock launcher_processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef DESKTOP_UI_FOLDER
#include <QColor>
#include <QImage>
#endif

#include "game-start/stand_in_client.h"
#include "patch_server.h"
#include "platform/named_mutex.h"
#include "support/child_process.h"
#include "support/file_contents.h"
#include "support/json_reader.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A common file of every version, one that version 2 replaces, and one
// that version 2 adds.
const std::map<std::string, std::string> kVersion1 = {
    {"data/common.bin", noise(300000, 1)},
    {"readme.txt", "readme of version 1"},
};
const std::map<std::string, std::string> kVersion2 = {
    {"readme.txt", "readme of version 2"},
    {"data/v2.txt", "added by version 2"},
};

// One call the UI object received, from the event file.
struct Event {
  std::string op;
  JsonValue args;
  std::string text() const {  // the first argument as a string
    return !args.items.empty() && args.items[0].kind == JsonValue::Kind::kString ? args.items[0].text : "";
  }
};

// Every line must be one JSON object {"op":..., "args":[...]}.
std::vector<Event> readEvents(const fs::path& file) {
  std::vector<Event> events;
  for (const std::string& line : readLines(file)) {
    std::optional<JsonValue> value = parseJson(line);
    const JsonValue* op = value ? value->find("op") : nullptr;
    const JsonValue* args = value ? value->find("args") : nullptr;
    EXPECT_TRUE(op != nullptr && args != nullptr && args->kind == JsonValue::Kind::kArray) << line;
    if (op == nullptr || args == nullptr) continue;
    events.push_back({op->text, *args});
  }
  return events;
}

std::vector<std::string> texts(const std::vector<Event>& events, const std::string& prefix) {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (e.op.rfind(prefix, 0) == 0) out.push_back(e.text());
  return out;
}

// How the launcher ended, and what its UI recorded.
struct LauncherRun {
  ChildExit exit;
  std::vector<Event> events;
  std::vector<std::string> statuses() const { return texts(events, "setStatus"); }
  std::vector<std::string> log() const { return texts(events, "appendLog"); }  // both encodings
};

struct UiModule {
  const char* name;
  const char* folder;  // holds its libUI.so
};

void PrintTo(const UiModule& ui, std::ostream* out) { *out << ui.name << " UI (" << ui.folder << ")"; }

std::vector<UiModule> uiModules() {
  std::vector<UiModule> modules = {{"console", CONSOLE_UI_FOLDER}};
#ifdef DESKTOP_UI_FOLDER
  modules.push_back({"desktop", DESKTOP_UI_FOLDER});
#endif
  return modules;
}

// An installation served by its own update server, with a stand-in game
// client as its VarnoMain.exe.
class UiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A launcher or game client left over from an aborted run would turn
    // every run into the "another launcher runs" case.
    ASSERT_FALSE(platform::openNamedMutex("VarnoUpdate")) << "a launcher of this user is running";
    ASSERT_FALSE(platform::openNamedMutex("plork")) << "a game client of this user is running";
    install_.write("launcher/update.cfg", server_.updateConfig());
    install_.write("launcher/operator.cfg", server_.operatorConfig());
    placeStandInClient(install_.path("VarnoMain.exe"));
    fs::create_directories(records_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(records_, ignored);
  }

  // Runs the launcher once in automatic mode with the module in folder.
  LauncherRun launch(const UiModule& ui, const std::string& name, std::vector<std::string> env) {
    fs::path events = records_ / (name + ".jsonl");
    env.push_back(std::string("LD_LIBRARY_PATH=") + ui.folder + ":" + LAUNCHER_BIN_FOLDER);
    env.push_back("LAUNCHER_UI_AUTO=1");
    env.push_back("LAUNCHER_UI_TIMEOUT=120");
    env.push_back("LAUNCHER_UI_EVENTS=" + events.string());
    ChildOptions options;
    options.env = env;
    options.cwd = install_.root().string();
    ChildProcess launcher(LAUNCHER_PROGRAM, {"varno"}, options);
    EXPECT_TRUE(launcher.started());
    LauncherRun result;
    std::optional<ChildExit> end = launcher.wait(180s);
    EXPECT_TRUE(end.has_value()) << "the launcher did not end";
    result.exit = end.value_or(ChildExit{false, -1, -1});
    result.events = readEvents(events);
    return result;
  }

  static void expectCleanExit(const LauncherRun& run) {
    EXPECT_TRUE(run.exit.exited) << "ended by signal " << run.exit.signal;
    EXPECT_EQ(run.exit.code, 0);
    // The launcher offers the player controls first, before it builds the
    // engine; the logic thread polls isReady from the moment the engine
    // exists, which is before the entry calls start: only polls may come
    // between.
    auto notPoll = [](const Event& e) { return e.op != "isReady"; };
    auto first = std::find_if(run.events.begin(), run.events.end(), notPoll);
    ASSERT_NE(first, run.events.end());
    EXPECT_EQ(first->op, "getObjExtension");
    ASSERT_EQ(first->args.items.size(), 1u);
    EXPECT_EQ(first->args.items[0].integer(), 1) << "the module found the launcher's controls unusable";
    EXPECT_EQ(first, run.events.begin()) << "the offer comes before the engine exists";
    auto second = std::find_if(first + 1, run.events.end(), notPoll);
    ASSERT_NE(second, run.events.end());
    EXPECT_EQ(second->op, "start");
    EXPECT_EQ(run.events.back().op, "destroy");
  }

  void expectInstalled(const std::map<std::string, std::string>& files) {
    // Compared as a whole, not printed: the files are large and binary.
    for (const auto& [name, contents] : files) EXPECT_TRUE(slurp(install_.path(name)) == contents) << name;
  }

  PatchServer server_;
  TempInstall install_;
  // Beside the installation, so the file check never sees these files.
  fs::path records_ = install_.root().parent_path() / (install_.root().filename().string() + "-records");
};

const std::vector<std::string> kUpdateStatuses = {"READY_UPDATE.", "DOWNLOADING.", "ARRANGEMENT.",
                                                  "EXTRACTING", "UPDATE_COMPLETE."};

class ScenarioTest : public UiEndToEnd, public ::testing::WithParamInterface<UiModule> {};

// A first run installs version 1. A byte of a file no later version touches
// is then damaged and version 2 (replacing one file, adding another) is
// published. The second run updates, checks and repairs the files, and
// starts the game.
TEST_P(ScenarioTest, UpdateCheckRepairAndStart) {
  const UiModule& ui = GetParam();
  server_.publish(1, kVersion1);
  LauncherRun first = launch(ui, "first", {});
  expectCleanExit(first);
  EXPECT_EQ(first.statuses(), kUpdateStatuses);
  expectInstalled(kVersion1);
  EXPECT_FALSE(install_.exists(kClientRecord)) << "the game started without being asked to";

  std::string damaged = kVersion1.at("data/common.bin");
  damaged[123456] = static_cast<char>(damaged[123456] ^ 0x01);
  install_.write("data/common.bin", damaged);
  server_.publish(2, kVersion2, "tar.zst");

  std::vector<std::string> env = {"LAUNCHER_UI_THEN=check,start"};
  fs::path statusFile = records_ / "status.txt";
  if (std::string(ui.name) == "desktop") env.push_back("LAUNCHER_UI_STATUS_FILE=" + statusFile.string());
  LauncherRun second = launch(ui, "second", env);
  expectCleanExit(second);
  std::vector<std::string> expected = kUpdateStatuses;
  expected.insert(expected.end(), {"FILE_CHECK_START.", "UPDATE_COMPLETE."});
  EXPECT_EQ(second.statuses(), expected);

  std::vector<std::string> log = second.log();
  for (const char* line :
       {"File crc error : data/common.bin", "file update : data/common.bin", "total count : 1"})
    EXPECT_TRUE(contains(log, line)) << line;
  expectInstalled(kVersion2);
  EXPECT_TRUE(slurp(install_.path("data/common.bin")) == kVersion1.at("data/common.bin")) << "not repaired";

  std::optional<ClientRecord> client = waitForClientRecord(install_.root());
  ASSERT_TRUE(client.has_value()) << "the game was not started";
  EXPECT_EQ(client->args, std::vector<std::string>{"plork"});
  EXPECT_EQ(fs::path(client->cwd), install_.root());

  // The window the desktop module showed, so this run used that module.
  if (std::string(ui.name) == "desktop") {
    std::vector<std::string> shown = readLines(statusFile);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "file-check-done\t-\tReady to play.");
  }
}

INSTANTIATE_TEST_SUITE_P(UiModules, ScenarioTest, ::testing::ValuesIn(uiModules()),
                         [](const ::testing::TestParamInfo<UiModule>& param) {
                           return std::string(param.param.name);
                         });

#ifdef DESKTOP_UI_FOLDER

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A PNG of a window: signature and header chunk, decodable, of a window's
// size, and not a single colour (a window that drew nothing).
void expectWindowPicture(const fs::path& file) {
  SCOPED_TRACE(file.string());
  std::string bytes = slurp(file);
  ASSERT_GT(bytes.size(), 1000u);
  ASSERT_EQ(bytes.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  uint32_t width = bigEndian32(bytes, 16);
  uint32_t height = bigEndian32(bytes, 20);
  EXPECT_GE(width, 300u);
  EXPECT_LE(width, 1280u);
  EXPECT_GE(height, 100u);
  EXPECT_LE(height, 1024u);
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(file.string()), "PNG"));
  EXPECT_EQ(static_cast<uint32_t>(image.width()), width);
  EXPECT_EQ(static_cast<uint32_t>(image.height()), height);
  QRgb first = image.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < image.height() && !varied; y += 3)
    for (int x = 0; x < image.width() && !varied; x += 3) varied = image.pixel(x, y) != first;
  EXPECT_TRUE(varied) << "the picture is one colour";
}

// A fresh installation updated through two versions, then checked. The
// pictures stay in the build folder for CI to keep.
TEST_F(UiEndToEnd, DesktopWindowAtEachMoment) {
  const fs::path shots = SCREENSHOT_FOLDER;
  fs::create_directories(shots);
  for (const fs::directory_entry& entry : fs::directory_iterator(shots))
    if (entry.path().extension() == ".png") fs::remove(entry.path());
  fs::path statusFile = shots / "status.txt";
  fs::remove(statusFile);

  server_.publish(1, kVersion1);
  server_.publish(2, kVersion2, "tar.zst");
  LauncherRun shot = launch({"desktop", DESKTOP_UI_FOLDER}, "shots",
                            {"LAUNCHER_UI_THEN=check", "LAUNCHER_UI_SCREENSHOTS=" + shots.string(),
                             "LAUNCHER_UI_STATUS_FILE=" + statusFile.string()});
  expectCleanExit(shot);
  expectInstalled(kVersion2);

  // The status text the window's label showed at each moment, in order.
  std::vector<std::string> shown = readLines(statusFile);
  const std::vector<std::string> wanted = {
      "downloading\tdownloading.png\tDownloading the update.",
      "downloading\tdownloading-2.png\tDownloading the update.",
      "update-complete\tupdate-complete.png\tReady to play.",
      "file-check-start\tfile-check-start.png\tChecking the game files.",
      "file-check-done\tfile-check-done.png\tReady to play.",
  };
  auto at = shown.begin();
  for (const std::string& line : wanted) {
    at = std::find(at, shown.end(), line);
    ASSERT_NE(at, shown.end()) << "missing or out of order: " << line;
  }
  EXPECT_EQ(shown.back(), wanted.back());
  for (const char* name : {"downloading.png", "update-complete.png", "file-check-done.png"})
    expectWindowPicture(shots / name);
}

// The player controls with the real launcher: a download from a throttled
// loopback web seed, paused by the automatic mode at 10 % for 3 s. The
// window's "time-left" and "paused" moments are kept beside the other
// pictures.
TEST(UiEndToEndControls, DesktopWindowWithTimeLeftAndPaused) {
  ASSERT_FALSE(platform::openNamedMutex("VarnoUpdate")) << "a launcher of this user is running";
  PatchServer server(150 * 1024);
  TempInstall install;
  install.write("launcher/update.cfg", server.updateConfig());
  install.write("launcher/operator.cfg", server.operatorConfig());
  const std::map<std::string, std::string> files = {{"data/big.bin", noise(1500 * 1024, 7)},
                                                    {"readme.txt", "readme"}};
  server.publish(1, files);
  const fs::path shots = fs::path(SCREENSHOT_FOLDER) / "controls";
  fs::remove_all(shots);
  fs::create_directories(shots);
  const fs::path statusFile = shots / "status.txt";
  ChildOptions options;
  options.env = {std::string("LD_LIBRARY_PATH=") + DESKTOP_UI_FOLDER + ":" + LAUNCHER_BIN_FOLDER,
                 "LAUNCHER_UI_AUTO=1",
                 "LAUNCHER_UI_TIMEOUT=200",
                 "LAUNCHER_UI_PAUSE=10:3",
                 "LAUNCHER_UI_SCREENSHOTS=" + shots.string(),
                 "LAUNCHER_UI_STATUS_FILE=" + statusFile.string()};
  options.cwd = install.root().string();
  ChildProcess launcher(LAUNCHER_PROGRAM, {"varno"}, options);
  std::optional<ChildExit> end = launcher.wait(240s);
  ASSERT_TRUE(end.has_value()) << "the launcher did not end";
  EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
  for (const auto& [name, contents] : files) EXPECT_TRUE(slurp(install.path(name)) == contents) << name;
  const std::vector<std::string> shown = readLines(statusFile);
  // The time left may be shown first before or after the pause: the
  // launcher estimates only once it has seen enough of the download.
  auto downloading =
      std::find(shown.begin(), shown.end(), "downloading\tdownloading.png\tDownloading the update.");
  auto complete =
      std::find(shown.begin(), shown.end(), "update-complete\tupdate-complete.png\tReady to play.");
  ASSERT_NE(downloading, shown.end());
  ASSERT_NE(complete, shown.end());
  for (const char* line : {"time-left\ttime-left.png\tDownloading the update.",
                           "paused\tpaused.png\tPaused: Downloading the update."}) {
    auto at = std::find(downloading, complete, line);
    EXPECT_NE(at, complete) << "missing between the download's start and the end: " << line;
  }
  for (const char* name : {"time-left.png", "paused.png"}) expectWindowPicture(shots / name);
}

#endif  // DESKTOP_UI_FOLDER

}  // namespace
