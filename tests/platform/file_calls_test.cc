// The file calls the engine makes through platform/ instead of the
// system's own (file_io.h, path_status.h, file_removal.h, free_space.h,
// utc_time.h, process_id.h), on real files in a temporary folder. The same
// source is built for Linux and for Windows, so both implementations are
// held to one contract.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file_io.h"
#include "platform/file_removal.h"
#include "platform/free_space.h"
#include "platform/path_status.h"
#include "platform/process_id.h"
#include "platform/regular_file.h"
#include "platform/utc_time.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

// Opens for both directions and empties whatever was there, so a test can write and read back
// through one descriptor and find only its own bytes.
constexpr platform::FileOpenMode kReadWriteNew{.access = platform::FileOpenMode::Access::kReadWrite,
                                               .existing = platform::FileOpenMode::Existing::kOpenOrCreate,
                                               .truncate = true};

std::string text(const fs::path& path) { return path.string(); }

// Reads with a plain stream instead of the calls under test, so it checks them independently. A
// file that cannot be opened gives "", the same as an empty one.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes a single readSome call and cuts the buffer to what came. An error is recorded as a test
// failure and also gives "", so "" without a failure means the end of the file.
std::string readSomeText(int fd, size_t count) {
  std::string buffer(count, '\0');
  int64_t got = platform::readSome(fd, buffer.data(), count);
  EXPECT_GE(got, 0) << std::strerror(errno);
  // A negative result cast to size_t would ask for an enormous string.
  buffer.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return buffer;
}

// A symbolic link at link to target, or false where the system (or Wine)
// makes none.
bool makeLink(const fs::path& target, const fs::path& link) {
  // The error_code forms keep a refusal from throwing. A relative target is resolved from the
  // link's own folder and need not exist, which is how the tests below make a dangling link.
  std::error_code error;
  fs::create_symlink(target, link, error);
  return !error && fs::is_symlink(fs::symlink_status(link, error));
}

TEST(FileIo, WritesReadsAndSizesAtThePosition) {
  TempInstall install;
  platform::RegularFile file = platform::openRegularFile(text(install.path("data")), kReadWriteNew);
  ASSERT_TRUE(file) << file.cause();
  const int fd = file.descriptor();
  // Line ends go to the file as they are: no text mode anywhere.
  ASSERT_TRUE(platform::writeAll(fd, "hello\r\nworld\n", 13)) << std::strerror(errno);
  // "hello\r\n" is 7 bytes and "world\n" 6. A text mode that wrote "\n" as "\r\n" would make the
  // file longer than 13.
  EXPECT_EQ(platform::currentFileSize(fd), std::optional<uint64_t>(13));
  ASSERT_TRUE(platform::seekTo(fd, 0));
  // The write left the position at 13, hence the seek to 0 first. Asking for 64 with 13 left is a
  // short read, not an error, and puts the position at the end for the next call.
  EXPECT_EQ(readSomeText(fd, 64), "hello\r\nworld\n");
  EXPECT_EQ(readSomeText(fd, 64), "");  // the end
  // Offset 7 is the "w": five letters, then the two bytes of the line end.
  ASSERT_TRUE(platform::seekTo(fd, 7));
  EXPECT_EQ(readSomeText(fd, 5), "world");
  file.close();
  EXPECT_EQ(readAll(install.path("data")), "hello\r\nworld\n");
}

