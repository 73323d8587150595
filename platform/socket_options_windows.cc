#include <winsock2.h>

#include "platform/socket_options.h"

namespace platform {

bool setReceiveBufferSize(std::uintptr_t socket, int bytes) {
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF,
                      reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

}  // namespace platform
