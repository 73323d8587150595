// fuzz_crash_report: the crash texts on their way from the crash handler to
// the report server and the spool file. An input is what the crash reporter
// reads on its standard input: NUL-terminated UTF-8 texts, one per context
// (report/crash_handler.cc sends five; bytes after the last NUL are
// dropped). Per input:
//   - the reporter's reading (tools/crash_reporter/main.cc, whose loop is
//     in main() and so is repeated here): each text through
//     platform::fromUtf8 into ReportRecord::addContext;
//   - sendNow's completion without the post (report/report_log.cc): common
//     fields, default fields, the memory contexts, the form body, and the
//     record spooled to a file as UTF-16LE;
//   - the handler's side of each text: crash::TextBuffer (cut to a capacity
//     taken from the text) and crash::writeUtf16, the writer of the crash
//     report file.
// Aborts when a rule of report/report_record.h or report/crash_text.h
// breaks: contexts other than Context1..Context8 with the texts in order
// and the eighth on appended to Context8 after four spaces; a form body
// other than "LogType=WCLOG_LAUNCHER_RPT" and "&key=value" per field; a
// spool file other than the record's UTF-16LE "key/value/" runs; wide text
// holding a surrogate or a value above U+10FFFF; well-formed UTF-8 that
// does not come back from wide text unchanged; a TextBuffer that is not its
// text's prefix, NUL-terminated, within capacity, or whose hex/decimal
// digits are not the number's; or the report file's UTF-16LE (writeUtf16)
// differing from the record's (toUtf16le of fromUtf8) for the same text:
// both replace what is not well-formed UTF-8 by U+FFFD.
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_encoding.h"
#include "report/crash_text.h"
#include "report/report_record.h"
#include "report/system_info.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_crash_report: FINDING: %s\n", what.c_str());
  std::abort();
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 64)) {
    char hex[5];
    std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
    out += hex;
  }
  return out;
}

struct Process {
  FieldMap common;
  std::wstring memory;
  std::string spoolPath;
  int reportFile = -1;  // a memory file standing in for the crash report file
};

Process* gProcess = nullptr;

// The UTF-16LE bytes as wide text; false for an odd count or a lone or
// misordered surrogate.
bool fromUtf16le(std::string_view bytes, std::wstring& text) {
  if (bytes.size() % 2 != 0) return false;
  text.clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      uint32_t low =
          static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    text += static_cast<wchar_t>(unit);
  }
  return true;
}

void checkWide(const std::wstring& wide, std::string_view from) {
  for (wchar_t w : wide) {
    auto c = static_cast<uint32_t>(w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0) {
      finding("fromUtf8 gave U+" + std::to_string(c) + " for \"" + printable(from) + "\"");
    }
  }
  if (platform::isValidUtf8(from) && platform::toUtf8(wide) != from) {
    finding("well-formed UTF-8 does not survive fromUtf8/toUtf8: \"" + printable(from) + "\"");
  }
}

void checkTextBuffer(std::string_view text) {
  // Capacities from 0 up to past the text's length, chosen by the text.
  const size_t capacity = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 2);
  std::vector<char> storage(capacity + 1, '\x55');
  crash::TextBuffer buffer(storage.data(), capacity);
  buffer.text(text.data(), text.size());
  const size_t kept = capacity == 0 ? 0 : std::min(text.size(), capacity - 1);
  if (buffer.size() != kept) finding("TextBuffer kept " + std::to_string(buffer.size()) + " bytes");
  if (capacity > 0 && (std::memcmp(buffer.data(), text.data(), kept) != 0 || buffer.data()[kept] != '\0')) {
    finding("TextBuffer is not the NUL-terminated prefix of its text");
  }
  if (storage[capacity] != '\x55') finding("TextBuffer wrote past its capacity");

  // A number from the text's first bytes, as the handler formats addresses.
  uint64_t value = 0;
  std::memcpy(&value, text.data(), std::min(text.size(), sizeof value));
  const int digits = text.size() > 8 ? static_cast<unsigned char>(text[8]) % 20 : 16;
  char hex[64];
  char decimal[64];
  std::snprintf(hex, sizeof hex, "%0*" PRIX64, std::min(digits, 16), value);
  std::snprintf(decimal, sizeof decimal, "%" PRId64, static_cast<int64_t>(value));
  char numberStorage[64];
  crash::TextBuffer numbers(numberStorage, sizeof numberStorage);
  numbers.hex(value, digits);
  if (std::string_view(numbers.data()) != hex) {
    finding("hex(" + std::string(hex) + ", " + std::to_string(digits) + ") wrote " + numbers.data());
  }
  numbers.clear();
  numbers.decimal(static_cast<int64_t>(value));
  if (std::string_view(numbers.data()) != decimal) {
    finding("decimal(" + std::string(decimal) + ") wrote " + numbers.data());
  }
}

