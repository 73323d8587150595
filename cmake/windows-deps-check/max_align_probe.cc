// alignof(std::max_align_t) in a file whose first include is <cstdint>:
// without the toolchain's forced <stddef.h>, that order gets GCC's
// definition on mingw-w64 and <cstddef> first gets the C library's.
// Compared by deps_check.cc; the order of the two includes is the point.
// clang-format off
#include <cstdint>
#include <cstddef>
// clang-format on

size_t maxAlignSeenAfterCstdint() { return alignof(std::max_align_t); }