TEST(FileIo, ReadAtLeavesThePositionWhereItWas) {
  TempInstall install;
  install.write("data", "0123456789");
  platform::RegularFile file = platform::openRegularFile(text(install.path("data")));
  ASSERT_TRUE(file) << file.cause();
  const int fd = file.descriptor();
  // Position 2 is the mark: the last read of this test has to start there, whatever the readAt
  // calls in between did.
  ASSERT_TRUE(platform::seekTo(fd, 2));
  char buffer[8] = {};
  // The arguments after the buffer are the count, then the offset: 4 bytes from 6 are the digits 6
  // to 9.
  ASSERT_EQ(platform::readAt(fd, buffer, 4, 6), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(platform::readAt(fd, buffer, 4, 8), 2);   // cut at the end
  EXPECT_EQ(platform::readAt(fd, buffer, 4, 20), 0);  // past the end
  // Had any readAt moved the position, this would start elsewhere, or give "" after a read that
  // reached the end.
  EXPECT_EQ(readSomeText(fd, 3), "234");
}

TEST(FileIo, ResizeCutsAndExtendsWithZeros) {
  TempInstall install;
  install.write("data", "0123456789");
  // Nothing is truncated at the open, so all ten digits are there for the first resize to cut.
  platform::RegularFile file = platform::openRegularFile(
      text(install.path("data")), {.access = platform::FileOpenMode::Access::kReadWrite});
  ASSERT_TRUE(file) << file.cause();
  const int fd = file.descriptor();
  // Position 1 lies inside the 4 bytes that remain after the cut, so the write that follows
  // replaces a byte and leaves no gap.
  ASSERT_TRUE(platform::seekTo(fd, 1));
  ASSERT_TRUE(platform::resizeFile(fd, 4)) << std::strerror(errno);
  EXPECT_EQ(platform::currentFileSize(fd), std::optional<uint64_t>(4));
  // The position stays: the next write lands at 1, not at the new end.
  ASSERT_TRUE(platform::writeAll(fd, "x", 1));
  ASSERT_TRUE(platform::resizeFile(fd, 6));
  file.close();
  // The steps give "0123", then "0x23", then two zero bytes up to length 6. The explicit 6 is
  // needed because a string built from the bare literal would stop at the first zero.
  EXPECT_EQ(readAll(install.path("data")), std::string("0x23\0\0", 6));

  // This form takes a path, and is used once the descriptor above is closed.
  ASSERT_TRUE(platform::resizeFile(text(install.path("data")), 2)) << std::strerror(errno);
  EXPECT_EQ(readAll(install.path("data")), "0x");
  // Cleared first, so that ENOENT can only come from the call being checked.
  errno = 0;
  EXPECT_FALSE(platform::resizeFile(text(install.path("missing")), 0));
  EXPECT_EQ(errno, ENOENT);
  // Resizing by path opens what exists and must not create a file on the way to failing.
  EXPECT_FALSE(fs::exists(install.path("missing")));
}

TEST(FileIo, AWriteTheDescriptorMayNotMakeFails) {
  TempInstall install;
  install.write("data", "kept");
  // Without a mode the file is opened for reading only, which is what makes the write below fail.
  platform::RegularFile file = platform::openRegularFile(text(install.path("data")));
  ASSERT_TRUE(file) << file.cause();
  errno = 0;
  EXPECT_FALSE(platform::writeAll(file.descriptor(), "lost", 4));
  // Only the presence of an error code is required here, not a particular one. "lost" is as long
  // as "kept", so the content check, not a size, shows that nothing was written.
  EXPECT_NE(errno, 0);
  file.close();
  EXPECT_EQ(readAll(install.path("data")), "kept");
}

TEST(FileIo, AStreamTakesTheDescriptorAndItsBytesUnchanged) {
  TempInstall install;
  // The bytes are those a Windows text stream would change: "\r\n" would shrink to "\n", and 0x1A
  // would end the input before "c". The literal is split because "\x1a" directly followed by "c"
  // would be read as one longer hex escape.
  install.write("data",
                "a\r\nb\n\x1a"
                "c");
  platform::RegularFile file = platform::openRegularFile(text(install.path("data")));
  ASSERT_TRUE(file) << file.cause();
  std::FILE* stream = platform::openStream(file.descriptor(), "rb");
  ASSERT_NE(stream, nullptr) << std::strerror(errno);
  // From here fclose closes the descriptor, so the RegularFile has to let go of it or it would be
  // closed twice. The release comes after the null check: had openStream failed, the file would
  // still own the descriptor.
  file.release();
  char buffer[16] = {};
  size_t got = std::fread(buffer, 1, sizeof buffer, stream);
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(std::string(buffer, got),
            "a\r\nb\n\x1a"
            "c");
}

TEST(FileIo, CloseReportsSuccess) {
  TempInstall install;
  platform::RegularFile file = platform::openRegularFile(text(install.path("data")), kReadWriteNew);
  ASSERT_TRUE(file) << file.cause();
  ASSERT_TRUE(platform::writeAll(file.descriptor(), "x", 1));
  platform::adviseSequential(file.descriptor());  // only a hint: nothing to see but no failure
  // Releasing first hands the closing to closeFile, whose result can then be checked, and leaves
  // the object's destructor nothing to close.
  EXPECT_TRUE(platform::closeFile(file.release()));
  EXPECT_EQ(readAll(install.path("data")), "x");
}

TEST(PathStatus, KindsAndSizes) {
  TempInstall install;
  install.write("file", "12345");
  install.write("empty", "");
  fs::create_directories(install.path("folder"));
  // None of these paths is a link, so pathStatus and linkStatus must agree on each row. A folder
  // reports size 0 whatever the system says of it, and a missing parent gives the same ENOENT as a
  // missing file.
  struct Case {
    const char* name;
    platform::PathKind kind;
    uint64_t size;
    int error;
  } cases[] = {
      {"file", platform::PathKind::kRegular, 5, 0},
      {"empty", platform::PathKind::kRegular, 0, 0},
      {"folder", platform::PathKind::kFolder, 0, 0},
      {"missing", platform::PathKind::kNone, 0, ENOENT},
      {"missing/below", platform::PathKind::kNone, 0, ENOENT},
  };
  for (const Case& c : cases) {
    for (bool followed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (followed ? " (followed)" : " (not followed)"));
      const std::string path = text(install.path(c.name));
      platform::PathStatus status = followed ? platform::pathStatus(path) : platform::linkStatus(path);
      EXPECT_EQ(status.kind, c.kind);
      EXPECT_EQ(status.size, c.size);
      EXPECT_EQ(status.error, c.error);
    }
  }
}

