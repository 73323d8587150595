#include "platform/environment.h"

#include "platform/text_encoding.h"

extern char** environ;

namespace platform {

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::filesystem::path pathFromEnvironment(std::string_view value) {
  return std::filesystem::path(std::string(value));
}

std::wstring textFromEnvironment(std::string_view value) { return widen(value); }

}  // namespace platform
