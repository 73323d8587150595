// The crash reporter program. A crashing launcher starts it (beside its
// executable, in the launcher's current directory) with the crash texts on
// standard input, one NUL-terminated text per context, and waits for it a
// bounded time. Here, outside the crashed process and its locks, the crash
// record is built from those texts and posted once with sendNow.
//
// Command line: [--server host[:port] --code nationCode] to post there with
// that nation code; without them the installation's settings apply
// (launcher/operator.cfg and launcher/update.cfg of the current directory).
// Exit status 0 when the record was delivered, 1 otherwise.
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_bytes.h"
#include "platform/process_list.h"
#include "platform/text_encoding.h"
#include "report/report_log.h"
#include "report/report_settings.h"

int main(int argc, char** argv) {
  platform::initNarrowEncoding();
  ReportSettings settings;
  bool given = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--server") == 0) settings.server = argv[i + 1];
    if (std::strcmp(argv[i], "--code") == 0) settings.nationCode = platform::fromUtf8(argv[i + 1]);
    given = true;
  }
  if (given) setReportSettings(settings);

  const std::string input = platform::readStandardInput();
  auto record = std::make_unique<ReportRecord>();
  size_t start = 0;
  for (size_t end; (end = input.find('\0', start)) != std::string::npos; start = end + 1) {
    record->addContext(platform::fromUtf8(std::string_view(input).substr(start, end - start)));
  }
  currentCrashRecord() = std::move(record);
  // The memory figures are the crashed launcher's, which waits for us.
  return sendNow(platform::parentProcessId()) ? 0 : 1;
}
