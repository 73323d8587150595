/*
 * Pins the exact strings a report record turns into, since they are compared whole, separators and
 * line breaks included. A record gathers fields and numbered contexts. From the same contents and
 * a map of common fields, formBody builds an & separated text that starts with the type, and
 * spoolText builds a slash separated text without it, which spool appends to a file as UTF-16.
 */
#include "report/report_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/text_encoding.h"
#include "report/system_info.h"
#include "support/temp_install.h"

namespace {

TEST(ReportRecord, FreshRecordBodyIsTheTypeAlone) {
  ReportRecord record;
  EXPECT_EQ(record.formBody({}), L"LogType=WCLOG_LAUNCHER_RPT");
  record.recordType = 5;
  EXPECT_EQ(record.formBody({}), L"LogType=INVALID_TYPE");
}

TEST(ReportRecord, BodyCarriesCommonFieldsFieldsAndContextsUnencoded) {
  ReportRecord record;
  // The value holds every separator of the body, yet it must come out raw, just like the = and &
  // in the context below.
  record.fields[L"Pos"] = L"a&b=c d:e\nf";
  record.addContext(L"x=y&z");
  const FieldMap common = {{L"Version", L"-1"}};
  EXPECT_EQ(record.formBody(common),
            L"LogType=WCLOG_LAUNCHER_RPT&Version=-1&Pos=a&b=c d:e\nf&Context1=x=y&z");
  // This drops the common fields and the record's own, but keeps the type and the contexts.
  record.contextsOnly = true;
  EXPECT_EQ(record.formBody(common), L"LogType=WCLOG_LAUNCHER_RPT&Context1=x=y&z");
}

TEST(ReportRecord, EighthTextOnCollectsInContext8) {
  ReportRecord record;
  // Texts 1 to 7 get a key each. Texts 8, 9 and 10 are joined under Context8 with four spaces
  // between them, and the count stays at 8.
  for (int i = 1; i <= 10; ++i) record.addContext(L"t" + std::to_wstring(i));
  EXPECT_EQ(record.contextCount, 8);
  ASSERT_EQ(record.contexts.size(), 8u);
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(record.contexts[L"Context" + std::to_wstring(i)], L"t" + std::to_wstring(i));
  }
  EXPECT_EQ(record.contexts[L"Context8"], L"t8    t9    t10");
}

TEST(ReportRecord, MemoryContextsFollowTheTexts) {
  // 16 GiB of memory, a commit limit of 18.5 GiB with 10 GiB available:
  // (2560) - (-6144) = 8704 MiB.
  platform::MemoryFigures figures;
  figures.totalPhysical = 16ull << 30;
  // 37 times 512 MiB is 18944 MiB, and less the 16384 MiB of physical memory that leaves the 2560
  // above.
  figures.totalPageFile = 37ull << 29;
  figures.availablePageFile = 10ull << 30;
  // The odd 12345 bytes are under one MiB and must vanish, as sizes are rounded down.
  figures.workingSet = (300ull << 20) + 12345;
  figures.privateCommitted = 200ull << 20;
  figures.memoryLoad = 42;
  std::wstring memory;
  appendMemoryText(memory, figures, true);
  EXPECT_EQ(memory,
            L"\nTotal Mem : 16384 MByte\nUsed Mem : 300 MByte\nUsed VM : 200 MByte\nPF : 8704 MB\n\n");
  std::wstring percent;
  // With false, the memory load in percent replaces the working set, and the Used VM line is left
  // out.
  appendMemoryText(percent, figures, false);
  EXPECT_EQ(percent, L"\nTotal Mem : 16384 MByte\nUsed Mem : 42 %\nPF : 8704 MB\n\n");

  ReportRecord record;
  // Five texts leave three keys for four memory texts, so the last two share Context8.
  for (int i = 0; i < 5; ++i) record.addContext(L"c");
  record.addMemoryContexts(memory, ContextTexts{});
  EXPECT_EQ(record.contexts[L"Context6"], L"MemInfo = " + memory);
  EXPECT_EQ(record.contexts[L"Context7"], L"LoadMesh = ");
  EXPECT_EQ(record.contexts[L"Context8"], L"MD5Item =     LoadStuff = ");
}

TEST(ReportRecord, DefaultFields) {
  ReportRecord record;
  // A value set earlier must be overwritten by the default.
  record.fields[L"Pos"] = L"old";
  record.setDefaultFields();
  const std::string time = platform::narrow(record.fields[L"LogTime"]);
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
  for (const wchar_t* key : {L"SvrGroup", L"Channel", L"CharID", L"WID", L"DGID"})
    EXPECT_EQ(record.fields[key], L"-1");
  EXPECT_EQ(record.fields[L"Pos"], L"INVALID");
  EXPECT_EQ(record.fields.size(), 7u);
}

TEST(ReportRecord, FillCommonFieldsKeepsFirstValues) {
  FieldMap common;
  fillCommonFields(common, L"KR");
  ASSERT_EQ(common.size(), 4u);
  EXPECT_EQ(common[L"Version"], L"-1");
  EXPECT_EQ(common[L"NationCode"], L"KR");
  EXPECT_EQ(common[L"OSInfo"].rfind(L"OS_UNKNOWN ServicePack : ", 0), 0u);
  const std::string address = platform::narrow(common[L"IPAddress"]);
  EXPECT_TRUE(address == "(null)" || std::regex_match(address, std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
      << address;
  // Neither this changed value nor the nation KR may be replaced by the second call, although it
  // passes US.
  common[L"IPAddress"] = L"first";
  const FieldMap before = common;
  fillCommonFields(common, L"US");
  EXPECT_EQ(common, before);
}

TEST(ReportRecord, SpoolAppendsUtf16RunsAtTheEnd) {
  TempInstall install;
  const std::string spool = install.path("WCLogTmp.RPT").string();
  const FieldMap common = {{L"Version", L"-1"}};
  ReportRecord longer;
  longer.addContext(L"a long first record \uC694");
  ReportRecord shorter;
  shorter.recordType = 5;
  shorter.fields[L"Pos"] = L"P";
  EXPECT_EQ(shorter.spoolText(common), L"Version/-1/Pos/P/");
  // The longer record goes first: writing from the start of the file instead of the end would
  // leave its tail visible.
  longer.spool(spool, common);
  shorter.spool(spool, common);
  EXPECT_EQ(install.read("WCLogTmp.RPT"),
            toUtf16le(L"Version/-1/Context1/a long first record \uC694/") + toUtf16le(L"Version/-1/Pos/P/"));
  // The explicit length 8 is needed because the bytes contain zeros. The last character takes two
  // UTF-16 units, D83D and DE00, low byte first.
  EXPECT_EQ(toUtf16le(L"A\uC694\U0001F600"), std::string("A\0\x94\xC6\x3D\xD8\x00\xDE", 8));
}

}  // namespace
