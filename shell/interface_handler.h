// InterfaceHandler: the one way every part of the launcher talks to the UI
// object. It is the engine's sink (and through it the torrent side's), and
// the entry's and the game start's way to the UI. It holds only a weak
// reference: each call promotes it for the duration of that call and is
// skipped (returning 0 / false) once the UI object is gone. Copies share
// the same weak target. The engine's time left and pause state go to the
// module's extension table (launcher/ui_extension.h) when the module gave
// one, under the same promotion, so they too stop once the object is gone.
//
// PlayerControls: the launcher's side of that extension, the controls table
// handed to the module (pause, resume, limits), forwarding to the engine.
// The module gets the table before the engine exists and may call it from
// any of its threads until the UI object is destroyed: what is asked for
// before the engine is attached is kept and applied when it is; after the
// engine is detached a call changes nothing.
//
// Both are owned by the entry, which declares them before the torrent side
// and the engine (PlayerControls before the UI object too), so they outlive
// those. InterfaceHandler is called from every thread (main, logic,
// torrent, file check, archive progress callback); it takes no lock of its
// own, the only shared state is the UI object's atomic reference count.
// PlayerControls is called from the UI's threads and from the main thread
// (attach, detach); its mutex guards the engine pointer and what is kept.
#ifndef LAUNCHER_SHELL_INTERFACE_HANDLER_H
#define LAUNCHER_SHELL_INTERFACE_HANDLER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/engine_sink.h"
#include "launcher/ui_extension.h"
#include "launcher/ui_module.h"
#include "options/player_settings.h"

class launcherLogicThread;

class InterfaceHandler : public EngineSink {
 public:
  // extension is the table the module's getObjExtension returned for ui, or
  // null; it is used only while ui lives.
  explicit InterfaceHandler(const std::shared_ptr<launcherUIInterface>& ui,
                            const LauncherUIExtension* extension = nullptr)
      : ui_(ui), extension_(extension) {}
  InterfaceHandler(const InterfaceHandler&) = default;
  InterfaceHandler& operator=(const InterfaceHandler&) = default;
  ~InterfaceHandler() override = default;

  // The sink's operations, forwarded to the UI object; a test may override
  // them to observe them.
  int askUser(int question) override;
  void setCurrentProgress(int64_t done, int64_t total) override;
  void setTotalProgress(int64_t done, int64_t total) override;
  void setStepText(const std::wstring& text) override;
  void setDownloadRate(int bytesPerSecond) override;
  void setStatus(const std::wstring& status) override;
  void setGameReady(int ready) override;
  bool isReady() override;
  void appendLog(const std::wstring& line) override;
  void appendLogA(const std::string& line) override;
  int shouldStop(int reason) override;
  // To the extension table; skipped without one.
  void setTimeLeft(int64_t seconds) override;
  void setPaused(bool paused) override;

  // The entry's own calls.
  void start(int argc, char** argv, LauncherCallbacks* callbacks);
  // 0 when the UI object is gone.
  int run();

  // The same weak target, for holders that need their own copy.
  std::weak_ptr<launcherUIInterface> target() const { return ui_; }

 private:
  std::weak_ptr<launcherUIInterface> ui_;
  const LauncherUIExtension* extension_ = nullptr;
};

// A module's extension table that can be used: at least as long as its
// first version's header fields; null otherwise.
const LauncherUIExtension* usableExtension(const LauncherUIExtension* extension);

class PlayerControls {
 public:
  // settingsPath: where the limits are read from while no engine is
  // attached (the file the engine reads when it is built).
  explicit PlayerControls(std::string settingsPath);
  PlayerControls(const PlayerControls&) = delete;
  PlayerControls& operator=(const PlayerControls&) = delete;

  // Stays valid as long as this object.
  const LauncherControls* table() const { return &table_; }

  // From now on the controls reach engine; a pause or limits asked for
  // before are applied to it first. Main thread.
  void attach(launcherLogicThread* engine);
  // From now on the controls reach nothing; returns once no call reaches
  // the engine any more. Main thread, before the engine is destroyed.
  void detach();

  // The table's operations (also callable directly).
  void setPaused(bool paused);
  void setLimits(int64_t downloadKiBs, int64_t uploadKiBs);
  bool getLimits(int64_t* downloadKiBs, int64_t* uploadKiBs);

 private:
  const std::string settingsPath_;
  LauncherControls table_{};
  std::mutex mutex_;
  // Guarded by mutex_.
  launcherLogicThread* engine_ = nullptr;
  bool detached_ = false;
  std::optional<bool> pendingPause_;
  std::optional<PlayerSettings> pendingLimits_;
};

#endif  // LAUNCHER_SHELL_INTERFACE_HANDLER_H
