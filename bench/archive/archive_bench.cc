// Extracts the same archive with the archive module's ExtractEx and with
// `bsdtar -xf`, a few times each in alternating order, and prints the
// median times and their ratio. The archives (zip with deflate, tar with
// zstd) hold ~300 MB of mixed files: large and small, compressible text
// and incompressible random bytes. They are written once into the work
// folder (default /tmp/archive-bench) and reused by later runs.
#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/archive_module.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 5;

std::string randomBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (size_t b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(state >> (b * 8));
  }
  return bytes;
}

std::string textBytes(size_t size, uint64_t seed) {
  static const char* const kWords[] = {"texture ", "model ",     "sound ",     "map ",
                                       "script\n", "effect ",    "patch ",     "0x3f2a ",
                                       "[item] ",  "value=17\n", "character ", "npc "};
  std::string text;
  text.reserve(size + 16);
  uint64_t state = seed + 11;
  while (text.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += kWords[(state >> 33) % 12];
  }
  text.resize(size);
  return text;
}

struct FileSpec {
  std::string path;
  size_t size;
  bool random;
  uint64_t seed;
};

// ~300 MB: 40 files of 4 MB (half random), 2400 files of 8 KB to 120 KB
// (a third random), in 60 folders.
std::vector<FileSpec> dataset() {
  std::vector<FileSpec> files;
  for (int i = 0; i < 40; ++i)
    files.push_back({"big/file" + std::to_string(i) + ".pak", 4u << 20, i % 2 == 0, 1000u + i});
  uint64_t state = 42;
  for (int i = 0; i < 2400; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    size_t size = 8192 + (state >> 40) % (112 * 1024);
    files.push_back(
        {"data/d" + std::to_string(i % 60) + "/f" + std::to_string(i) + ".dat", size, i % 3 == 0, 5000u + i});
  }
  return files;
}

bool writeArchive(const fs::path& file, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_zstd(a);
  }
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) return false;
  bool ok = true;
  for (const FileSpec& item : dataset()) {
    std::string data = item.random ? randomBytes(item.size, item.seed) : textBytes(item.size, item.seed);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, item.seed % 7 == 0 ? 0755 : 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(entry, 1700000000, 0);
    ok = ok && archive_write_header(a, entry) == ARCHIVE_OK &&
         archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
    archive_entry_free(entry);
  }
  ok = ok && archive_write_close(a) == ARCHIVE_OK;
  archive_write_free(a);
  return ok;
}

uint32_t progressCalls = 0;
void countProgress(void*, intptr_t, uint32_t) { ++progressCalls; }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// As the launcher does it: the destination is the working folder (bsdtar
// changes into its -C folder the same way).
double runModule(const fs::path& archive, const fs::path& destination) {
  fs::create_directories(destination);
  const fs::path previous = fs::current_path();
  fs::current_path(destination);
  const std::string archivePath = archive.string();
  const std::string destinationPath = destination.string();
  ExtractRequest request{};
  request.size = sizeof(ExtractRequest);
  request.archivePath = archivePath.c_str();
  request.destination = destinationPath.c_str();
  request.mask = "*.*";
  auto start = std::chrono::steady_clock::now();
  int result = ExtractEx(&request);
  double seconds = secondsSince(start);
  fs::current_path(previous);
  if (result != ARCHIVE_OK) std::fprintf(stderr, "ExtractEx failed: %d\n", result);
  return seconds;
}

double runBsdtar(const fs::path& archive, const fs::path& destination) {
  fs::create_directories(destination);
  std::string archivePath = archive.string();
  std::string destinationPath = destination.string();
  std::vector<char*> argv = {const_cast<char*>("bsdtar"), const_cast<char*>("-xf"), archivePath.data(),
                             const_cast<char*>("-C"),     destinationPath.data(),   nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "bsdtar", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start bsdtar\n");
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = secondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "bsdtar failed\n");
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

uintmax_t treeBytes(const fs::path& root, size_t* files) {
  uintmax_t bytes = 0;
  *files = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) {
      bytes += item.file_size();
      ++*files;
    }
  }
  return bytes;
}

