/*
 * Checks the addresses the engine builds for its update files and the self-update switch, using
 * real settings files in a temporary installation. A test first builds an Installation, which
 * writes the server list and, if wanted, data/internal.txt; it then calls the URL functions, which
 * take no installation path, so the object has to stay alive during the calls. The server list is
 * the same for the whole process, so what varies between cases is data/internal.txt. Expected
 * values start from defaults() and replace the URLs that a case overrides.
 */
#include "engine/download_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text_encoding.h"
#include "support/temp_install.h"

namespace {

// Every test of this program uses these servers: the options are loaded once
// per process. The trailing slash of first is dropped when it is read.
const char* const kUpdateCfg =
    "<info code=\"TH\"><first value=\"http://one.example:8080/a/\"/>"
    "<second value=\"http://two.example/b\"/></info>";
const std::wstring kFirst = L"http://one.example:8080/a";
const std::wstring kSecond = L"http://two.example/b";

struct Installation {
  TempInstall install;
  // nullopt leaves data/internal.txt out, while "" writes an empty file. The two are different
  // inputs: an empty file counts as read and changes the default URLs.
  explicit Installation(const std::optional<std::string>& internal) {
    // Written for every installation because whichever test runs first in the process is the one
    // that loads it.
    install.write("launcher/update.cfg", kUpdateCfg);
    if (internal) install.write("data/internal.txt", *internal);
  }
};

struct Expected {
  UrlPair urlInfo;
  UrlPair launcher;
  UrlPair download;
  std::wstring fileCheck;
};

// The URLs without an override: base + default path, then one extra "/"
// when the file was read.
Expected defaults(bool fileRead) {
  // A file that was read doubles the slash: "/pds/" + "/" + "t/1001.torrent" gives
  // "/pds//t/1001.torrent". The double slash is expected output here, not a slip in the table.
  std::wstring slash = fileRead ? L"/" : L"";
  auto pair = [&](const std::wstring& path, const std::wstring& name) {
    return UrlPair{kFirst + path + slash + name, kSecond + path + slash + name};
  };
  // The file check has one address, built on the second server, and gets no extra slash in either
  // case.
  return {pair(L"/Update/Files/pure/", L"urlinfo_new.ini"), pair(L"/Update/Files_2/pure/", L"varno.exe"),
          pair(L"/pds/", L"t/1001.torrent"), kSecond + L"/pds/Real/data/x.pak"};
}

// An override takes the place of both servers, so primary and secondary become the same URL.
UrlPair both(const std::wstring& url) { return {url, url}; }

void expectPair(const UrlPair& actual, const UrlPair& expected) {
  EXPECT_EQ(platform::narrow(actual.primary), platform::narrow(expected.primary));
  EXPECT_EQ(platform::narrow(actual.secondary), platform::narrow(expected.secondary));
}

TEST(DownloadPaths, UrlsFollowInternalSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> internal;
    Expected expected;
  };
  // Starts from defaults(true), since a file with one override has still been read: the URLs it
  // does not override keep their double slash.
  Expected urlInfoOverride = defaults(true);
  urlInfoOverride.urlInfo = both(L"http://mirror.example/u/urlinfo_new.ini");
  Expected launcherOverride = defaults(true);
  launcherOverride.launcher = both(L"http://mirror.example/l/varno.exe");
  Expected downloadOverride = defaults(true);
  downloadOverride.download = both(L"http://seed.example/d/t/1001.torrent");
  Expected fileCheckBare = defaults(true);
  fileCheckBare.fileCheck = L"http://fix.example/realdata/x.pak";
  Expected fileCheckSlash = defaults(true);
  fileCheckSlash.fileCheck = L"http://fix.example/real/data/x.pak";
  // The two bytes C3 A9 in the file must arrive as the one character U+00E9.
  Expected highByte = defaults(true);
  highByte.urlInfo = both(L"http://m\u00E9/urlinfo_new.ini");

  Expected keyTwice = defaults(true);
  keyTwice.urlInfo = both(L"http://a/urlinfo_new.ini");
  Expected sectionTwice = keyTwice;
  sectionTwice.launcher = both(L"http://b/varno.exe");