TEST(PathStatus, OnlyLinkStatusSeesALink) {
  TempInstall install;
  install.write("file", "12345");
  // Both targets are relative to the installation folder. Nothing is ever created as "missing", so
  // the second link leads nowhere.
  if (!makeLink("file", install.path("link")) || !makeLink("missing", install.path("dangling")))
    GTEST_SKIP() << "this system made no symbolic link";
  EXPECT_EQ(platform::linkStatus(text(install.path("link"))).kind, platform::PathKind::kLink);
  platform::PathStatus followed = platform::pathStatus(text(install.path("link")));
  EXPECT_EQ(followed.kind, platform::PathKind::kRegular);
  // The size is that of the file the link leads to, "12345", not the length of the link's text.
  EXPECT_EQ(followed.size, 5u);
  EXPECT_EQ(platform::linkStatus(text(install.path("dangling"))).kind, platform::PathKind::kLink);
  // Following a dangling link ends at nothing, so it counts as missing although linkStatus still
  // sees the link itself.
  EXPECT_EQ(platform::pathStatus(text(install.path("dangling"))).error, ENOENT);
}

TEST(PathStatus, ResolvedPathNamesWhatIsThere) {
  TempInstall install;
  install.write("folder/file", "x");
  // The temporary folder may itself be reached through a link or be spelled differently, so the
  // expected paths below are built on its resolved form.
  std::optional<std::string> root = platform::resolvedPath(text(install.root()));
  ASSERT_TRUE(root) << std::strerror(errno);
  // Absolute, with "/" between the components the engine appends.
  EXPECT_NE(root->find('/'), std::string::npos);
  EXPECT_EQ(platform::resolvedPath(text(install.path("folder/file"))), *root + "/folder/file");
  EXPECT_EQ(platform::resolvedPath(text(install.root()) + "/folder/../folder/file"), *root + "/folder/file");
  errno = 0;
  EXPECT_EQ(platform::resolvedPath(text(install.path("folder/missing"))), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  // Here the link is a folder in the middle of the path and must be replaced by its target. Where
  // no link can be made, only this part is left out.
  if (makeLink("folder", install.path("link"))) {
    EXPECT_EQ(platform::resolvedPath(text(install.path("link")) + "/file"), *root + "/folder/file");
  }
}

TEST(FileRemoval, RemovesFilesAndLinksButNoFolder) {
  TempInstall install;
  install.write("file", "x");
  install.write("read-only", "x");
  // Takes every write permission away. On Windows this becomes the read-only attribute, which
  // makes a plain system delete fail.
  fs::permissions(install.path("read-only"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(install.path("folder"));

  EXPECT_TRUE(platform::deleteFile(text(install.path("file")))) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(install.path("file")));
  // What guards a file's bytes does not keep its name in a writable folder.
  EXPECT_TRUE(platform::deleteFile(text(install.path("read-only")))) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(install.path("read-only")));
  errno = 0;
  EXPECT_FALSE(platform::deleteFile(text(install.path("missing"))));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(platform::deleteFile(text(install.path("folder"))));
  // The systems refuse to delete a folder with different codes, so any nonzero one will do.
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(fs::is_directory(install.path("folder")));

  install.write("target", "kept");
  if (makeLink("target", install.path("link"))) {
    EXPECT_TRUE(platform::deleteFile(text(install.path("link"))));
    std::error_code error;
    // symlink_status looks at the name itself, while a plain exists would follow a link and answer
    // for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install.path("link"), error)));
    EXPECT_EQ(readAll(install.path("target")), "kept");
  }
}

TEST(FreeSpace, TheInstallationsFileSystemHasAFigure) {
  TempInstall install;
  install.write("file", "x");
  std::optional<uint64_t> folder = platform::freeDiskBytes(text(install.root()));
  ASSERT_TRUE(folder) << std::strerror(errno);
  EXPECT_GT(*folder, 0u);
  // A file's figure is that of its file system.
  EXPECT_TRUE(platform::freeDiskBytes(text(install.path("file"))));
  // A missing path has no figure: the call does not fall back to the nearest parent that exists.
  EXPECT_EQ(platform::freeDiskBytes(text(install.path("missing/folder"))), std::nullopt);
  EXPECT_TRUE(platform::isOutOfSpace(ENOSPC));
  EXPECT_FALSE(platform::isOutOfSpace(ENOENT));
  EXPECT_FALSE(platform::isOutOfSpace(0));
}

TEST(UtcTime, FieldsAndSecondsAgree) {
  // Each row is converted from seconds to fields and back again. 951782400 is the leap day of
  // 2000, a century year that has one because 400 divides it.
  struct Case {
    int64_t seconds;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},
      {1700000000, 2023, 11, 14, 22, 13, 20},
      // After 2038: a 32-bit time_t would have wrapped.
      {4102444799, 2099, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::tm fields{};
    ASSERT_TRUE(platform::utcFields(c.seconds, fields));
    // std::tm counts years from 1900 and months from 0, so February 2000 is held as 100 and 1.
    EXPECT_EQ(fields.tm_year + 1900, c.year);
    EXPECT_EQ(fields.tm_mon + 1, c.month);
    EXPECT_EQ(fields.tm_mday, c.day);
    EXPECT_EQ(fields.tm_hour, c.hour);
    EXPECT_EQ(fields.tm_min, c.minute);
    EXPECT_EQ(fields.tm_sec, c.second);
    EXPECT_EQ(platform::utcSeconds(fields), c.seconds);
  }
  // Out of range fields carry over: January 32 is February 1.
  std::tm carried{};
  // The month stays 0, January, and the time midnight. Day 32 is 31 days after January 1, so 31 *
  // 86400 = 2678400 seconds.
  carried.tm_year = 70;
  carried.tm_mday = 32;
  EXPECT_EQ(platform::utcSeconds(carried), std::optional<int64_t>(31 * 86400));
}

TEST(ProcessId, IsThisProcesssNumber) {
  const unsigned long id = platform::currentProcessId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(platform::currentProcessId(), id);
#if defined(__linux__)
  // On Linux /proc/self is a link whose text is the reading process's number in decimal, a source
  // independent of the call.
  EXPECT_EQ(fs::read_symlink("/proc/self").string(), std::to_string(id));
#endif
}

}  // namespace
