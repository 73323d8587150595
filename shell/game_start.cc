#include "shell/game_start.h"

#include <string>

#include "platform/process_start.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "shell/interface_handler.h"
#include "token/launch_cipher.h"

namespace {

constexpr const wchar_t* kGameClient = L"VarnoMain.exe";

std::string timeStamp(const std::tm& localTime) {
  char text[32] = {};
  size_t length = std::strftime(text, sizeof text, "%Y%m%d%H%M", &localTime);
  return std::string(text, length);
}

void logLine(InterfaceHandler* log, const std::wstring& line) {
  if (log != nullptr) log->appendLog(line);
}

}  // namespace

LaunchToken buildLaunchToken(const std::wstring& argument, std::string_view key, const std::tm& localTime) {
  if (argument.find_first_of(L"/-") == std::wstring::npos) return {LaunchTokenOutcome::unchanged, argument};
  std::string plain = platform::narrow(argument);
  if (plain.size() > kMaxSealedArgumentBytes) return {LaunchTokenOutcome::tooLong, {}};
  plain += "/";
  plain += timeStamp(localTime);
  std::string sealed;
  if (!sealLaunchText(plain, key, sealed)) return {LaunchTokenOutcome::noKey, {}};
  return {LaunchTokenOutcome::sealed, platform::widen(lowerHex(sealed))};
}

std::wstring launchModeWord() {
  std::wstring word = L"plork ";
  if (fileExists(workPath(L"data/test.enc"))) word = L"mintdew7 ";
  if (fileExists(workPath(L"data/internal.txt"))) word = L"goldfern ";
  return word;
}

std::wstring gameClientPath(bool sixtyFourBitSystem) {
  // A folder counts as present: fileExists only says no for a missing path.
  if (!fileExists(workPath(L"Bin"))) return kGameClient;
  return workPath(sixtyFourBitSystem ? L"Bin/x64/VarnoMain.exe" : L"Bin/x86/VarnoMain.exe");
}

GameLaunch prepareGameLaunch(const GameStartContext& context) {
  GameLaunch launch;
  launch.parameters = launchModeWord();
  // Only the third argument is handed on; further ones are not.
  if (context.launcherArguments.size() > 2) {
    std::wstring argument = platform::widen(context.launcherArguments[2]);
    LaunchToken token = buildLaunchToken(argument, context.tokenKey, context.localTime);
    switch (token.outcome) {
      case LaunchTokenOutcome::unchanged:
      case LaunchTokenOutcome::sealed:
        launch.parameters += token.text;
        break;
      case LaunchTokenOutcome::tooLong:
        logLine(context.log, L"The launch argument is too long for the launch token (" +
                                 std::to_wstring(platform::narrow(argument).size()) + L" bytes, at most " +
                                 std::to_wstring(kMaxSealedArgumentBytes) +
                                 L"); the game starts without it.");
        break;
      case LaunchTokenOutcome::noKey:
        logLine(context.log,
                L"No launch token key is set (token.key in launcher/operator.cfg); the game starts "
                L"without the launch argument.");
        break;
    }
  }
  launch.program = gameClientPath(context.sixtyFourBitSystem);
  return launch;
}

bool startGameWith(const GameStartContext& context) {
  GameLaunch launch = prepareGameLaunch(context);
  return platform::startProgram(launch.program, launch.parameters);
}
