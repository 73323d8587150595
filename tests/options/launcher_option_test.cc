#include "options/launcher_option.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/text_encoding.h"
#include "support/temp_install.h"
#if !defined(_WIN32)
#include "support/unprivileged_child.h"
#endif

namespace {

// Whether data/test.enc exists. In the rows below it changes the result only when the code is UTS
// or KR and the file gives a test1 value.
enum class Marker { kAbsent, kPresent };

std::string info(const std::string& code, const std::string& children) {
  return "<?xml version=\"1.0\"?>\n<info code=\"" + code + "\">" + children + "</info>\n";
}

TEST(LauncherOption, LoadsAddressesAndCode) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no launcher/update.cfg
    Marker marker;
    std::wstring first;
    std::wstring second;
    std::wstring code;
  };
  // test1 ends in a slash and test2 does not, so the UTS row shows both that one slash is dropped
  // and that an address without one is left alone.
  const std::string tests = "<test1 value=\"http://t1.example/\"/><test2 value=\"http://t2.example\"/>";
  const std::string normal = "<first value=\"http://one.example/\"/><second value=\"http://two.example/\"/>";
  const Case cases[] = {
      {"no file", std::nullopt, Marker::kPresent, L"", L"", L""},
      {"not well-formed", "<info code=\"TH\"><first value=\"x\"></info>", Marker::kAbsent, L"", L"", L""},
      {"KR, slash dropped after second defaults to first",
       info("KR", "<first value=\"http://kr.example/\"/>"), Marker::kAbsent, L"http://kr.example",
       L"http://kr.example", L"KR"},
      {"UTS test installation", info("UTS", tests + normal), Marker::kPresent, L"http://t1.example",
       L"http://t2.example", L"UTS"},
      {"KR test installation, test2 defaults to test1",
       info("KR", "<test1 value=\"http://t1.example\"/>" + normal), Marker::kPresent, L"http://t1.example",
       L"http://t1.example", L"KR"},
      {"UTS test installation without test1 loses test2",
       info("UTS", "<test2 value=\"http://t2.example\"/>" + normal), Marker::kPresent, L"http://one.example",
       L"http://two.example", L"UTS"},
      {"UTS without marker", info("UTS", tests + normal), Marker::kAbsent, L"http://one.example",
       L"http://two.example", L"UTS"},
      {"KR without first: no built default", info("KR", ""), Marker::kAbsent, L"", L"", L"KR"},
      {"TH without addresses: built first", info("TH", ""), Marker::kAbsent, L"http://th.info.example.com",
       L"", L"TH"},
      {"TH ignores the marker", info("TH", tests + normal), Marker::kPresent, L"http://one.example",
       L"http://two.example", L"TH"},
      {"TH with a 4-character first", info("TH", "<first value=\"none\"/>"), Marker::kAbsent,
       L"http://th.info.example.com", L"none", L"TH"},
      {"TH with a 5-character first", info("TH", "<first value=\"abcde\"/>"), Marker::kAbsent, L"abcde",
       L"abcde", L"TH"},
      {"TH built first keeps the given second", info("TH", "<second value=\"http://two.example/\"/>"),
       Marker::kAbsent, L"http://th.info.example.com", L"http://two.example", L"TH"},
      {"kr is not KR", info("kr", tests), Marker::kPresent, L"http://kr.info.example.com", L"", L"kr"},
      {"two trailing slashes keep one", info("KR", "<first value=\"http://a.example//\"/>"), Marker::kAbsent,
       L"http://a.example/", L"http://a.example/", L"KR"},
      {"values are not trimmed", info("KR", "<first value=\" http://a.example \"/>"), Marker::kAbsent,
       L" http://a.example ", L" http://a.example ", L"KR"},
      {"element text is not read", info("KR", "<first>http://a.example</first>"), Marker::kAbsent, L"", L"",
       L"KR"},
      // Without a code the built address has an empty host label; the fetch
      // then fails as it would for an empty address.
      {"no root info", "<options code=\"KR\"><first value=\"http://a.example\"/></options>", Marker::kAbsent,
       L"http://.info.example.com", L"", L""},
  };
  for (const Case& c : cases) {
    TempInstall install;
    SCOPED_TRACE(c.name);
    if (c.file) install.write("launcher/update.cfg", *c.file);
    // An empty marker is enough: its presence counts, not its contents.
    if (c.marker == Marker::kPresent) install.write("data/test.enc", "");
    LauncherOption options = LauncherOption::load();
    EXPECT_EQ(platform::narrow(options.first()), platform::narrow(c.first));
    EXPECT_EQ(platform::narrow(options.second()), platform::narrow(c.second));
    EXPECT_EQ(platform::narrow(options.code()), platform::narrow(c.code));
  }
}

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A file that could exhaust the reader (nested without end, huge, or never
// ending) is refused before it is parsed, as a malformed one is: all three
// values stay empty, and no built address appears.
TEST(LauncherOption, HostileFileLeavesTheOptionsEmpty) {
  const std::string addresses = "<first value=\"http://one.example\"/>";
  struct Case {
    const char* name;
    std::function<void(const TempInstall&)> make;  // creates launcher/update.cfg
    std::wstring first;                            // what is read
  };
  const std::vector<Case> cases = {
    {"a normal file is read",
     [&](const TempInstall& i) { i.write("launcher/update.cfg", info("TH", addresses)); },
     L"http://one.example"},
    {"80000 nested elements",
     [&](const TempInstall& i) {
       i.write("launcher/update.cfg", info("TH", addresses + repeat("<a>", 80000)));
     },
     L""},
    {"100000 nested elements",
     [&](const TempInstall& i) {
       i.write("launcher/update.cfg", info("TH", addresses + repeat("<a>", 100000) + repeat("</a>", 100000)));
     },
     L""},
    {"33 nested elements, well-formed",
     [&](const TempInstall& i) {
       i.write("launcher/update.cfg", info("TH", addresses + repeat("<a>", 32) + repeat("</a>", 32)));
     },
     L""},
    {"32 nested elements, well-formed",
     [&](const TempInstall& i) {
       i.write("launcher/update.cfg", info("TH", addresses + repeat("<a>", 31) + repeat("</a>", 31)));
     },
     L"http://one.example"},
    {"a well-formed file over 256 KiB",
     [&](const TempInstall& i) {
       i.write("launcher/update.cfg", info("TH", addresses) + std::string(256 * 1024, ' '));
     },
     L""},
#if !defined(_WIN32)
    // No FIFOs or /dev on Windows.
    {"a FIFO",
     [](const TempInstall& i) {
       i.write("launcher/keep", "");
       ASSERT_EQ(::mkfifo(i.path("launcher/update.cfg").c_str(), 0600), 0);
     },
     L""},
    {"a link to /dev/zero",
     [](const TempInstall& i) {
       i.write("launcher/keep", "");
       std::filesystem::create_symlink("/dev/zero", i.path("launcher/update.cfg"));
     },
     L""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    c.make(install);
    LauncherOption options = LauncherOption::load();
    EXPECT_EQ(platform::narrow(options.first()), platform::narrow(c.first));
    EXPECT_EQ(options.code(), c.first.empty() ? L"" : L"TH");
  }
}

// Each byte of the file is one character; a byte that is not ASCII does not
// end the read.
TEST(LauncherOption, EachByteIsOneCharacter) {
  TempInstall install;
  install.write("launcher/update.cfg", info("KR", "<first value=\"http://caf\xE9.example\"/>"));
  LauncherOption options = LauncherOption::load();
  EXPECT_EQ(options.first(), L"http://caf\u00E9.example");
}

#if !defined(_WIN32)
// A marker we may not read still makes a test installation (an unprivileged
// child process: POSIX test support).
TEST(LauncherOption, UnreadableMarkerCountsAsPresent) {
  TempInstall install;
  install.write("launcher/update.cfg",
                info("UTS", "<first value=\"http://one.example\"/><test1 value=\"http://t1.example\"/>"));
  install.write("data/test.enc", "");
  openToOthers(install.root().string());
  std::filesystem::permissions(install.path("launcher/update.cfg"), std::filesystem::perms(0644));
  std::filesystem::permissions(install.path("data/test.enc"), std::filesystem::perms::none);

  UnprivilegedResult result = runUnprivileged(install.path("data/test.enc").string(), [] {
    LauncherOption options = LauncherOption::load();
    if (options.code() != L"UTS") return 1;  // the options file itself must have been read
    return options.first() == L"http://t1.example" ? 0 : 2;
  });
  if (!result.ran) GTEST_SKIP() << result.skipWhy;
  EXPECT_EQ(result.status, 0) << "1: options not read, 2: marker counted as absent";
}
#endif

}  // namespace
