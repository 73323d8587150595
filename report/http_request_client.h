// HttpRequestClient: one synchronous HTTP request at a time to the report
// server, on libcurl. It holds the target of the last request (host, verb,
// path, one header line), the body to send and what came back (the raw
// response headers, the response text and the last character set seen).
//
// A request is delivered when it was sent, answered with a status from 200
// to 400 and read to its end, or to kMaxAnswerBytes of its body: the status
// is all the client needs, so no more of an answer is kept, and a longer one
// is read no further (a server cannot fill the memory of the process that
// posts its crash). The head of the answer is kept up to the same size; a
// longer head is no answer, and the request is not delivered. The whole
// exchange, connecting included, ends at the deadline given to the
// constructor (kDeadline unless a test sets another): a server that answers
// slowly, or never finishes, cannot hold the sender. The body goes out whole
// in the launcher's narrow encoding; no User-Agent, Accept or Expect header
// is added, no proxy is used, redirects are not followed and no TLS is
// spoken.
//
// With reuseHandles the client keeps one libcurl handle, and so one
// connection, for all its requests; without it every request starts afresh
// on a new connection. The handle of the last request stays open until the
// next request or destruction.
//
// An instance belongs to the one thread that uses it (the report sender
// thread, the exit flush, the crash reporter); instances on different
// threads share nothing.
#ifndef LAUNCHER_REPORT_HTTP_REQUEST_CLIENT_H
#define LAUNCHER_REPORT_HTTP_REQUEST_CLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class HttpRequestClient {
 public:
  // How long one request may take, from connecting to the last byte read:
  // ample for a record of some KiB and a short answer even over a slow
  // link, and short enough that the records queued behind it, and the
  // exit flush, still go out.
  static constexpr std::chrono::seconds kDeadline{30};
  // The most of an answer's head, and of its body, that is kept.
  static constexpr size_t kMaxAnswerBytes = 64 * 1024;

  explicit HttpRequestClient(bool reuseHandles,
                             std::chrono::milliseconds deadline = std::chrono::milliseconds(kDeadline));
  ~HttpRequestClient();
  HttpRequestClient(const HttpRequestClient&) = delete;
  HttpRequestClient& operator=(const HttpRequestClient&) = delete;

  // Initialises libcurl once per process (later calls do nothing). A
  // long-lived owner calls it before it starts its threads, so libcurl's
  // exit-time clean-up is registered before, and runs after, the owner's.
  static void initLibrary();

  // Sends `body` with `verb` to http://host:port/path with the one header
  // line `headers` (no line end). True when delivered; then `body` is empty
  // and rawHeaders/responseText/charset describe the answer. False keeps
  // `body` for another try.
  bool send(const std::wstring& host, const std::wstring& verb, const std::wstring& path,
            const std::wstring& headers, uint16_t port);

  // The body of the next request; the caller sets it before each send.
  std::wstring body;

  // Response headers of the last request that got that far, CRLF line ends.
  const std::wstring& rawHeaders() const { return rawHeaders_; }
  // Body of the last delivered request, decoded chunk by chunk, from at
  // most kMaxAnswerBytes bytes.
  const std::wstring& responseText() const { return responseText_; }
  // How many bytes of that body were kept (at most kMaxAnswerBytes), and
  // whether the body went on past them and was read no further.
  size_t responseBytes() const { return responseBytes_; }
  bool responseCutOff() const { return responseCutOff_; }
  // Why the last request was not delivered, for the log: libcurl's error
  // text ("Timeout was reached (...)" at the deadline), a refused status,
  // an overlong head; empty after a delivered request.
  const std::string& failure() const { return failure_; }
  // Lower-case "charset=" value last found in response headers (it may end
  // in the carriage return of its line); empty until one is found.
  const std::wstring& charset() const { return charset_; }

 private:
  struct Transfer;
  static size_t onHeader(char* data, size_t size, size_t count, void* transfer);
  static size_t onBody(char* data, size_t size, size_t count, void* transfer);
  bool headersComplete(Transfer& transfer);
  void closeHandle();

  const bool reuseHandles_;
  const std::chrono::milliseconds deadline_;
  void* handle_ = nullptr;  // CURL*; null while closed
  std::wstring host_;
  std::wstring verb_;
  std::wstring path_;
  std::wstring headers_;
  std::wstring rawHeaders_;
  std::wstring responseText_;
  std::wstring charset_;
  size_t responseBytes_ = 0;
  bool responseCutOff_ = false;
  std::string failure_;
};

// The status rule on raw response headers: the digits after the first space
// (or from the start when there is none) up to the next space, 200 to 400.
// Any other character before that space, such as the carriage return of a
// status line without reason phrase, fails.
bool statusDelivers(const std::wstring& rawHeaders);

// The "charset=" value of raw headers (case-insensitive search), lower
// case; false when the headers carry none.
bool findCharset(const std::wstring& rawHeaders, std::wstring& charset);

#endif  // LAUNCHER_REPORT_HTTP_REQUEST_CLIENT_H