constexpr char kUsage[] =
    "usage: archive_bench [work-folder]\n"
    "\n"
    "Extracts the same ~300 MB of mixed files (large and small, text and random bytes) with the\n"
    "archive module's ExtractEx and with `bsdtar -xf`, from a zip (deflate) and from a tar.zst\n"
    "archive, five times each in alternating order, and prints the median times and their ratio.\n"
    "\n"
    "  work-folder  holds the archives, written on the first run and reused by later ones, and the\n"
    "               extracted files, removed at the end; created when missing\n"
    "               (default: /tmp/archive-bench)\n"
    "  -h, --help   print this help and exit\n";

// A command line the program cannot run with: one line naming the problem, and the exit status for it.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "archive_bench: %s; run archive_bench --help for usage\n", problem.c_str());
  return 2;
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

// What keeps `folder` from serving as the work folder, after creating it when missing; empty when
// nothing does. Checked before the work starts, so a bad folder is reported as the argument it is
// rather than as whatever first fails inside it, minutes later.
std::string workFolderProblem(const fs::path& folder) {
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (fs::exists(status) && !fs::is_directory(status))
    return "work folder " + folder.string() + " is not a folder";
  if (!fs::exists(status) && !fs::create_directories(folder, error) && error)
    return "cannot create work folder " + folder.string() + ": " + error.message();
  const std::string problem = createProblem(folder.string());
  if (!problem.empty()) return "cannot write in work folder " + folder.string() + ": " + problem;
  return {};
}

// An exception's text on one line, since the report of a failed run is a single line.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int run(const fs::path& work) {
  ArchiveCallbacks table{};
  table.size = sizeof(ArchiveCallbacks);
  table.onExtractProgress = countProgress;
  QvDllInitEx2(&table);

  for (bool zip : {true, false}) {
    const fs::path archive = work / (zip ? "bench-v1.zip" : "bench-v1.tar.zst");
    if (!fs::exists(archive)) {
      std::printf("writing %s ...\n", archive.c_str());
      if (!writeArchive(archive.string() + ".part", zip)) {
        std::fprintf(stderr, "archive_bench: cannot write %s.part\n", archive.c_str());
        return 1;
      }
      fs::rename(archive.string() + ".part", archive);
    }
    std::vector<double> module;
    std::vector<double> bsdtar;
    size_t files[2] = {0, 0};
    uintmax_t bytes[2] = {0, 0};
    for (int run = 0; run < kRuns; ++run) {
      const fs::path moduleOut = work / "out-module";
      const fs::path bsdtarOut = work / "out-bsdtar";
      fs::remove_all(moduleOut);
      fs::remove_all(bsdtarOut);
      ::sync();
      // Alternate which goes first so neither always meets a cooler cache.
      progressCalls = 0;
      if (run % 2 == 0) {
        module.push_back(runModule(archive, moduleOut));
        bsdtar.push_back(runBsdtar(archive, bsdtarOut));
      } else {
        bsdtar.push_back(runBsdtar(archive, bsdtarOut));
        module.push_back(runModule(archive, moduleOut));
      }
      bytes[0] = treeBytes(moduleOut, &files[0]);
      bytes[1] = treeBytes(bsdtarOut, &files[1]);
    }
    const double m = median(module);
    const double b = median(bsdtar);
    std::printf("%-8s archive %6.1f MB, content %6.1f MB in %zu files (bsdtar: %zu files, %.1f MB)\n",
                zip ? "zip" : "tar.zst", static_cast<double>(fs::file_size(archive)) / 1e6,
                static_cast<double>(bytes[0]) / 1e6, files[0], files[1], static_cast<double>(bytes[1]) / 1e6);
    std::printf(
        "         ExtractEx %.3f s   bsdtar -xf %.3f s   ratio %.3f   (median of %d, %u progress calls)\n", m,
        b, m / b, kRuns, progressCalls);
  }
  fs::remove_all(work / "out-module");
  fs::remove_all(work / "out-bsdtar");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A folder whose name starts with '-' can still be given as ./-name.
    if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option " + arg);
    folders.push_back(arg);
  }
  if (folders.size() > 1)
    return usageError("expected at most one argument, the work folder, but got " +
                      std::to_string(folders.size()));
  if (!folders.empty() && folders[0].empty()) return usageError("the work folder is an empty path");
  try {
    const fs::path work =
        fs::absolute(folders.empty() ? fs::path("/tmp/archive-bench") : fs::path(folders[0]));
    const std::string problem = workFolderProblem(work);
    if (!problem.empty()) return usageError(problem);
    return run(work);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "archive_bench: %s\n", oneLine(error.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "archive_bench: stopped by an exception that is not a std::exception\n");
  }
  return 1;
}
