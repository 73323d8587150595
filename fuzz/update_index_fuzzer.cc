// Fuzz target: the update index "urlinfo_new.ini" through
// readUpdateIndexFile, the reader the update task and the operator tool use
// on what a server delivered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/http_fetch.h"
#include "engine/update_index.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The launcher cuts a longer download off and never reads it.
  if (size > kMaxIndexBytes) return 0;
  static const std::string path = fuzz::scratchFolder() + "/urlinfo_new.ini";
  fuzz::writeFile(path, data, size);

  std::vector<UpdateIndexEntry> entries;
  int32_t latestVersion = 0;
  if (!readUpdateIndexFile(path, nullptr, entries, latestVersion)) {
    FUZZ_CHECK(entries.empty());
    FUZZ_CHECK(latestVersion == 0);
    return 0;
  }
  // The patch cycle walks the entries in order and stops at latestVersion.
  for (size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(entries[i].version <= latestVersion);
    if (i > 0) FUZZ_CHECK(entries[i - 1].version <= entries[i].version);
  }
  return 0;
}
