/*
 * Removes the name with a single unlink, leaving its errno.
 */
#include "platform/file_removal.h"

#include <unistd.h>

namespace platform {

bool deleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace platform
