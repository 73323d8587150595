// Writes the arguments it was started with, as the system hands them over
// (platform::processArguments, so through CommandLineToArgvW on Windows),
// after the first: each followed by a zero byte, then "end". The first
// argument says where: a file name, or "-" for standard output.
// Usage: argument_echo <file or -> [arguments...]
#include <cstdio>
#include <string>
#include <vector>

#include "platform/command_line.h"

int main() {
  std::vector<std::string> arguments = platform::processArguments();
  if (arguments.size() < 2) return 2;
  std::string text;
  for (size_t i = 2; i < arguments.size(); ++i) {
    text += arguments[i];
    text += '\0';
  }
  text += "end";
  std::FILE* out = arguments[1] == "-" ? stdout : std::fopen(arguments[1].c_str(), "wb");
  if (out == nullptr) return 3;
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out != stdout) written = std::fclose(out) == 0 && written;
  std::fflush(stdout);
  return written ? 0 : 4;
}
