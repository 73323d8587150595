// Named mutexes shared between programs of one user: "VarnoUpdate" (one
// launcher at a time) and "plork" (the game client runs). A named mutex
// exists while some process holds it; it is released when its holder closes
// it or ends, also when the holder is killed, because the kernel drops the
// lock with the holder's last file descriptor.
//
// Mechanism (docs/named-mutexes.md has the full recipe for other programs):
// the mutex "<name>" is an open-file-description write lock (F_OFD_SETLK,
// whole file) on "<folder>/<name>.lock", where folder is
// "/tmp/.named-mutex-<uid>", created mode 0700 and accepted only when it is
// a real folder (not a link) owned by the calling user with mode exactly
// 0700. Another user can therefore neither hold nor fake our mutexes. When
// the folder is not acceptable every operation fails safely: creating
// reports kFailed (the launcher goes on) and openNamedMutex reports that
// the mutex does not exist. Lock files are never deleted: deleting one
// while another process is about to lock it would let two holders coexist.
//
// On Windows the mutex is the kernel object itself (CreateMutexW, initially
// owned; OpenMutexW to test), named "<name>" in the session's namespace,
// which is what the game client and other launchers use. It exists while
// any process has a handle to it, so it ends with its holder however that
// ends. There "folder" is not a folder but a label: empty (what
// namedMutexFolder() answers) for the plain names, any other text for a
// private set named "<folder>/<name>" (tests use one each). A mutex that
// exists but that this user may not open (ERROR_ACCESS_DENIED, an elevated
// or another user's holder) counts as existing: creating answers
// kAlreadyExisted, opening true.
//
// Any thread. A NamedMutex is a move-only owner of one held mutex; it is
// not itself thread-safe.
#ifndef LAUNCHER_PLATFORM_NAMED_MUTEX_H
#define LAUNCHER_PLATFORM_NAMED_MUTEX_H

#include <string>

namespace platform {

// "/tmp/.named-mutex-<uid>" for the calling process's effective user; empty
// on Windows.
std::string namedMutexFolder();

enum class CreateOutcome {
  kCreated,         // the caller now holds the mutex
  kAlreadyExisted,  // another holder has it; the caller holds nothing
  kFailed,          // unusable folder, bad name or a system error; the caller holds nothing
};

// A held named mutex; empty when nothing is held. Closing (or destroying)
// releases it.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool held() const;
  void close();

 private:
  friend CreateOutcome createNamedMutex(const std::string&, NamedMutex&, const std::string&);
#if defined(_WIN32)
  void* handle_ = nullptr;  // the mutex's HANDLE
#else
  int fd_ = -1;  // the locked file
#endif
};

// Creates the mutex initially owned: on kCreated, `out` holds it (whatever
// `out` held before is released first). Names are plain file names: not
// empty, no '/', not "." or "..".
CreateOutcome createNamedMutex(const std::string& name, NamedMutex& out,
                               const std::string& folder = namedMutexFolder());

// True when the mutex exists, i.e. some process (this one included) holds
// it. Tests without taking the lock, so a concurrent creator is never
// disturbed. False on any failure.
bool openNamedMutex(const std::string& name, const std::string& folder = namedMutexFolder());

// True when folder is acceptable for named mutexes (see above); creates it
// with mode 0700 when it is missing. On Windows there is nothing to create.
bool prepareNamedMutexFolder(const std::string& folder);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_NAMED_MUTEX_H
