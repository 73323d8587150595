// The part of process_start.h that is the same on every system.
#include "platform/process_start.h"

namespace platform {

std::vector<std::string> splitParameters(std::string_view parameters) {
  std::vector<std::string> arguments;
  size_t at = 0;
  while (at < parameters.size()) {
    size_t begin = parameters.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    size_t end = parameters.find_first_of(" \t", begin);
    if (end == std::string_view::npos) end = parameters.size();
    arguments.emplace_back(parameters.substr(begin, end - begin));
    at = end;
  }
  return arguments;
}

bool startProgram(const std::wstring& program, const std::wstring& parameters) {
  return startThroughShell(program, parameters) == 0;
}

}  // namespace platform
