// Fuzz target: the self-update's clone list "launcher/clone/launcher.cfg"
// (XML) through readCloneList, which gives the sealed digest of the
// launcher's own program file.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/self_update.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratchFolder() + "/launcher/clone/launcher.cfg";
  fuzz::writeFile(path, data, size);
  const std::map<std::string, std::string> digests = readCloneList(path);
  // Every entry comes from a child of the "filelist" element.
  if (!digests.empty())
    FUZZ_CHECK(std::string(reinterpret_cast<const char*>(data), size).find("filelist") != std::string::npos);
  return 0;
}
