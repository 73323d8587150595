#include "engine/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "engine/engine_sink.h"
#include "engine/installation_writes.h"
#include "engine/sealed_digest.h"
#include "engine/transfer_budget.h"
#include "platform/durable_move.h"
#include "platform/file_attributes.h"
#include "platform/file_io.h"
#include "platform/socket_options.h"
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

void logLine(const FetchContext& context, const std::string& line) {
  if (context.handler != nullptr) context.handler->appendLogA(line);
}

void logRequest(const FetchContext& context, const std::string& url) { log(context, L"요청 주소 : ", url); }

void logFailure(const FetchContext& context, const std::string& cause) {
  logLine(context, "download fail : " + cause);
}

std::string systemError(int error) { return std::error_code(error, std::generic_category()).message(); }

// Watches one transfer from libcurl's progress callback, which libcurl calls
// many times a second while data flows and about once a second while none
// does. The library's own low-speed limit averages over several seconds, so
// a server that sent a burst and then stalled would get that much longer;
// counting from the last byte received keeps the limit what it says.
//
// The stall limit alone is restarted by every byte, so a server sending one
// byte a second would hold the download for ever; the minimum rate ends
// that. The bytes of the last window are measured from a few samples of the
// count, the oldest one at least a window old: the measured span is never
// shorter than the window, so a transfer that keeps the rate never fails it.
class TransferWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TransferWatch(const FetchContext& context)
      : running_(context.running),
        budget_(context.budget),
        stall_(std::max(1, context.stallSeconds)),
        window_(std::max(1, context.rateWindowSeconds)),
        windowMinBytes_(int64_t{std::max(0, context.minRateBytes)} * window_.count()),
        // About 32 samples a window, so the measured span exceeds the window
        // by a thirty-second at most (or by the pause between two calls).
        sampleEvery_(std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(window_) / 32,
                                               std::chrono::milliseconds(100))) {}

  // The transfer starts now: the stall limit and the first window count
  // from here.
  void start() {
    Clock::time_point now = Clock::now();
    lastByte_ = now;
    received_ = 0;
    counted_ = 0;
    samples_.assign(1, Sample{now, 0});
    bodyBegun_ = false;
    ahead_ = 0;
    payable_ = -1;
    drawn_ = 0;
  }

  // The transfer ended: what its first chunk paid ahead is given back.
  void end() {
    if (budget_ != nullptr) budget_->refundAhead(ahead_);
    ahead_ = 0;
  }

  // The handle whose answer's length the first body chunk asks for.
  void attach(CURL* curl) { curl_ = curl; }

  // libcurl's progress callback; a non-zero answer ends the transfer with
  // an error.
  static int onProgress(void* data, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    return static_cast<TransferWatch*>(data)->watch(downloaded) ? 0 : 1;
  }

  // Why the watch ended the transfer, if it did: libcurl only reports
  // "aborted by callback", which names no cause. Empty for a shutdown, which
  // is no failure.
  std::string cause() const {
    if (stalled_) return "no data for " + std::to_string(stall_.count()) + " s";
    if (tooSlow_)
      return "less than " + std::to_string(windowMinBytes_) + " bytes in " + std::to_string(window_.count()) +
             " s";
    return {};
  }
  // True when the running flag ended the transfer: nothing is logged then.
  bool stopped() const { return stopped_; }

  // libcurl's socket-option callback: under a download limit, a receive
  // buffer no larger than the limit needs (TransferBudget::receiveBufferFor).
  static int onSocket(void* data, curl_socket_t socket, curlsocktype purpose) {
    auto* watch = static_cast<TransferWatch*>(data);
    if (purpose != CURLSOCKTYPE_IPCXN || watch->budget_ == nullptr) return CURL_SOCKOPT_OK;
    int64_t buffer = TransferBudget::receiveBufferFor(watch->budget_->downloadLimit());
    if (buffer > 0) {
      // A refusal only costs the limit's precision on the link.
      (void)platform::setReceiveBufferSize(static_cast<std::uintptr_t>(socket), static_cast<int>(buffer));
    }
    return CURL_SOCKOPT_OK;
  }

  // A body chunk arrived: drawn from the player's budget, which may hold the
  // transfer (libcurl reads nothing meanwhile). Write callbacks.
  void draw(size_t bytes) {
    if (budget_ == nullptr) return;
    auto chunk = static_cast<int64_t>(bytes);
    if (!bodyBegun_) {
      bodyBegun_ = true;
      payAhead(chunk);
    }
    // The answer's last bytes were paid ahead: they only wait for a pause.
    int64_t due = chunk;
    if (payable_ >= 0) {
      due = std::clamp<int64_t>(payable_ - drawn_, 0, chunk);
      drawn_ += chunk;
    }
    held(due > 0 ? budget_->take(due, running_) : budget_->waitWhilePaused(running_));
  }

 private:
  // The transfer was held this long by the player's pause or limit: not the
  // server's doing, so neither limit counts it.
  void held(Clock::duration duration) {
    if (duration <= Clock::duration::zero()) return;
    lastByte_ += duration;
    for (Sample& sample : samples_) sample.when += duration;
  }

  // At the first body chunk the kernel has taken in, or soon will, as much
  // of the answer as the receive buffer holds, whatever the reads then
  // draw: counted on the link from the start, those bytes put the first
  // seconds of a download up to a buffer's worth above the limit (the
  // repairs' first 10 s window in bench/limits was up to 4.9 % over at
  // 4 MiB/s). So they are paid for at once: twice the buffer asked for (the
  // kernel doubles it, and on loopback fills all of it), at most what is
  // left of the answer. Of an answer whose length is known, they are its
  // last bytes, which the reads then take without paying again; of one
  // without (chunked), the advance is refunded at the end. Only a
  // successful answer's body: an error page is small, and what follows it
  // is no part of it.
  void payAhead(int64_t firstChunk) {
    int64_t buffer = 2 * TransferBudget::receiveBufferFor(budget_->downloadLimit());
    if (buffer <= 0 || curl_ == nullptr) return;
    long status = 0;
    if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        (status != 200 && status != 206))
      return;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    if (length < 0) {
      budget_->chargeAhead(buffer);
      ahead_ += buffer;
      return;
    }
    int64_t ahead = std::clamp<int64_t>(length - firstChunk, 0, buffer);
    budget_->chargeAhead(ahead);
    payable_ = length - ahead;
  }

  struct Sample {
    Clock::time_point when;
    int64_t bytes;  // body bytes counted by then
  };

  // False ends the transfer.
  bool watch(curl_off_t downloaded) {
    // libcurl calls this about once a second while no data flows, so a
    // pause holds a quiet transfer too.
    if (budget_ != nullptr) held(budget_->waitWhilePaused(running_));
    if (running_ != nullptr && running_->load() == 0) {
      stopped_ = true;
      return false;
    }
    Clock::time_point now = Clock::now();
    if (downloaded != received_) {
      // A later answer of a redirect chain may be counted from zero again.
      if (downloaded > received_) counted_ += downloaded - received_;
      received_ = downloaded;
      lastByte_ = now;
    }
    if (now - lastByte_ >= stall_) {
      stalled_ = true;
      return false;
    }
    if (windowMinBytes_ == 0) return true;
    if (now - samples_.back().when >= sampleEvery_) samples_.push_back({now, counted_});
    // The front stays the newest sample at least a window old.
    while (samples_.size() >= 2 && now - samples_[1].when >= window_) samples_.pop_front();
    if (now - samples_.front().when >= window_ && counted_ - samples_.front().bytes < windowMinBytes_) {
      tooSlow_ = true;
      return false;
    }
    return true;
  }

  const std::atomic<int>* running_;
  TransferBudget* const budget_;  // null: no limits, no pause
  CURL* curl_ = nullptr;          // the transfer's handle (attach)
  bool bodyBegun_ = false;        // the first body chunk of this transfer came
  int64_t ahead_ = 0;             // paid ahead for an answer of unknown length, refunded by end()
  int64_t payable_ = -1;          // the bytes of the answer its reads pay for; -1: all
  int64_t drawn_ = 0;             // body bytes drawn so far
  const std::chrono::seconds stall_;
  const std::chrono::seconds window_;
  const int64_t windowMinBytes_;  // 0: no minimum
  const Clock::duration sampleEvery_;
  curl_off_t received_ = 0;  // libcurl's count of the current answer
  int64_t counted_ = 0;      // body bytes of every answer so far
  Clock::time_point lastByte_;
  std::deque<Sample> samples_;  // oldest first, the first at the transfer's start
  bool stopped_ = false;
  bool stalled_ = false;
  bool tooSlow_ = false;
};

