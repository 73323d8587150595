/*
 * Calls are turned into JSON text in two stages. A JsonArgs collects the arguments as an already
 * escaped, comma-separated list, and record() wraps that list with the operation's name and
 * appends the line under the mutex. The same mutex covers enabled() and close(), so the file's
 * state cannot change in the middle of an append.
 */
#include "modules/ui-auto/event_recorder.h"

#include <cstdio>

#include "platform/text_encoding.h"

namespace ui_auto {

std::string jsonString(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (char c : utf8) {
    // Where char is signed, bytes from 0x80 are negative and would pass the test for control
    // characters below; the unsigned copy prevents that.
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

// Each appending method calls this first, so the list has no leading or trailing comma.
void JsonArgs::separate() {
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
    // separate() handles only the comma before the whole array; those between its elements are
    // added here.
    if (i > 0) text_ += ',';
    // A null argv still yields argc elements: a count of 2 gives [null,null].
    if (argv == nullptr || argv[i] == nullptr) {
      text_ += "null";
    } else {
      text_ += jsonString(platform::toUtf8(platform::widen(argv[i])));
    }
  }
  text_ += ']';
  return *this;
}

EventRecorder::EventRecorder(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::string cause;
  if (!file_.open(path, &cause))
    std::fprintf(stderr, "UI module: cannot open event file %s\n", cause.c_str());
}

EventRecorder::~EventRecorder() { close(); }

bool EventRecorder::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.isOpen();
}

void EventRecorder::record(std::string_view op, const JsonArgs& args) {
  // The line is built before the lock is taken, so threads wait for one another only during the
  // append.
  std::string line = "{\"op\":" + jsonString(op) + ",\"args\":[" + args.text() + "]}\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed write (a full disk) loses the record; the UI goes on.
  file_.append(line);
}

void EventRecorder::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.close();
}

}  // namespace ui_auto
