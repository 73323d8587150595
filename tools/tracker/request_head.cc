/*
 * Parses the bytes buffered so far into a RequestHead, starting again from the first byte on each
 * call, so no state is kept between calls. readRequestHead cuts the window into lines and passes
 * the first non-empty one to readRequestLine and later ones to readField, until an empty line
 * completes the head. Both helpers write into the same head, and the first refusal ends the parse,
 * even before the rest of the head has arrived.
 */
#include "tools/tracker/request_head.h"

#include <algorithm>
#include <optional>

namespace tracker {

namespace {

// RFC 9110 token characters (method and field names).
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range.
bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Visible bytes only: percent-encoding carries everything else.
bool isTarget(std::string_view text) {
  // The cast keeps bytes from 0x80 up above 0x20 where char is signed, so they pass.
  return !text.empty() && text.front() == '/' && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
  });
}

bool hasControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

// Starts from a fresh head, so nothing parsed before the refusal reaches the caller and keepAlive
// stays false.
RequestHead refuse(int status, std::string why) {
  RequestHead head;
  head.state = RequestHead::State::kRefused;
  head.status = status;
  head.why = std::move(why);
  return head;
}

// "GET /announce?... HTTP/1.1": sets method, target and the version's
// default for keepAlive; false when it is not a request line.
bool readRequestLine(std::string_view line, RequestHead& head) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  // Everything after the second space is the version, so "GET /a b HTTP/1.1" yields "b HTTP/1.1"
  // and is rejected.
  std::string_view version = line.substr(second + 1);
  if (!isToken(method) || !isTarget(target)) return false;
  if (version == "HTTP/1.1") {
    head.keepAlive = true;
  } else if (version == "HTTP/1.0") {
    head.keepAlive = false;
  } else {
    return false;
  }
  head.method = method;
  head.target = target;
  return true;
}

// Applies one "Name: value" line to head; the refusal when the line
// cannot be accepted.
std::optional<RequestHead> readField(std::string_view line, RequestHead& head) {
  // front() needs a non-empty line; readRequestHead handles empty ones before calling.
  if (line.front() == ' ' || line.front() == '\t') return refuse(400, "folded header line");
  size_t colon = line.find(':');
  // A space is no token character, so "Host : x" is refused too.
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
    return refuse(400, "malformed header line");
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimmed(line.substr(colon + 1));
  // Catches a carriage return inside the value, since the caller strips just one at the line's
  // end.
  if (hasControlBytes(value)) return refuse(400, "control bytes in a header value");
  if (equalsIgnoringCase(name, "Content-Length")) {
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse(400, "malformed Content-Length");
    // Looks for a nonzero digit instead of converting, so no length can overflow: "000" passes,
    // "10" is refused.
    if (value.find_first_not_of('0') != std::string_view::npos)
      return refuse(413, "a request body is not accepted");
  } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
    return refuse(413, "a request body is not accepted");
  } else if (equalsIgnoringCase(name, "Connection")) {
    // Walks the comma-separated options. For "close, x" (8 bytes) end is 5, then 8, and begin
    // becomes 9, which stops the loop.
    for (size_t begin = 0; begin <= value.size();) {
      size_t end = std::min(value.find(',', begin), value.size());
      std::string_view option = trimmed(value.substr(begin, end - begin));
      if (equalsIgnoringCase(option, "close")) head.keepAlive = false;
      if (equalsIgnoringCase(option, "keep-alive")) head.keepAlive = true;
      begin = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

RequestHead readRequestHead(std::string_view buffered, size_t cap) {
  // Only the first cap bytes are ever looked at, so the work per call is
  // bounded by the cap as well.
  std::string_view window = buffered.substr(0, std::min(buffered.size(), cap));
  RequestHead head;
  bool haveRequestLine = false;
  for (size_t begin = 0;;) {
    size_t newline = window.find('\n', begin);
    if (newline == std::string_view::npos) {
      // At exactly cap bytes without an end the head is refused, as its final newline could no
      // longer fit.
      if (buffered.size() < cap) return head;  // kIncomplete
      return haveRequestLine ? refuse(431, "request head over " + std::to_string(cap) + " bytes")
                             : refuse(414, "request line over " + std::to_string(cap) + " bytes");
    }
    std::string_view line = window.substr(begin, newline - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    begin = newline + 1;
    if (!haveRequestLine) {
      // Empty lines before a request are skipped (a client's stray CRLF
      // after an earlier request).
      if (line.empty()) continue;
      if (!readRequestLine(line, head)) return refuse(400, "malformed request line");
      haveRequestLine = true;
    } else if (line.empty()) {
      head.state = RequestHead::State::kComplete;
      // begin is already past the empty line's newline: "GET /a HTTP/1.1" with two CRLFs gives 15
      // + 2 + 2 = 19. Empty lines skipped at the start count as well.
      head.length = begin;
      return head;
    } else {
      if (std::optional<RequestHead> refusal = readField(line, head)) return *refusal;
    }
  }
}

}  // namespace tracker