// Every option but the URL and the output; false when one is refused, so a
// transfer never runs with a safety option missing.
bool setTransferOptions(CURL* curl, TransferWatch& watch, char* errorBuffer) {
  return curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         // A redirect loop ends after this many, with libcurl's own words,
         // instead of when the headers of every round outgrow its buffer.
         curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
         // Two threads download at once; time-outs must not use signals.
         curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferWatch::onProgress) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &TransferWatch::onSocket) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &watch) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK;
}

void removeFile(const std::string& path) { std::remove(path.c_str()); }

std::string tooLongCause(uint64_t limit) {
  return "longer than the " + std::to_string(limit) + " bytes expected (cut off there)";
}

// The output of a plain download: the stream, and the limit of
// FetchContext::maxBytes.
struct PlainOutput {
  TransferWatch* watch = nullptr;
  std::FILE* file = nullptr;
  uint64_t limit = 0;
  uint64_t written = 0;
  bool cutOff = false;
};

size_t writePlain(char* data, size_t size, size_t count, void* user) {
  auto* output = static_cast<PlainOutput*>(user);
  size_t bytes = size * count;
  output->watch->draw(bytes);
  if (output->limit != 0 && bytes > output->limit - output->written) {
    // Endless data: what fits is kept, the transfer ends.
    size_t fits = static_cast<size_t>(output->limit - output->written);
    if (fits > 0) std::fwrite(data, 1, fits, output->file);
    output->written = output->limit;
    output->cutOff = true;
    return 0;
  }
  size_t wrote = std::fwrite(data, 1, bytes, output->file);
  output->written += wrote;
  return wrote;
}

