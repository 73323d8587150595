#include "report/http_request_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <string_view>

#include "platform/text_encoding.h"

namespace {

// A minute to connect and half a minute of silence while sending or
// receiving end a request; the deadline, shorter by default, bounds both.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kStallSeconds = 30;

std::string hostForUrl(const std::string& host) {
  // An IPv6 literal needs brackets in a URL.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace

bool statusDelivers(const std::wstring& rawHeaders) {
  size_t space = rawHeaders.find(L' ');
  size_t position = space == std::wstring::npos ? 0 : space + 1;
  unsigned long status = 0;
  for (; position < rawHeaders.size() && rawHeaders[position] != L' '; ++position) {
    wchar_t c = rawHeaders[position];
    if (c < L'0' || c > L'9') return false;
    if (status < 100000) status = status * 10 + static_cast<unsigned long>(c - L'0');
  }
  return status >= 200 && status <= 400;
}

bool findCharset(const std::wstring& rawHeaders, std::wstring& charset) {
  static constexpr std::wstring_view kKey = L"charset=";
  std::wstring lower(rawHeaders);
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  size_t found = lower.find(kKey);
  if (found == std::wstring::npos) return false;
  size_t begin = found + kKey.size();
  size_t end = lower.find_first_of(L" ;\n", begin);
  if (end == std::wstring::npos) end = lower.empty() ? 0 : lower.size() - 1;
  charset = end > begin ? lower.substr(begin, end - begin) : std::wstring();
  return true;
}

// What one request collects while libcurl runs it.
struct HttpRequestClient::Transfer {
  HttpRequestClient* client = nullptr;
  std::string rawHeaders;    // the current header block as received
  size_t headBytes = 0;      // of every block, interim ones included
  bool headersDone = false;  // the blank line ending the final block was seen
  bool refused = false;      // the status rule failed
  bool headTooLong = false;  // the head went past kMaxAnswerBytes
  std::wstring text;         // decoded body chunks
  size_t bodyBytes = 0;      // body bytes kept
  bool cutOff = false;       // the body went past kMaxAnswerBytes
  char error[CURL_ERROR_SIZE] = {};
};

void HttpRequestClient::initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpRequestClient::HttpRequestClient(bool reuseHandles, std::chrono::milliseconds deadline)
    : reuseHandles_(reuseHandles), deadline_(std::max(deadline, std::chrono::milliseconds(1))) {
  initLibrary();
}

HttpRequestClient::~HttpRequestClient() { closeHandle(); }

void HttpRequestClient::closeHandle() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
  handle_ = nullptr;
}

size_t HttpRequestClient::onHeader(char* data, size_t size, size_t count, void* opaque) {
  auto& transfer = *static_cast<Transfer*>(opaque);
  std::string_view line(data, size * count);
  // Counted over every block, so that endless interim answers end too.
  transfer.headBytes += line.size();
  if (transfer.headBytes > kMaxAnswerBytes) {
    transfer.headTooLong = true;
    return 0;
  }
  // An interim (1xx) answer is followed by another block; only the final
  // block counts, as it would in a raw header query.
  if (line.starts_with("HTTP/")) {
    transfer.rawHeaders.clear();
    transfer.headersDone = false;
  }
  transfer.rawHeaders.append(line);
  if (line == "\r\n" || line == "\n") {
    size_t space = transfer.rawHeaders.find(' ');
    bool interim = space != std::string::npos && space + 1 < transfer.rawHeaders.size() &&
                   transfer.rawHeaders[space + 1] == '1';
    if (!interim && !transfer.client->headersComplete(transfer)) return 0;  // abort: not delivered
  }
  return size * count;
}

bool HttpRequestClient::headersComplete(Transfer& transfer) {
  transfer.headersDone = true;
  rawHeaders_ = platform::widen(transfer.rawHeaders);
  if (!statusDelivers(rawHeaders_)) {
    transfer.refused = true;
    return false;
  }
  findCharset(rawHeaders_, charset_);
  return true;
}

size_t HttpRequestClient::onBody(char* data, size_t size, size_t count, void* opaque) {
  auto& transfer = *static_cast<Transfer*>(opaque);
  std::string_view chunk(data, size * count);
  if (chunk.size() > kMaxAnswerBytes - transfer.bodyBytes) {
    chunk = chunk.substr(0, kMaxAnswerBytes - transfer.bodyBytes);
    transfer.cutOff = true;
  }
  transfer.bodyBytes += chunk.size();
  // Each chunk is decoded by itself: a character split between two chunks is
  // lost, and with UTF-8 a chunk holding an invalid sequence is dropped.
  if (transfer.client->charset_.find(L"utf-8") != std::wstring::npos) {
    if (platform::isValidUtf8(chunk)) transfer.text += platform::fromUtf8(chunk);
  } else {
    transfer.text += platform::widen(chunk);
  }
  // A short count ends the transfer: the rest is not read.
  return transfer.cutOff ? 0 : size * count;
}

bool HttpRequestClient::send(const std::wstring& host, const std::wstring& verb, const std::wstring& path,
                             const std::wstring& headers, uint16_t port) {
  host_ = host;
  verb_ = verb;
  path_ = path;
  headers_ = headers;
  failure_.clear();

  if (!reuseHandles_ || handle_ == nullptr) {
    closeHandle();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) {
      failure_ = "libcurl could not be initialised";
      return false;
    }
  }
  CURL* curl = static_cast<CURL*>(handle_);
  // Options are set afresh for every request; a reset keeps the connection
  // cache of the handle, so a reused handle keeps its connection.
  curl_easy_reset(curl);

  const std::string url = "http://" + hostForUrl(platform::narrow(host_)) + ":" + std::to_string(port) + "/" +
                          platform::narrow(path_);
  // The narrow body is carried whole, however long: a crash record with a
  // long call stack must not be cut.
  const std::string narrowBody = body.empty() ? std::string() : platform::narrow(body);

  curl_slist* headerList = nullptr;
  bool listOk = true;
  for (const std::string& line :
       {platform::narrow(headers_), std::string("Accept:"), std::string("Expect:")}) {
    if (line.empty()) continue;
    curl_slist* grown = curl_slist_append(headerList, line.c_str());
    if (grown == nullptr) {
      listOk = false;
      break;
    }
    headerList = grown;
  }
  if (!listOk) {
    curl_slist_free_all(headerList);
    failure_ = "out of memory for the header lines";
    return false;
  }

  Transfer transfer;
  transfer.client = this;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, platform::narrow(verb_).c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, narrowBody.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(narrowBody.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpRequestClient::onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpRequestClient::onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (!reuseHandles_) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  CURLcode result = curl_easy_perform(curl);
  // The options point at locals; nothing of them may outlive this call.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headerList);
  // A body cut off at the cap followed a delivering status: the server has
  // the record, and sending it again would only duplicate it.
  const bool cutShort = result == CURLE_WRITE_ERROR && transfer.cutOff;
  if (transfer.headTooLong) {
    failure_ = "answer head longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
  } else if (transfer.refused) {
    failure_ = "status outside 200 to 400";
  } else if (result != CURLE_OK && !cutShort) {
    failure_ = curl_easy_strerror(result);
    if (transfer.error[0] != '\0') failure_ += std::string(" (") + transfer.error + ")";
  } else if (!transfer.headersDone) {
    failure_ = "no complete answer head";
  }
  if (!failure_.empty()) return false;

  responseText_ = std::move(transfer.text);
  responseBytes_ = transfer.bodyBytes;
  responseCutOff_ = transfer.cutOff;
  body.clear();
  return true;
}
