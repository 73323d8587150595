// EventRecorder: the automatic mode's record of every call the UI object
// receives, one JSON object per line appended to the file named by
// LAUNCHER_UI_EVENTS: {"op":"setStatus","args":["UPDATE_COMPLETE."]}.
// Strings are written as UTF-8 JSON strings, numbers as numbers.
//
// Each line is appended to the file's end as soon as it is recorded
// (platform/append_file.h), so that a test can follow the file while the
// launcher runs and several processes can share one file. Owned by the UI
// object. record() may be called from any thread; lines are written whole,
// in the order the calls take the recorder's lock. close()
// (called by the UI object's destructor) ends recording: nothing is written
// afterwards.
#ifndef LAUNCHER_UI_AUTO_EVENT_RECORDER_H
#define LAUNCHER_UI_AUTO_EVENT_RECORDER_H

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/append_file.h"

namespace ui_auto {

// "text" with JSON escapes; utf8 must be UTF-8 (bytes >= 0x80 pass through).
std::string jsonString(std::string_view utf8);

// The argument array of one call, built on the caller's thread.
class JsonArgs {
 public:
  JsonArgs& number(int64_t value);
  JsonArgs& wide(std::wstring_view text);
  // A string in the launcher's narrow encoding; recorded as UTF-8.
  JsonArgs& narrowText(std::string_view text);
  // argv as an array of strings (null entries as null).
  JsonArgs& argv(int argc, char** argv);
  const std::string& text() const { return text_; }

 private:
  void separate();
  std::string text_;
};

class EventRecorder {
 public:
  // An empty path records nothing. A file that cannot be opened records
  // nothing either and is reported once on stderr.
  explicit EventRecorder(const std::filesystem::path& path);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  bool enabled() const;
  void record(std::string_view op, const JsonArgs& args = JsonArgs());
  void close();

 private:
  mutable std::mutex mutex_;
  platform::AppendFile file_;  // guarded by mutex_; closed when not recording
};

}  // namespace ui_auto

#endif  // LAUNCHER_UI_AUTO_EVENT_RECORDER_H
