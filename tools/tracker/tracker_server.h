// TrackerServer: the HTTP side of the tracker: GET /announce on the address
// and port it is given (port 0: one the system picks), answered from its
// SwarmTable with the connection's IPv4 address as the peer's. Anything but
// /announce is 404. The request line is cut off by the HTTP library at 8 KiB
// and the query again at 4 KiB by the table.
//
// The owner's thread constructs and destroys it; requests are answered on
// the HTTP library's worker threads.
#ifndef LAUNCHER_TOOLS_TRACKER_TRACKER_SERVER_H
#define LAUNCHER_TOOLS_TRACKER_TRACKER_SERVER_H

#include <memory>
#include <string>
#include <thread>

#include "tools/tracker/swarm_table.h"

namespace httplib {
class Server;
}

namespace tracker {

class TrackerServer {
 public:
  // Listening when the constructor returns; throws std::runtime_error when
  // the address cannot be bound.
  TrackerServer(const std::string& address, int port, Limits limits = {});
  ~TrackerServer();
  TrackerServer(const TrackerServer&) = delete;
  TrackerServer& operator=(const TrackerServer&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port>/announce"
  std::string announceUrl() const;
  const SwarmTable& table() const { return table_; }

 private:
  std::string address_;
  SwarmTable table_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread listener_;
};

}  // namespace tracker

#endif  // LAUNCHER_TOOLS_TRACKER_TRACKER_SERVER_H
