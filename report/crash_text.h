// Building blocks of the crash report that are safe inside a signal
// handler: a fixed-capacity text buffer with its own number formatting,
// UTF-16LE writing to a file descriptor, memory reads that cannot fault,
// the kernel's description of a memory region, and the module, segment
// and offset of a code address.
//
// No function here allocates, locks (beyond the dynamic loader's own
// recursive lock in logicalAddress) or touches errno-visible state beyond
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

// Writes UTF-8 text as UTF-16LE; invalid bytes become U+FFFD. Errors ignored.
void writeUtf16(int fd, const char* text, size_t length);

// Prepares the pipe readMemory copies through; called once at installation.
bool initMemoryReader();
// Copies memory that may be unmapped or unreadable without faulting; false
// when any of it cannot be read.
bool readMemory(uintptr_t address, void* out, size_t length);

// One line of /proc/self/maps, or the gap around an unmapped address.
struct Region {
  bool mapped = false;
  uintptr_t start = 0;
  uintptr_t end = 0;
  char permissions[5] = {};  // "rw-p"
  uint64_t offset = 0;
  char path[512] = {};  // file, "[stack]", ... ; empty for anonymous memory
  bool readable() const { return mapped && permissions[0] == 'r'; }
};
// The region holding the address; false when the map cannot be read.
bool findRegion(uintptr_t address, Region& region);

// The loaded module holding a code address: its path (the executable's
// own path for the main program), the 1-based number of its loadable
// segment and the offset inside it. True when a segment holds the address;
// `module` is filled as soon as the module is known.
bool logicalAddress(uintptr_t address, char* module, size_t moduleCapacity, unsigned& section,
                    uint64_t& offset);

// The executable's path, read once at installation.
void setExecutablePath(const char* path);

}  // namespace crash

#endif  // LAUNCHER_REPORT_CRASH_TEXT_H
