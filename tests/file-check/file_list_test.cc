#include "engine/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_list_fixture.h"
#include "platform/text_encoding.h"
#include "support/temp_install.h"

namespace {

std::vector<std::string> keys(const FileInfoMap& map) {
  std::vector<std::string> names;
  for (const auto& entry : map) names.push_back(platform::narrow(entry.first));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileList, RecordsEndWhereTheListEnds) {
  const std::string longest(kMaxFileListName, 'n');
  const std::string tooLong(kMaxFileListName + 1, 'n');
  const std::string two = encodeRecords({{"a", 1, 2}, {"b", 3, 4}});
  const std::string third = encodeRecords({{"c", 5, 6}});
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"end of file", two, {"a", "b"}},
      {"a zero length", two + std::string(2, '\0') + third, {"a", "b"}},
      {"a name of the longest length is read", two + encodeRecords({{longest, 0, 0}}), {"a", "b", longest}},
      {"a longer name ends the list", two + encodeRecords({{tooLong, 0, 0}}) + third, {"a", "b"}},
      {"a lone length byte", two + "\x01", {"a", "b"}},
      {"a record cut in its name", two + third.substr(0, 3), {"a", "b"}},
      {"a record cut in its values", two + third.substr(0, third.size() - 1), {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall install;
    install.write("list", c.bytes);
    FileInfoMap map;
    ASSERT_TRUE(readFileList(install.path("list").string(), nullptr, map));
    EXPECT_EQ(keys(map), c.expected);
  }
}

// What a reading saw tells a list (also an empty one with its end mark) from
// text that is none.
TEST(FileList, AListHasARecordOrBeginsWithTheEndMark) {
  const std::string one = encodeRecords({{"a", 1, 2}});
  struct Case {
    const char* what;
    std::string bytes;
    size_t records;
    FileListEnd end;
    bool isList;
  };
  const std::vector<Case> cases = {
      {"one record", one, 1, FileListEnd::kEndOfFile, true},
      {"one record and the end mark", one + std::string(2, '\0'), 1, FileListEnd::kZeroLength, true},
      {"one record, then a cut record", one + one.substr(0, 4), 1, FileListEnd::kCutShort, true},
      {"only the end mark: the empty list", std::string(2, '\0'), 0, FileListEnd::kZeroLength, true},
      {"nothing", "", 0, FileListEnd::kEndOfFile, false},
      {"a lone byte", "\x01", 0, FileListEnd::kCutShort, false},
      {"a first name too long", "this is text", 0, FileListEnd::kNameTooLong, false},
      {"a first record cut in its values", one.substr(0, one.size() - 1), 0, FileListEnd::kCutShort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall install;
    install.write("list", c.bytes);
    FileInfoMap map;
    FileListReading reading;
    ASSERT_TRUE(readFileList(install.path("list").string(), nullptr, map, &reading));
    EXPECT_EQ(reading.records, c.records);
    EXPECT_EQ(static_cast<int>(reading.end), static_cast<int>(c.end));
    EXPECT_EQ(isFileList(reading), c.isList);
  }
  {
    SCOPED_TRACE("the name length that was too long");
    TempInstall install;
    install.write("list", "this is text");
    FileInfoMap map;
    FileListReading reading;
    ASSERT_TRUE(readFileList(install.path("list").string(), nullptr, map, &reading));
    EXPECT_EQ(reading.tooLongName, static_cast<size_t>('t' | 'h' << 8));
  }
  {
    SCOPED_TRACE("a stopped reading counts as a list");
    TempInstall install;
    install.write("list", "this is text");
    std::atomic<int> stopped{0};
    FileInfoMap map;
    FileListReading reading;
    ASSERT_TRUE(readFileList(install.path("list").string(), &stopped, map, &reading));
    EXPECT_EQ(static_cast<int>(reading.end), static_cast<int>(FileListEnd::kStopped));
    EXPECT_TRUE(isFileList(reading));
  }
}

TEST(FileList, ValuesAreLittleEndianAndARepeatedNameLosesItsSize) {
  TempInstall install;
  install.write(
      "list",
      encodeRecords({{"x", 0x11111111u, 9}, {"sa/d\\y", 0xCADBBE3Du, 0x01020304u}, {"x", 0xA1B2C3D4u, 77}}));
  FileInfoMap map;
  ASSERT_TRUE(readFileList(install.path("list").string(), nullptr, map));
  ASSERT_EQ(keys(map), (std::vector<std::string>{"d/y", "x"}));
  EXPECT_EQ(map[L"d/y"].crc, 0xCADBBE3Du);
  EXPECT_EQ(map[L"d/y"].size, 0x01020304u);
  EXPECT_FALSE(map[L"d/y"].repeated);
  EXPECT_EQ(map[L"d/y"].extra[0], 0x11);
  EXPECT_EQ(map[L"d/y"].extra[7], 0x88);
  EXPECT_EQ(map[L"x"].crc, 0xA1B2C3D4u);
  EXPECT_EQ(map[L"x"].size, 0u);
  EXPECT_TRUE(map[L"x"].repeated);
}

TEST(FileList, StopsWhenNotRunningAndFailsOnlyWithoutAFile) {
  TempInstall install;
  install.write("list", encodeRecords({{"a", 1, 2}}));
  std::atomic<int> stopped{0};
  FileInfoMap map;
  EXPECT_TRUE(readFileList(install.path("list").string(), &stopped, map));
  EXPECT_TRUE(map.empty());
  map[L"kept"] = {};
  EXPECT_FALSE(readFileList(install.path("missing").string(), nullptr, map));
  EXPECT_EQ(keys(map), std::vector<std::string>{"kept"});
}

}  // namespace
