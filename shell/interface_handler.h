// InterfaceHandler: the one way every part of the launcher talks to the UI
// object. It is the engine's sink (and through it the torrent side's), and
// the entry's and the game start's way to the UI. It holds only a weak
// reference: each call promotes it for the duration of that call and is
// skipped (returning 0 / false) once the UI object is gone. Copies share
// the same weak target.
//
// Owned by the entry, which declares it before the torrent side and the
// engine, so it outlives both. Called from every thread (main, logic,
// torrent, file check, archive progress callback); it takes no lock of its
// own, the only shared state is the UI object's atomic reference count.
#ifndef LAUNCHER_SHELL_INTERFACE_HANDLER_H
#define LAUNCHER_SHELL_INTERFACE_HANDLER_H

#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine_sink.h"
#include "launcher/ui_module.h"

class InterfaceHandler : public EngineSink {
 public:
  explicit InterfaceHandler(const std::shared_ptr<launcherUIInterface>& ui) : ui_(ui) {}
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

  // The entry's own calls.
  void start(int argc, char** argv, LauncherCallbacks* callbacks);
  // 0 when the UI object is gone.
  int run();

  // The same weak target, for holders that need their own copy.
  std::weak_ptr<launcherUIInterface> target() const { return ui_; }

 private:
  std::weak_ptr<launcherUIInterface> ui_;
};

#endif  // LAUNCHER_SHELL_INTERFACE_HANDLER_H
