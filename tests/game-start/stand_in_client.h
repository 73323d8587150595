// Helpers of the game-start tests around the stand-in game client
// (stand_in_game_client.cc): putting it into an installation, waiting for
// its record and reading it, and checking that no child is left behind.
// Header-only, for this folder's tests; main thread.
#ifndef LAUNCHER_TESTS_GAME_START_STAND_IN_CLIENT_H
#define LAUNCHER_TESTS_GAME_START_STAND_IN_CLIENT_H

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ClientRecord {
  pid_t pid = 0;
  pid_t sid = 0;
  std::string cwd;
  std::string exe;
  std::vector<std::string> args;  // after argv[0]
  std::string stdinTarget;        // what descriptor 0 leads to ("/dev/null", a file, "pipe:[...]")
  std::string stdoutTarget;
  std::string stderrTarget;
  std::vector<std::string> env;  // "NAME=value" of the variables beginning "STAND_IN_"
};

inline constexpr const char* kClientRecord = "stand-in-client.txt";
inline constexpr const char* kClientHold = "stand-in-client.hold";

// Copies the stand-in client to target (folders created), executable.
inline void placeStandInClient(const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(STAND_IN_GAME_CLIENT, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

// The record the client wrote into folder, once it is there (10 s at most).
inline std::optional<ClientRecord> waitForClientRecord(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kClientRecord;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ClientRecord record;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (name == "pid") record.pid = std::stoi(value);
    if (name == "sid") record.sid = std::stoi(value);
    if (name == "cwd") record.cwd = value;
    if (name == "exe") record.exe = value;
    if (name == "arg") record.args.push_back(value);
    if (name == "stdin") record.stdinTarget = value;
    if (name == "stdout") record.stdoutTarget = value;
    if (name == "stderr") record.stderrTarget = value;
    if (name == "env") record.env.push_back(value);
  }
  return record;
}

// True when this process has no child at all, running or zombie: the start
// must neither keep the game client as its child nor leave the
// intermediate process unreaped.
inline bool hasNoChildProcess() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

#endif  // LAUNCHER_TESTS_GAME_START_STAND_IN_CLIENT_H