void checkReportFileText(std::string_view text, const std::wstring& wide) {
  const int file = gProcess->reportFile;
  if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0) std::abort();
  crash::writeUtf16(file, text.data(), text.size());
  const off_t length = ::lseek(file, 0, SEEK_CUR);
  std::string written(static_cast<size_t>(length), '\0');
  if (::pread(file, written.data(), written.size(), 0) != length) std::abort();
  if (written != toUtf16le(wide)) {
    finding("writeUtf16 and toUtf16le(fromUtf8) disagree on \"" + printable(text) + "\"");
  }
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Process process;
  gProcess = &process;
  platform::initNarrowEncoding();
  // The address and system fields are given, so fillCommonFields keeps
  // them and never looks the host name up (a name lookup may leave the
  // machine).
  process.common[L"IPAddress"] = L"127.0.0.1";
  process.common[L"OSInfo"] = L"OS_UNKNOWN ServicePack : fuzz";
  fillCommonFields(process.common, L"ZZ");
  memoryText(process.memory, 0);
  const char* tmp = std::getenv("TMPDIR");
  process.spoolPath = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_crash_report." +
                      std::to_string(::getpid()) + ".RPT";
  process.reportFile = ::memfd_create("crash_report", MFD_CLOEXEC);
  if (process.reportFile < 0) std::abort();
  std::atexit([] { std::remove(gProcess->spoolPath.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Process& process = *gProcess;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The reporter's reading.
  auto record = std::make_unique<ReportRecord>();
  std::vector<std::wstring> texts;
  size_t start = 0;
  for (size_t end; (end = input.find('\0', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view text = input.substr(start, end - start);
    std::wstring wide = platform::fromUtf8(text);
    checkWide(wide, text);
    checkTextBuffer(text);
    checkReportFileText(text, wide);
    record->addContext(wide);
    texts.push_back(std::move(wide));
  }

  // sendNow, up to the post.
  fillCommonFields(process.common, L"ZZ");
  record->setDefaultFields();
  const ContextTexts contextTexts;
  record->addMemoryContexts(process.memory, contextTexts);
  texts.push_back(L"MemInfo = " + process.memory);
  texts.push_back(L"LoadMesh = " + contextTexts.loadMesh);
  texts.push_back(L"MD5Item = " + contextTexts.md5Item);
  texts.push_back(L"LoadStuff = " + contextTexts.loadStuff);

  FieldMap expected;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::wstring key = L"Context" + std::to_wstring(std::min<size_t>(i + 1, 8));
    if (i < 8) {
      expected[key] = texts[i];
    } else {
      expected[key] += L"    " + texts[i];
    }
  }
  if (record->contexts != expected) finding("the contexts are not the texts in order (Context8 gathering)");
  if (record->contextCount != static_cast<int32_t>(std::min<size_t>(texts.size(), 8))) {
    finding("contextCount is " + std::to_string(record->contextCount));
  }

  const std::wstring body = record->formBody(process.common);
  std::wstring expectedBody = L"LogType=WCLOG_LAUNCHER_RPT";
  size_t pairs = 0;
  for (const FieldMap* map : {&process.common, &record->fields, &record->contexts}) {
    for (const auto& [key, value] : *map) {
      const std::wstring pair = L"&" + key + L"=" + value;
      if (body.find(pair) == std::wstring::npos) finding("the form body lacks a field");
      pairs += pair.size();
    }
  }
  if (!body.starts_with(expectedBody) || body.size() != expectedBody.size() + pairs) {
    finding("the form body is not LogType and the fields");
  }

  std::remove(process.spoolPath.c_str());
  record->spool(process.spoolPath, process.common);
  const std::string spooled = readWhole(process.spoolPath);
  const std::wstring spoolText = record->spoolText(process.common);
  if (spooled != toUtf16le(spoolText)) finding("the spool file is not the record's UTF-16LE text");
  std::wstring decoded;
  if (!fromUtf16le(spooled, decoded) || decoded != spoolText) {
    finding("the spool file does not decode to the record's text");
  }
  return 0;
}
