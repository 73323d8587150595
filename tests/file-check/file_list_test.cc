#include "engine/file_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/inflate_file.h"

#include "file_list_fixture.h"
#include "platform/text_encoding.h"
#include "support/temp_install.h"

namespace {

// Sorted so that comparisons do not depend on the map's iteration order; expected lists must
// therefore be written in ascending order.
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
  // The record "c" after an end condition shows that reading stops there instead of skipping
  // ahead, since "c" would otherwise turn up among the keys. A one-letter record takes 2 + 1 + 4 +
  // 4 + 8 = 19 bytes, so the last case supplies 18 of them: just one unused byte is lacking, and
  // the record still does not count.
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
    // A list that breaks off is not a failure: the call returns true and the records before the
    // break stay in the map.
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
  // The end alone does not decide: kCutShort goes with a list after one whole record, but with no
  // list after none. With zero records, kZeroLength is the one end in this table that still makes
  // a list.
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
    // The text's first two bytes are taken as a little-endian length: 't' is 0x74 and 'h' is 0x68,
    // giving 0x6874, or 26740. The shift binds tighter than the |.
    EXPECT_EQ(reading.tooLongName, static_cast<size_t>('t' | 'h' << 8));
  }
  {
    SCOPED_TRACE("a stopped reading counts as a list");
    TempInstall install;
    install.write("list", "this is text");
    // Zero in the flag means stop; the null pointer passed in the cases above means there is no
    // flag to obey.
    std::atomic<int> stopped{0};
    FileInfoMap map;
    FileListReading reading;
    ASSERT_TRUE(readFileList(install.path("list").string(), &stopped, map, &reading));
    // The same text ended with kNameTooLong above, so the flag has to be looked at before the
    // first length is judged.
    EXPECT_EQ(static_cast<int>(reading.end), static_cast<int>(FileListEnd::kStopped));
    EXPECT_TRUE(isFileList(reading));
  }
}

TEST(FileList, ValuesAreLittleEndianAndARepeatedNameLosesItsSize) {
  TempInstall install;
  install.write("list", encodeRecords({{"x", 0x11111111u, 9},
                                       {"sa/d\\y", 0xCADBBE3Du, 0x01020304u},
                                       {"x", 0xA1B2C3D4u, 77},
                                       {"x", 0xA1B2C3D5u, 12}}));
  FileInfoMap map;
  ASSERT_TRUE(readFileList(install.path("list").string(), nullptr, map));
  ASSERT_EQ(keys(map), (std::vector<std::string>{"d/y", "x"}));
  EXPECT_EQ(map[L"d/y"].crc, 0xCADBBE3Du);
  EXPECT_EQ(map[L"d/y"].size, 0x01020304u);
  EXPECT_FALSE(map[L"d/y"].repeated);
  EXPECT_EQ(map[L"d/y"].largestSize, 0x01020304u);
  EXPECT_EQ(map[L"d/y"].extra[0], 0x11);
  EXPECT_EQ(map[L"d/y"].extra[7], 0x88);
  EXPECT_EQ(map[L"x"].crc, 0xA1B2C3D5u);
  EXPECT_EQ(map[L"x"].size, 0u);
  EXPECT_TRUE(map[L"x"].repeated);
  // What a repair of it may download: the largest of its records' sizes.
  EXPECT_EQ(map[L"x"].largestSize, 77u);
}

// A record beyond the cap ends the reading as too many; a list of exactly
// the cap is whole. Repeated names count each time.
TEST(FileList, RecordsBeyondTheCapAreRefused) {
  const std::string three = encodeRecords({{"a", 1, 2}, {"b", 3, 4}, {"a", 5, 6}});
  struct Case {
    const char* what;
    std::string bytes;
    size_t maxRecords;
    size_t records;
    FileListEnd end;
  };
  // The cut record after a full cap reports kCutShort, not kTooManyRecords, so an incomplete
  // record is not counted as one beyond the cap.
  const std::vector<Case> cases = {
      {"one record beyond", three, 2, 2, FileListEnd::kTooManyRecords},
      {"exactly the cap", three, 3, 3, FileListEnd::kEndOfFile},
      {"exactly the cap, then the end mark", three + std::string(2, '\0'), 3, 3, FileListEnd::kZeroLength},
      {"exactly the cap, then a cut record", three + three.substr(0, 3), 3, 3, FileListEnd::kCutShort},
      {"no record allowed", three, 0, 0, FileListEnd::kTooManyRecords},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall install;
    install.write("list", c.bytes);
    FileInfoMap map;
    FileListReading reading;
    // Hitting the cap also returns true; a caller learns of it from reading.end alone.
    ASSERT_TRUE(readFileList(install.path("list").string(), nullptr, map, &reading, c.maxRecords));
    EXPECT_EQ(reading.records, c.records);
    EXPECT_EQ(static_cast<int>(reading.end), static_cast<int>(c.end));
  }
}