// One libcurl transfer of one URL, with everything needed to say afterwards
// why it failed.
class Transfer {
 public:
  Transfer(const FetchContext& context, const std::wstring& url)
      : context_(context), url_(escapeSpaces(platform::narrow(url))), watch_(context) {
    if (!curlReady()) {
      setupError_ = "libcurl could not be initialised";
      return;
    }
    curl_.reset(curl_easy_init());
    if (!curl_) {
      setupError_ = "libcurl could not be initialised";
    } else if (curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str()) != CURLE_OK ||
               !setTransferOptions(curl_.get(), watch_, errorBuffer_)) {
      setupError_ = "libcurl refused a transfer option";
    } else {
      watch_.attach(curl_.get());
    }
  }

  // libcurl holds the addresses of watch_ and errorBuffer_.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Empty when the handle is ready for the caller's output options.
  const std::string& setupError() const { return setupError_; }
  CURL* handle() const { return curl_.get(); }
  const std::string& url() const { return url_; }

  CURLcode perform() {
    errorBuffer_[0] = '\0';
    watch_.start();
    // While it is open the torrent session leaves this transfer half the
    // download limit.
    if (context_.budget != nullptr) context_.budget->httpStarted();
    result_ = curl_easy_perform(curl_.get());
    watch_.end();
    if (context_.budget != nullptr) context_.budget->httpEnded();
    return result_;
  }

  // True when the running flag ended the transfer: nothing is logged then.
  bool stopped() const { return watch_.stopped(); }
  TransferWatch& watch() { return watch_; }

  long status() const {
    long status = 0;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
    return status;
  }

  std::string effectiveUrl() const {
    char* effective = nullptr;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
        effective == nullptr)
      return {};
    return effective;
  }

  // Why perform() failed; writeError is the caller's reason for refusing
  // the body, if it refused it.
  std::string transferCause(const std::string& writeError) const {
    if (std::string cause = watch_.cause(); !cause.empty()) return cause;
    if (result_ == CURLE_WRITE_ERROR && !writeError.empty()) return writeError;
    std::string cause = curl_easy_strerror(result_);
    if (errorBuffer_[0] != '\0' && cause != errorBuffer_) cause += std::string(" (") + errorBuffer_ + ")";
    return cause;
  }

  // "HTTP <status>", with the address that answered when redirects led
  // elsewhere.
  std::string statusCause() const {
    std::string cause = "HTTP " + std::to_string(status());
    std::string effective = effectiveUrl();
    if (!effective.empty() && effective != url_) cause += " at " + effective;
    return cause;
  }

  void logRedirect() const {
    std::string effective = effectiveUrl();
    if (!effective.empty()) log(context_, L"리다이렉트 주소: ", effective);
  }

 private:
  const FetchContext& context_;
  std::string url_;
  TransferWatch watch_;
  // Written by libcurl until the handle is cleaned up, so declared before it.
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  CurlHandle curl_;
  std::string setupError_;
  CURLcode result_ = CURLE_OK;
};

