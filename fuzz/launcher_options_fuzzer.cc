// Fuzz target: the launcher options "launcher/update.cfg" (XML) through
// LauncherOption::load, the reader behind the nation code and the addresses
// of both update servers. The scratch folder is the installation; no
// operator.cfg is there, so the built default address uses the default host
// suffix.
//
// Each input is read twice: as a normal installation and as a test
// installation (data/test.enc present), the two ways the servers are chosen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "options/launcher_option.h"

namespace {

bool isTestRegion(const std::wstring& code) { return code == L"UTS" || code == L"KR"; }

void checkOptions(const LauncherOption& options) {
  // A file that was read (it named a region) gives every region but the
  // test regions a usable primary address: the file's, or one built from
  // the code and the host suffix. A malformed file leaves all values empty.
  if (!options.code().empty() && !isTestRegion(options.code())) FUZZ_CHECK(!options.first().empty());
  if (options.code().empty() && options.first().empty()) FUZZ_CHECK(options.second().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchFolder();
  fuzz::writeFile("launcher/update.cfg", data, size);

  fuzz::removeFile("data/test.enc");
  const LauncherOption normal = LauncherOption::load();
  checkOptions(normal);

  fuzz::writeFile("data/test.enc", "");
  const LauncherOption test = LauncherOption::load();
  checkOptions(test);

  // data/test.enc changes the servers of the test regions only.
  if (!isTestRegion(normal.code())) {
    FUZZ_CHECK(test.code() == normal.code());
    FUZZ_CHECK(test.first() == normal.first());
    FUZZ_CHECK(test.second() == normal.second());
  }
  return 0;
}
