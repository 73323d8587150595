// Fuzz target: the archive module's side file "<archive>.unpatched", the
// list of delta targets whose base did not match, as the launcher reads it
// (parseUnpatchedList) before it fetches each target whole. The file lies
// in the download folder, where anything may have written it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/delta_fallback.h"
#include "fuzz/fuzz_support.h"
#include "platform/text_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const std::optional<std::vector<std::wstring>> targets = parseUnpatchedList(text, &why);
  if (!targets) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  // An accepted list is whole lines, and every target is one of them,
  // once, with nothing that could split or bend a path on the way to the
  // file system.
  FUZZ_CHECK(text.empty() || text.back() == '\n');
  std::set<std::string> lines;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    lines.insert(text.substr(begin, end - begin));
    begin = end + 1;
  }
  std::set<std::wstring> unique;
  for (const std::wstring& target : *targets) {
    FUZZ_CHECK(!target.empty());
    FUZZ_CHECK(target.find_first_of(L"\n\r\\"
                                    L"\0",
                                    0, 4) == std::wstring::npos);
    FUZZ_CHECK(unique.insert(target).second);
    FUZZ_CHECK(lines.count(platform::toUtf8(target)) == 1);
  }
  FUZZ_CHECK(unique.size() <= lines.size());
  return 0;
}
