#include "shell/entry.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/logic_thread.h"
#include "launcher/ui_extension.h"
#include "launcher/ui_module.h"
#include "options/operator_settings.h"
#include "platform/module_loader.h"
#include "platform/named_mutex.h"
#include "platform/process_list.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "shell/game_start.h"
#include "shell/interface_handler.h"
#include "torrent/torrent_thread.h"

namespace {

constexpr const char* kRequiredArgument = "varno";
constexpr const char* kGameRunningMutex = "plork";
constexpr const char* kSingleInstanceMutex = "VarnoUpdate";
constexpr const char* kUiModule = "UI";
constexpr const char* kLauncherProgram = "launcher";
constexpr std::chrono::milliseconds kTerminationPassWait{50};
constexpr std::chrono::milliseconds kTerminationExitWait{2000};

using GetObjFunction = launcherUIInterface* (*)();

// The objects built after the UI object, destroyed in reverse order by the
// destructor: callbacks, the controls' way to the engine, engine, torrent
// side. The InterfaceHandler, the UI object and the player controls outlive
// this (they are declared before it in launcherMain).
struct Running {
  explicit Running(PlayerControls& playerControls) : controls(playerControls) {}
  PlayerControls& controls;
  std::optional<torrentThread> torrent;
  std::optional<launcherLogicThread> engine;
  LauncherCallbacks callbacks;

  ~Running() {
    callbacks.startGame = nullptr;
    callbacks.checkFiles = nullptr;
    controls.detach();
    engine.reset();
    torrent.reset();
  }
};

}  // namespace

bool terminateOtherLaunchers() {
  std::optional<std::vector<platform::ProcessEntry>> processes = platform::listUserProcesses();
  if (!processes) return false;
  // "launcher" here, "launcher.exe" in any letter case on Windows.
  const std::string launcher = platform::executableFileName(kLauncherProgram);
  const auto isLauncher = [&launcher](std::string_view name) {
    return platform::sameExecutableName(name, launcher);
  };
  bool hit = false;
  for (const platform::ProcessEntry& process : *processes) {
    if (!isLauncher(process.executableName)) continue;
    platform::ProcessHandle handle = platform::openProcessForTermination(process.pid);
    // The name is read again through the opened process, so an id reused
    // since the listing is left alone.
    if (!handle.valid() || !isLauncher(platform::processExecutableName(process.pid))) continue;
    hit = true;
    // Waiting for the end means its hold on "VarnoUpdate" is gone when the
    // mutex is created again; the signal only starts the process's exit.
    if (handle.terminate()) handle.waitForExit(kTerminationExitWait);
  }
  return hit;
}

int launcherMain(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kRequiredArgument) != 0) return -1;
  if (platform::openNamedMutex(kGameRunningMutex)) return 0;

  platform::ModuleHandle module = platform::loadModule(kUiModule);
  if (module == nullptr) return -1;
  auto getObj = platform::findFunction<GetObjFunction>(module, "getObj");
  if (getObj == nullptr) return -1;
  launcherUIInterface* created = getObj();
  if (created == nullptr) return -1;

  // Declared first, released last: the single-instance mutex is held until
  // everything else has been taken down.
  platform::NamedMutex singleInstance;
  // Before the UI object, which may call the controls until it is destroyed.
  PlayerControls controls(platform::narrow(workPath(L"launcher/player.cfg")));
  // The only strong reference; the virtual destructor frees the object
  // inside the module.
  std::shared_ptr<launcherUIInterface> ui(created);
  // The extension's handshake comes before start(), and before the engine
  // exists: the controls keep what is asked for until it is attached.
  const LauncherUIExtension* extension = nullptr;
  if (auto extend = platform::findFunction<GetObjExtensionFunction>(module, kGetObjExtensionSymbol))
    extension = usableExtension(extend(created, controls.table()));
  InterfaceHandler handler(ui, extension);
  Running objects(controls);
  try {
    objects.torrent.emplace(handler, OperatorSettings::instance());
    objects.engine.emplace(&*objects.torrent, &handler);
  } catch (const std::exception&) {
    // A thread that cannot be created ends the start.
    return -1;
  }
  launcherLogicThread* engine = &*objects.engine;
  controls.attach(engine);
  objects.callbacks.checkFiles = [engine] { engine->checkFiles(); };
  // The handler outlives the callbacks, so the game start may log through it.
  objects.callbacks.startGame = [&handler] { startGame(&handler); };

  handler.start(argc, argv, &objects.callbacks);
  if (handler.shouldStop(kReasonStartup) != 0) return -1;

  if (platform::createNamedMutex(kSingleInstanceMutex, singleInstance) ==
      platform::CreateOutcome::kAlreadyExisted) {
    if (handler.askUser(kQuestionEndOtherLauncher) != kAskUserYes) return -1;
    while (terminateOtherLaunchers()) std::this_thread::sleep_for(kTerminationPassWait);
    platform::createNamedMutex(kSingleInstanceMutex, singleInstance);
  }

  return handler.run();
}
