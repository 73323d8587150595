// Throughput of fileCrc, fileDigestHex and the two checks of an archive on
// one large file held in the page cache, beside what bounds them: reading the
// file with no work, ISA-L's and zlib's CRC-32 over the same reads, and
// `openssl dgst -sha1` and `-sha256` on the file. The sealed check
// (checkSealedFile: one read, SHA-1, the seal) is set against the signed check
// (digestFile for both digests from one read, the seal, the SHA-256 and size
// against the manifest's); the goal is signed <= 1.10 x sealed.
//
//   bench_digest [path [size-in-MiB]]   default: a 1024 MiB file in the temp folder
//
// The file is created (pseudo-random bytes) when it is missing or has another
// size, read once to bring it into the cache, and kept for the next run. Each
// figure is the best of five passes, as seconds and GB/s (10^9 bytes a second).
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "engine/crc32.h"
#include "engine/file_digests.h"
#include "engine/sealed_digest.h"
#include "launcher/status.h"
#include "platform/file_mapping.h"
#include "platform/text_encoding.h"
#include "support/seal_for_tests.h"

namespace {

constexpr size_t kBlock = 1024 * 1024;

bool makeFile(const std::string& path, uint64_t size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) == size) return true;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(kBlock / 8);
  for (uint64_t written = 0; written < size; written += kBlock) {
    for (uint64_t& word : block) word = random();
    size_t count = static_cast<size_t>(std::min<uint64_t>(kBlock, size - written));
    if (std::fwrite(block.data(), 1, count, file) != count) {
      std::fclose(file);
      return false;
    }
  }
  return std::fclose(file) == 0;
}

// Reads the whole file in blocks of `block` bytes, handing each to work.
bool readFile(const std::string& path, size_t block,
              const std::function<void(const unsigned char*, size_t)>& work) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[block]);
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.get(), block)) > 0) work(buffer.get(), static_cast<size_t>(got));
  ::close(fd);
  return got == 0;
}

double timed(const std::function<void()>& pass) {
  auto start = std::chrono::steady_clock::now();
  pass();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// The shortest of five passes, in seconds.
double best(const std::function<void()>& pass) {
  double fastest = timed(pass);
  for (int i = 1; i < 5; ++i) fastest = std::min(fastest, timed(pass));
  return fastest;
}

void printFigure(const char* name, uint64_t bytes, double seconds, const std::string& value) {
  std::printf("%-44s %7.3f s %6.2f GB/s  %s\n", name, seconds, static_cast<double>(bytes) / seconds / 1e9,
              value.c_str());
}

// Times pass, then prints the figure with the value the last pass left.
void report(
    const char* name, uint64_t bytes, const std::function<void()>& pass,
    const std::function<std::string()>& value = [] { return std::string(); }) {
  double seconds = best(pass);
  printFigure(name, bytes, seconds, value());
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIX32, value);
  return text;
}

constexpr char kUsage[] =
    "usage: bench_digest [path [size-in-MiB]]\n"
    "\n"
    "Throughput of fileCrc, fileDigestHex, the sealed check (checkSealedFile) and the signed check\n"
    "(digestFile for SHA-1 and SHA-256 from one read, checkSealAgainstDigest, the SHA-256 and size) on\n"
    "one large file held in the page cache, beside what bounds them: reading the file with no work,\n"
    "ISA-L's and zlib's CRC-32 over the same reads, and `openssl dgst -sha1` and `-sha256` on the\n"
    "file. Each figure is the best of five passes, in seconds and GB/s; then the ratio of the signed\n"
    "check's time to the sealed check's (goal: at most 1.10), the two timed in turns.\n"
    "\n"
    "  path         the file to measure; (re)written with pseudo-random bytes when it is missing or\n"
    "               has another size, and kept for the next run\n"
    "               (default: bench-digest.bin in the temp folder)\n"
    "  size-in-MiB  the size of the file, a whole number of MiB (default: 1024)\n"
    "  -h, --help   print this help and exit\n";

// Sizes above this many MiB do not fit in the 64-bit byte count.
constexpr uint64_t kMaxMiB = UINT64_MAX >> 20;

// A command line the program cannot run with: one line naming the problem, and the exit status for it.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "bench_digest: %s; run bench_digest --help for usage\n", problem.c_str());
  return 2;
}

