#include <windows.h>

#include "platform/process_id.h"

namespace platform {

unsigned long currentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace platform
