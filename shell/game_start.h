// The game start: what the launcher starts when the player asks to play,
// and the launch token it hands the game client.
//
// The game client is started with a parameters text: a launch mode word
// with its blank, chosen from marker files of the installation, then the
// launcher's own third command-line argument, sealed into a token when it
// holds "/" or "-". The token's key comes from the operator's settings
// (token.key); without it, or when the argument is too long for the token,
// the argument is left out and the log says why. The argument itself is
// never logged.
//
// A client whose file in the installation begins with "MZ" is a Windows
// program: it is started through the operator's runner (game.runner and
// game.runner_args), the runner getting its arguments, the client's path
// and the client's own arguments. A client or runner that cannot be
// started is logged with the reason. The started program's standard input
// is /dev/null and its output and errors go to launcher/game-client.log
// (kClientLog), never to the launcher's own streams.
//
// startGame is the UI's startGame callback and runs on whatever UI thread
// calls it; it touches only the file system, the clock and process
// creation, so it may run beside the update tasks and the file check. The
// other functions are its testable parts; any thread.
#ifndef LAUNCHER_SHELL_GAME_START_H
#define LAUNCHER_SHELL_GAME_START_H

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

class InterfaceHandler;

// The longest narrow argument whose token fits the 1000-byte rooms of the
// game client's reader (plain text and its hexadecimal form, each with a
// terminating zero): 2 * (486 + 13) + 1 = 999.
inline constexpr size_t kMaxSealedArgumentBytes = 486;

enum class LaunchTokenOutcome {
  unchanged,  // no "/" or "-": the argument itself
  sealed,     // the sealed, hexadecimal token
  tooLong,    // would need sealing but does not fit; nothing to pass
  noKey,      // would need sealing but no key is configured; nothing to pass
};

struct LaunchToken {
  LaunchTokenOutcome outcome = LaunchTokenOutcome::unchanged;
  std::wstring text;  // empty for tooLong and noKey
};

// The argument unchanged when it holds neither "/" nor "-"; otherwise
// narrow(argument) + "/" + localTime as "%Y%m%d%H%M", sealed with key
// (launch_cipher.h) and written as lowercase hexadecimal: 2 * (n + 13)
// digits for an n-byte narrow argument.
LaunchToken buildLaunchToken(const std::wstring& argument, std::string_view key, const std::tm& localTime);

// The mode word with its blank: "plork ", "mintdew7 " when data/test.enc
// exists, "goldfern " when data/internal.txt exists (winning over both).
std::wstring launchModeWord();

// "VarnoMain.exe" as a bare name without a Bin entry in the installation;
// with one, the work path of the x64 build on a 64-bit system, of the x86
// build otherwise. Whether that file exists is not looked at.
std::wstring gameClientPath(bool sixtyFourBitSystem);

// True when path is a regular file beginning with the two bytes "MZ", the
// mark of a Windows (DOS, PE) program. A symbolic link is followed, as the
// start itself would follow it.
bool isWindowsProgram(const std::string& path);

// Where the started program's standard output and error go, below the
// installation folder: truncated at each start, opened through no symbolic
// link, appended to (so a client still running from an earlier start writes
// at the end, not into a hole).
inline constexpr const wchar_t* kClientLog = L"launcher/game-client.log";

// Everything one game start depends on beyond the installation folder.
struct GameStartContext {
  std::vector<std::string> launcherArguments;  // the launcher's argv, program path first
  std::string tokenKey;                        // empty when none is configured
  std::tm localTime{};                         // for the token's time stamp
  bool sixtyFourBitSystem = true;
  std::string runner;                        // game.runner; empty when none is configured
  std::vector<std::string> runnerArguments;  // game.runner_args, already split
  // Receives the lines about a left-out argument and a failed start; may be
  // null.
  InterfaceHandler* log = nullptr;
};

struct GameLaunch {
  std::wstring program;  // as gameClientPath names it
  std::wstring parameters;
  // The client's file in the installation, absolute: program itself, or for
  // the bare name its work path. A bare name found only on PATH is not
  // looked at here, so it is never handed to a runner.
  std::wstring clientFile;
  bool windowsProgram = false;  // isWindowsProgram(clientFile)
};

// What would be started: program and parameters text, and whether the
// client is a Windows program. Logs a left-out argument.
GameLaunch prepareGameLaunch(const GameStartContext& context);

// prepareGameLaunch, then the detached start (platform/process_start.h):
// a Windows client with a runner configured as
//   runner runnerArguments... clientFile clientArguments...
// (a bare runner name looked up on PATH only), anything else directly as
// program. True when the runner or the client was executed; otherwise one
// log line says why (a Windows client without a runner names game.runner).
bool startGameWith(const GameStartContext& context);

// The UI's startGame callback: the launcher's command line from the
// process, the key and the runner from the installation's operator
// settings, the local time and the system's word size. A failed start is
// reported through log only.
void startGame(InterfaceHandler* log = nullptr);

#endif  // LAUNCHER_SHELL_GAME_START_H
