// The engine's fetch context from the installation's settings; kept apart so
// that code given an explicit context does not need the settings reader.
#include "engine/http_fetch.h"

FetchContext fetchContextFromSettings(InterfaceHandler& handler, const std::atomic<int>& running) {
  const OperatorSettings& settings = OperatorSettings::instance();
  return FetchContext{&handler, &running, settings.fetchStallSeconds, settings.fileListMask};
}
