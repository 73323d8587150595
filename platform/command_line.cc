// The part of command_line.h that is the same on every system.
#include "platform/command_line.h"

namespace platform {

std::vector<std::string> splitCommandLineBlock(std::string_view block) {
  std::vector<std::string> arguments;
  while (!block.empty()) {
    size_t end = block.find('\0');
    if (end == std::string_view::npos) {
      arguments.emplace_back(block);
      break;
    }
    arguments.emplace_back(block.substr(0, end));
    block.remove_prefix(end + 1);
  }
  return arguments;
}

}  // namespace platform
