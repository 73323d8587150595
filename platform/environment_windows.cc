#include <windows.h>

#include "platform/environment.h"
#include "platform/text_encoding.h"

namespace platform {

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // Entries end with a zero each; an empty one ends the block.
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    entries.push_back(toUtf8(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::filesystem::path pathFromEnvironment(std::string_view value) {
  return std::filesystem::path(fromUtf8(value));
}

std::wstring textFromEnvironment(std::string_view value) { return fromUtf8(value); }

}  // namespace platform
