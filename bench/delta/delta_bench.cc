// Delta archives against whole-file patch archives and the zstd command
// line tool, on a generated game of 1 GiB in 200 files. Version B changes
// 5 % of the bytes of each of its 3 largest files (scattered 4 KiB runs of
// new data); version C rewrites its 50 MB binary with small scattered
// edits (overwrites of 1 to 8 bytes and insertions of 16). For B and C it
// prints the delta archive's size against the full patch archive of the
// same version and against the sum of `zstd --patch-from` outputs for the
// same files, the module's apply time against `zstd -d --patch-from`, and
// the bytes the module wrote against the size of the changed files.
//
//   delta_bench [workdir] [level]     workdir defaults to /tmp/delta-bench,
//                                     level (zstd, both sides) to 19
//
// Content: per 64 KiB block, a seeded choice of game-like data: text
// records from a small vocabulary (40 %), little-endian tables of slowly
// varying numbers (30 %), and noise standing for already compressed
// textures and sounds (30 %). It compresses to about half, like real game
// data, neither all zeros nor pure noise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "delta_writer.h"
#include "launcher/archive_module.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1u << 20;

struct Rng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

void gameBlock(std::string& out, size_t size, Rng& rng) {
  static const char* const kWords[] = {"texture ", "model ",  "sound ",  "map=",     "script\n", "effect ",
                                       "patch ",   "0x3f2a ", "[item] ", "value=",   "npc ",     "quest ",
                                       "level ",   "spawn ",  "drop ",   "weapon\n", "armor ",   "gold "};
  const uint64_t kind = rng.next() % 10;
  const size_t start = out.size();
  if (kind < 4) {
    while (out.size() - start < size) {
      const uint64_t r = rng.next();
      out += kWords[r % 18];
      if ((r >> 20) % 4 == 0) out += std::to_string((r >> 32) % 1000);
    }
  } else if (kind < 7) {
    uint32_t value = static_cast<uint32_t>(rng.next());
    while (out.size() - start < size) {
      value += static_cast<uint32_t>(rng.next() % 64);
      out.append(reinterpret_cast<const char*>(&value), 4);
    }
  } else {
    while (out.size() - start < size) {
      const uint64_t r = rng.next();
      out.append(reinterpret_cast<const char*>(&r), 8);
    }
  }
  out.resize(start + size);
}

std::string gameData(size_t size, uint64_t seed) {
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
  std::string data;
  data.reserve(size);
  while (data.size() < size) gameBlock(data, std::min<size_t>(64 * 1024, size - data.size()), rng);
  return data;
}

void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 5 % of the bytes, in 4 KiB runs of fresh data at seeded places.
std::string changeFivePercent(std::string data, uint64_t seed) {
  Rng rng{seed + 99};
  const size_t run = 4096;
  const size_t runs = data.size() / 20 / run;
  std::string fresh;
  for (size_t i = 0; i < runs; ++i) {
    fresh.clear();
    gameBlock(fresh, run, rng);
    data.replace(static_cast<size_t>(rng.next() % (data.size() - run)), run, fresh);
  }
  return data;
}