// Digits only: strtoull alone would read "-1" as a huge size, "1G" as 1 and "x" as 0.
bool parseMiB(const std::string& text, uint64_t& mib) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, mib);
  return error == std::errc() && stop == end && mib >= 1 && mib <= kMaxMiB;
}

// Makes and removes a file in `folder`; returns why that failed, empty when it worked. A real file
// rather than access(), which grants root everything, even in /proc where nothing can be created.
std::string createProblem(const std::string& folder) {
  std::string pattern = folder + "/.bench-probe-XXXXXX";
  const int probe = ::mkstemp(pattern.data());
  if (probe < 0) return std::strerror(errno);
  ::close(probe);
  ::unlink(pattern.c_str());
  return {};
}

// What keeps `path` from serving as the measured file of `size` bytes; empty when nothing does.
// Checked first because makeFile can only say that it cannot write, not why.
std::string pathProblem(const std::filesystem::path& path, uint64_t size) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::is_regular_file(status)) {
    // Only a file of another size is written.
    const bool rewrite = std::filesystem::file_size(path, error) != size;
    if (::access(path.c_str(), rewrite ? R_OK | W_OK : R_OK) != 0)
      return "cannot " + std::string(rewrite ? "rewrite " : "read ") + path.string() + ": " +
             std::strerror(errno);
    return {};
  }
  if (std::filesystem::exists(status)) return path.string() + " is not a regular file";
  if (status.type() != std::filesystem::file_type::not_found)
    return "cannot reach " + path.string() + ": " + error.message();
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (!std::filesystem::is_directory(folder, error))
    return "cannot create " + path.string() + ": " + folder.string() + " is not an existing folder";
  const std::string problem = createProblem(folder.string());
  if (!problem.empty()) return "cannot create " + path.string() + ": " + problem;
  return {};
}

// Quoted for the shell: a path with a quote in it would otherwise end the quoting early.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// An exception's text on one line, since the report of a failed run is a single line.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string hexOf(const std::array<uint8_t, 32>& bytes) {
  std::string hex;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    hex += pair;
  }
  return hex;
}

// Times `openssl dgst -<algorithm>` on the file (the whole process), then prints the digest it gives.
void opensslDigest(const std::string& algorithm, const std::string& path, uint64_t size) {
  const std::string shown = "openssl dgst -" + algorithm + " -r " + shellQuoted(path);
  const std::string command = shown + " > /dev/null";
  const std::string name = "openssl dgst -" + algorithm + " (whole process)";
  report(name.c_str(), size, [&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "openssl failed\n");
  });
  if (std::FILE* out = ::popen(shown.c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) std::printf("%-44s %s", "openssl's digest", line);
    ::pclose(out);
  }
}