// The output of a resuming download: decides at the first byte of the
// body, when the status of the final answer is known, whether the body
// continues the file, replaces it, or is an error page to be dropped.
struct ResumeOutput {
  TransferWatch* watch = nullptr;
  int fd = -1;
  CURL* curl = nullptr;
  int64_t kept = 0;          // bytes of the file before the body's next byte
  bool decided = false;      // the status of the final answer was seen
  bool writing = false;      // the body belongs in the file
  bool restarted = false;    // a 200 answer replaced a non-empty file
  uint64_t limit = 0;        // FetchContext::maxBytes: the whole file's
  bool cutOff = false;       // the body went past limit
  uint64_t dropped = 0;      // bytes of an error page read and dropped
  std::string contentRange;  // of the latest answer (redirects send several)
  std::string error;         // why the body was refused, if it was
};

// "bytes N-M/T" gives N; "bytes */T" gives -1, as does anything else.
int64_t rangeStart(const std::string& contentRange) {
  long long start = -1;
  if (std::sscanf(contentRange.c_str(), " bytes %lld-", &start) != 1) return -1;
  return start;
}

// "bytes .../T" gives T; -1 when there is no total.
int64_t rangeTotal(const std::string& contentRange) {
  size_t slash = contentRange.find('/');
  if (slash == std::string::npos) return -1;
  long long total = -1;
  if (std::sscanf(contentRange.c_str() + slash + 1, "%lld", &total) != 1) return -1;
  return total;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* output = static_cast<ResumeOutput*>(user);
  std::string line(data, size * count);
  // Each answer of a redirect chain begins with its status line.
  if (line.rfind("HTTP/", 0) == 0) output->contentRange.clear();
  constexpr std::string_view kName = "content-range:";
  if (line.size() > kName.size()) {
    std::string name = line.substr(0, kName.size());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == kName) {
      output->contentRange = line.substr(kName.size());
      while (!output->contentRange.empty() &&
             (output->contentRange.back() == '\r' || output->contentRange.back() == '\n')) {
        output->contentRange.pop_back();
      }
    }
  }
  return size * count;
}

// Positions the file for the body of the final answer; false (with the
// reason) when the body cannot be placed.
bool decideOutput(ResumeOutput& output) {
  output.decided = true;
  long status = 0;
  curl_easy_getinfo(output.curl, CURLINFO_RESPONSE_CODE, &status);
  int64_t start = status == 206 ? rangeStart(output.contentRange) : 0;
  if (status == 206 && start == output.kept) {
    output.writing = true;
  } else if (status == 200 || (status == 206 && start == 0)) {
    output.restarted = output.kept > 0;
    output.kept = 0;
    output.writing = true;
  } else if (status == 206) {
    output.error = "HTTP 206 for a range at byte " + std::to_string(start) + ", asked from byte " +
                   std::to_string(output.kept);
    return false;
  } else {
    // An error page: dropped, the file keeps what it had.
    return true;
  }
  if (!platform::resizeFile(output.fd, static_cast<uint64_t>(output.kept)) ||
      !platform::seekTo(output.fd, static_cast<uint64_t>(output.kept))) {
    output.error = "cannot write the target (" + systemError(errno) + ")";
    return false;
  }
  return true;
}

