#include "platform/socket_options.h"

#include <sys/socket.h>

namespace platform {

bool setReceiveBufferSize(std::uintptr_t socket, int bytes) {
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

}  // namespace platform
