#include "platform/thread_locale.h"

namespace platform {

// The C run time has no UTF-8 locale to make current: the thread keeps its
// own, and callers read text in UTF-8 or UTF-16 directly.
Utf8ThreadLocale::Utf8ThreadLocale() = default;

Utf8ThreadLocale::~Utf8ThreadLocale() = default;

void Utf8ThreadLocale::restoreHost() const {}

void Utf8ThreadLocale::reapply() const {}

}  // namespace platform
