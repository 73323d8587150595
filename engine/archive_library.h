// ArchiveLibrary: the launcher's side of the archive module (libQvMain.so).
// Loads the module, registers the launcher's twelve callbacks with it, runs
// one extraction for the patch cycle and cancels a running one at shutdown.
//
// Owned by the engine: built in its constructor (the start-up thread),
// extract() is called on the logic thread, cancel() in the engine's
// destructor on the thread that destroys it, after the running flag is
// cleared and before the logic thread is joined; cancel() may run while
// extract() does. The module is never unloaded.
#ifndef LAUNCHER_ENGINE_ARCHIVE_LIBRARY_H
#define LAUNCHER_ENGINE_ARCHIVE_LIBRARY_H

#include <cstdint>
#include <string>

#include "launcher/archive_module.h"
#include "platform/module_loader.h"

class EngineSink;

// The user data of one extraction: where its progress goes. Lives on the
// extracting thread's stack for the duration of the ExtractEx call.
struct ExtractProgress {
  EngineSink* handler;   // the engine's; progress is skipped when null
  int32_t index;         // 1-based position of the version among the pending ones
  int32_t pendingCount;  // number of pending versions of this update
};

class ArchiveLibrary {
 public:
  // Loads "QvMain" through the loader's normal search. A module that does
  // not load leaves the object empty; nothing is reported.
  ArchiveLibrary();
  // Loads the module from exactly this file; for tests.
  explicit ArchiveLibrary(const std::string& moduleFile);

  // The module may keep the address of callbacks_, so the object stays put.
  ArchiveLibrary(const ArchiveLibrary&) = delete;
  ArchiveLibrary& operator=(const ArchiveLibrary&) = delete;

  bool loaded() const { return module_ != nullptr; }

  // Unpacks every entry of the archive into the destination (mask "*.*"),
  // reporting progress of version `index` of `pendingCount` to the handler.
  // Blocks until the module is done or cancelled. False when the module or
  // its ExtractEx is missing (nothing is called then) and when ExtractEx
  // reports a failure; the paths are narrow.
  bool extract(const std::string& archivePath, const std::string& destination, EngineSink* handler, int index,
               int pendingCount);

  // Calls the module's Cancel when it has one: a running extract() returns
  // soon, and one that starts later returns at once. Without Cancel this
  // does nothing and a running extraction ends by itself.
  void cancel();

  // Callback 9. userData is an ExtractProgress. Reports current progress
  // (p, 100000) and overall progress (index*100 - 50 + p/2000,
  // pendingCount*100): the extraction fills the second half of the
  // version's 100 units.
  static void onExtractProgress(void* userData, intptr_t ignored, uint32_t progress);

 private:
  void initialise();

  platform::ModuleHandle module_ = nullptr;
  ExtractExFn extractEx_ = nullptr;  // null when the module lacks it
  CancelFn cancel_ = nullptr;        // null when the module lacks it
  ArchiveCallbacks callbacks_{};     // registered with the module; read by it from any call
};

#endif  // LAUNCHER_ENGINE_ARCHIVE_LIBRARY_H
