// Small helpers for tests that compare files: the whole contents of a file,
// and deterministic incompressible bytes to put into one. Any thread.
#ifndef LAUNCHER_TESTS_SUPPORT_FILE_CONTENTS_H
#define LAUNCHER_TESTS_SUPPORT_FILE_CONTENTS_H

#include <cstddef>
#include <filesystem>
#include <string>

// The file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// size pseudo-random bytes, the same for the same seed.
std::string noise(size_t size, unsigned seed);

#endif  // LAUNCHER_TESTS_SUPPORT_FILE_CONTENTS_H