size_t writeResuming(char* data, size_t size, size_t count, void* user) {
  auto* output = static_cast<ResumeOutput*>(user);
  size_t bytes = size * count;
  output->watch->draw(bytes);
  if (!output->decided && !decideOutput(*output)) return 0;
  if (!output->writing) {
    // An error page is dropped, but not read for ever: one longer than the
    // file itself is no page, and a server sending it without end would
    // hold the download open, never stalling.
    output->dropped += bytes;
    if (output->limit != 0 && output->dropped > output->limit) {
      long status = 0;
      curl_easy_getinfo(output->curl, CURLINFO_RESPONSE_CODE, &status);
      output->error = "HTTP " + std::to_string(status) + " with a body longer than the " +
                      std::to_string(output->limit) + " bytes expected (cut off there)";
      return 0;
    }
    return bytes;
  }
  size_t accepted = bytes;
  if (output->limit != 0) {
    uint64_t room = output->limit > static_cast<uint64_t>(output->kept) ? output->limit - output->kept : 0;
    if (bytes > room) {
      accepted = static_cast<size_t>(room);
      output->cutOff = true;
      output->error = tooLongCause(output->limit);
    }
  }
  if (!platform::writeAll(output->fd, data, accepted)) {
    output->error = "cannot write the target (" + systemError(errno) + ")";
    return 0;
  }
  output->kept += static_cast<int64_t>(accepted);
  return output->cutOff ? 0 : bytes;
}

enum class Resume { kDone, kFailed, kFromZero };

// One attempt of downloadFileResuming; kFromZero asks for another attempt
// without a range.
Resume resumeOnce(const FetchContext& context, const std::wstring& url, const std::string& path,
                  bool fromZero, bool* cutOff) {
  Transfer transfer(context, url);
  auto fail = [&](const std::string& cause) {
    logRequest(context, transfer.url());
    logFailure(context, cause);
    return Resume::kFailed;
  };
  if (!transfer.setupError().empty()) return fail(transfer.setupError());
  platform::clearReadOnly(path);
  // The bytes already there are kept: the answer may continue them.
  platform::RegularFile file =
      openInstallationFile(path, {.access = platform::FileOpenMode::Access::kWrite,
                                  .existing = platform::FileOpenMode::Existing::kOpenOrCreate});
  if (!file) return fail("cannot open " + path + " (" + file.cause() + ")");
  std::optional<uint64_t> size = platform::currentFileSize(file.descriptor());
  if (!size) return fail("cannot read the size of " + path + " (" + systemError(errno) + ")");
  ResumeOutput output;
  output.watch = &transfer.watch();
  output.fd = file.descriptor();
  output.curl = transfer.handle();
  if (!fromZero && context.maxBytes != 0 && *size > context.maxBytes) {
    // Already past the limit: no answer can make it the expected file.
    if (cutOff != nullptr) *cutOff = true;
    return fail(tooLongCause(context.maxBytes));
  }
  output.kept = fromZero ? 0 : static_cast<int64_t>(*size);
  output.limit = context.maxBytes;
  const int64_t asked = output.kept;
  std::string range = std::to_string(asked) + "-";
  CURL* curl = transfer.handle();
  if ((asked > 0 && curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str()) != CURLE_OK) ||
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collectHeader) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &output) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeResuming) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &output) != CURLE_OK) {
    return fail("libcurl refused a transfer option");
  }
  CURLcode result = transfer.perform();
  // At shutdown nothing failed: the launcher is closing.
  if (transfer.stopped()) return Resume::kFailed;
  if (output.cutOff && cutOff != nullptr) *cutOff = true;
  if (result != CURLE_OK) return fail(transfer.transferCause(output.error));
  logRequest(context, transfer.url());
  long status = transfer.status();
  if (status == 416 && asked > 0) {
    if (rangeTotal(output.contentRange) == asked) {
      logLine(context, "download resumed at byte " + std::to_string(asked) + " : already complete");
      return Resume::kDone;
    }
    logLine(context, "download restarted : HTTP 416 to a range request");
    return Resume::kFromZero;
  }
  // A body-less answer 200 still says what the file is: empty.
  if (!output.decided && (status == 200 || status == 206) && !decideOutput(output)) {
    logFailure(context, output.error);
    return Resume::kFailed;
  }
  if (!output.writing) {
    logFailure(context, transfer.statusCause());
    return Resume::kFailed;
  }
  transfer.logRedirect();
  if (output.restarted) {
    logLine(context, "download restarted : HTTP 200 to a range request");
  } else if (asked > 0) {
    logLine(context, "download resumed at byte " + std::to_string(asked));
  }
  return Resume::kDone;
}