int run(const std::string& path, uint64_t size) {
  if (!makeFile(path, size)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  buildCrcTable();
  std::printf("%s, %" PRIu64 " MiB, best of 5\n", path.c_str(), size >> 20);
  readFile(path, kBlock, [](const unsigned char*, size_t) {});  // into the page cache

  uint64_t sink = 0;
  report("read, no work (1 MiB reads)", size,
         [&] { readFile(path, kBlock, [&](const unsigned char* b, size_t n) { sink += b[n - 1]; }); });
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  report("mapping, no work (one byte a page)", size, [&] {
    platform::FileMapping mapping;
    if (!mapping.map(fd, size)) return;
    for (size_t i = 0; i < mapping.size(); i += 4096) sink += mapping.data()[i];
  });
  uint32_t isalMapped = 0;
  report(
      "ISA-L crc32_gzip_refl over a mapping", size,
      [&] {
        platform::FileMapping mapping;
        if (mapping.map(fd, size)) isalMapped = crc32_gzip_refl(0, mapping.data(), mapping.size());
      },
      [&] { return hex32(~isalMapped); });
  ::close(fd);
  uint32_t isal = 0;
  report(
      "ISA-L crc32_gzip_refl over 1 MiB reads", size,
      [&] {
        isal = 0;
        readFile(path, kBlock, [&](const unsigned char* b, size_t n) { isal = crc32_gzip_refl(isal, b, n); });
      },
      [&] { return hex32(~isal); });
  uLong zlibCrc = 0;
  report(
      "zlib crc32 over 1 MiB reads", size,
      [&] {
        zlibCrc = crc32(0, nullptr, 0);
        readFile(path, kBlock, [&](const unsigned char* b, size_t n) {
          zlibCrc = crc32(zlibCrc, b, static_cast<uInt>(n));
        });
      },
      [&] { return hex32(~static_cast<uint32_t>(zlibCrc)); });
  uint32_t ours = 0;
  uint32_t oursSize = 0;
  std::wstring widePath = platform::widen(path);
  int result = -1;
  report(
      "fileCrc", size, [&] { result = fileCrc(widePath, oursSize, ours); },
      [&] { return hex32(ours) + (result == kFileCrcDone ? "" : " (failed)"); });

  std::string digest;
  bool digested = false;
  report(
      "fileDigestHex", size,
      [&] {
        digest.clear();
        digested = fileDigestHex(path, digest);
      },
      [&] { return digested ? digest : std::string("(failed)"); });
  opensslDigest("sha1", path, size);

  // The manifest's figures and the seal, made once from a read of their own, as the operator makes them.
  FileDigests manifest;
  if (!digestFile(path, kDigestBoth, manifest)) {
    std::fprintf(stderr, "cannot digest %s\n", path.c_str());
    return 1;
  }
  const TestKeyPair keys = generateTestKeyPair();
  if (!loadPrivateKey(keys.privateKeyHex)) {
    std::fprintf(stderr, "cannot load the bench key\n");
    return 1;
  }
  const std::string sealed = sealForTest(keys.publicKey, manifest.sha1Hex);

  FileDigests sha256Only;
  bool sha256Done = false;
  report(
      "digestFile, SHA-256 alone", size, [&] { sha256Done = digestFile(path, kDigestSha256, sha256Only); },
      [&] { return sha256Done ? hexOf(sha256Only.sha256) : std::string("(failed)"); });
  opensslDigest("sha256", path, size);

  int sealedResult = -1;
  auto sealedPass = [&] {
    digest.clear();
    sealedResult = checkSealedFile(sealed, path, digest);
  };
  int signedResult = -1;
  auto signedPass = [&] {
    FileDigests both;
    if (!digestFile(path, kDigestBoth, both)) {
      signedResult = launcher::failure::kArchiveUnreadable;
      return;
    }
    signedResult = checkSealAgainstDigest(sealed, both.sha1Hex);
    if (signedResult == 0 && (both.sha256 != manifest.sha256 || both.size != manifest.size))
      signedResult = launcher::failure::kDigestMismatch;
  };
  // The two checks take turns, so that a change in the machine's load or clock between them does
  // not pass for a difference between them.
  double sealedSeconds = timed(sealedPass);
  double signedSeconds = timed(signedPass);
  for (int i = 1; i < 5; ++i) {
    sealedSeconds = std::min(sealedSeconds, timed(sealedPass));
    signedSeconds = std::min(signedSeconds, timed(signedPass));
  }
  auto outcome = [](int code) {
    return code == 0 ? std::string("passed") : "failed, " + std::to_string(code);
  };
  printFigure("sealed check alone (checkSealedFile)", size, sealedSeconds, outcome(sealedResult));
  printFigure("signed check (both digests, seal, manifest)", size, signedSeconds, outcome(signedResult));
  std::printf("signed/sealed ratio: %.2f (goal <= 1.10)\n", signedSeconds / sealedSeconds);
  std::printf("(sink %" PRIu64 ")\n", sink);
  return sealedResult == 0 && signedResult == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A file whose name starts with '-' can still be given as ./-name, which openssl cannot take
    // for an option either.
    if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option " + arg);
    arguments.push_back(arg);
  }
  if (arguments.size() > 2)
    return usageError("expected at most two arguments, the path and the size in MiB, but got " +
                      std::to_string(arguments.size()));
  if (!arguments.empty() && arguments[0].empty()) return usageError("the path is empty");
  uint64_t mib = 1024;
  if (arguments.size() > 1 && !parseMiB(arguments[1], mib))
    return usageError("the size must be a whole number of MiB from 1 to " + std::to_string(kMaxMiB) +
                      ", not '" + arguments[1] + "'");
  try {
    const std::string path = !arguments.empty()
                                 ? arguments[0]
                                 : (std::filesystem::temp_directory_path() / "bench-digest.bin").string();
    const uint64_t size = mib << 20;
    const std::string problem = pathProblem(path, size);
    if (!problem.empty()) return usageError(problem);
    return run(path, size);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_digest: %s\n", oneLine(error.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "bench_digest: stopped by an exception that is not a std::exception\n");
  }
  return 1;
}
