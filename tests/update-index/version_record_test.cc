#include "engine/version_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_install.h"

namespace {

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<info>\r\n";

TEST(VersionRecord, WritesExactlyFourCrLfLines) {
  TempInstall install;
  EXPECT_TRUE(writeVersionRecord(1235));
  EXPECT_EQ(install.read("launcher/version.cfg"), kHeader + "\t<version value=\"1235\"/>\r\n</info>\r\n");
  writeVersionRecord(-7);
  EXPECT_EQ(install.read("launcher/version.cfg"), kHeader + "\t<version value=\"-7\"/>\r\n</info>\r\n");
  EXPECT_FALSE(install.exists("launcher/version.cfg.temp"));
}

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The record with `levels` elements nested inside the version element.
std::string recordNested(size_t levels) {
  return "<info><version value=\"5\">" + repeat("<a>", levels) + repeat("</a>", levels) + "</version></info>";
}

TEST(VersionRecord, ReadCases) {
  struct Case {
    std::string text;
    int32_t expected;
  };
  const Case cases[] = {
      {"<info><other a=\"1\"/><version value=\"1234\"/><x>y</x></info>", 1234},
      {"<info><version value=\" 77 \"/></info>", 77},
      {"<info><version value=\"77a\"/></info>", 0},
      {"<info><version/></info>", 0},
      {"<info><version value=\"-12\"/></info>", -12},
      {"<info><version value=\"4294967296\"/></info>", 0},
      {"<info><version value=\"2147483647\"/></info>", 2147483647},
      {"<info><version value=\"\"/></info>", 0},
      {"<info><version value=\"5\"></info>", 0},  // not well-formed
      {"", 0},
      // Depth and size are bounded before the record is parsed: a record
      // that would exhaust the reader reads as no version, like a malformed
      // one.
      {recordNested(30), 5},
      {recordNested(31), 0},
      {"<info><version value=\"5\"/>" + repeat("<a>", 80000), 0},
      {"<info><version value=\"5\"/>" + repeat("<a>", 100000) + repeat("</a>", 100000) + "</info>", 0},
      {"<info><version value=\"5\"/></info>" + std::string(256 * 1024, ' '), 0},
  };
  for (const Case& c : cases) {
    TempInstall install;
    install.write("launcher/version.cfg", c.text);
    EXPECT_EQ(readVersionRecord(), c.expected) << c.text.substr(0, 80);
  }
  TempInstall none;
  EXPECT_EQ(readVersionRecord(), 0);
}

// A record that is no file is refused at once: a FIFO is not waited for,
// /dev/zero not read without end.
TEST(VersionRecord, RecordThatIsNoFileReadsAsNoVersion) {
  struct Case {
    const char* what;
    void (*make)(const std::filesystem::path& record);
  };
  const Case cases[] = {
      {"a FIFO", [](const std::filesystem::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"a link to /dev/zero",
       [](const std::filesystem::path& record) { std::filesystem::create_symlink("/dev/zero", record); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall install;
    install.write("launcher/keep", "");
    c.make(install.path("launcher/version.cfg"));
    EXPECT_EQ(readVersionRecord(), 0);
  }
}

TEST(VersionRecord, RewriteDropsOtherElements) {
  TempInstall install;
  install.write("launcher/version.cfg", "<info><other/><version value=\"1234\"/></info>");
  ASSERT_EQ(readVersionRecord(), 1234);
  writeVersionRecord(1235);
  EXPECT_EQ(readVersionRecord(), 1235);
  EXPECT_EQ(install.read("launcher/version.cfg").find("other"), std::string::npos);
}

TEST(VersionRecord, LegacyFile) {
  struct Case {
    std::string bytes;
    bool testInstall;
    int32_t expected;
  };
  const Case cases[] = {
      {std::string("\x39\x30\x10\x27\x00\x00", 6), false, 12345},
      {std::string("\x39\x30\x10\x27\x00\x00", 6), true, 10000},
      {std::string("\x39\x30\xFF\xFF\xFF\xFF", 6), true, -1},
      {std::string("\x39\x30", 2), false, 12345},
      {std::string("\x39\x30", 2), true, 0},  // the 4-byte field is absent: read as zero
      {std::string("\x39", 1), false, 0x39},
      {std::string(), false, 0},
  };
  for (const Case& c : cases) {
    TempInstall install;
    install.write("launcher/update.2nd", c.bytes);
    if (c.testInstall) install.write("data/test.enc", "");
    EXPECT_EQ(readLegacyVersion(), c.expected) << c.bytes.size() << " bytes, test " << c.testInstall;
  }
  TempInstall none;
  EXPECT_EQ(readLegacyVersion(), 0);
}

// A record that cannot be replaced stays as it was: the write goes through a
// temporary file, so a failure never truncates the old record. Root may write
// anywhere, so the folder is made unwritable for a child that drops to nobody.
TEST(VersionRecord, FailedWriteKeepsOldRecord) {
  TempInstall install;
  writeVersionRecord(41);
  std::string before = install.read("launcher/version.cfg");
  ::chmod(install.path("launcher").c_str(), 0555);
  ::chmod(install.root().c_str(), 0755);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    bool written = writeVersionRecord(42);
    ::_exit(!written && readVersionRecord() == 41 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(install.path("launcher").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(install.read("launcher/version.cfg"), before);
  EXPECT_FALSE(install.exists("launcher/version.cfg.temp"));
}

// A record that cannot be written says so, and why; the old one stays. A
// folder in the way stops even root.
TEST(VersionRecord, WriteReportsFailure) {
  struct Case {
    const char* name;
    std::string blocking;  // the folder made in the way
    std::string reason;    // the beginning of the reason
  };
  const Case cases[] = {
      {"temporary file is a folder", "launcher/version.cfg.temp/x", "cannot create "},
      {"record is a folder", "launcher/version.cfg/x", "cannot move "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    std::filesystem::create_directories(install.path(c.blocking));
    std::string reason;
    EXPECT_FALSE(writeVersionRecord(7, &reason));
    EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    EXPECT_NE(reason.find("launcher/version.cfg"), std::string::npos) << reason;
    EXPECT_EQ(readVersionRecord(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(install.path(c.blocking)));
  }
  TempInstall fine;
  std::filesystem::create_directories(fine.path("launcher"));
  std::string untouched = "unchanged";
  EXPECT_TRUE(writeVersionRecord(7, &untouched));
  EXPECT_EQ(untouched, "unchanged");
  EXPECT_EQ(readVersionRecord(), 7);
}

}  // namespace
