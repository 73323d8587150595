#include "engine/http_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/engine_sink.h"
#include "engine/sealed_digest.h"
#include "platform/durable_move.h"
#include "platform/file_attributes.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

// libcurl's global set-up is not safe to race with the first handle on
// every build of the library, so it runs once, before the first handle.
bool curlReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string escapeSpaces(std::string url) {
  for (size_t space = url.find(' '); space != std::string::npos; space = url.find(' ', space + 3)) {
    url.replace(space, 1, "%20");
  }
  return url;
}

void log(const FetchContext& context, const std::wstring& message, const std::string& tail) {
  if (context.handler != nullptr) context.handler->appendLogA(platform::narrow(message) + tail);
}

// Watches one transfer from libcurl's progress callback, which libcurl calls
// many times a second while data flows and about once a second while none
// does. The library's own low-speed limit averages over several seconds, so
// a server that sent a burst and then stalled would get that much longer;
// counting from the last byte received keeps the limit what it says.
struct TransferWatch {
  const std::atomic<int>* running;
  std::chrono::seconds stall;
  curl_off_t received = 0;
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
};

// A non-zero answer ends the transfer with an error.
int watchTransfer(void* data, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* watch = static_cast<TransferWatch*>(data);
  if (watch->running != nullptr && watch->running->load() == 0) return 1;
  auto now = std::chrono::steady_clock::now();
  if (downloaded != watch->received) {
    watch->received = downloaded;
    watch->lastByte = now;
    return 0;
  }
  return now - watch->lastByte >= watch->stall ? 1 : 0;
}

// Every option but the URL and the output; false when one is refused, so a
// transfer never runs with a safety option missing.
bool setTransferOptions(CURL* curl, TransferWatch& watch) {
  return curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
         // Two threads download at once; time-outs must not use signals.
         curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &watchTransfer) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch) == CURLE_OK;
}

void removeFile(const std::string& path) { std::remove(path.c_str()); }

}  // namespace

bool downloadFile(const FetchContext& context, const std::wstring& url, const std::wstring& target) {
  std::string narrowUrl = escapeSpaces(platform::narrow(url));
  std::string path = platform::narrow(target);
  if (!curlReady()) return false;
  CurlHandle curl(curl_easy_init());
  if (!curl) return false;
  TransferWatch watch{context.running, std::chrono::seconds(std::max(1, context.stallSeconds))};
  if (curl_easy_setopt(curl.get(), CURLOPT_URL, narrowUrl.c_str()) != CURLE_OK ||
      !setTransferOptions(curl.get(), watch)) {
    return false;
  }

  platform::clearReadOnly(path);
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  // libcurl's own write function fwrite()s into this stream.
  if (curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, file.get()) != CURLE_OK) return false;
  CURLcode transfer = curl_easy_perform(curl.get());
  file.reset();
  if (transfer != CURLE_OK) return false;

  log(context, L"요청 주소 : ", narrowUrl);
  long status = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
    return false;
  char* effective = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    log(context, L"리다이렉트 주소: ", effective);
  }
  return true;
}

bool downloadFromMirrors(const FetchContext& context, const UrlPair& urls, const std::wstring& target) {
  if (downloadFile(context, urls.primary, target)) return true;
  if (urls.secondary == urls.primary) return false;
  return downloadFile(context, urls.secondary, target);
}

bool checkSealedDigest(const std::wstring& path, const std::string& sealedDigest) {
  if (!fileExists(path)) return false;
  std::string digest;
  return checkSealedFile(sealedDigest, platform::narrow(path), digest) == 0;
}

bool downloadVerifiedFile(const FetchContext& context, const UrlPair& urls, const std::wstring& target,
                          const std::string& sealedDigest) {
  std::wstring temp = target + L".temp";
  if (checkSealedDigest(target, sealedDigest)) return true;
  if (!downloadFromMirrors(context, urls, temp)) return false;
  std::string narrowTemp = platform::narrow(temp);
  if (!checkSealedDigest(temp, sealedDigest)) {
    removeFile(narrowTemp);
    return false;
  }
  std::string narrowTarget = platform::narrow(target);
  platform::clearReadOnly(narrowTarget);
  if (!platform::durableReplace(narrowTemp, narrowTarget)) {
    removeFile(narrowTemp);
    return false;
  }
  return true;
}
