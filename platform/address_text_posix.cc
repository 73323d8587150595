/*
 * Judges address text by handing it to inet_pton, where only a result of 1 means valid; the parsed
 * bytes are discarded.
 */
#include "platform/address_text.h"

#include <arpa/inet.h>
#include <net/if.h>

namespace platform {

bool isIpv4Address(const std::string& text) {
  unsigned char address[4];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1;
}

bool isIpv6Address(const std::string& text) {
  unsigned char address[16];
  return ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

size_t maxInterfaceNameBytes() { return IFNAMSIZ - 1; }

}  // namespace platform
