// The swarm's origin host as tools/fileserver serves it: one upload cap
// shared by all connections, and the bytes sent to each client address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "support/temp_install.h"
#include "tools/fileserver/web_seed_server.h"

namespace {

// The body of GET /name, sent from the local address from to the server.
std::string fetchFrom(const std::string& from, const std::string& address, int port,
                      const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
  std::string reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
    std::string request = "GET /" + name + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "no response" : reply.substr(body + 4);
}

TEST(OriginServer, OneCapForAllConnectionsAndBytesCountedPerClient) {
  TempInstall folder;
  std::string content(4 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(folder.root() / "patch.bin", std::ios::binary) << content;

  WebSeedOptions options;
  options.address = "127.0.0.3";
  options.totalBytesPerSecond = 4 << 20;
  WebSeedServer server(folder.root(), options);
  EXPECT_EQ(server.base(), "http://127.0.0.3:" + std::to_string(server.port()));

  auto started = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async,
                          [&] { return fetchFrom("127.0.0.1", "127.0.0.3", server.port(), "patch.bin"); });
  auto second = std::async(std::launch::async,
                           [&] { return fetchFrom("127.0.0.2", "127.0.0.3", server.port(), "patch.bin"); });
  EXPECT_TRUE(first.get() == content);
  EXPECT_TRUE(second.get() == content);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // 8 MiB at 4 MiB/s across both: at least 2 s less the bucket's first
  // tenth of a second. (A slow machine only takes longer.)
  EXPECT_GE(seconds, 1.85);

  std::map<std::string, int64_t> expected = {{"127.0.0.1", 4 << 20}, {"127.0.0.2", 4 << 20}};
  EXPECT_EQ(server.bytesByClient(), expected);
  EXPECT_EQ(server.bytesSent(), 8 << 20);
}

TEST(OriginServer, AnAddressThatIsNotLocalIsAnError) {
  TempInstall folder;
  WebSeedOptions options;
  options.address = "192.0.2.254";
  EXPECT_THROW(WebSeedServer(folder.root(), options), std::runtime_error);
}

}  // namespace
