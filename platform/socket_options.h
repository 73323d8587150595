// Options of a socket another library opened (libcurl hands its sockets
// to a callback before it connects them). The socket is passed as a
// number wide enough for every system's kind (an int descriptor, or a
// Windows SOCKET handle).
//
// Callers: the engine's HTTP transfers, on the thread running the
// transfer. Stateless.
#ifndef LAUNCHER_PLATFORM_SOCKET_OPTIONS_H
#define LAUNCHER_PLATFORM_SOCKET_OPTIONS_H

#include <cstdint>

namespace platform {

// SO_RCVBUF: asks for a receive buffer of bytes (the system may round it,
// and Linux doubles it for its own bookkeeping). False when refused.
bool setReceiveBufferSize(std::uintptr_t socket, int bytes);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_SOCKET_OPTIONS_H
