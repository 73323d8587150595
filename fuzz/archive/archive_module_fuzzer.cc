// fuzz_archive_module: the archive module (libQvMain.so, linked directly)
// on arbitrary bytes, called through the exports the launcher calls
// (QvDllInitEx2 once with a table of twelve callbacks like the launcher's,
// then ExtractEx with mask "*.*" per input), inside a Sandbox that aborts
// on anything landing outside the destination.
//
// An input is one byte of choices and then the archive:
//   bits 0-2  the archive's file name: the extensions the publisher writes
//             and the launcher hands over unchanged (.zip .7z .tar .tar.gz
//             .tar.bz2 .tar.xz .tar.zst .tgz); the module goes by content
//   bit 3     for the compressed tars: the rest is a plain tar, compressed
//             here with that name's filter first, so mutations reach the
//             tar reader behind the decoder; clear: the rest is written raw
//   bits 4-5  the working folder during the call: 0 and 3 the destination
//             (the launcher unpacks into its working folder), 1 the
//             destination's parent, 2 the outside sibling, where an entry
//             placed relative to the working folder lands outside
// An empty input is an empty .zip.
//
// Besides the sandbox's verdict, the target aborts when the module breaks
// its interface (launcher/archive_module.h): a result code it does not
// define, success on an empty file, progress that does not start at 0,
// falls, leaves the scale, comes from another thread, or reports the full
// scale other than last and on success only; when the working folder
// differs after the call; or when a folder in the destination lacks its
// owner's read, write or search, a file its owner's read or write, or
// either has a set-id or sticky bit (docs/archive-module.md), whatever the
// result.
#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/archive_library.h"
#include "fuzz/archive/sandbox.h"
#include "launcher/archive_module.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_archive_module: FINDING: %s\n", what.c_str());
  std::abort();
}

struct ArchiveName {
  const char* extension;
  int filter;  // ARCHIVE_FILTER_NONE: not a compressed tar
};

constexpr std::array<ArchiveName, 8> kNames = {{
    {".zip", ARCHIVE_FILTER_NONE},
    {".7z", ARCHIVE_FILTER_NONE},
    {".tar", ARCHIVE_FILTER_NONE},
    {".tar.gz", ARCHIVE_FILTER_GZIP},
    {".tar.bz2", ARCHIVE_FILTER_BZIP2},
    {".tar.xz", ARCHIVE_FILTER_XZ},
    {".tar.zst", ARCHIVE_FILTER_ZSTD},
    {".tgz", ARCHIVE_FILTER_GZIP},
}};

la_ssize_t appendOutput(archive*, void* output, const void* buffer, size_t length) {
  static_cast<std::string*>(output)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// The bytes as one stream of the filter (libarchive's raw format writes the
// one entry's data with no archive structure around it); nullopt when the
// filter is not built in (the raw bytes are used then).
std::optional<std::string> compressed(std::string_view bytes, int filter) {
  std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
  if (!writer) return std::nullopt;
  std::string output;
  // ARCHIVE_OK only: a warning means libarchive would start an external
  // program for the filter.
  if (archive_write_set_format_raw(writer.get()) != ARCHIVE_OK ||
      archive_write_add_filter(writer.get(), filter) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(writer.get(), 0) != ARCHIVE_OK ||
      archive_write_open(writer.get(), &output, nullptr, appendOutput, nullptr) != ARCHIVE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), "payload");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) return std::nullopt;
  if (!bytes.empty() &&
      archive_write_data(writer.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
    return std::nullopt;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::nullopt;
  return output;
}

// What callback 9 reported during one ExtractEx.
struct ProgressLog {
  std::vector<uint32_t> values;
  std::thread::id caller;
  bool otherThread = false;
};

void recordProgress(void* userData, intptr_t, uint32_t progress) {
  auto* log = static_cast<ProgressLog*>(userData);
  if (std::this_thread::get_id() != log->caller) log->otherThread = true;
  log->values.push_back(progress);
}

// Kept alive and unchanged for the process, as the launcher keeps its own.
const ArchiveCallbacks kTable = launcherCallbackTable(recordProgress);
Sandbox* gSandbox = nullptr;
// libFuzzer's own working folder, where relative corpus and artifact paths
// lead; restored after every input.
std::filesystem::path gFuzzerFolder;

std::string workingFolder() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("(unknown)");
}

void enter(const std::filesystem::path& folder) {
  if (::chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "fuzz_archive_module: cannot enter %s\n", folder.c_str());
    std::abort();
  }
}

