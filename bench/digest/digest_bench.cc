// Throughput of fileCrc and fileDigestHex on one large file held in the page
// cache, beside what bounds them: reading the file with no work, ISA-L's and
// zlib's CRC-32 over the same reads, and `openssl dgst -sha1` on the file.
//
//   bench_digest [path [size-in-MiB]]   default: a 1024 MiB file in the temp folder
//
// The file is created (pseudo-random bytes) when it is missing or has another
// size, read once to bring it into the cache, and kept for the next run. Each
// figure is the best of five passes, in GB/s (10^9 bytes a second).
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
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
#include "engine/sealed_digest.h"
#include "platform/file_mapping.h"
#include "platform/text_encoding.h"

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

double best(uint64_t bytes, const std::function<void()>& pass) {
  double fastest = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    pass();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    fastest = std::max(fastest, static_cast<double>(bytes) / took.count() / 1e9);
  }
  return fastest;
}

// Times pass, then prints the figure with the value the last pass left.
void report(
    const char* name, uint64_t bytes, const std::function<void()>& pass,
    const std::function<std::string()>& value = [] { return std::string(); }) {
  double gbps = best(bytes, pass);
  std::printf("%-44s %6.2f GB/s  %s\n", name, gbps, value().c_str());
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIX32, value);
  return text;
}

constexpr char kUsage[] =
    "usage: bench_digest [path [size-in-MiB]]\n"
    "\n"
    "Throughput of fileCrc and fileDigestHex on one large file held in the page cache, beside what\n"
    "bounds them: reading the file with no work, ISA-L's and zlib's CRC-32 over the same reads, and\n"
    "`openssl dgst -sha1` on the file. Each figure is the best of five passes, in GB/s.\n"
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
  std::string command = "openssl dgst -sha1 -r " + shellQuoted(path) + " > /dev/null";
  report("openssl dgst -sha1 (whole process)", size, [&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "openssl failed\n");
  });
  std::string shown = "openssl dgst -sha1 -r " + shellQuoted(path);
  if (std::FILE* out = ::popen(shown.c_str(), "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) std::printf("%-44s %s", "openssl's digest", line);
    ::pclose(out);
  }
  std::printf("(sink %" PRIu64 ")\n", sink);
  return 0;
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
