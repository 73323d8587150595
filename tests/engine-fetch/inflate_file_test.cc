/*
 * Runs inflateFile on good, damaged and unwritable cases and checks what it leaves on disk. The
 * sources are texts compressed to raw deflate with zlib, their first four bytes XORed with kMask,
 * and written into a TempInstall folder; the same mask goes into the FetchContext given to the
 * call. The tests then compare the return value, the InflateError where one is asked for, and the
 * destination, which a failed call must leave as it was. One test lowers a limit of the whole
 * process, so FileSizeLimit puts it back before the results are checked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/http_fetch.h"
#include "engine/inflate_file.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

// Compresses in a single deflate call, which works because the buffer is sized by deflateBound for
// the whole input. Gives an empty string on failure, so callers that need a real stream have to
// check for that.
std::string rawDeflate(const std::string& content) {
  z_stream stream{};
  // Negative window bits select raw deflate, without the zlib header and checksum. The stream
  // therefore starts directly with block bits, and those are what the mask later scrambles.
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  // deflateBound is an upper limit, so the unused tail has to be cut off; otherwise zero bytes
  // would follow the end of the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

// XORs the first four bytes and leaves the rest alone; applying the same mask again restores them.
// With kMask a first byte of 0x01 becomes 0x10. A stream shorter than four bytes is masked only as
// far as it goes, which the one-byte and empty sources rely on.
std::string masked(std::string stream, const std::array<uint8_t, 4>& mask) {
  for (size_t i = 0; i < 4 && i < stream.size(); ++i) stream[i] = static_cast<char>(stream[i] ^ mask[i]);
  return stream;
}

// A file list sized text: several 32 KiB output windows, compressible.
std::string fileListText() {
  std::mt19937 random(7);
  std::string text;
  // The loop ends with the first line that reaches 200000 bytes, a little over six windows of
  // 32768.
  while (text.size() < 200000) {
    text += "data/file" + std::to_string(random() % 100000) + ".pak," + std::to_string(random()) + "," +
            std::to_string(random()) + "\n";
  }
  return text;
}

// Bytes from a fixed seed, so every run sees the same "garbage".
std::string noise(size_t size) {
  std::mt19937 random(11);
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(random() & 0xFFu));
  return bytes;
}

constexpr std::array<uint8_t, 4> kMask = {0x11, 0x22, 0x33, 0x44};

// Turns the error into text so that a failed comparison prints a word instead of a bare enum
// value. The switch has no default, which lets a compiler warn when an enumerator is added but not
// listed; a value outside the list ends at "?".
const char* nameOf(InflateError error) {
  switch (error) {
    case InflateError::kNone:
      return "none";
    case InflateError::kSourceUnreadable:
      return "source unreadable";
    case InflateError::kCorrupt:
      return "corrupt";
    case InflateError::kTruncated:
      return "truncated";
    case InflateError::kNotWritten:
      return "not written";
    case InflateError::kTooLarge:
      return "too large";
  }
  return "?";
}

TEST(InflateFileTest, OutcomesForEachKindOfSource) {
  const std::string content = fileListText();
  const std::string stream = rawDeflate(content);
  // rawDeflate reports failure as an empty string, and the cases cut from an empty stream would no
  // longer test what their names say.
  ASSERT_FALSE(stream.empty());
  // The middle of the stream overwritten: the first windows decode, then the
  // data turns invalid.
  std::string damaged = stream;
  // Replaces 64 bytes by 64 others, so the length stays the same and the case is about invalid
  // data, not a missing end.
  damaged.replace(damaged.size() / 2, 64, std::string(64, '\xFF'));
  // A final block of the reserved type 3: invalid from its first bits.
  const std::string reservedBlock = "\x07\x00\x00\x00";
  // A stored block whose length and its complement disagree.
  const std::string badStoredBlock = std::string("\x01\x05\x00\x00\x00", 5) + "abcde";
  // Exact wants the destination to hold the full content. Untouched wants it as it was before the
  // call, which includes not existing if it did not exist.
  enum class Expect { Exact, Untouched };
  struct Case {
    const char* name;
    std::optional<std::string> source;  // none: no source file
    // Without a value there is no destination beforehand, and a failed call must not create one.
    std::optional<std::string> destinationBefore;
    bool readOnlyDestination;
    InflateError error;  // kNone: inflateFile returns true
    Expect expect;
  };
  // Streams are cut or damaged before they are masked, so their first bytes still unmask correctly
  // and only the intended defect remains. The plain streams fail the other way round: unmasking
  // XORs bytes that were never masked. In the bad stored block, 01 means final and stored, 05 00
  // is the length 5, and the check field holds 00 00 where FA FF would match.
  const Case cases[] = {
      {"masked stream", masked(stream, kMask), std::nullopt, false, InflateError::kNone, Expect::Exact},
      {"over a read-only destination", masked(stream, kMask), "old list", true, InflateError::kNone,
       Expect::Exact},
      {"plain stream without the mask", stream, std::nullopt, false, InflateError::kCorrupt,
       Expect::Untouched},
      {"plain stream without the mask keeps the destination", stream, "old list", false,
       InflateError::kCorrupt, Expect::Untouched},
      {"empty source", "", "old list", false, InflateError::kTruncated, Expect::Untouched},
      {"truncated stream", masked(stream.substr(0, stream.size() / 2), kMask), std::nullopt, false,
       InflateError::kTruncated, Expect::Untouched},
      {"truncated stream keeps the destination", masked(stream.substr(0, stream.size() / 2), kMask),
       "old list", true, InflateError::kTruncated, Expect::Untouched},
      {"stream cut after one byte", masked(stream.substr(0, 1), kMask), "old list", false,
       InflateError::kTruncated, Expect::Untouched},
      {"damaged in the middle", masked(damaged, kMask), "old list", false, InflateError::kCorrupt,
       Expect::Untouched},
      {"reserved block type", masked(reservedBlock, kMask), std::nullopt, false, InflateError::kCorrupt,
       Expect::Untouched},
      {"stored block with a wrong length check", masked(badStoredBlock, kMask), "old list", false,
       InflateError::kCorrupt, Expect::Untouched},
      {"garbage", noise(4096), "old list", false, InflateError::kCorrupt, Expect::Untouched},
      {"missing source", std::nullopt, std::nullopt, false, InflateError::kSourceUnreadable,
       Expect::Untouched},
      {"missing source keeps the destination", std::nullopt, "old list", false,
       InflateError::kSourceUnreadable, Expect::Untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no output or .temp file of an earlier case can affect the
    // checks.
    TempInstall install;
    if (c.source) install.write("launcher/FileInfo.dat", *c.source);
    if (c.destinationBefore) install.write("launcher/FileInfo.dat.varno", *c.destinationBefore);
    // Has to follow the write above, since the mode is set on the existing file.
    if (c.readOnlyDestination) ::chmod(install.path("launcher/FileInfo.dat.varno").c_str(), 0444);
    FetchContext context;
    context.mask = kMask;

    InflateError error = InflateError::kNone;
    // Success and error must agree: true is expected exactly when the case names kNone.
    EXPECT_EQ(inflateFile(context, install.path("launcher/FileInfo.dat").wstring(),
                          install.path("launcher/FileInfo.dat.varno").wstring(), &error),
              c.error == InflateError::kNone);
    EXPECT_EQ(nameOf(error), std::string(nameOf(c.error)));

    // Checked for each case, success included: the .temp name beside the destination must be gone
    // after the call.
    EXPECT_FALSE(install.exists("launcher/FileInfo.dat.varno.temp"));
    if (c.expect == Expect::Untouched) {
      EXPECT_EQ(install.exists("launcher/FileInfo.dat.varno"), c.destinationBefore.has_value());
      if (c.destinationBefore) {
        EXPECT_EQ(install.read("launcher/FileInfo.dat.varno"), *c.destinationBefore);
        struct stat info {};
        ASSERT_EQ(::stat(install.path("launcher/FileInfo.dat.varno").c_str(), &info), 0);
        // Mode 0444 has no owner write bit, so a call that made the file writable and then failed
        // would show here even with the content intact.
        EXPECT_EQ((info.st_mode & S_IWUSR) == 0, c.readOnlyDestination) << "the mode is kept too";
      }
      continue;
    }
    ASSERT_TRUE(install.exists("launcher/FileInfo.dat.varno"));
    EXPECT_EQ(install.read("launcher/FileInfo.dat.varno"), content);
  }
}

// Output that cannot be placed: nothing is left behind, and what was at the
// destination stays.
TEST(InflateFileTest, OutputThatCannotBeWrittenIsAFailure) {
  const std::string source = masked(rawDeflate("data/a.pak,10,20\n"), kMask);
  FetchContext context;
  context.mask = kMask;
  {
    SCOPED_TRACE("the destination's folder is missing");
    TempInstall install;
    install.write("list.dat", source);
    InflateError error = InflateError::kNone;
    EXPECT_FALSE(inflateFile(context, install.path("list.dat").wstring(),
                             install.path("missing/out.txt").wstring(), &error));
    EXPECT_EQ(nameOf(error), std::string(nameOf(InflateError::kNotWritten)));
    // The call must not create the missing folder either.
    EXPECT_FALSE(install.exists("missing"));
  }
  {
    SCOPED_TRACE("the destination is a folder");
    TempInstall install;
    install.write("list.dat", source);
    // The file inside makes out.txt a folder, and its content shows afterwards that the folder was
    // not replaced or emptied.
    install.write("out.txt/kept", "kept");
    InflateError error = InflateError::kNone;
    EXPECT_FALSE(
        inflateFile(context, install.path("list.dat").wstring(), install.path("out.txt").wstring(), &error));
    EXPECT_EQ(nameOf(error), std::string(nameOf(InflateError::kNotWritten)));
    EXPECT_EQ(install.read("out.txt/kept"), "kept");
    EXPECT_FALSE(install.exists("out.txt.temp"));
  }
}

// Restores the file-size limit and SIGXFSZ's disposition.
class FileSizeLimit {
 public:
  // Lowers only the soft limit. The hard limit stays, so the destructor may raise the soft one
  // again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the tested code can report, so this must come before the limit
    // is lowered.
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the limit and the handler a second time, at a moment of its own.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // False if setrlimit refused the new limit; a test must check it, or it would run without the
  // limit it depends on.
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_ = SIG_DFL;
  bool ok_ = false;
};

// A write that fails after some windows were written (here: the file-size
// limit, as a full disk would): none of them is kept.
TEST(InflateFileTest, AWriteErrorMidwayLeavesNoPartialOutput) {
  const std::string content = fileListText();
  TempInstall install;
  // Both files are written before the limit exists, so only the call under test can run into it.
  install.write("launcher/FileInfo.dat", masked(rawDeflate(content), kMask));
  install.write("launcher/FileInfo.dat.varno", "old list");
  FetchContext context;
  context.mask = kMask;
  InflateError error = InflateError::kNone;
  // Starts as true and lives outside the block, so that the checks run after the limit is restored
  // and still see the call's answer.
  bool result = true;
  {
    // Room for two windows of the output, far less than the whole.
    FileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.ok());
    result = inflateFile(context, install.path("launcher/FileInfo.dat").wstring(),
                         install.path("launcher/FileInfo.dat.varno").wstring(), &error);
  }
  EXPECT_FALSE(result);
  EXPECT_EQ(nameOf(error), std::string(nameOf(InflateError::kNotWritten)));
  EXPECT_EQ(install.read("launcher/FileInfo.dat.varno"), "old list");
  EXPECT_FALSE(install.exists("launcher/FileInfo.dat.varno.temp"));
}

// The mask comes from the context, not from a built-in value.
TEST(InflateFileTest, OnlyTheContextMaskUnmasks) {
  TempInstall install;
  const std::string content = "data/a.pak,10,20\n";
  install.write("list.dat", masked(rawDeflate(content), kMask));
  FetchContext right;
  right.mask = kMask;
  // The test has meaning only while the default mask differs from kMask.
  FetchContext wrong;  // the default mask
  EXPECT_FALSE(inflateFile(wrong, install.path("list.dat").wstring(), install.path("wrong.txt").wstring()));
  EXPECT_FALSE(install.exists("wrong.txt"));
  // Reads the same list.dat after the failed attempt, so it also shows that the failure left the
  // source usable.
  ASSERT_TRUE(inflateFile(right, install.path("list.dat").wstring(), install.path("right.txt").wstring()));
  EXPECT_EQ(install.read("right.txt"), content);
}

}  // namespace
