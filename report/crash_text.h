// Building blocks of the crash report that are safe inside a signal
// handler: a fixed-capacity text buffer with its own number formatting, and
// UTF-16LE writing to the report file (platform/crash_stack.h has the
// system's side: memory, regions, modules, the file's writes).
//
// No function here allocates, locks or touches errno-visible state beyond
// its own calls. The crash handler is their only user, one thread at a time.
#ifndef LAUNCHER_REPORT_CRASH_TEXT_H
#define LAUNCHER_REPORT_CRASH_TEXT_H

#include <cstddef>
#include <cstdint>

namespace crash {

// Text in caller-owned storage; what does not fit is cut. Always
// NUL-terminated.
class TextBuffer {
 public:
  TextBuffer(char* storage, size_t capacity) : data_(storage), capacity_(capacity) { clear(); }
  void clear();
  TextBuffer& text(const char* text);
  TextBuffer& text(const char* text, size_t length);
  // Upper-case hexadecimal, at least `digits` digits.
  TextBuffer& hex(uint64_t value, int digits);
  TextBuffer& decimal(int64_t value);
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t capacity_;
  size_t size_ = 0;
};

// Writes UTF-8 text as UTF-16LE to a descriptor (platform::writeCrashBytes);
// invalid bytes become U+FFFD. Errors ignored.
void writeUtf16(int fd, const char* text, size_t length);

}  // namespace crash

#endif  // LAUNCHER_REPORT_CRASH_TEXT_H
