// The read-only attribute of a file, as the update engine sees it: a file is
// read-only when its owner may not write it. Clearing the attribute adds the
// owner write bit and leaves every other permission as it was, so a file an
// earlier installer left read-only can be overwritten.
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_FILE_ATTRIBUTES_H
#define LAUNCHER_PLATFORM_FILE_ATTRIBUTES_H

#include <string>

namespace platform {

// True when the file exists and its owner write bit is clear.
bool isReadOnly(const std::string& path);

// Adds the owner write bit. False when the file does not exist, is a
// symbolic link (never followed) or its mode cannot be changed; callers that
// only want a writable target ignore it.
bool clearReadOnly(const std::string& path);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_ATTRIBUTES_H
