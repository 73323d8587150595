// TrackerServer: the HTTP side of the tracker: GET /announce on the address
// and port it is given (port 0: one the system picks), answered from its
// SwarmTable with the connection's IPv4 address as the peer's. Any other
// path is 404, any other method 405. Requests are read by ConnectionLoop
// with its bounds (a request head of at most 8 KiB, at most 1024
// connections, idle ones closed after 10 s and never in the way of an
// announce), and the query is cut off again at 4 KiB by the table.
//
// The owner's thread constructs and destroys it; requests are answered on
// the loop's thread, and table() may be read from any thread.
#ifndef LAUNCHER_TOOLS_TRACKER_TRACKER_SERVER_H
#define LAUNCHER_TOOLS_TRACKER_TRACKER_SERVER_H

#include <memory>
#include <string>

#include "tools/tracker/connection_loop.h"
#include "tools/tracker/swarm_table.h"

namespace tracker {

class TrackerServer {
 public:
  // Listening when the constructor returns; throws std::runtime_error when
  // the address cannot be bound.
  TrackerServer(const std::string& address, int port, Limits limits = {}, ConnectionLimits connections = {});
  TrackerServer(const TrackerServer&) = delete;
  TrackerServer& operator=(const TrackerServer&) = delete;

  int port() const { return loop_->port(); }
  // "http://<address>:<port>/announce"
  std::string announceUrl() const;
  const SwarmTable& table() const { return table_; }
  size_t openConnections() const { return loop_->openConnections(); }

 private:
  HttpAnswer answer(const HttpRequest& request);

  std::string address_;
  SwarmTable table_;
  // Declared last: its thread calls answer(), so it stops before the
  // table goes.
  std::unique_ptr<ConnectionLoop> loop_;
};

}  // namespace tracker

#endif  // LAUNCHER_TOOLS_TRACKER_TRACKER_SERVER_H
