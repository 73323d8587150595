#include <windows.h>

#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cerrno>

#include "platform/current_directory.h"
#include "platform/process_start.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

bool hasSeparator(std::string_view path) { return path.find_first_of("/\\") != std::string_view::npos; }

bool isExecutableFile(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// "C:\...", "C:/..." or "\\server\share\...": a folder that does not
// depend on the current directory or drive.
bool isAbsoluteFolder(std::string_view folder) {
  if (folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) return true;
  return folder.size() >= 2 && (folder[0] == '\\' || folder[0] == '/') &&
         (folder[1] == '\\' || folder[1] == '/');
}

std::string environmentPath() {
  DWORD needed = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (needed == 0) {
    // No PATH: the system's folders, as the system's own search has them.
    wchar_t system[MAX_PATH];
    wchar_t windows[MAX_PATH];
    UINT systemLength = ::GetSystemDirectoryW(system, MAX_PATH);
    UINT windowsLength = ::GetWindowsDirectoryW(windows, MAX_PATH);
    std::wstring folders;
    if (systemLength > 0 && systemLength < MAX_PATH) folders.append(system, systemLength);
    if (windowsLength > 0 && windowsLength < MAX_PATH) folders.append(L";").append(windows, windowsLength);
    return narrow(folders);
  }
  std::wstring value(needed, L'\0');
  DWORD got = ::GetEnvironmentVariableW(L"PATH", value.data(), needed);
  value.resize(got < needed ? got : 0);
  return narrow(value);
}

template <typename Accept>
std::string searchPath(const std::string& program, Accept accept) {
  const std::string path = environmentPath();
  std::string_view folders = path;
  while (!folders.empty()) {
    size_t end = folders.find(';');
    std::string_view folder = folders.substr(0, end);
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    // A folder may be written in quotes, as the system's own search allows.
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
      folder = folder.substr(1, folder.size() - 2);
    if (!accept(folder)) continue;
    std::string candidate(folder);
    if (candidate.back() != '\\' && candidate.back() != '/') candidate += '\\';
    candidate += program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

// One argument written so that CommandLineToArgvW, and the C run time's
// own argv, give it back unchanged: in quotes when it is empty or holds a
// blank or a quote, a quote preceded by a backslash, and the backslashes
// before a quote (or before the closing quote) doubled.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A handle of this process the child inherits; closed when it goes.
class InheritedHandle {
 public:
  InheritedHandle() = default;
  ~InheritedHandle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  InheritedHandle(const InheritedHandle&) = delete;
  InheritedHandle& operator=(const InheritedHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool copy(HANDLE source) {
    return ::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &handle_, 0, TRUE,
                             DUPLICATE_SAME_ACCESS) != FALSE;
  }
  bool openNull(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handle_ = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = nullptr;
};

int lastErrno() { return errnoFromWindowsError(::GetLastError()); }

}  // namespace

std::string resolveProgram(const std::string& program) {
  if (program.empty()) return {};
  if (hasSeparator(program)) return program;
  std::string local = currentDirectoryNarrow() + "\\" + program;
  if (isExecutableFile(local)) return local;
  return searchPath(program, [](std::string_view folder) { return !folder.empty(); });
}

std::string findOnSearchPath(const std::string& name) {
  if (name.empty() || hasSeparator(name)) return {};
  return searchPath(name, isAbsoluteFolder);
}

int startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const DetachedStartOptions& options) {
  std::string path =
      options.searchPathOnly && !hasSeparator(program) ? findOnSearchPath(program) : resolveProgram(program);
  if (path.empty()) return ENOENT;

  // The program's own name comes first, read back by the rules for it: up
  // to the next quote when it begins with one, else to the first blank. A
  // quote inside cannot be written at all.
  const std::wstring name = widen(program);
  if (name.find(L'"') != std::wstring::npos) return EINVAL;
  std::wstring line;
  if (name.empty() || name.find_first_of(L" \t") != std::wstring::npos) {
    line = L"\"" + name + L"\"";
  } else {
    line = name;
  }
  for (const std::string& argument : arguments) {
    line += L' ';
    appendQuoted(line, widen(argument));
  }

  InheritedHandle input;
  if (!input.openNull(GENERIC_READ)) return lastErrno();
  InheritedHandle output;
  if (options.outputFd >= 0) {
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(options.outputFd));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    if (!output.copy(handle)) return lastErrno();
  } else if (!output.openNull(GENERIC_WRITE)) {
    return lastErrno();
  }

  // Only these two handles are handed on, whatever else of ours happens to
  // be inheritable (the C run time makes its descriptors so).
  HANDLE handed[] = {input.get(), output.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (size == 0 || !::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return lastErrno();
  bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed,
                                            sizeof handed, nullptr, nullptr) != FALSE;
  if (!listed) {
    int error = lastErrno();
    ::DeleteProcThreadAttributeList(attributes);
    return error;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = output.get();
  PROCESS_INFORMATION started{};
  const std::wstring file = widen(path);
  // The file is named exactly, so the system does no search of its own;
  // a process group of its own and no console of the launcher's detach
  // it. Nothing waits for it: both handles are closed at once.
  BOOL created = ::CreateProcessW(
      file.c_str(), line.data(), nullptr, nullptr, TRUE,
      EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT,
      nullptr, nullptr, &startup.StartupInfo, &started);
  int error = created ? 0 : lastErrno();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) return error;
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return 0;
}

bool startDetached(const std::string& program, const std::vector<std::string>& arguments) {
  return startDetachedProgram(program, arguments) == 0;
}

int startThroughShell(const std::wstring& program, const std::wstring& parameters) {
  // The shell may hand the start to extensions it reaches through COM, so
  // the calling thread joins an apartment for the call unless it is in one
  // already (RPC_E_CHANGED_MODE: the thread's own choice stands).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The shell's own start: the parameters text is the program's command
  // line after its name, as it is (the program's run time splits it), and
  // nothing is interpreted on the way. No window asks the player anything
  // about a failure; the launcher's log says it. SEE_MASK_NOASYNC: the
  // start is complete when the call returns, whatever the thread does next.
  SHELLEXECUTEINFOW start{};
  start.cbSize = sizeof start;
  start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  start.lpVerb = L"open";
  start.lpFile = program.c_str();
  start.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  start.nShow = SW_SHOWNORMAL;
  const bool started = ::ShellExecuteExW(&start) != FALSE;
  const int error = started ? 0 : lastErrno();
  if (started && start.hProcess != nullptr) ::CloseHandle(start.hProcess);
  if (SUCCEEDED(com)) ::CoUninitialize();
  return error;
}

}  // namespace platform
