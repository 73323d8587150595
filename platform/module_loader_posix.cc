/*
 * Wraps dlopen and dlsym: both loaders go through one helper that turns a failure into null plus
 * an optional message.
 */
#include "platform/module_loader.h"

#include <dlfcn.h>

namespace platform {

std::string moduleFileName(const std::string& name) { return "lib" + name + ".so"; }

namespace {
ModuleHandle openFile(const std::string& file, std::string* error) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the module's symbols from resolving references in modules loaded later.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error != nullptr) {
    const char* message = ::dlerror();
    *error = message != nullptr ? message : "unknown loader error";
  }
  return handle;
}
}  // namespace

ModuleHandle loadModule(const std::string& name, std::string* error) {
  return openFile(moduleFileName(name), error);
}

ModuleHandle loadModuleFile(const std::string& path, std::string* error) {
  // dlopen would search for a name without a slash, so "libUI.so" is refused while "./libUI.so"
  // goes through.
  if (path.find('/') == std::string::npos) {
    if (error != nullptr) *error = "not a path: " + path;
    return nullptr;
  }
  return openFile(path, error);
}

void* findSymbol(ModuleHandle module, const char* symbol) {
  if (module == nullptr) return nullptr;
  return ::dlsym(module, symbol);
}

}  // namespace platform
