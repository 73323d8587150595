// The engine's fetch context from the installation's settings; kept apart so
// that code given an explicit context does not need the settings reader.
#include "engine/http_fetch.h"

FetchContext fetchContextFromSettings(EngineSink* sink, const std::atomic<int>& running) {
  const OperatorSettings& settings = OperatorSettings::instance();
  FetchContext context{sink, &running, settings.fetchStallSeconds, settings.fileListMask};
  context.minRateBytes = settings.fetchMinRateBytes;
  context.rateWindowSeconds = settings.fetchRateWindowSeconds;
  return context;
}
