// UrlPair: two complete URLs of one file, on the primary and on the
// secondary update server, fetched with a fall-back from the first to the
// second. The two may be the same text. A plain value; any thread.
#ifndef LAUNCHER_ENGINE_URL_PAIR_H
#define LAUNCHER_ENGINE_URL_PAIR_H

#include <string>

struct UrlPair {
  std::wstring primary;
  std::wstring secondary;
};

#endif  // LAUNCHER_ENGINE_URL_PAIR_H