// A rebuilt binary: many overwrites of 1 to 8 bytes and some insertions.
std::string smallEdits(std::string data, uint64_t seed) {
  Rng rng{seed + 5};
  for (int i = 0; i < 5000; ++i) {
    const size_t at = static_cast<size_t>(rng.next() % (data.size() - 8));
    const size_t count = 1 + rng.next() % 8;
    for (size_t j = 0; j < count; ++j) data[at + j] = static_cast<char>(rng.next());
  }
  for (int i = 0; i < 200; ++i) data.insert(static_cast<size_t>(rng.next() % data.size()), 16, 'I');
  return data;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

uint64_t procIo(const char* key) {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
  return status;
}

int highBit(uint64_t value) {
  int bit = 0;
  while (value >>= 1) ++bit;
  return bit;
}

struct Figures {
  uint64_t deltaBytes = 0;
  uint64_t fullBytes = 0;
  uint64_t cliBytes = 0;
  uint64_t changedBytes = 0;
  double applySeconds = 0;
  double cliSeconds = 0;
  uint64_t wchar = 0;
  uint64_t writeBytes = 0;
};

// One version: changed holds the changed files (relative name -> content),
// installed the previous full installation.
bool measure(const char* label, const fs::path& work, const fs::path& installed,
             const std::vector<std::pair<std::string, std::string>>& changed, int level, Figures& f) {
  const fs::path folder = work / (std::string(label) + "-changed");
  fs::remove_all(folder);
  for (const auto& [name, data] : changed) writeFile(folder / name, data);
  for (const auto& [name, data] : changed) f.changedBytes += data.size();

  std::string error;
  const fs::path full = work / (std::string(label) + "-full.zip");
  if (!publish::writeArchive(folder, full, &error)) return std::fprintf(stderr, "%s\n", error.c_str()), false;
  f.fullBytes = fs::file_size(full);
  const fs::path delta = work / (std::string(label) + "-delta.zip");
  publish::DeltaOptions options;
  options.level = level;
  std::vector<publish::DeltaFile> files;
  auto started = std::chrono::steady_clock::now();
  if (!publish::writeDeltaArchive(folder, installed, delta, options, files, &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), false;
  const double publishSeconds = seconds(started);
  f.deltaBytes = fs::file_size(delta);
  for (const publish::DeltaFile& file : files)
    std::printf("  %s: %s %s %llu bytes, patch %llu, whole >= %llu\n", label,
                publish::deltaKindName(file.kind), file.name.c_str(),
                static_cast<unsigned long long>(file.size), static_cast<unsigned long long>(file.patchBytes),
                static_cast<unsigned long long>(file.wholeBytes));
  std::printf("  %s: delta archive written in %.1f s\n", label, publishSeconds);

  // The command line tool on the same files, same level and window.
  const fs::path cli = work / (std::string(label) + "-cli");
  fs::remove_all(cli);
  fs::create_directories(cli);
  for (size_t i = 0; i < changed.size(); ++i) {
    const auto& [name, data] = changed[i];
    const uint64_t oldSize = fs::file_size(installed / name);
    const int windowLog = highBit(std::max<uint64_t>(oldSize, data.size())) + 1;
    const std::string flat = std::to_string(i);
    const std::string patch = (cli / (flat + ".zst")).string();
    if (run("zstd -q -f -" + std::to_string(level) + " --long=" + std::to_string(windowLog) +
            " --patch-from=" + (installed / name).string() + " " + (folder / name).string() + " -o " +
            patch) != 0)
      return false;
    f.cliBytes += fs::file_size(patch);
  }
  started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < changed.size(); ++i) {
    const auto& [name, data] = changed[i];
    const uint64_t oldSize = fs::file_size(installed / name);
    const int windowLog = highBit(std::max<uint64_t>(oldSize, data.size())) + 1;
    const std::string flat = std::to_string(i);
    if (run("zstd -q -f -d --long=" + std::to_string(windowLog) +
            " --patch-from=" + (installed / name).string() + " " + (cli / (flat + ".zst")).string() + " -o " +
            (cli / (flat + ".out")).string()) != 0)
      return false;
  }
  f.cliSeconds = seconds(started);

  // The module onto a copy of the previous files.
  const fs::path destination = work / (std::string(label) + "-install");
  fs::remove_all(destination);
  for (const auto& [name, data] : changed) {
    fs::create_directories((destination / name).parent_path());
    fs::copy_file(installed / name, destination / name);
  }
  ArchiveCallbacks table{};
  table.size = sizeof table;
  if (QvDllInitEx2(&table) != ARCHIVE_OK) return false;
  const std::string archivePath = delta.string();
  const std::string destinationPath = destination.string();
  ExtractRequest request{};
  request.size = sizeof request;
  request.archivePath = archivePath.c_str();
  request.destination = destinationPath.c_str();
  request.mask = "*.*";
  const uint64_t wcharBefore = procIo("wchar:");
  const uint64_t writeBefore = procIo("write_bytes:");
  started = std::chrono::steady_clock::now();
  const int result = ExtractEx(&request);
  f.applySeconds = seconds(started);
  f.wchar = procIo("wchar:") - wcharBefore;
  f.writeBytes = procIo("write_bytes:") - writeBefore;
  if (result != ARCHIVE_OK) return std::fprintf(stderr, "ExtractEx: %d\n", result), false;
  for (const auto& [name, data] : changed) {
    if (readFile(destination / name) != data)
      return std::fprintf(stderr, "%s differs\n", name.c_str()), false;
  }
  if (fs::exists(archivePath + ".unpatched")) return std::fprintf(stderr, "bases did not match\n"), false;
  return true;
}

void print(const char* label, const Figures& f) {
  const double mb = 1e6;
  std::printf(
      "%s: changed files %.1f MB; full patch archive %.1f MB; delta archive %.3f MB = %.2f %% of full"
      " (goal <= 10 %%)\n",
      label, f.changedBytes / mb, f.fullBytes / mb, f.deltaBytes / mb, 100.0 * f.deltaBytes / f.fullBytes);
  std::printf("%s: zstd --patch-from outputs %.3f MB; delta archive / that = %.3f (goal <= 1.05)\n", label,
              f.cliBytes / mb, static_cast<double>(f.deltaBytes) / f.cliBytes);
  std::printf("%s: apply %.2f s (%.0f MB/s), zstd -d --patch-from %.2f s; speed ratio %.2f (goal >= 0.8)\n",
              label, f.applySeconds, f.changedBytes / mb / f.applySeconds, f.cliSeconds,
              f.cliSeconds / f.applySeconds);
  std::printf(
      "%s: written by the module %.1f MB (wchar), %.1f MB (write_bytes) = %.2f x the changed files"
      " (goal <= 2)\n",
      label, f.wchar / mb, f.writeBytes / mb, static_cast<double>(f.wchar) / f.changedBytes);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/delta-bench");
  const int level = argc > 2 ? std::atoi(argv[2]) : 19;
  fs::create_directories(work);
  const fs::path a = work / "A";

  // 3 files of 160 MiB, one binary of 50 MB, 196 of 2.5 MiB: 1 GiB.
  std::vector<std::pair<std::string, uint64_t>> layout = {{"data/world.pak", 160 * kMiB},
                                                          {"data/textures.pak", 160 * kMiB},
                                                          {"data/sounds.pak", 160 * kMiB},
                                                          {"bin/game.bin", 50'000'000}};
  const uint64_t rest = (1024 * kMiB - 480 * kMiB - 50'000'000) / 196;
  for (int i = 0; i < 196; ++i) layout.push_back({"data/small/file" + std::to_string(i) + ".dat", rest});
  uint64_t total = 0;
  auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < layout.size(); ++i) {
    const fs::path path = a / layout[i].first;
    total += layout[i].second;
    if (fs::exists(path) && fs::file_size(path) == layout[i].second) continue;
    writeFile(path, gameData(layout[i].second, i + 1));
  }
  std::printf("game A: %zu files, %.1f MB in %s (made in %.1f s)\n", layout.size(), total / 1e6, a.c_str(),
              seconds(started));
  std::printf(
      "level %d on both sides; the module's window is the zstd tool's --long=N, N = highbit(size) + 1\n",
      level);

  // B: 5 % of each large file changed. B's full installation is A with them.
  std::vector<std::pair<std::string, std::string>> changedB;
  for (int i = 0; i < 3; ++i)
    changedB.push_back({layout[i].first, changeFivePercent(readFile(a / layout[i].first), i)});
  Figures b;
  if (!measure("B", work, a, changedB, level, b)) return 1;

  // C, after B: the binary rebuilt with small scattered edits. Its base in
  // B's installation is A's binary, which B did not change.
  std::vector<std::pair<std::string, std::string>> changedC = {
      {layout[3].first, smallEdits(readFile(a / layout[3].first), 3)}};
  Figures c;
  if (!measure("C", work, a, changedC, level, c)) return 1;
  print("B", b);
  print("C", c);
  return 0;
}
