#include "name_locale.h"

namespace archive_module {
namespace {

// Made once and kept for the life of the process (the module is never
// unloaded); newlocale is safe to call from several threads, and the
// static's initialisation is guarded.
locale_t utf8Locale() {
  static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  return utf8;
}

}  // namespace

NameLocale::NameLocale() : utf8_(utf8Locale()) {
  if (utf8_ != nullptr) previous_ = uselocale(utf8_);
}

NameLocale::~NameLocale() {
  if (previous_ != nullptr) uselocale(previous_);
}

}  // namespace archive_module
