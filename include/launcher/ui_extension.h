// The UI module extension: the optional, versioned second half of the UI
// module interface (launcher/ui_module.h), for what a UI needs beyond the
// fixed launcherUIInterface: the player's controls (pause and resume the
// update, the download and upload limits) and what the launcher reports for
// them (the time the whole update still needs, whether it is paused).
//
// Neither launcherUIInterface's virtual functions nor LauncherCallbacks
// change for this: a module that knows nothing of this header runs under
// every launcher as it always did, and a module that uses it runs under an
// older launcher too (it only hides its controls there).
//
// The handshake. A module that wants the extension exports, beside getObj,
//
//   extern "C" const LauncherUIExtension* getObjExtension(
//       launcherUIInterface* object, const LauncherControls* controls);
//
// The launcher looks it up after getObj, and when the module has it, calls
// it exactly once per object, on the main thread, as the first call on the
// object (before start(), and before the launcher's engine exists), with
// the launcher's controls table. The module keeps controls, and answers with its own
// table, or null to decline (then the launcher reports nothing through the
// extension and the module must not use controls). A launcher that does not
// know the extension never calls getObjExtension: a module sees that when
// start() comes without the call before it, and then offers no control.
//
// Tables. Both tables begin with size (the byte size of the table as its
// writer compiled it) and version (the kLauncherUIExtensionVersion of the
// writer's header). Later versions only append fields; a field is never
// moved, removed or given another meaning. A reader uses a field only when
// the table's size covers it (launcherUIExtensionHas below) and, for a
// function, when it is not null; a newer writer's longer table is read as
// far as the reader knows it. A writer sets every function it does not
// provide to null.
//
// Lifetimes. The launcher's table and its context stay valid from the
// getObjExtension call until the object is destroyed. The module's table
// must stay valid from its return until the object is destroyed; the
// launcher stops calling it before it destroys the object.
//
// Threads. The launcher calls the module's functions from any of its
// threads (logic, torrent, archive progress), possibly at once, as it does
// launcherUIInterface's: they must be thread-safe and return at once. The
// module may call the launcher's functions from any of its threads, also
// before the update has begun (a pause or limits asked for then hold from
// its start); they return within a short time (the limits are written to
// the installation's launcher/player.cfg on the way). The module must not
// call them while holding a lock that its own extension functions take:
// the launcher may report the new state from inside the call.
//
// Text and units: the limits are in KiB/s (1024 bytes a second), 0 meaning
// no limit; times are whole seconds.
#ifndef LAUNCHER_UI_EXTENSION_H
#define LAUNCHER_UI_EXTENSION_H

#include <cstddef>
#include <cstdint>

#include "launcher/ui_module.h"

// The revision of this header. 1: pause, limits, time left.
inline constexpr uint32_t kLauncherUIExtensionVersion = 1;

extern "C" {

// The launcher's controls, handed to the module. context is the launcher's
// and is passed back unchanged as each function's first argument.
struct LauncherControls {
  uint32_t size;
  uint32_t version;
  void* context;
  // Nonzero pauses every transfer of the update (they stop within a second
  // and keep what they have); zero resumes them. The launcher answers with
  // LauncherUIExtension::setPaused once the state has changed.
  void (*setPaused)(void* context, int paused);
  // The player's download and upload limits in KiB/s, 0 for none; negative
  // values count as 0. They apply at once to every transfer and are kept
  // for the next start (a failure to keep them is logged).
  void (*setLimits)(void* context, int64_t downloadKiBs, int64_t uploadKiBs);
  // The limits in force. Returns 1 with both written, 0 when unknown.
  int (*getLimits)(void* context, int64_t* downloadKiBs, int64_t* uploadKiBs);
};

// The module's extension of one UI object, handed back to the launcher.
// context is the module's and is passed back unchanged.
struct LauncherUIExtension {
  uint32_t size;
  uint32_t version;
  void* context;
  // Seconds the whole update (downloads and unpacking) still needs; -1
  // while it cannot be estimated (nothing is to be shown then).
  void (*setTimeLeft)(void* context, int64_t seconds);
  // 1 from the moment the transfers are paused until they resume, then 0.
  void (*setPaused)(void* context, int paused);
};

// The module's export, looked up by this name. object is what this
// module's getObj returned.
using GetObjExtensionFunction = const LauncherUIExtension* (*)(launcherUIInterface* object,
                                                               const LauncherControls* controls);

}  // extern "C"

// The name getObjExtension is looked up by.
inline constexpr const char* kGetObjExtensionSymbol = "getObjExtension";

// True when table (a LauncherControls or LauncherUIExtension as its writer
// sized it) is long enough to hold the field at offset with this size.
inline bool launcherUIExtensionHas(uint32_t tableSize, size_t offset, size_t fieldSize) {
  return offset + fieldSize <= tableSize;
}

// launcherUIExtensionHas for a field of a table pointer, and for a function
// also that it is set: LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, setPaused).
#define LAUNCHER_UI_EXTENSION_HAS(Type, table, field)                                      \
  ((table) != nullptr &&                                                                   \
   launcherUIExtensionHas((table)->size, offsetof(Type, field), sizeof((table)->field)) && \
   (table)->field != nullptr)

#endif  // LAUNCHER_UI_EXTENSION_H
