#include <windows.h>

#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/text_encoding.h"

namespace platform {

std::vector<std::string> processArguments() {
  // The system keeps the command line as one text; CommandLineToArgvW
  // splits it by the rules the C run time's own argv follows.
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) return {};
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(narrow(arguments[i]));
  ::LocalFree(arguments);
  return out;
}

}  // namespace platform
