// A file that records are appended to while others may read it as it
// grows (a test following the UI's event file, a script sharing one file
// between runs or processes): each append goes to the end of the file in
// the system's own append mode, with no buffer in this process, so a line
// can be read as soon as append() returns and the lines of several writers
// never overwrite each other. Nothing is flushed to the disk: the records
// are for readers on the same machine, not for surviving a power loss.
//
// Linux: open(O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) and write.
// Windows: CreateFileW(FILE_APPEND_DATA, OPEN_ALWAYS), shared for reading,
// writing and deleting, not inherited by started programs, and WriteFile.
//
// Callers: modules/ui-auto/event_recorder.cc. Not synchronised: the owner
// serialises the calls (the recorder under its lock).
#ifndef LAUNCHER_PLATFORM_APPEND_FILE_H
#define LAUNCHER_PLATFORM_APPEND_FILE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens path, making it when missing. False when it cannot be opened;
  // cause, when given, then names the file and the system's reason
  // ("/no/such/folder/events.jsonl: No such file or directory").
  bool open(const std::filesystem::path& path, std::string* cause = nullptr);
  bool isOpen() const { return handle_ != kClosed; }
  // Writes all of data at the end. False when a write fails (a full disk):
  // what was written before stays.
  bool append(std::string_view data);
  void close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // the descriptor, or the Windows handle
};

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_APPEND_FILE_H
