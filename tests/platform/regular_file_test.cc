/*
 * Checks on Linux that opening a path gives a descriptor only for a regular file and otherwise
 * says why not. The fixture fills a new temporary folder with a file, a FIFO, a folder and a link,
 * and the tests open these by path or beneath a root descriptor. A refusal carries either the kind
 * of thing found or a system error, never both. Opens that might wait on a FIFO run through a
 * helper with a time limit, and raw system calls confirm flags, permissions and what was left
 * behind.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/file_bytes.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;
using Mode = platform::FileOpenMode;

constexpr Mode kRead = platform::kReadExisting;
constexpr Mode kWriteExisting{.access = Mode::Access::kWrite};
constexpr Mode kReplace = platform::kWriteReplacing;
constexpr Mode kAppend{
    .access = Mode::Access::kWrite, .existing = Mode::Existing::kOpenOrCreate, .append = true};

// A path that stays a bound socket while the object lives.
class BoundSocket {
 public:
  // The constructor reports nothing itself; a failed socket call leaves fd_ at -1, and bound()
  // tells whether every step worked.
  explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed last byte always ends the
    // name.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A path too long for the field was cut by the copy above. The length check keeps bind from
    // making a socket under that shortened name.
    bound_ = fd_ >= 0 && path.size() < sizeof address.sun_path &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Runs open on a thread of its own and waits for it with a generous limit:
// an open that blocks fails the test instead of hanging it. A FIFO's open
// that did block is released by opening the FIFO's other end, so the thread
// can be joined.
platform::RegularFile openWithin(const std::function<platform::RegularFile()>& open,
                                 const std::string& fifo) {
  // The task carries the open's result, or an exception, to the future, which has to be taken
  // before the task moves into the thread.
  std::packaged_task<platform::RegularFile()> task(open);
  std::future<platform::RegularFile> result = task.get_future();
  std::thread opener(std::move(task));
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the open blocked";
    // On Linux opening a FIFO for reading and writing does not wait, and it counts as both ends,
    // so it releases a blocked reader as well as a blocked writer.
    const int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (other >= 0) ::close(other);
  }
  // Destroying a thread that was not joined would end the whole test program. Joining also keeps
  // the variables captured by reference in open alive for as long as the thread uses them.
  opener.join();
  return result.get();
}

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.write("file.txt", "hello");
    // Nobody opens the other end, so an ordinary blocking open of this FIFO would wait for ever.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(install_.path("folder"));
    // The target is relative to the link's folder, so it leads to the file.txt written above.
    ASSERT_EQ(::symlink("file.txt", path("link").c_str()), 0);
  }
  std::string path(const std::string& relative) const { return install_.path(relative).string(); }

  TempInstall install_;
};

// Whatever stands at the path and however it is opened, anything but a
// regular file is refused at once with the kind it is, and the thing found
// is left as it was.
TEST_F(RegularFileTest, RefusesAnythingButARegularFileWithoutWaiting) {
  BoundSocket socket(path("socket"));
  // Fails when the temporary folder's path is too long for a socket address, before the socket
  // rows could give misleading results.
  ASSERT_TRUE(socket.bound());
  struct Case {
    std::string path;
    Mode mode;
    const char* kind;
  };
  // For several rows the system's own open fails, as for a folder or a socket opened for writing.
  // The kind must still be found and reported, with system error 0 in place of that failure.
  const Case cases[] = {
      {path("fifo"), kRead, "a FIFO"},
      {path("fifo"), kWriteExisting, "a FIFO"},  // no reader: the open itself fails
      {path("fifo"), kReplace, "a FIFO"},
      {path("fifo"), kAppend, "a FIFO"},
      {path("folder"), kRead, "a folder"},
      {path("folder"), kReplace, "a folder"},
      {"/dev/null", kRead, "a device"},
      {"/dev/null", kReplace, "a device"},
      {"/dev/zero", kRead, "a device"},
      {path("socket"), kRead, "a socket"},
      {path("socket"), kReplace, "a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.kind + " access " + std::to_string(static_cast<int>(c.mode.access)));
    platform::RegularFile file =
        openWithin([&] { return platform::openRegularFile(c.path, c.mode); }, c.path);
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.descriptor(), -1);
    EXPECT_TRUE(file.notRegular());
    EXPECT_STREQ(file.foundKind(), c.kind);
    EXPECT_EQ(file.systemError(), 0);
    EXPECT_EQ(file.cause(), std::string("not a regular file (") + c.kind + ")");
  }
  // The replacing and appending opens must not have put a regular file in the FIFO's place. lstat
  // looks at the name itself.
  struct stat info {};
  ASSERT_EQ(::lstat(path("fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(RegularFileTest, BelowARootTheSameRulesHoldAndNoLinkIsFollowed) {
  // O_PATH gives a descriptor that only marks the folder as a starting point. It is a bare number,
  // so the test closes it after the loop.
  const int root = ::open(install_.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct Case {
    std::string relative;
    Mode mode;
    bool opened;
    const char* kind;  // when refused as not a file
    int error;         // when refused by the system
  };
  // A refusal by kind has error 0, and one by the system has an empty kind. "../outside" gives
  // EXDEV for leaving the root, although nothing was made there, so it is not reported as missing.
  const Case cases[] = {
      {"file.txt", kRead, true, "", 0},           {"file.txt", kWriteExisting, true, "", 0},
      {"fifo", kRead, false, "a FIFO", 0},        {"fifo", kWriteExisting, false, "a FIFO", 0},
      {"folder", kReplace, false, "a folder", 0}, {"link", kRead, false, "", ELOOP},
      {"../outside", kRead, false, "", EXDEV},    {"missing", kRead, false, "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // The row's name counts from root, not from the working directory, so the helper gets the
    // FIFO's full path for its releasing open.
    platform::RegularFile file =
        openWithin([&] { return platform::openRegularFileBeneath(root, c.relative, c.mode); }, path("fifo"));
    EXPECT_EQ(file.isOpen(), c.opened);
    EXPECT_STREQ(file.foundKind(), c.kind);
    EXPECT_EQ(file.systemError(), c.error);
  }
  ::close(root);
}

TEST_F(RegularFileTest, ARegularFileReadsAsUsualAndBlocksForItsReadsAgain) {
  platform::RegularFile file = platform::openRegularFile(path("file.txt"));
  ASSERT_TRUE(file.isOpen()) << file.cause();
  EXPECT_EQ(file.sizeAtOpen(), 5u);
  EXPECT_FALSE(file.notRegular());
  EXPECT_EQ(file.systemError(), 0);
  EXPECT_EQ(file.cause(), "");
  const int flags = ::fcntl(file.descriptor(), F_GETFL);
  ASSERT_GE(flags, 0);
  // A non-blocking open is what avoids waiting on a FIFO, but the flag must be gone from the
  // descriptor handed out.
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access bits are masked out and
  // compared.
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(file.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  // Zeroed and longer than the five bytes read, so the text is terminated for the comparison
  // below.
  char bytes[8] = {};
  EXPECT_EQ(::read(file.descriptor(), bytes, sizeof bytes), 5);
  EXPECT_STREQ(bytes, "hello");

  // Moved, the descriptor goes with it; released, it is the caller's.
  platform::RegularFile moved = std::move(file);
  EXPECT_FALSE(file.isOpen());  // NOLINT(bugprone-use-after-move): the state after a move is the contract
  ASSERT_TRUE(moved.isOpen());
  const int fd = moved.release();
  EXPECT_FALSE(moved.isOpen());
  // F_GETFD fails on a closed descriptor, so success shows that release gave it up without closing
  // it.
  EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, true);
  ::close(fd);
}

TEST_F(RegularFileTest, TheModesCreateTruncateAppendAndRefuseAsAsked) {
  {
    // Truncated once known to be regular; the size seen is after the cut.
    platform::RegularFile file = platform::openRegularFile(path("file.txt"), kReplace);
    ASSERT_TRUE(file.isOpen()) << file.cause();
    EXPECT_EQ(file.sizeAtOpen(), 0u);
    EXPECT_EQ(::write(file.descriptor(), "ab", 2), 2);
  }
  EXPECT_EQ(install_.read("file.txt"), "ab");
  {
    platform::RegularFile file = platform::openRegularFile(path("file.txt"), kAppend);
    ASSERT_TRUE(file.isOpen()) << file.cause();
    EXPECT_EQ(file.sizeAtOpen(), 2u);
    // With append each write goes to the end whatever the position. Without it, this seek would
    // make "cd" overwrite "ab".
    ASSERT_EQ(::lseek(file.descriptor(), 0, SEEK_SET), 0);
    EXPECT_EQ(::write(file.descriptor(), "cd", 2), 2);
  }
  EXPECT_EQ(install_.read("file.txt"), "abcd");

  platform::RegularFile made = platform::openRegularFile(
      path("new.txt"),
      {.access = Mode::Access::kWrite, .existing = Mode::Existing::kCreateNew, .permissions = 0600});
  ASSERT_TRUE(made.isOpen()) << made.cause();
  struct stat info {};
  ASSERT_EQ(::fstat(made.descriptor(), &info), 0);
  // Only the bits of group and others are checked: the process's umask can take permissions away
  // but adds none.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // The file made above is still open. kCreateNew goes by the name being taken, not by who holds
  // it.
  platform::RegularFile again = platform::openRegularFile(
      path("new.txt"), {.access = Mode::Access::kWrite, .existing = Mode::Existing::kCreateNew});
  EXPECT_FALSE(again.isOpen());
  EXPECT_EQ(again.systemError(), EEXIST);
  EXPECT_EQ(again.cause(), std::strerror(EEXIST));

  EXPECT_EQ(platform::openRegularFile(path("missing.txt"), kWriteExisting).systemError(), ENOENT);
  EXPECT_FALSE(install_.exists("missing.txt"));

  // Followed by default, refused when asked.
  EXPECT_TRUE(platform::openRegularFile(path("link")).isOpen());
  // A copy of the reading mode, so refuseLink is the only difference from the open that followed
  // the link.
  Mode noLink = kRead;
  noLink.refuseLink = true;
  EXPECT_EQ(platform::openRegularFile(path("link"), noLink).systemError(), ELOOP);
}

TEST_F(RegularFileTest, FileBytesSaysWhyItReadNothing) {
  struct Case {
    std::string path;
    size_t limit;
    bool ok;
    std::string cause;
  };
  // The limit is inclusive: five bytes pass at 5 and fail at 4. /dev/zero has no end, so its row
  // must be refused for its kind, not for its length.
  const Case cases[] = {
      {path("file.txt"), 5, true, ""},
      {path("file.txt"), 4, false, "longer than 4 bytes"},
      {path("fifo"), 100, false, "not a regular file (a FIFO)"},
      {"/dev/zero", 100, false, "not a regular file (a device)"},
      {path("missing"), 100, false, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts with old content to show that a failed read empties the output and does not leave
    // earlier bytes in it.
    std::string bytes = "old";
    std::string cause;
    EXPECT_EQ(platform::readFileBytes(c.path, bytes, c.limit, &cause), c.ok);
    EXPECT_EQ(bytes, c.ok ? "hello" : "");
    EXPECT_EQ(cause, c.cause);
  }
}

}  // namespace
