/*
 * Formats and gathers the raw material of a crash report with fixed-size storage and direct system
 * calls. TextBuffer collects text and numbers in caller-owned memory, and writeUtf16 turns such
 * UTF-8 text into UTF-16LE on a descriptor. Three lookups supply facts: readMemory passes bytes
 * through a pipe, findRegion scans the kernel's map of the process, and logicalAddress walks the
 * loaded modules. They share two pieces of state, the pipe and the executable's path, so
 * initMemoryReader and setExecutablePath have to run before a crash is handled.
 */
#include "report/crash_text.h"

#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace crash {
namespace {

// A negative read end means the pipe does not exist yet; initMemoryReader and readMemory both test
// for it.
int gPipe[2] = {-1, -1};     // written once at installation
char gExecutablePath[4096];  // written once at installation

void copyText(char* target, size_t capacity, const char* source) {
  if (capacity == 0) return;
  size_t length = std::strlen(source);
  // Keeps one byte for the terminator, so a longer source is cut to capacity - 1 bytes.
  if (length >= capacity) length = capacity - 1;
  std::memcpy(target, source, length);
  target[length] = '\0';
}

// Leaves the cursor on the first character that is not a lower-case hex digit. No digits at all
// yields 0, so callers check the separator that follows to detect a malformed number.
uint64_t parseHex(const char*& cursor, const char* end) {
  uint64_t value = 0;
  for (; cursor < end; ++cursor) {
    char c = *cursor;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// Parses one maps line ("start-end perms offset dev inode   path").
bool parseMapsLine(const char* line, const char* end, Region& region) {
  const char* cursor = line;
  region.start = parseHex(cursor, end);
  if (cursor >= end || *cursor != '-') return false;
  ++cursor;
  region.end = parseHex(cursor, end);
  if (cursor >= end || *cursor != ' ') return false;
  ++cursor;
  for (int i = 0; i < 4; ++i) region.permissions[i] = cursor + i < end ? cursor[i] : '?';
  region.permissions[4] = '\0';
  // Steps over the four permission letters and the blank after them.
  cursor += 5;
  if (cursor >= end) return false;
  region.offset = parseHex(cursor, end);
  // Skip device and inode, then the blanks before the path.
  for (int field = 0; field < 2; ++field) {
    while (cursor < end && *cursor == ' ') ++cursor;
    while (cursor < end && *cursor != ' ') ++cursor;
  }
  while (cursor < end && *cursor == ' ') ++cursor;
  // The path is everything up to the line's end, so blanks inside a file name survive; anonymous
  // memory leaves it empty.
  size_t length = static_cast<size_t>(end - cursor);
  if (length >= sizeof region.path) length = sizeof region.path - 1;
  std::memcpy(region.path, cursor, length);
  region.path[length] = '\0';
  region.mapped = true;
  return true;
}

struct ModuleSearch {
  uintptr_t address;
  char* module;
  size_t capacity;
  bool moduleFound;
  bool sectionFound;
  unsigned section;
  uint64_t offset;
};

// Called by dl_iterate_phdr once per module until it returns nonzero. With a module loaded at
// 0x400000 whose second loadable segment starts at 0x1000, address 0x401234 becomes relative
// 0x1234 and yields section 2, offset 0x234.
int visitModule(dl_phdr_info* info, size_t, void* opaque) {
  auto& search = *static_cast<ModuleSearch*>(opaque);
  // Without this test the subtraction below would wrap around for modules loaded above the
  // address.
  if (search.address < info->dlpi_addr) return 0;
  const uintptr_t relative = search.address - info->dlpi_addr;
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  unsigned loadIndex = 0;
  for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    ++loadIndex;
    if (header.p_vaddr < low) low = header.p_vaddr;
    if (header.p_vaddr + header.p_memsz > high) high = header.p_vaddr + header.p_memsz;
    // The segment's end counts as inside it.
    if (!search.sectionFound && relative >= header.p_vaddr && relative <= header.p_vaddr + header.p_memsz) {
      search.sectionFound = true;
      search.section = loadIndex;
      search.offset = relative - header.p_vaddr;
    }
  }
  // An address between two segments of this module still belongs to it: the module is named and
  // the search ends, but no section is reported.
  if (!search.sectionFound && (relative < low || relative > high)) return 0;
  search.moduleFound = true;
  // The loader gives the main program an empty name, so the stored path stands in.
  const char* name = info->dlpi_name;
  copyText(search.module, search.capacity, name != nullptr && name[0] != '\0' ? name : gExecutablePath);
  return 1;
}

}  // namespace

void TextBuffer::clear() {
  size_ = 0;
  if (capacity_ > 0) data_[0] = '\0';
}

TextBuffer& TextBuffer::text(const char* text, size_t length) {
  if (capacity_ == 0) return *this;
  // size_ never exceeds capacity_ - 1, so this cannot wrap. A cut may fall inside a UTF-8
  // character; writeUtf16 then emits U+FFFD for the remaining bytes.
  size_t room = capacity_ - 1 - size_;
  if (length > room) length = room;
  std::memcpy(data_ + size_, text, length);
  size_ += length;
  data_[size_] = '\0';
  return *this;
}

TextBuffer& TextBuffer::text(const char* text) { return this->text(text, std::strlen(text)); }

// Digits come out lowest first, are padded with zeros and then reversed: 0x1F with 4 digits gives
// "001F". A 64-bit value needs at most 16 digits, which also caps the padding.
TextBuffer& TextBuffer::hex(uint64_t value, int digits) {
  char reversed[17];
  int count = 0;
  do {
    reversed[count++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0 && count < 16);
  while (count < digits && count < 16) reversed[count++] = '0';
  char ordered[17];
  for (int i = 0; i < count; ++i) ordered[i] = reversed[count - 1 - i];
  return text(ordered, static_cast<size_t>(count));
}

TextBuffer& TextBuffer::decimal(int64_t value) {
  char reversed[24];
  int count = 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t defined, whose magnitude does not
  // fit the signed type.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) reversed[count++] = '-';
  char ordered[24];
  for (int i = 0; i < count; ++i) ordered[i] = reversed[count - 1 - i];
  return text(ordered, static_cast<size_t>(count));
}

void writeUtf16(int fd, const char* text, size_t length) {
  unsigned char out[2048];
  size_t used = 0;
  const auto flush = [&] {
    size_t done = 0;
    while (done < used) {
      ssize_t wrote = ::write(fd, out + done, used - done);
      if (wrote <= 0) break;
      done += static_cast<size_t>(wrote);
    }
    // Emptied even after a failed write, so the next unit always has room.
    used = 0;
  };
  const auto unit = [&](uint32_t value) {
    if (used + 2 > sizeof out) flush();
    out[used++] = static_cast<unsigned char>(value & 0xFF);
    out[used++] = static_cast<unsigned char>(value >> 8);
  };
  size_t i = 0;
  while (i < length) {
    auto byte = static_cast<unsigned char>(text[i]);
    int extra = byte < 0x80           ? 0
                : (byte >> 5) == 0x6  ? 1
                : (byte >> 4) == 0xE  ? 2
                : (byte >> 3) == 0x1E ? 3
                                      : -1;
    // The mask strips the lead byte's length bits. E2 82 AC starts as 2, grows to 0x82, then to
    // 0x20AC, and is written as AC 20.
    uint32_t c = extra < 0 ? 0xFFFD : (byte & (0x7Fu >> extra));
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < length;
    for (int k = 1; ok && k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // An overlong form ("C0 AF" for "/") is no character either: read as
    // one, it would let a name pass for another, and the record's other
    // copies (decoded by platform::fromUtf8) would disagree with this one.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      unit(0xFFFD);
      // Only one byte is skipped, so decoding resumes at the very next one and a valid character
      // after a broken sequence is kept.
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and DE00.
      unit(0xD800 | ((c - 0x10000) >> 10));
      unit(0xDC00 | ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
    i += static_cast<size_t>(extra) + 1;
  }
  flush();
}

bool initMemoryReader() {
  if (gPipe[0] >= 0) return true;
  // Non-blocking, so a full or empty pipe returns an error instead of hanging the crash handler;
  // close-on-exec keeps it out of programs started later.
  return ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

bool readMemory(uintptr_t address, void* out, size_t length) {
  // The kernel copies from our address space into the pipe and reports
  // EFAULT instead of faulting, so unreadable memory is found without ever
  // changing its protection. Chunks stay below the pipe's capacity.
  if (gPipe[0] < 0) return false;
  auto* target = static_cast<unsigned char*>(out);
  while (length > 0) {
    size_t piece = length < 4096 ? length : 4096;
    // The raw system call: a sanitizer's write() wrapper would check, and
    // report, the stack's red zones that a dump reads through.
    ssize_t wrote = ::syscall(SYS_write, gPipe[1], address, piece);
    if (wrote <= 0) return false;
    // Draining each piece before the next write keeps the pipe empty between pieces. On failure,
    // earlier pieces have already been stored in the output.
    ssize_t got = ::read(gPipe[0], target, static_cast<size_t>(wrote));
    if (got != wrote) return false;
    address += static_cast<size_t>(wrote);
    target += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

// Relies on the kernel listing mappings in ascending order: the first one starting above the
// address proves a gap. With mappings 1000-2000 and 5000-6000, address 3000 gives the unmapped
// region 2000-5000.
bool findRegion(uintptr_t address, Region& region) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return false;
  char buffer[8192];
  size_t held = 0;
  bool done = false;
  bool found = false;
  uintptr_t gapStart = 0;
  region = Region{};
  while (!done && !found) {
    ssize_t got = ::read(maps, buffer + held, sizeof buffer - held);
    if (got <= 0) done = true;
    if (got > 0) held += static_cast<size_t>(got);
    size_t lineStart = 0;
    for (size_t i = 0; i < held && !found; ++i) {
      if (buffer[i] != '\n') continue;
      Region line;
      if (parseMapsLine(buffer + lineStart, buffer + i, line)) {
        if (address >= line.start && address < line.end) {
          region = line;
          found = true;
        } else if (address < line.start) {
          // Unmapped: the gap from the previous mapping's end up to this one.
          region.start = gapStart;
          region.end = line.start;
          ::close(maps);
          return true;
        } else {
          gapStart = line.end;
        }
      }
      lineStart = i + 1;
    }
    // Moves the unfinished last line to the front, where the next read completes it.
    std::memmove(buffer, buffer + lineStart, held - lineStart);
    held -= lineStart;
    if (held == sizeof buffer) held = 0;  // a line longer than the buffer: skip it
  }
  ::close(maps);
  if (!found) {
    region.start = gapStart;
    // Past the last mapping there is no upper neighbour; an end of 0 marks the gap as open.
    region.end = 0;
  }
  return true;
}

bool logicalAddress(uintptr_t address, char* module, size_t moduleCapacity, unsigned& section,
                    uint64_t& offset) {
  ModuleSearch search{address, module, moduleCapacity, false, false, 0, 0};
  dl_iterate_phdr(&visitModule, &search);
  // On false, section and offset keep the caller's values, though module may have been filled.
  if (!search.sectionFound) return false;
  section = search.section;
  offset = search.offset;
  return true;
}

void setExecutablePath(const char* path) { copyText(gExecutablePath, sizeof gExecutablePath, path); }

}  // namespace crash