void checkProgress(const ProgressLog& log, int code) {
  const std::vector<uint32_t>& values = log.values;
  if (log.otherThread) finding("progress reported from a thread other than the one calling ExtractEx");
  if (!values.empty() && values.front() != 0) {
    finding("first progress value is " + std::to_string(values.front()) + ", not 0");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > ARCHIVE_PROGRESS_SCALE) finding("progress value " + std::to_string(values[i]));
    if (i > 0 && values[i] < values[i - 1]) {
      finding("progress falls from " + std::to_string(values[i - 1]) + " to " + std::to_string(values[i]));
    }
    if (values[i] == ARCHIVE_PROGRESS_SCALE && i + 1 != values.size()) {
      finding("full-scale progress reported before the last report");
    }
  }
  const bool full = !values.empty() && values.back() == ARCHIVE_PROGRESS_SCALE;
  if (code == ARCHIVE_OK && !full) finding("success without full-scale progress last");
  if (code != ARCHIVE_OK && full) finding("full-scale progress on failure, code " + std::to_string(code));
}

// The modes the module promises for what it puts in the destination. The
// owner's bits of folders it makes without an entry are the umask's to
// take, so they are checked only when the umask leaves them.
void checkModes(const std::filesystem::path& destination, mode_t umaskBits) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(destination, error);
       !error && it != std::filesystem::end(it); it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    const mode_t bits = info.st_mode & 07777;
    const mode_t owner = S_ISDIR(info.st_mode) ? S_IRWXU : S_ISREG(info.st_mode) ? S_IRUSR | S_IWUSR : 0;
    if ((bits & (S_ISUID | S_ISGID | S_ISVTX)) != 0 ||
        ((bits & owner) != owner && (umaskBits & owner) == 0)) {
      char text[8];
      std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(bits));
      finding("mode " + std::string(text) + " on " + it->path().string());
    }
  }
}

mode_t gUmask = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gFuzzerFolder = workingFolder();
  gUmask = ::umask(0);
  ::umask(gUmask);
  static Sandbox sandbox;
  gSandbox = &sandbox;
  if (QvDllInitEx2(&kTable) != ARCHIVE_OK) finding("QvDllInitEx2 refused the launcher's table");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sandbox& sandbox = *gSandbox;
  const uint8_t choices = size > 0 ? data[0] : 0;
  std::string_view payload =
      size > 0 ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string_view();

  const ArchiveName& name = kNames[choices & 0x7];
  std::string bytes(payload);
  if ((choices & 0x8) != 0 && name.filter != ARCHIVE_FILTER_NONE) {
    if (std::optional<std::string> packed = compressed(payload, name.filter)) bytes = std::move(*packed);
  }
  const std::string fileName = std::string("patch_1.0.1") + name.extension;
  if (!sandbox.writeArchive(fileName, bytes)) {
    std::fprintf(stderr, "fuzz_archive_module: cannot write the archive\n");
    std::abort();
  }
  sandbox.snapshot();

  std::filesystem::path working;
  switch ((choices >> 4) & 0x3) {
    case 1:
      working = sandbox.box();
      break;
    case 2:
      working = sandbox.outside();
      break;
    default:
      working = sandbox.destination();
      break;
  }
  enter(working);

  const std::string archivePath = (sandbox.box() / fileName).string();
  const std::string destination = sandbox.destination().string();
  ProgressLog log;
  log.caller = std::this_thread::get_id();
  ExtractRequest request{};
  request.size = sizeof(ExtractRequest);
  request.userData = &log;
  request.archivePath = archivePath.c_str();
  request.destination = destination.c_str();
  request.mask = "*.*";
  request.reserved1 = 0;
  request.reserved2 = 0;
  const int code = ExtractEx(&request);

  const std::string after = workingFolder();
  if (after != working.string()) {
    finding("the working folder changed during ExtractEx: " + working.string() + " -> " + after);
  }
  enter(sandbox.box());
  if (std::optional<std::string> violation = sandbox.verify()) {
    finding(*violation + " (module code " + std::to_string(code) + ", archive " + fileName + ")");
  }
  if (code < ARCHIVE_OK || code > ARCHIVE_ERROR_CANCELLED) {
    finding("ExtractEx returned " + std::to_string(code) + ", not an ARCHIVE_ code");
  }
  if (code == ARCHIVE_ERROR_CANCELLED) finding("ExtractEx returned CANCELLED without a Cancel");
  if (bytes.empty() && code != ARCHIVE_ERROR_OPEN) {
    finding("an empty file gave code " + std::to_string(code) + ", not ARCHIVE_ERROR_OPEN");
  }
  checkProgress(log, code);
  checkModes(sandbox.destination(), gUmask);
  sandbox.reset();
  enter(gFuzzerFolder);
  return 0;
}
