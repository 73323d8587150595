// Checks a generated installation of 20,000 files (2 GiB of mixed sizes, in
// the page cache) and, in the same run, reads the same files with `cat` to
// /dev/null and hashes them with `rhash --crc32`. Prints the best of three
// runs of each and the ratios.
//
//   bench_file_check [folder]   (default: $TMPDIR or /tmp; the files are
//                                removed at the end)
//
// The list is served by an HTTP server on 127.0.0.1 that this program starts.
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/crc32.h"
#include "engine/engine_sink.h"
#include "engine/file_check.h"
#include "engine/file_list.h"
#include "options/operator_settings.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFiles = 20000;
constexpr uint64_t kTotalBytes = uint64_t{2} << 30;

// Counts the calls the check makes, as cheaply as a sink can take them.
class CountingSink : public EngineSink {
 public:
  bool isReady() override { return true; }
  void appendLog(const std::wstring&) override { ++logs; }
  void appendLogA(const std::string&) override {}
  int shouldStop(int) override { return 0; }
  int askUser(int) override { return 0; }
  void setCurrentProgress(int64_t, int64_t) override { ++calls; }
  void setTotalProgress(int64_t, int64_t) override { ++calls; }
  void setStepText(const std::wstring&) override { ++calls; }
  void setDownloadRate(int) override {}
  void setStatus(const std::wstring&) override {}
  void setGameReady(int) override {}

  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> logs{0};
};

// Mixed sizes: mostly small files, some of a few hundred KiB, a few large
// ones, scaled to kTotalBytes in all.
std::vector<size_t> fileSizes() {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> raw(kFiles);
  for (double& size : raw) {
    double pick = unit(random);
    double low = pick < 0.70 ? 1e3 : pick < 0.95 ? 64e3 : 1e6;
    double high = pick < 0.70 ? 64e3 : pick < 0.95 ? 1e6 : 16e6;
    size = std::exp(std::log(low) + unit(random) * (std::log(high) - std::log(low)));
  }
  double sum = 0;
  for (double size : raw) sum += size;
  std::vector<size_t> sizes(kFiles);
  uint64_t total = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    sizes[i] = static_cast<size_t>(raw[i] * static_cast<double>(kTotalBytes) / sum);
    total += sizes[i];
  }
  sizes[0] += static_cast<size_t>(kTotalBytes - total);
  return sizes;
}

void putLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

std::string maskedDeflate(const std::string& plain, const std::array<uint8_t, 4>& mask) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::string out(size, '\0');
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  for (size_t i = 0; i < mask.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i]);
  return out;
}

// Writes the installation and returns the unpacked file list.
std::string generate(const fs::path& root, std::vector<std::string>& names) {
  std::vector<size_t> sizes = fileSizes();
  std::vector<char> pool(32u << 20);
  std::mt19937_64 random(7);
  for (size_t i = 0; i < pool.size(); i += 8) {
    uint64_t word = random();
    std::memcpy(pool.data() + i, &word, 8);
  }
  std::string list;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string name = "data" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin";
    fs::create_directories(root / fs::path(name).parent_path());
    size_t offset = static_cast<size_t>(random() % (pool.size() - sizes[i]));
    const char* bytes = pool.data() + offset;
    std::ofstream(root / name, std::ios::binary).write(bytes, static_cast<std::streamsize>(sizes[i]));
    uint32_t crc =
        ~static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(sizes[i])));
    putLittleEndian(list, static_cast<uint32_t>(name.size()), 2);
    list += name;
    putLittleEndian(list, crc, 4);
    putLittleEndian(list, static_cast<uint32_t>(sizes[i]), 4);
    list.append(8, '\0');
    names.push_back(name);
  }
  return list;
}

double seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best(int runs, const std::function<void()>& work) {
  double fastest = 1e9;
  for (int i = 0; i < runs; ++i) fastest = std::min(fastest, seconds(work));
  return fastest;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

constexpr char kUsage[] =
    "usage: bench_file_check [folder]\n"
    "\n"
    "Checks a generated installation of 20,000 files (2 GiB of mixed sizes, in the page cache) and,\n"
    "in the same run, reads the same files with `cat` to /dev/null and hashes them with\n"
    "`rhash --crc32`; prints the best of three runs of each and the ratios, the check with 1, 2 and\n"
    "8 workers, and the whole file check task with its list served by an HTTP server on 127.0.0.1\n"
    "that this program starts. Exits 1 when the check finds a bad file.\n"
    "\n"
    "  folder      an existing folder to make a new file-check-bench-XXXXXX folder in, for the files;\n"
    "              that folder is removed at the end (default: $TMPDIR, or /tmp when it is unset)\n"
    "  -h, --help  print this help and exit\n";

// A command line the program cannot run with: one line naming the problem, and the exit status for it.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "bench_file_check: %s; run bench_file_check --help for usage\n", problem.c_str());
  return 2;
}

// What keeps `folder` from holding the generated installation, short of making the folder for it in
// there; empty when nothing does. Without this check a bad folder only showed as a bare exit status
// or an uncaught exception.
std::string folderProblem(const fs::path& folder) {
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (fs::exists(status) && !fs::is_directory(status)) return folder.string() + " is not a folder";
  if (!fs::exists(status)) {
    return "folder " + folder.string() + " does not exist" +
           (status.type() == fs::file_type::not_found ? "" : " or cannot be reached: " + error.message());
  }
  return {};
}

// Quoted for the shell: a folder with a quote in its name would otherwise end the quoting early.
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

// Stops the list server and waits for its thread however the run is left: a thread still joinable
// when it is destroyed ends the program before an exception can be reported.
class ServerStop {
 public:
  ServerStop(httplib::Server& server, std::thread& thread) : server_(server), thread_(thread) {}
  ServerStop(const ServerStop&) = delete;
  ServerStop& operator=(const ServerStop&) = delete;
  ~ServerStop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server& server_;
  std::thread& thread_;
};

