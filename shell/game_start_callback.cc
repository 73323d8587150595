// The production binding of the game start, apart from its testable parts
// so that they link without the installation's settings.
#include "options/operator_settings.h"
#include "platform/command_line.h"
#include "platform/local_time.h"
#include "platform/system_bitness.h"
#include "shell/game_start.h"

void startGame(InterfaceHandler* log) {
  GameStartContext context;
  context.launcherArguments = platform::processArguments();
  const OperatorSettings& settings = OperatorSettings::instance();
  context.tokenKey = settings.tokenKey;
  context.runner = settings.gameRunner;
  context.runnerArguments = settings.gameRunnerArgs;
  context.localTime = platform::localTimeNow();
  context.sixtyFourBitSystem = platform::is64BitSystem();
  context.log = log;
  startGameWith(context);
}
