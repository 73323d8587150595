/*
 * Checks how readUpdateIndexFile turns index text into entries sorted by version, a latest version
 * and URL log lines. Apart from the missing-file test, the tests pass their text to readIndex,
 * which writes it to a temporary install, parses it and returns the observable results in one
 * Read. Sections come mostly from entry, so a test spells out just what it varies, and versions
 * reduces a result to the numbers compared.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/update_index.h"
#include "shell/interface_handler.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace {

struct Read {
  bool readable = false;
  std::vector<UpdateIndexEntry> entries;
  int32_t latest = 0;
  std::vector<std::wstring> urlLines;
};

Read readIndex(const std::string& text) {
  TempInstall install;
  install.write("index.ini", text);
  // Kept as a shared pointer because the handler logs into this object and the lines are read back
  // from it after the parse.
  auto ui = std::make_shared<RecordingUI>();
  InterfaceHandler handler(ui);
  Read result;
  result.readable =
      readUpdateIndexFile(install.path("index.ini").string(), &handler, result.entries, result.latest);
  result.urlLines = ui->logLines();
  return result;
}

// The version is text so that malformed values such as "12a" or "" can be written. The file URL
// carries the section number, which shows where an entry came from once sorting has moved it.
std::string entry(int section, const std::string& version, const std::string& torrent = "t") {
  return "[" + std::to_string(section) + "]\nversion=" + version + "\ntorrenturl=" + torrent + "\nfileurl=f" +
         std::to_string(section) + "\nsubfileurl=s\nvalidation=v\n";
}

std::vector<int32_t> versions(const Read& r) {
  std::vector<int32_t> out;
  for (const auto& e : r.entries) out.push_back(e.version);
  return out;
}

TEST(UpdateIndexFile, SortsStablyAndLogsInFileOrder) {
  // Sections 1, 2 and 3 hold 103, 101 and 102, so file order (c, a, b) differs from sorted order
  // (a, b, c) and the log shows which one it follows.
  Read r = readIndex("[updateinfo]\nupdateindex=3\n" + entry(1, "103", "c") + entry(2, "101", "a") +
                     entry(3, "102", "b"));
  ASSERT_TRUE(r.readable);
  EXPECT_EQ(versions(r), (std::vector<int32_t>{101, 102, 103}));
  EXPECT_EQ(r.latest, 103);
  EXPECT_EQ(r.urlLines, (std::vector<std::wstring>{L"Urlinfo torrent url : c", L"Urlinfo torrent url : a",
                                                   L"Urlinfo torrent url : b"}));
  // Version 101 came from section 2, so f2 in first place proves that the other fields move with
  // their version.
  EXPECT_EQ(r.entries[0].fileUrl, L"f2");
  EXPECT_EQ(r.entries[0].subFileUrl, L"s");
  EXPECT_EQ(r.entries[0].validation, L"v");
}

TEST(UpdateIndexFile, EqualVersionsKeepFileOrder) {
  Read r = readIndex("[updateinfo]\nupdateindex=3\n" + entry(1, "5", "x") + entry(2, "4", "y") +
                     entry(3, "5", "z"));
  // Must stop the test on a wrong size, since the lines below index into the vector.
  ASSERT_EQ(r.entries.size(), 3u);
  // The versions 5, 4, 5 sort to 4, 5, 5; an unstable sort could put z before x.
  EXPECT_EQ(r.entries[1].torrentUrl, L"x");
  EXPECT_EQ(r.entries[2].torrentUrl, L"z");
}

TEST(UpdateIndexFile, CountAndSectionCases) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
    std::vector<int32_t> versions;
    int32_t latest;
  };
  // An unusable version still yields an entry, with version 0, and an unusable count yields none,
  // yet both files are readable. Duplicates and lines without an equals sign make the whole file
  // unreadable. A gap counts only before an existing section: count 3 with sections 1 and 3 gives
  // 0, 7, 9, while count 5 with section 1 alone gives just 7.
  const Case cases[] = {
      {"count below sections",
       "[updateinfo]\nupdateindex=2\n" + entry(1, "1") + entry(2, "2") + entry(3, "3"),
       true,
       {1, 2},
       2},
      {"missing middle section",
       "[updateinfo]\nupdateindex=3\n" + entry(1, "7") + entry(3, "9"),
       true,
       {0, 7, 9},
       9},
      {"count beyond sections", "[updateinfo]\nupdateindex=5\n" + entry(1, "7"), true, {7}, 7},
      {"version 12a", "[updateinfo]\nupdateindex=1\n" + entry(1, "12a"), true, {0}, 0},
      {"empty version", "[updateinfo]\nupdateindex=1\n" + entry(1, ""), true, {0}, 0},
      {"blanks around version", "[updateinfo]\nupdateindex=1\n" + entry(1, "  42  "), true, {42}, 42},
      {"no updateinfo", entry(1, "7"), true, {}, 0},
      {"count not a number", "[updateinfo]\nupdateindex=two\n" + entry(1, "7"), true, {}, 0},
      {"negative count", "[updateinfo]\nupdateindex=-1\n" + entry(1, "7"), true, {}, 0},
      {"duplicated key", "[updateinfo]\nupdateindex=1\n[1]\nversion=1\nversion=2\n", false, {}, 0},
      {"duplicated section", "[updateinfo]\nupdateindex=1\n" + entry(1, "1") + entry(1, "2"), false, {}, 0},
      {"line without equals", "[updateinfo]\nupdateindex=1\ngarbage\n" + entry(1, "1"), false, {}, 0},
      {"html error page", "<html><body>Not here</body></html>\n", false, {}, 0},
      {"other sections ignored",
       "[DOWNLOADPATH]\nDOWNLOAD=x\n[updateinfo]\nupdateindex=1\n" + entry(1, "3"),
       true,
       {3},
       3},
  };
  for (const Case& c : cases) {
    Read r = readIndex(c.text);
    EXPECT_EQ(r.readable, c.readable) << c.name;
    EXPECT_EQ(versions(r), c.versions) << c.name;
    EXPECT_EQ(r.latest, c.latest) << c.name;
  }
}

// Only the sections the file holds are walked: a count or a section number
// of two billion costs no more than the sections that are there (reading
// every claimed entry would need hundreds of gigabytes), and a run of
// missing numbers gives one empty entry, however long.
TEST(UpdateIndexFile, HugeNumbersReadOnlyExistingSections) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int32_t> versions;
  };
  // With count 10 and sections 1, 5, 6 and 10, the gaps 2-4 and 7-9 add one zero each, and both
  // sort to the front.
  const Case cases[] = {
      {"a count of 2147483647 with 2 sections",
       "[updateinfo]\nupdateindex=2147483647\n" + entry(1, "8") + entry(2, "9"),
       {8, 9}},
      {"section 2147483647",
       "[updateinfo]\nupdateindex=2147483647\n" + entry(1, "8") + entry(2147483647, "9"),
       {0, 8, 9}},
      {"two runs of missing numbers",
       "[updateinfo]\nupdateindex=10\n" + entry(1, "1") + entry(5, "5") + entry(6, "6") + entry(10, "10"),
       {0, 0, 1, 5, 6, 10}},
      {"a section above the count",
       "[updateinfo]\nupdateindex=3\n" + entry(1, "1") + entry(2147483647, "9"),
       {1}},
  };
  for (const Case& c : cases) {
    Read r = readIndex(c.text);
    EXPECT_TRUE(r.readable) << c.name;
    EXPECT_EQ(versions(r), c.versions) << c.name;
    // The empty entry that stands for a gap logs a line too, so the ten-count case expects six
    // lines.
    EXPECT_EQ(r.urlLines.size(), c.versions.size()) << c.name;
  }
}

TEST(UpdateIndexFile, MissingFileIsUnreadable) {
  TempInstall install;
  std::vector<UpdateIndexEntry> entries;
  int32_t latest = 0;
  // With no handler to log to, the return value alone has to report the failure.
  EXPECT_FALSE(readUpdateIndexFile(install.path("none.ini").string(), nullptr, entries, latest));
  EXPECT_TRUE(entries.empty());
}

}  // namespace
