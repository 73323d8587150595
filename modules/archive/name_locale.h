// The encoding libarchive gives entry names in, and how they reach the
// disk. libarchive converts each name from what the format stores (UTF-16
// in 7z, UTF-8 in zip and pax headers) to the encoding of the calling
// thread's locale, and refuses a name it cannot convert; in a host that
// never set a locale (the C locale) every non-ASCII name would fail. So the
// extraction reads under C.UTF-8, made current for its own thread only
// (platform/thread_locale.h), and every name comes out as the same UTF-8
// bytes whatever locale the host chose. Names a format stores as raw bytes
// (ustar, zip without its UTF-8 flag) are passed through unchanged either
// way. Where the C library has no UTF-8 locale (Windows), names are asked
// of libarchive in UTF-8 directly (raw bytes are then read as the system's
// code page).
//
// The rules judge these UTF-8 names; the disk calls take diskPath's form
// (platform/file_names.h: the same bytes, or on Windows the ANSI code
// page, and no form at all for a name the code page cannot hold).
//
// One NameLocale per extraction, on the thread running it, alive from
// before the reader is made until after it is freed.
#ifndef LAUNCHER_MODULES_ARCHIVE_NAME_LOCALE_H
#define LAUNCHER_MODULES_ARCHIVE_NAME_LOCALE_H

#include <string>

#include "platform/thread_locale.h"

struct archive_entry;

namespace archive_module {

class NameLocale {
 public:
  NameLocale() = default;
  NameLocale(const NameLocale&) = delete;
  NameLocale& operator=(const NameLocale&) = delete;

  // The entry's path, hard link target and symbolic link target as UTF-8
  // (or the stored bytes); null when absent or not convertible.
  const char* path(archive_entry* entry) const;
  const char* hardlinkTarget(archive_entry* entry) const;
  const char* symlinkTarget(archive_entry* entry) const;

  // The form of a judged path for the disk calls; false when it has none.
  static bool diskPath(const std::string& name, std::string& disk);

  // Runs call in the host's locale: a callback into the host must find
  // the thread as the host left it.
  template <typename Call>
  void asHost(Call call) const {
    locale_.asHost(call);
  }

 private:
  platform::Utf8ThreadLocale locale_;
};

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_NAME_LOCALE_H
