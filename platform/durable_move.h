// Replacing a file by another one so that a crash or power loss leaves
// either the old or the complete new file, never a mixture: the source's data
// is flushed to the disk, the source is renamed over the target (atomic
// within one file system), then the folder holding the target is flushed so
// that the new name itself survives.
//
// Stateless; any thread. Two calls must not move onto the same target at once.
#ifndef LAUNCHER_PLATFORM_DURABLE_MOVE_H
#define LAUNCHER_PLATFORM_DURABLE_MOVE_H

#include <string>

namespace platform {

// Moves `from` over `to`, replacing an existing `to`. False when the source
// cannot be flushed or renamed (a missing source, another file system, a
// target that is a folder), with errno saying why; `from` is then left
// where it was for the caller to delete. A failure to flush the folder after the rename is not reported:
// the new file is in place by then.
bool durableReplace(const std::string& from, const std::string& to);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_DURABLE_MOVE_H
