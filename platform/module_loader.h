// Loading of plug-in modules by name. A module name maps to the file name
// lib<Name>.so ("UI" -> libUI.so, "QvMain" -> libQvMain.so), loaded through
// the dynamic loader's normal search: LD_LIBRARY_PATH, then the launcher's
// RUNPATH ($ORIGIN, so a module beside the launcher is found), then the
// system's folders. Modules stay loaded until the process ends: the handle
// is never closed, so function pointers taken from it stay valid.
//
// Any thread; the dynamic loader serialises itself.
#ifndef LAUNCHER_PLATFORM_MODULE_LOADER_H
#define LAUNCHER_PLATFORM_MODULE_LOADER_H

#include <string>

namespace platform {

// Opaque handle of a loaded module; null means not loaded.
using ModuleHandle = void*;

std::string moduleFileName(const std::string& name);

// Loads the module; null on failure, with the loader's message in *error
// when given.
ModuleHandle loadModule(const std::string& name, std::string* error = nullptr);

// Loads the module from exactly this file (a path with a '/'), bypassing
// the search; for tests that load modules they built. Null on failure.
ModuleHandle loadModuleFile(const std::string& path, std::string* error = nullptr);

// Address of an exported symbol, or null when the module does not export it.
void* findSymbol(ModuleHandle module, const char* symbol);

template <typename Function>
Function findFunction(ModuleHandle module, const char* symbol) {
  return reinterpret_cast<Function>(findSymbol(module, symbol));
}

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_MODULE_LOADER_H
