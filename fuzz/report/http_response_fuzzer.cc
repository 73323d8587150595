// fuzz_http_response: arbitrary bytes as the report server's answer. Each
// input is served by a LoopbackAnswerServer on 127.0.0.1 and fetched with
// the report client exactly as a record is posted (HttpRequestClient::send,
// POST to api/logs/ with the form header, a fresh connection), so libcurl
// splits the answer and the client's own header, status, charset and body
// rules run on it. The same bytes also go straight to statusDelivers and
// findCharset, as raw headers that libcurl would never pass on.
// Aborts when:
//   - statusDelivers differs from its rule (launcher/report's header): the
//     digits after the first space (from the start without one) up to the
//     next space, every character there a digit, 200 to 400;
//   - findCharset reports a value that is not lower case, holds a blank,
//     ';' or line feed, or is not what follows "charset=" in the text;
//   - a delivered request's headers fail the status rule, its charset is
//     not the one its headers carry, its body was not cleared, or its
//     text holds a character the decoding cannot produce.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <string_view>

#include "fuzz/report/loopback_answer_server.h"
#include "platform/text_encoding.h"
#include "report/http_request_client.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_http_response: FINDING: %s\n", what.c_str());
  std::abort();
}

LoopbackAnswerServer* gServer = nullptr;

// The status rule as the header states it, written apart from the code.
bool statusRule(const std::wstring& raw) {
  size_t space = raw.find(L' ');
  size_t begin = space == std::wstring::npos ? 0 : space + 1;
  size_t end = raw.find(L' ', begin);
  if (end == std::wstring::npos) end = raw.size();
  std::wstring digits = raw.substr(begin, end - begin);
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return false;
  }
  size_t first = digits.find_first_not_of(L'0');
  if (first == std::wstring::npos) return false;  // no digits, or zero
  digits = digits.substr(first);
  if (digits.size() > 3) return false;
  int value = std::stoi(platform::narrow(digits));
  return value >= 200 && value <= 400;
}

std::wstring lowered(const std::wstring& text) {
  std::wstring lower(text);
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return lower;
}

void checkCharset(const std::wstring& raw) {
  std::wstring charset;
  if (!findCharset(raw, charset)) {
    if (lowered(raw).find(L"charset=") != std::wstring::npos) finding("findCharset missed \"charset=\"");
    return;
  }
  if (charset != lowered(charset)) finding("findCharset's value is not lower case");
  if (charset.find_first_of(L" ;\n") != std::wstring::npos) finding("findCharset's value holds a separator");
  const std::wstring lower = lowered(raw);
  const size_t found = lower.find(L"charset=");
  if (found == std::wstring::npos) finding("findCharset found a charset where there is no \"charset=\"");
  if (lower.compare(found + 8, charset.size(), charset) != 0) {
    finding("findCharset's value is not what follows \"charset=\"");
  }
}

void checkDelivered(const HttpRequestClient& client, const std::wstring& sentBody) {
  if (!sentBody.empty() && !client.body.empty()) finding("a delivered request kept its body");
  if (!statusDelivers(client.rawHeaders())) finding("delivered, but the headers fail the status rule");
  std::wstring charset;
  if (findCharset(client.rawHeaders(), charset) ? charset != client.charset() : !client.charset().empty()) {
    finding("the client's charset is not the one of its headers");
  }
  for (wchar_t w : client.responseText()) {
    auto c = static_cast<uint32_t>(w);
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      finding("the response text holds U+" + std::to_string(c));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::initNarrowEncoding();
  HttpRequestClient::initLibrary();
  static LoopbackAnswerServer server;
  gServer = &server;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);

  const std::wstring raw = platform::widen(answer);
  if (statusDelivers(raw) != statusRule(raw)) {
    finding(std::string("statusDelivers says ") + (statusDelivers(raw) ? "delivered" : "refused") +
            ", its rule says otherwise");
  }
  checkCharset(raw);

  gServer->setAnswer(answer);
  // The crash path's client: a new connection per request.
  HttpRequestClient client(false);
  const std::wstring body = L"LogType=WCLOG_LAUNCHER_RPT&Context1=fuzz";
  client.body = body;
  if (client.send(L"127.0.0.1", L"POST", L"api/logs/", L"Content-Type: application/x-www-form-urlencoded",
                  gServer->port())) {
    checkDelivered(client, body);
  }
  return 0;
}
