#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which must come before windows.h.
#include <iptypes.h>

#include "platform/address_text.h"

namespace platform {

// inet_pton needs no WSAStartup: it only reads text.
bool isIpv4Address(const std::string& text) {
  IN_ADDR address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6Address(const std::string& text) {
  IN6_ADDR address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

size_t maxInterfaceNameBytes() { return MAX_ADAPTER_NAME_LENGTH; }

}  // namespace platform
