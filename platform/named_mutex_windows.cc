#include <windows.h>

#include "platform/named_mutex.h"
#include "platform/text_encoding.h"

namespace platform {
namespace {

bool validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The kernel object's name: the plain name in the session's namespace, or
// "<folder>/<name>" for a private set of mutexes. A backslash would select
// another namespace ("Global\"), so the folder's become slashes.
bool objectName(const std::string& name, const std::string& folder, std::wstring& out) {
  if (!validName(name) || folder.find('\0') != std::string::npos) return false;
  std::string full = name;
  if (!folder.empty()) {
    std::string label = folder;
    for (char& c : label)
      if (c == '\\') c = '/';
    full = label + "/" + name;
  }
  out = widen(full);
  return !out.empty() && out.size() < MAX_PATH;
}

}  // namespace

std::string namedMutexFolder() { return {}; }

bool prepareNamedMutexFolder(const std::string& folder) { return folder.find('\0') == std::string::npos; }

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::held() const { return handle_ != nullptr; }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void NamedMutex::close() {
  if (handle_ != nullptr) {
    // Released when this thread owns it; from another thread the release
    // fails and closing the handle abandons it, which ends it all the same
    // once no other handle is open.
    ::ReleaseMutex(handle_);
    ::CloseHandle(handle_);
  }
  handle_ = nullptr;
}

CreateOutcome createNamedMutex(const std::string& name, NamedMutex& out, const std::string& folder) {
  out.close();
  std::wstring object;
  if (!objectName(name, folder, object)) return CreateOutcome::kFailed;
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, object.c_str());
  const DWORD error = ::GetLastError();
  if (mutex == nullptr) {
    // It exists, made by a process whose object we may not open (another
    // user, or an elevated game client).
    return error == ERROR_ACCESS_DENIED ? CreateOutcome::kAlreadyExisted : CreateOutcome::kFailed;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return CreateOutcome::kAlreadyExisted;
  }
  out.handle_ = mutex;
  return CreateOutcome::kCreated;
}

bool openNamedMutex(const std::string& name, const std::string& folder) {
  std::wstring object;
  if (!objectName(name, folder, object)) return false;
  // Opening only asks whether the object exists: nothing is waited for or
  // taken, so its holder is never disturbed.
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, object.c_str());
  if (mutex == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  ::CloseHandle(mutex);
  return true;
}

}  // namespace platform