// The cap of the unpacked list: the ratio of the source's size, raised to the
// floor, lowered to the ceiling.
TEST(InflateCap, RatioBetweenFloorAndCeiling) {
  const InflateLimits limits;
  EXPECT_EQ(limits.ratio, 64u);
  EXPECT_EQ(limits.floor, 1u << 20);
  EXPECT_EQ(limits.ceiling, 64u << 20);
  struct Case {
    uint64_t source;
    uint64_t cap;
  };
  // 16 KiB times 64 is exactly the 1 MiB floor, so one more source byte adds 64 to the cap. 1 MiB
  // times 64 is exactly the ceiling. For UINT64_MAX the product no longer fits in 64 bits, and the
  // cap must still be the ceiling.
  const Case cases[] = {
      {0, 1u << 20},         {16u << 10, 1u << 20},          {(16u << 10) + 1, (1u << 20) + 64},
      {1u << 20, 64u << 20}, {kMaxFileListBytes, 64u << 20}, {UINT64_MAX, 64u << 20},
  };
  for (const Case& c : cases) EXPECT_EQ(limits.capFor(c.source), c.cap) << c.source;
}

// A deflated bomb stops at the cap: inflateFile fails with kTooLarge, leaves
// neither the destination nor its temporary file, and keeps an older
// destination as it was. With the cap raised above it, the same source
// unpacks.
TEST(InflateCap, BombStopsAtTheCap) {
  const std::array<uint8_t, 4> mask = {0x5E, 0x17, 0xC9, 0x42};
  const std::string plain = repeatRecords({"data/a.bin", 1, 2}, 200000);
  const std::string bomb = maskedDeflate(plain, mask);
  // Guards the test's premise. The plain list is 200000 records of 28 bytes, 5,600,000 in all, so
  // 64 times the source must stay below 2,800,000. The default cap is then the larger of that
  // product and 1 MiB, either way well short of the plain size.
  ASSERT_LT(bomb.size() * 64, plain.size() / 2);
  struct Case {
    const char* what;
    InflateLimits limits;
    bool oldDestination;
    InflateError expected;
  };
  // Equal floor and ceiling pin the cap whatever the ratio gives, here to the unpacked size
  // itself, which must still be allowed.
  const InflateLimits raised{64, plain.size(), plain.size()};
  const InflateLimits tight{1, 1024, 1024};
  const std::vector<Case> cases = {
      {"the launcher's caps", {}, false, InflateError::kTooLarge},
      {"the launcher's caps, over an older list", {}, true, InflateError::kTooLarge},
      {"a cap of 1 KiB", tight, false, InflateError::kTooLarge},
      {"a cap of exactly the unpacked size", raised, false, InflateError::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall install;
    install.write("FileInfo.dat", bomb);
    if (c.oldDestination) install.write("FileInfo.dat.varno", "old list");
    FetchContext context;
    context.mask = mask;
    InflateError error = InflateError::kNone;
    bool done = inflateFile(context, platform::widen(install.path("FileInfo.dat").string()),
                            platform::widen(install.path("FileInfo.dat.varno").string()), &error, c.limits);
    EXPECT_EQ(done, c.expected == InflateError::kNone);
    EXPECT_EQ(static_cast<int>(error), static_cast<int>(c.expected));
    // The temporary file must be gone after success as well as after failure.
    EXPECT_FALSE(install.exists("FileInfo.dat.varno.temp"));
    if (c.expected == InflateError::kNone) {
      EXPECT_EQ(install.read("FileInfo.dat.varno"), plain);
    } else if (c.oldDestination) {
      EXPECT_EQ(install.read("FileInfo.dat.varno"), "old list");
    } else {
      EXPECT_FALSE(install.exists("FileInfo.dat.varno"));
    }
  }
}

TEST(FileList, StopsWhenNotRunningAndFailsOnlyWithoutAFile) {
  TempInstall install;
  install.write("list", encodeRecords({{"a", 1, 2}}));
  std::atomic<int> stopped{0};
  FileInfoMap map;
  // Stopping before the first record is success with an empty map, although the file holds a valid
  // record.
  EXPECT_TRUE(readFileList(install.path("list").string(), &stopped, map));
  EXPECT_TRUE(map.empty());
  map[L"kept"] = {};
  // A missing file returns false and leaves entries already in the map alone.
  EXPECT_FALSE(readFileList(install.path("missing").string(), nullptr, map));
  EXPECT_EQ(keys(map), std::vector<std::string>{"kept"});
}

}  // namespace
