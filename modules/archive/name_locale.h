// The locale libarchive reads entry names in. libarchive converts each
// name from what the format stores (UTF-16 in 7z, UTF-8 in zip and pax
// headers) to the encoding of the calling thread's locale, and refuses a
// name it cannot convert; in a host that never set a locale (the C locale)
// every non-ASCII name would fail. So the extraction reads under C.UTF-8,
// made current for its own thread only (uselocale), and every name comes
// out as the same UTF-8 bytes whatever locale the host chose. Names a
// format stores as raw bytes (ustar, zip without its UTF-8 flag) are
// passed through unchanged either way.
//
// One NameLocale per extraction, on the thread running it, alive from
// before the reader is made until after it is freed.
#ifndef LAUNCHER_MODULES_ARCHIVE_NAME_LOCALE_H
#define LAUNCHER_MODULES_ARCHIVE_NAME_LOCALE_H

#include <locale.h>

namespace archive_module {

class NameLocale {
 public:
  // Makes C.UTF-8 the thread's locale; on a system without it the host's
  // locale stays, and names are read as it says.
  NameLocale();
  ~NameLocale();  // gives the thread its locale back
  NameLocale(const NameLocale&) = delete;
  NameLocale& operator=(const NameLocale&) = delete;

  // Runs call in the host's locale: a callback into the host must find
  // the thread as the host left it.
  template <typename Call>
  void asHost(Call call) const {
    if (previous_ == nullptr) return call();
    uselocale(previous_);
    call();
    uselocale(utf8_);
  }

 private:
  locale_t utf8_ = nullptr;
  locale_t previous_ = nullptr;  // null when nothing was changed
};

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_NAME_LOCALE_H
