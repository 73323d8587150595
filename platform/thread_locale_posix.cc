#include "platform/thread_locale.h"

#include <locale.h>

namespace platform {
namespace {

// Made once and kept for the life of the process (the archive module is
// never unloaded); newlocale is safe to call from several threads, and the
// static's initialisation is guarded.
locale_t utf8Locale() {
  static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  return utf8;
}

}  // namespace

Utf8ThreadLocale::Utf8ThreadLocale() : utf8_(utf8Locale()) {
  if (utf8_ != nullptr) previous_ = uselocale(static_cast<locale_t>(utf8_));
}

Utf8ThreadLocale::~Utf8ThreadLocale() {
  if (previous_ != nullptr) uselocale(static_cast<locale_t>(previous_));
}

void Utf8ThreadLocale::restoreHost() const { uselocale(static_cast<locale_t>(previous_)); }

void Utf8ThreadLocale::reapply() const { uselocale(static_cast<locale_t>(utf8_)); }

}  // namespace platform
