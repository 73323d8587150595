// What every fuzz target shares: a private scratch folder per fuzzing
// process, for readers that only take a path, and the check that turns a
// broken property into a crash libFuzzer records.
//
// A fuzzing process runs one input at a time on one thread, so none of this
// is locked. The folder is made on first use and removed when the process
// exits normally (a crashing run leaves it behind, under /dev/shm or
// $TMPDIR, named launcher-fuzz.*).
#ifndef LAUNCHER_FUZZ_FUZZ_SUPPORT_H
#define LAUNCHER_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// The process's scratch folder, absolute, without a trailing slash. In
// memory (/dev/shm) where there is one: the readers' durable moves sync
// their files, which on a disk would slow every run to the disk's pace.
const std::string& scratchFolder();

// Makes the scratch folder the current directory, for readers that take
// their file from the installation folder (the current directory). Call
// once, before the first input; later calls do nothing.
void enterScratchFolder();

// Replaces the file at path (relative paths: to the current directory)
// with exactly these bytes, creating the folders on the way. A file that
// cannot be written stops the process: a target that silently read an old
// or missing file would test nothing.
void writeFile(const std::string& path, const uint8_t* data, size_t size);
void writeFile(const std::string& path, std::string_view text);

// Removes the file when present; any other failure stops the process.
void removeFile(const std::string& path);

// Prints what broke and aborts, so libFuzzer saves the input as a crash.
[[noreturn]] void checkFailed(const char* file, int line, const char* condition);

}  // namespace fuzz

// A property of the reader that must hold for every input.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzz::checkFailed(__FILE__, __LINE__, #condition))

#endif  // LAUNCHER_FUZZ_FUZZ_SUPPORT_H
