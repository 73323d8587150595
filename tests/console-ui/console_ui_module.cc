/*
 * Loads the console UI library at LAUNCHER_CONSOLE_UI_PATH and prepares what a test runs it with:
 * environment variables, stdin and the recorded event file. UI objects come from the library's
 * getObj symbol, and the returned pointer owns them. Environment and stdin belong to the whole
 * process, so each has a guard object: one unsets the variables it set, the other puts the old
 * stdin back. Load failures are reported to gtest on the spot, but callers must still check for
 * null.
 */
#include "console_ui_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using GetObj = launcherUIInterface* (*)();

GetObj moduleEntry() {
  // The lambda runs on the first call only, so a failed load is remembered as null and not tried
  // again.
  static GetObj entry = [] {
    void* module = dlopen(LAUNCHER_CONSOLE_UI_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return static_cast<GetObj>(nullptr);
    return reinterpret_cast<GetObj>(dlsym(module, "getObj"));
  }();
  return entry;
}

}  // namespace

GetObjExtensionFunction consoleUiExtension() {
  void* module = dlopen(LAUNCHER_CONSOLE_UI_PATH, RTLD_NOW | RTLD_LOCAL);
  auto extension = module == nullptr
                       ? nullptr
                       : reinterpret_cast<GetObjExtensionFunction>(dlsym(module, kGetObjExtensionSymbol));
  if (extension == nullptr)
    ADD_FAILURE() << "no " << kGetObjExtensionSymbol << " in " << LAUNCHER_CONSOLE_UI_PATH;
  return extension;
}

UiPtr makeConsoleUi() {
  GetObj entry = moduleEntry();
  if (entry == nullptr) {
    ADD_FAILURE() << "cannot load " << LAUNCHER_CONSOLE_UI_PATH << ": " << dlerror();
    return nullptr;
  }
  UiPtr ui(entry());
  if (!ui) ADD_FAILURE() << "getObj returned null";
  return ui;
}

ScopedUiEnvironment::ScopedUiEnvironment(std::vector<std::pair<std::string, std::string>> variables) {
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LAUNCHER_UI_", 12) == 0) {
      // Only the name is kept: "LAUNCHER_UI_AUTO=1" gives "LAUNCHER_UI_AUTO". unsetenv() changes
      // environ, so the removal waits until the walk is done.
      inherited.emplace_back(*entry, std::strcspn(*entry, "="));
    }
  }
  for (const std::string& name : inherited) unsetenv(name.c_str());
  for (const auto& [name, value] : variables) {
    setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
}

ScopedUiEnvironment::~ScopedUiEnvironment() {
  for (const std::string& name : names_) unsetenv(name.c_str());
}

std::vector<RecordedCall> readRecordedCalls(const std::string& path, std::string* bad) {
  std::vector<RecordedCall> calls;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::optional<JsonValue> value = parseJson(line);
    const JsonValue* op = value ? value->find("op") : nullptr;
    const JsonValue* args = value ? value->find("args") : nullptr;
    if (!value || value->kind != JsonValue::Kind::kObject || value->members.size() != 2 || op == nullptr ||
        op->kind != JsonValue::Kind::kString || args == nullptr || args->kind != JsonValue::Kind::kArray) {
      if (bad != nullptr && bad->empty()) *bad = line;
      continue;
    }
    calls.push_back({op->text, *args});
  }
  return calls;
}

StdinPipe::StdinPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  savedStdin_ = dup(STDIN_FILENO);
  // After this and the close below, descriptor 0 is this process's only read end of the pipe.
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  writer_ = fds[1];
}

StdinPipe::~StdinPipe() {
  closeWriter();
  if (savedStdin_ >= 0) {
    dup2(savedStdin_, STDIN_FILENO);
    close(savedStdin_);
  }
}

void StdinPipe::write(const std::string& bytes) {
  ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void StdinPipe::closeWriter() {
  if (writer_ >= 0) close(writer_);
  // The -1 lets the destructor call this again after a test has closed the writer early to signal
  // end of input.
  writer_ = -1;
}
