// Fuzz target: the operator's settings "launcher/operator.cfg" (INI)
// through OperatorSettings::load, as the launcher reads them at start, and
// the file-list mask parser on the same text. The scratch folder is the
// installation; it holds a key file "seal.key" so that an input naming it
// in seal.private_key_file reads a real file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "options/operator_settings.h"

namespace {

constexpr std::string_view kPrefix = "operator.cfg: ";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const std::string& scratch = fuzz::scratchFolder();
    fuzz::writeFile(scratch + "/seal.key", "00112233445566778899AABBCCDDEEFF\n");
    return scratch;
  }();
  const std::string path = folder + "/launcher/operator.cfg";
  fuzz::writeFile(path, data, size);

  const OperatorSettings settings = OperatorSettings::load(path, folder);
  // The log names the file on every line it is given from here.
  for (const std::string& line : settings.diagnostics)
    FUZZ_CHECK(line.compare(0, kPrefix.size(), kPrefix) == 0);
  for (char c : settings.privateKeyHex) FUZZ_CHECK(isHexDigit(c));
  FUZZ_CHECK(settings.privateKeyHex.size() % 2 == 0);
  FUZZ_CHECK(settings.fetchStallSeconds >= 1);
  FUZZ_CHECK(settings.torrentStallSeconds >= 1);
  FUZZ_CHECK(settings.signClockToleranceSeconds >= 0 &&
             settings.signClockToleranceSeconds <= OperatorSettings::kMaxClockToleranceSeconds);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (OperatorSettings::parseFileListMask(text)) {
    FUZZ_CHECK(text.size() == 8);
    for (char c : text) FUZZ_CHECK(isHexDigit(c));
  }
  return 0;
}