  const Case cases[] = {
      {"no file", std::nullopt, defaults(false)},
      {"empty file", "", defaults(true)},
      {"only the self-update switch", "[LAUNCHER_UPDATE]\nUSE = 1\n", defaults(true)},
      {"URLINFO", "[DOWNLOADPATH]\nURLINFO = http://mirror.example/u\n", urlInfoOverride},
      {"LAUNCHER", "[DOWNLOADPATH]\nLAUNCHER=http://mirror.example/l\n", launcherOverride},
      {"DOWNLOAD", "[DOWNLOADPATH]\nDOWNLOAD = http://seed.example/d\n", downloadOverride},
      {"FILECHECK without slash", "[DOWNLOADPATH]\nFILECHECK = http://fix.example/real\n", fileCheckBare},
      {"FILECHECK with slash", "[DOWNLOADPATH]\nFILECHECK = http://fix.example/real/\n", fileCheckSlash},
      {"comments and CRLF", "; note\r\n# note\r\n[DOWNLOADPATH]\r\nURLINFO = http://mirror.example/u\r\n",
       urlInfoOverride},
      {"names in any case", "[downloadpath]\nurlinfo = http://mirror.example/u\n", urlInfoOverride},
      {"decoded as UTF-8 text", "[DOWNLOADPATH]\nURLINFO = http://m\xC3\xA9\n", highByte},
      // The private-profile rules: lines that are no key are skipped, the
      // first matching key wins, and a section may come back.
      {"line without =", "[DOWNLOADPATH]\nURLINFO = http://mirror.example/u\njunk\n", urlInfoOverride},
      {"line beginning with =", "[DOWNLOADPATH]\nURLINFO = http://mirror.example/u\n= x\n", urlInfoOverride},
      {"unmatched [", "[DOWNLOADPATH\nURLINFO = http://mirror.example/u\n", urlInfoOverride},
      {"key twice", "[DOWNLOADPATH]\nURLINFO = http://a\nURLINFO = http://b\n", keyTwice},
      {"section twice", "[DOWNLOADPATH]\nURLINFO = http://a\n[DOWNLOADPATH]\nLAUNCHER = http://b\n",
       sectionTwice},
  };
  for (const Case& c : cases) {
    // A fresh installation for each case, so settings written for one case cannot reach the next.
    Installation installation(c.internal);
    SCOPED_TRACE(c.name);
    expectPair(urlInfoUrls(L"urlinfo_new.ini"), c.expected.urlInfo);
    expectPair(launcherUrls(L"varno.exe"), c.expected.launcher);
    expectPair(downloadUrls(L"t/1001.torrent"), c.expected.download);
    EXPECT_EQ(platform::narrow(fileCheckUrl(L"data/x.pak")), platform::narrow(c.expected.fileCheck));
  }
}

TEST(DownloadPaths, LauncherUpdateSwitch) {
  struct Case {
    std::optional<std::string> internal;
    bool enabled;
  };
  // The switch is on unless USE is present and its value does not begin with "1". So "10" is on,
  // "01" and an empty value are off, and a missing file, section or key leaves it on.
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"[DOWNLOADPATH]\nURLINFO = http://m\n", true},
      {"[LAUNCHER_UPDATE]\nUSE = 0\n", false},
      {"[LAUNCHER_UPDATE]\nUSE = 1 \n", true},  // trimmed, and only the first character counts
      {"[LAUNCHER_UPDATE]\nUSE = 10\n", true},
      {"[LAUNCHER_UPDATE]\nUSE = 01\n", false},
      {"[LAUNCHER_UPDATE]\nUSE = yes\n", false},
      {"[LAUNCHER_UPDATE]\nUSE = true\n", false},
      {"[LAUNCHER_UPDATE]\nUSE =\n", false},
      {"[launcher_update]\nuse = 0\n", false},
      {"[LAUNCHER_UPDATE]\nUSE = 0\nbroken line\n", false},  // the broken line is skipped
  };
  for (const Case& c : cases) {
    Installation installation(c.internal);
    EXPECT_EQ(launcherUpdateEnabled(), c.enabled) << c.internal.value_or("(no file)");
  }
}

// The file is read at every call: a change shows at the next call.
TEST(DownloadPaths, ReadAnewAtEveryCall) {
  Installation installation(std::nullopt);
  EXPECT_TRUE(launcherUpdateEnabled());
  installation.install.write("data/internal.txt", "[LAUNCHER_UPDATE]\nUSE = 0\n");
  EXPECT_FALSE(launcherUpdateEnabled());
  // This write replaces the whole file, so the USE line is gone and the switch must return to its
  // default, on, rather than keep the 0 read before.
  installation.install.write("data/internal.txt", "[DOWNLOADPATH]\nDOWNLOAD = http://seed.example/d\n");
  expectPair(downloadUrls(L"t"), both(L"http://seed.example/d/t"));
  EXPECT_TRUE(launcherUpdateEnabled());
}

// A folder in the place of the file cannot be read: absent, no slash added.
TEST(DownloadPaths, UnreadableFileCountsAsAbsent) {
  Installation installation(std::nullopt);
  std::filesystem::create_directories(installation.install.path("data/internal.txt"));
  // defaults(false) tells the two outcomes apart: a folder taken for an empty file would give
  // "/pure//urlinfo_new.ini".
  expectPair(urlInfoUrls(L"urlinfo_new.ini"), defaults(false).urlInfo);
  EXPECT_TRUE(launcherUpdateEnabled());
}

}  // namespace
