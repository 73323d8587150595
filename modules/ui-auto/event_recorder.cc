/*
 * Appends one JSON line per recorded call to a file. A caller fills its own JsonArgs without a
 * lock, then record wraps that text in an object and writes it while holding mutex_, so lines from
 * several threads do not mix. Once close has run, record returns without writing.
 */
#include "modules/ui-auto/event_recorder.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/text_encoding.h"

namespace ui_auto {

std::string jsonString(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (char c : utf8) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "< 0x20" test,
    // breaking UTF-8 text; hence the unsigned copy.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void JsonArgs::separate() {
  // Works because every argument adds at least one character, even an empty string, which becomes
  // two quotes.
  if (!text_.empty()) text_ += ',';
}

JsonArgs& JsonArgs::number(int64_t value) {
  separate();
  text_ += std::to_string(value);
  return *this;
}

JsonArgs& JsonArgs::wide(std::wstring_view text) {
  separate();
  text_ += jsonString(platform::toUtf8(text));
  return *this;
}

JsonArgs& JsonArgs::narrowText(std::string_view text) {
  separate();
  text_ += jsonString(platform::toUtf8(platform::widen(text)));
  return *this;
}

JsonArgs& JsonArgs::argv(int argc, char** argv) {
  separate();
  text_ += '[';
  for (int i = 0; i < argc; ++i) {
    if (i > 0) text_ += ',';
    // A null argv still yields argc entries: a count of 2 gives [null,null].
    if (argv == nullptr || argv[i] == nullptr) {
      text_ += "null";
    } else {
      text_ += jsonString(platform::toUtf8(platform::widen(argv[i])));
    }
  }
  text_ += ']';
  return *this;
}

EventRecorder::EventRecorder(const std::string& path) {
  if (path.empty()) return;
  // O_APPEND: every line lands at the end even when a script shares the
  // file between runs or processes.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0)
    std::fprintf(stderr, "UI module: cannot open event file %s: %s\n", path.c_str(), std::strerror(errno));
}

EventRecorder::~EventRecorder() { close(); }

bool EventRecorder::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

void EventRecorder::record(std::string_view op, const JsonArgs& args) {
  // Built before locking, to keep the locked part short.
  std::string line = "{\"op\":" + jsonString(op) + ",\"args\":[" + args.text() + "]}\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  const char* data = line.data();
  size_t left = line.size();
  // write may take only part of the line; the lock is held until the rest has followed.
  while (left > 0) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // disk full or similar: the record is lost, the UI goes on
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void EventRecorder::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing, and keeps record off a descriptor
  // number the system may have reused.
  fd_ = -1;
}

}  // namespace ui_auto
