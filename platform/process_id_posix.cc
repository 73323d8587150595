#include "platform/process_id.h"

#include <unistd.h>

namespace platform {

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace platform
