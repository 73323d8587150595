#include "platform/module_loader.h"

#include <dlfcn.h>

namespace platform {

std::string moduleFileName(const std::string& name) { return "lib" + name + ".so"; }

ModuleHandle loadModule(const std::string& name, std::string* error) {
  void* handle = ::dlopen(moduleFileName(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error != nullptr) {
    const char* message = ::dlerror();
    *error = message != nullptr ? message : "unknown loader error";
  }
  return handle;
}

void* findSymbol(ModuleHandle module, const char* symbol) {
  if (module == nullptr) return nullptr;
  return ::dlsym(module, symbol);
}

}  // namespace platform