// downloadFile, saying through cutOff whether the body went past the limit.
bool downloadOnce(const FetchContext& context, const std::wstring& url, const std::wstring& target,
                  bool* cutOff) {
  std::string path = platform::narrow(target);
  Transfer transfer(context, url);
  auto fail = [&](const std::string& cause) {
    logRequest(context, transfer.url());
    logFailure(context, cause);
    return false;
  };
  if (!transfer.setupError().empty()) return fail(transfer.setupError());

  platform::clearReadOnly(path);
  // Never through a symbolic link below the installation: a download
  // lands where its name says or nowhere.
  platform::RegularFile opened = openInstallationFile(path, platform::kWriteReplacing);
  if (!opened) return fail("cannot open " + path + " (" + opened.cause() + ")");
  std::unique_ptr<std::FILE, FileClose> file(platform::openStream(opened.descriptor(), "wb"));
  if (!file) return fail("cannot open " + path + " (" + systemError(errno) + ")");
  opened.release();  // the stream closes it now
  PlainOutput output{&transfer.watch(), file.get(), context.maxBytes};
  if (curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, &writePlain) != CURLE_OK ||
      curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &output) != CURLE_OK) {
    return fail("libcurl refused a transfer option");
  }
  CURLcode result = transfer.perform();
  // The last buffered bytes are written here: a full disk may refuse them
  // after every fwrite succeeded.
  int closeError = std::fclose(file.release()) == 0 ? 0 : errno;
  // At shutdown nothing failed: the launcher is closing.
  if (transfer.stopped()) return false;
  if (output.cutOff) {
    if (cutOff != nullptr) *cutOff = true;
    return fail(tooLongCause(output.limit));
  }
  if (result != CURLE_OK) return fail(transfer.transferCause(""));
  if (closeError != 0) return fail("cannot write " + path + " (" + systemError(closeError) + ")");
  if (transfer.status() != 200) return fail(transfer.statusCause());
  logRequest(context, transfer.url());
  transfer.logRedirect();
  return true;
}

bool resumeFile(const FetchContext& context, const std::wstring& url, const std::wstring& target,
                bool* cutOff) {
  std::string path = platform::narrow(target);
  Resume first = resumeOnce(context, url, path, false, cutOff);
  // A 416 that does not match the file: what is on disk is not a prefix of
  // what the server has, so it is fetched whole.
  if (first == Resume::kFromZero) return resumeOnce(context, url, path, true, cutOff) == Resume::kDone;
  return first == Resume::kDone;
}

}  // namespace

bool downloadFile(const FetchContext& context, const std::wstring& url, const std::wstring& target,
                  bool* cutOff) {
  return downloadOnce(context, url, target, cutOff);
}

bool downloadFromMirrors(const FetchContext& context, const UrlPair& urls, const std::wstring& target,
                         bool* cutOff) {
  if (downloadOnce(context, urls.primary, target, cutOff)) return true;
  if (urls.secondary == urls.primary) return false;
  return downloadOnce(context, urls.secondary, target, cutOff);
}

bool downloadFileResuming(const FetchContext& context, const std::wstring& url, const std::wstring& target) {
  return resumeFile(context, url, target, nullptr);
}

bool downloadFromMirrorsResuming(const FetchContext& context, const UrlPair& urls, const std::wstring& target,
                                 bool* cutOff) {
  if (resumeFile(context, urls.primary, target, cutOff)) return true;
  if (urls.secondary == urls.primary) return false;
  if (context.running != nullptr && context.running->load() == 0) return false;
  return resumeFile(context, urls.secondary, target, cutOff);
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
  if (!replaceInstallationFile(narrowTemp, narrowTarget)) {
    removeFile(narrowTemp);
    return false;
  }
  return true;
}
