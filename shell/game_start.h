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

// Everything one game start depends on beyond the installation folder.
struct GameStartContext {
  std::vector<std::string> launcherArguments;  // the launcher's argv, program path first
  std::string tokenKey;                        // empty when none is configured
  std::tm localTime{};                         // for the token's time stamp
  bool sixtyFourBitSystem = true;
  InterfaceHandler* log = nullptr;  // receives the lines about a left-out argument; may be null
};

struct GameLaunch {
  std::wstring program;
  std::wstring parameters;
};

// What would be started: program and parameters text. Logs a left-out
// argument.
GameLaunch prepareGameLaunch(const GameStartContext& context);

// prepareGameLaunch, then the detached start (platform/process_start.h).
// True when the game client was executed.
bool startGameWith(const GameStartContext& context);

// The UI's startGame callback: the launcher's command line from the
// process, the key from the installation's operator settings, the local
// time and the system's word size. The start's result is not reported.
void startGame(InterfaceHandler* log = nullptr);

#endif  // LAUNCHER_SHELL_GAME_START_H
