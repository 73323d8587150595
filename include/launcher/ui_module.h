// The UI module interface: what a window (or terminal) module must provide
// for the launcher to run, and the two callbacks the launcher hands it.
//
// A UI module is a shared library named lib<Name>.so (the launcher loads
// "UI", i.e. libUI.so) that exports getObj(). getObj returns a new object
// implementing launcherUIInterface; the launcher takes ownership and
// destroys it through the virtual destructor, so memory allocated by the
// module is freed by the module.
//
// Threads: start() and run() are called on the launcher's main thread, and
// run() keeps that thread until the window closes. Every other operation
// may be called from any thread (logic, torrent, file-check threads) while
// run() executes; implementations must be thread-safe and must not block
// the caller for long.
//
// What the launcher tells the module (status words, failure codes, the
// reasons of shouldStop and the questions of askUser) is in
// launcher/status.h, which this header includes.
//
// Text: wide strings are Unicode. Narrow strings (argv, appendLogA) are in
// the launcher's narrow encoding: the multibyte encoding of the locale the
// launcher set from its environment at start, or UTF-8 when that locale is
// the plain C/POSIX one.
//
// The declaration order of the virtual functions is the binary interface:
// do not reorder, insert or remove any of them. What a UI needs beyond
// them (pause and resume, transfer limits, the time left) comes through the
// optional, versioned extension of launcher/ui_extension.h.
#ifndef LAUNCHER_UI_MODULE_H
#define LAUNCHER_UI_MODULE_H

#include <cstdint>
#include <functional>
#include <string>

#include "launcher/status.h"

// The two actions the UI may trigger. Owned by the launcher and valid from
// start() until the UI object is destroyed; the UI may call them from any
// of its threads. checkFiles starts a check on a thread of its own and
// returns at once; startGame starts the game client and returns.
struct LauncherCallbacks {
  std::function<void()> checkFiles;
  std::function<void()> startGame;
};

class launcherUIInterface {
 public:
  virtual ~launcherUIInterface() = default;
  // True once the launcher may begin its update tasks; polled every 100 ms.
  virtual bool isReady() = 0;
  // argv holds argc narrow strings (program path, "varno", ...); callbacks
  // stays valid until the object is destroyed.
  virtual void start(int argc, char** argv, LauncherCallbacks* callbacks) = 0;
  // Runs the UI on the calling thread until the user closes it; the result
  // becomes the launcher's exit code.
  virtual int run() = 0;
  virtual void appendLog(const std::wstring& line) = 0;
  virtual void appendLogA(const std::string& line) = 0;
  // Nonzero means stop; see the kReason constants.
  virtual int shouldStop(int reason) = 0;
  // kAskUserYes is the affirmative answer; see the kQuestion constants.
  virtual int askUser(int question) = 0;
  virtual void setCurrentProgress(int64_t done, int64_t total) = 0;
  virtual void setTotalProgress(int64_t done, int64_t total) = 0;
  virtual void setStepText(const std::wstring& text) = 0;
  virtual void setDownloadRate(int bytesPerSecond) = 0;
  // One of the status words of launcher/status.h, possibly with a detail.
  virtual void setStatus(const std::wstring& status) = 0;
  // 1 while the installation may be played, 0 while an update or check runs.
  virtual void setGameReady(int ready) = 0;
};

extern "C" {
// Exported by every UI module. Returns a new object, or null on failure.
launcherUIInterface* getObj();
}

#endif  // LAUNCHER_UI_MODULE_H
