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

// What one extract() call ended with: the module's ARCHIVE_ code, or
// kNoModule when there was nothing to call. It reads as true exactly on
// ARCHIVE_OK, so a caller that only asks whether the archive was unpacked
// keeps writing `if (library.extract(...))`; the conversion is implicit for
// callers that store that answer as a bool. The code itself is read from
// `code`: the conversion to int is deleted, so it can never be mistaken for
// the truth value.
struct ExtractOutcome {
  static constexpr int kNoModule = -1;
  int code = kNoModule;

  bool ok() const { return code == ARCHIVE_OK; }
  operator bool() const { return ok(); }  // NOLINT(google-explicit-constructor): see above
  operator int() const = delete;
};

// What an ARCHIVE_ code means, for the log ("corrupt or truncated archive
// data"); kNoModule and unknown codes are described too.
std::string archiveCodeMeaning(int code);

// The user data of one extraction: where its progress goes. Lives on the
// extracting thread's stack for the duration of the ExtractEx call.
struct ExtractProgress {
  EngineSink* handler;   // the engine's; progress is skipped when null
  int32_t index;         // 1-based position of the version among the pending ones
  int32_t pendingCount;  // number of pending versions of this update
};

// The callback table the launcher hands the module: every slot set, the
// two that expect an answer given a fixed one, progress to onProgress. The
// archive fuzz target runs the module with the same table.
ArchiveCallbacks launcherCallbackTable(decltype(ArchiveCallbacks::onExtractProgress) onProgress);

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
  // Blocks until the module is done or cancelled. Returns ExtractEx's code,
  // or kNoModule when the module or its ExtractEx is missing (nothing is
  // called then); the paths are narrow. The module's callbacks name no
  // entry, so a failure is known only by its code.
  ExtractOutcome extract(const std::string& archivePath, const std::string& destination, EngineSink* handler,
                         int index, int pendingCount);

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
