// InterfaceHandler: the one way every part of the launcher talks to the UI
// object. It holds only a weak reference: each call promotes it for the
// duration of that call and is skipped (returning 0 / false) once the UI
// object is gone. Copies share the same weak target.
//
// Owned by the entry; the torrent side keeps a copy. Called from every
// thread (main, logic, torrent, file check, archive progress callback); it
// takes no lock of its own, the only shared state is the UI object's
// atomic reference count.
#ifndef LAUNCHER_SHELL_INTERFACE_HANDLER_H
#define LAUNCHER_SHELL_INTERFACE_HANDLER_H

#include <cstdint>
#include <memory>
#include <string>

#include "launcher/ui_module.h"

class InterfaceHandler {
 public:
  explicit InterfaceHandler(const std::shared_ptr<launcherUIInterface>& ui) : ui_(ui) {}
  InterfaceHandler(const InterfaceHandler&) = default;
  InterfaceHandler& operator=(const InterfaceHandler&) = default;
  virtual ~InterfaceHandler() = default;

  // Forwarded UI operations; virtual so a test can observe them.
  virtual int askUser(int question);
  virtual void setCurrentProgress(int64_t done, int64_t total);
  virtual void setTotalProgress(int64_t done, int64_t total);
  virtual void setStepText(const std::wstring& text);
  virtual void setDownloadRate(int bytesPerSecond);
  virtual void setStatus(const std::wstring& status);
  virtual void setGameReady(int ready);

  bool isReady();
  void start(int argc, char** argv, LauncherCallbacks* callbacks);
  // 0 when the UI object is gone.
  int run();
  void appendLog(const std::wstring& line);
  void appendLogA(const std::string& line);
  int shouldStop(int reason);

  // The same weak target, for holders that need their own copy.
  std::weak_ptr<launcherUIInterface> target() const { return ui_; }

 private:
  std::weak_ptr<launcherUIInterface> ui_;
};

#endif  // LAUNCHER_SHELL_INTERFACE_HANDLER_H
