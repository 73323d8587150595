// Numeric network addresses and interface names as text, as the system's
// own readers take them: the operator's listen entries are judged with these
// before libtorrent, which reads them with the same calls, ever sees them.
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_ADDRESS_TEXT_H
#define LAUNCHER_PLATFORM_ADDRESS_TEXT_H

#include <cstddef>
#include <string>

namespace platform {

// A dotted-decimal IPv4 address ("192.0.2.7"), as inet_pton reads one.
bool isIpv4Address(const std::string& text);

// An IPv6 address without brackets ("2001:db8::7", "::1"), as inet_pton
// reads one.
bool isIpv6Address(const std::string& text);

// The most bytes an interface's name may have, without a terminating zero:
// 15 on Linux (IFNAMSIZ less one); on Windows the adapter name's room
// (MAX_ADAPTER_NAME_LENGTH), which holds the braced GUID names.
size_t maxInterfaceNameBytes();

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_ADDRESS_TEXT_H
