// The head of one HTTP/1.x request (request line and header fields), read
// from the bytes a connection has delivered so far, with a cap on its size
// that is checked before anything is parsed: a head that has not ended
// within the cap is refused as soon as the cap is reached, whatever the
// client still means to send. Nothing here touches the network, so the
// tests drive it with byte strings.
//
// Only what a tracker needs is understood: the method, the target, the
// version and the Connection field. A request with a body (Content-Length
// other than 0, or any Transfer-Encoding) is refused, since GET /announce
// has none and skipping an unread body would mean reading it.
//
// Pure functions; called from ConnectionLoop's thread.
#ifndef LAUNCHER_TOOLS_TRACKER_REQUEST_HEAD_H
#define LAUNCHER_TOOLS_TRACKER_REQUEST_HEAD_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tracker {

struct RequestHead {
  enum class State {
    kIncomplete,  // no empty line yet and still under the cap: read more
    kComplete,    // method, target, keepAlive and length are set
    kRefused,     // status and why are set; answer and close
  };
  State state = State::kIncomplete;
  std::string method;
  std::string target;      // as sent, still percent-encoded
  bool keepAlive = false;  // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with "keep-alive"
  size_t length = 0;       // bytes of the head, its final empty line included
  int status = 0;          // 400, 413, 414 or 431 when refused
  std::string why;
};

// Reads the head at the start of buffered. cap is the most bytes a head
// may take, its final empty line included; lines end with CRLF or LF.
// A request line that has not ended within cap is refused 414, a head
// that has not ended within cap 431, a malformed one 400, one with a
// body 413.
RequestHead readRequestHead(std::string_view buffered, size_t cap);

}  // namespace tracker

#endif  // LAUNCHER_TOOLS_TRACKER_REQUEST_HEAD_H