// The measurements, in `root`, a new folder that the caller removes.
int run(const fs::path& root) {
  fs::current_path(root);
  buildCrcTable();

  std::printf("generating %zu files, %.2f GiB in %s ...\n", kFiles,
              static_cast<double>(kTotalBytes) / (1u << 30), root.c_str());
  std::vector<std::string> names;
  std::string plainList = generate(root, names);
  {
    std::ofstream out(root / "names.txt", std::ios::binary);
    for (const std::string& name : names) out << name << '\0';
  }
  const std::array<uint8_t, 4> mask = OperatorSettings::kDefaultFileListMask;
  const std::string servedList = maskedDeflate(plainList, mask);

  FileInfoMap map;
  {
    std::string path = (root / "list.plain").string();
    std::ofstream(path, std::ios::binary) << plainList;
    readFileList(path, nullptr, map);
    fs::remove(path);
  }

  // Everything into the page cache before anything is timed.
  shell("cd " + shellQuoted(root.string()) + " && xargs -0 -a names.txt cat > /dev/null");

  const std::string inRoot = "cd " + shellQuoted(root.string()) + " && ";
  double cat = best(3, [&] { shell(inRoot + "xargs -0 -a names.txt cat > /dev/null"); });
  double rhash = best(3, [&] { shell(inRoot + "xargs -0 -a names.txt rhash --crc32 > /dev/null"); });

  CountingSink handler;
  size_t bad = 0;
  auto checkWith = [&](unsigned workers) {
    return best(3, [&] {
      std::vector<BadFile> repairs;
      checkInstalledFiles(map, nullptr, handler, repairs, workers);
      bad = repairs.size();
    });
  };
  double check = checkWith(fileCheckWorkers());

  // The whole task as the player starts it: list fetched over loopback,
  // unpacked, read (after the fixed half-second pause), checked, reported.
  httplib::Server server;
  server.Get("/list/FileInfo.dat", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(servedList, "application/octet-stream");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  ServerStop serverStop(server, serving);
  fs::create_directories(root / "data");
  fs::create_directories(root / "launcher");
  std::ofstream(root / "data/internal.txt")
      << "[DOWNLOADPATH]\nURLINFO = http://127.0.0.1:" << port << "/list\n";
  std::atomic<int> running{1};
  FetchContext context{&handler, &running, 10, mask};
  double whole = seconds([&] { runFileCheck(context, handler); });
  server.stop();
  serving.join();

  double gib = static_cast<double>(kTotalBytes) / (1u << 30);
  std::printf("files: %zu, %.2f GiB; bad files found by the check: %zu (expected 0)\n", map.size(), gib, bad);
  std::printf("cat to /dev/null (sequential read) : %7.3f s  %6.2f GiB/s\n", cat, gib / cat);
  std::printf("rhash --crc32                      : %7.3f s  %6.2f GiB/s\n", rhash, gib / rhash);
  std::printf("file check, %u workers              : %7.3f s  %6.2f GiB/s\n", fileCheckWorkers(), check,
              gib / check);
  std::printf("check vs cat   : %.2f x the speed of the plain read (aim: >= 1)\n", cat / check);
  std::printf("check vs rhash : %.2f x the speed of rhash --crc32 (aim: >= 4)\n", rhash / check);
  for (unsigned workers : {1u, 2u, 8u}) {
    double t = checkWith(workers);
    std::printf("  with %u workers: %7.3f s  %6.2f GiB/s\n", workers, t, gib / t);
  }
  std::printf("whole runFileCheck (fetch, unpack, 0.5 s pause, read list, check): %.3f s\n", whole);
  std::printf("sink calls: %llu, log lines: %llu\n", static_cast<unsigned long long>(handler.calls.load()),
              static_cast<unsigned long long>(handler.logs.load()));

  return bad == 0 ? 0 : 1;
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
    return usageError("expected at most one argument, the folder, but got " + std::to_string(folders.size()));
  if (!folders.empty() && folders[0].empty()) return usageError("the folder is an empty path");
  // An empty TMPDIR counts as unset: it names no folder.
  const char* tmp = std::getenv("TMPDIR");
  const bool fromTmpdir = folders.empty() && tmp != nullptr && *tmp != '\0';
  fs::path base = !folders.empty() ? fs::path(folders[0]) : fs::path(fromTmpdir ? tmp : "/tmp");

  fs::path root;
  int status = 1;
  try {
    // Absolute, since the run changes into the new folder and later comes back.
    base = fs::absolute(base);
    const std::string problem = folderProblem(base);
    if (!problem.empty()) return usageError(problem + (fromTmpdir ? " (the folder named by TMPDIR)" : ""));
    std::string pattern = (base / "file-check-bench-XXXXXX").string();
    // The folder made here is also the test that the argument can take one: access() grants root
    // everything, even in /proc where nothing can be created.
    if (::mkdtemp(pattern.data()) == nullptr)
      return usageError("cannot create a folder in " + base.string() + ": " + std::strerror(errno) +
                        (fromTmpdir ? " (the folder named by TMPDIR)" : ""));
    root = pattern;
    status = run(root);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_file_check: %s\n", oneLine(error.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "bench_file_check: stopped by an exception that is not a std::exception\n");
  }
  // The 2 GiB go however the run ended, so a failed run does not quietly fill the folder.
  if (!root.empty()) {
    std::error_code error;
    fs::current_path(base, error);
    fs::remove_all(root, error);
    if (error) {
      std::fprintf(stderr, "bench_file_check: cannot remove %s: %s\n", root.c_str(), error.message().c_str());
      status = 1;
    }
  }
  return status;
}
