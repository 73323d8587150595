// UTF-8 as the calling thread's C library locale for a scope, so that a
// library converting text through the thread's locale (libarchive's entry
// names) produces UTF-8 whatever locale the host process chose.
//
// Here it is newlocale("C.UTF-8") made current with uselocale, for the
// calling thread only. The Windows C run time has no UTF-8 locale, so
// there active() is false and such text must be asked for in UTF-8 or
// UTF-16 directly.
//
// One object per scope, on the thread that made it; the locale itself is
// made once per process and kept.
#ifndef LAUNCHER_PLATFORM_THREAD_LOCALE_H
#define LAUNCHER_PLATFORM_THREAD_LOCALE_H

namespace platform {

class Utf8ThreadLocale {
 public:
  // Makes C.UTF-8 the thread's locale; without it (a system that lacks it,
  // Windows) the thread keeps its own.
  Utf8ThreadLocale();
  ~Utf8ThreadLocale();  // gives the thread its locale back
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

  // True when the thread reads text as UTF-8 now.
  bool active() const { return previous_ != nullptr; }

  // Runs call with the thread's own locale back in force (a callback into
  // the host must find the thread as the host left it).
  template <typename Call>
  void asHost(Call call) const {
    if (!active()) return call();
    restoreHost();
    call();
    reapply();
  }

 private:
  void restoreHost() const;
  void reapply() const;

  void* utf8_ = nullptr;      // the system's locale handle
  void* previous_ = nullptr;  // null when nothing was changed
};

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_THREAD_LOCALE_H
