/*
 * Routes each request by its path and hands announces to the swarm table, with the connection's
 * IPv4 address as the peer's.
 */
#include "tools/tracker/tracker_server.h"

#include <string_view>

namespace tracker {

TrackerServer::TrackerServer(const std::string& address, int port, Limits limits,
                             ConnectionLimits connections)
    : address_(address),
      table_(limits),
      loop_(std::make_unique<ConnectionLoop>(
          address, port, connections, [this](const HttpRequest& request) { return answer(request); })) {}

HttpAnswer TrackerServer::answer(const HttpRequest& request) {
  // The raw query: info_hash is binary, and a bad percent-escape must be
  // told from a literal one.
  std::string_view target = request.target;
  size_t question = target.find('?');
  // Without a '?' question is npos, and substr then takes the whole target.
  std::string_view path = target.substr(0, question);
  if (path != "/announce") return {404, "not found\n"};
  // The npos case is split off because npos + 1 wraps to 0 and would pass the path as the query.
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (!request.ipv4) return {200, failureResponse("only IPv4 peers are tracked")};
  return {200, table_.announce(query, *request.ipv4, Clock::now())};
}

std::string TrackerServer::announceUrl() const {
  // port() asks the loop, so a port the system picked appears here instead of 0.
  return "http://" + address_ + ":" + std::to_string(port()) + "/announce";
}

}  // namespace tracker
