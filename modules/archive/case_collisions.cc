#include "case_collisions.h"

#include <string_view>

#include "platform/file_names.h"

namespace archive_module {

bool CaseCollisions::admit(const std::string& path) {
  std::string key;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Component by component: a case mapping may change a name's length.
    if (start > 0) key += '/';
    key += platform::caseKey(std::string_view(path).substr(start, end - start));
    const std::string spelling = path.substr(0, end);
    const auto [known, added] = spellings_.emplace(key, spelling);
    if (!added && known->second != spelling) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace archive_module
