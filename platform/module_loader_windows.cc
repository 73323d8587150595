#include <windows.h>

#include "platform/module_loader.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {

std::string moduleFileName(const std::string& name) { return name + ".dll"; }

namespace {

ModuleHandle fail(std::string* error, const std::string& file) {
  const DWORD code = ::GetLastError();
  if (error != nullptr) *error = file + ": " + windowsErrorMessage(code);
  return nullptr;
}

}  // namespace

ModuleHandle loadModule(const std::string& name, std::string* error) {
  const std::string file = moduleFileName(name);
  const std::wstring wide = widen(file);
  // The launcher's own folder, then the system's: never the current
  // directory or PATH, where a planted UI.dll would otherwise be taken
  // (LoadLibraryW's search includes both). The module's own imports are
  // searched the same way.
  HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system without the search flags: the plain search, which begins with
    // the launcher's folder too.
    module = ::LoadLibraryW(wide.c_str());
  }
  return module != nullptr ? static_cast<ModuleHandle>(module) : fail(error, file);
}

ModuleHandle loadModuleFile(const std::string& path, std::string* error) {
  if (path.find_first_of("/\\") == std::string::npos) {
    if (error != nullptr) *error = "not a path: " + path;
    return nullptr;
  }
  // LOAD_WITH_ALTERED_SEARCH_PATH finds the module's own imports beside it;
  // it wants a full path.
  const std::wstring wide = widen(path);
  wchar_t full[MAX_PATH * 4];
  DWORD length = ::GetFullPathNameW(wide.c_str(), sizeof full / sizeof full[0], full, nullptr);
  if (length == 0 || length >= sizeof full / sizeof full[0]) return fail(error, path);
  HMODULE module = ::LoadLibraryExW(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module != nullptr ? static_cast<ModuleHandle>(module) : fail(error, path);
}

void* findSymbol(ModuleHandle module, const char* symbol) {
  if (module == nullptr) return nullptr;
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(module), symbol);
  // A function address as a data pointer, which the header's interface is.
  void* data = nullptr;
  static_assert(sizeof data == sizeof address);
  __builtin_memcpy(&data, &address, sizeof data);
  return data;
}

}  // namespace platform
