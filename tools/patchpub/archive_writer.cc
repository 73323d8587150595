/*
 * Packs files, folders and in-memory data into one archive through libarchive. The output name
 * alone picks format and compression, and chooseFormat serves both the early check and the real
 * write, so the two agree. writeArchive turns a folder into a sorted item list and hands it to
 * writeArchiveItems, which also takes lists built elsewhere. There the sizes are summed first,
 * then each item gets a header followed by its bytes, all into a temporary file. The archive is
 * closed before commitFile renames it, and a failure after the open removes the temporary file.
 */
#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "atomic_file.h"
#include "launcher/delta_archive.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

// The size test comes first because text.size() - suffix.size() would wrap around for a text
// shorter than the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sets format and filter for the output name; false when unknown.
bool chooseFormat(archive* writer, const std::string& name) {
  // The comparison is case-sensitive: "a.zip" matches, "a.ZIP" falls through to the end and is
  // unknown.
  if (endsWith(name, ".zip")) return archive_write_set_format_zip(writer) == ARCHIVE_OK;
  if (endsWith(name, ".7z")) return archive_write_set_format_7zip(writer) == ARCHIVE_OK;
  struct Tar {
    const char* suffix;
    int (*filter)(archive*);
  };
  // A null filter means plain tar without compression. The order of rows does not matter, as no
  // listed suffix is the ending of another: "x.tar.gz" does not end in ".tar".
  const Tar tars[] = {
      {".tar", nullptr},
      {".tar.gz", archive_write_add_filter_gzip},
      {".tgz", archive_write_add_filter_gzip},
      {".tar.bz2", archive_write_add_filter_bzip2},
      {".tar.xz", archive_write_add_filter_xz},
      {".tar.zst", archive_write_add_filter_zstd},
  };
  for (const Tar& tar : tars) {
    if (!endsWith(name, tar.suffix)) continue;
    if (archive_write_set_format_pax_restricted(writer) != ARCHIVE_OK) return false;
    // Any result but ARCHIVE_OK counts as unsupported, so a libarchive that answers with a mere
    // warning for a filter is refused too.
    return tar.filter == nullptr || tar.filter(writer) == ARCHIVE_OK;
  }
  return false;
}

}  // namespace

// Tries the choice on a throwaway writer that is never opened, so no file is touched.
bool archiveFormatKnown(const fs::path& output) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  return chooseFormat(writer.get(), output.filename().string());
}

bool listFolderItems(const fs::path& folder, std::vector<ArchiveItem>& items, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (error != nullptr) *error = "not a folder: " + folder.string();
    return false;
  }
  // increment(ec) reports trouble through ec instead of throwing. An error ends the loop early,
  // and the test after the loop turns it into a failure rather than a short list.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    ArchiveItem item;
    item.source = entry.path();
    item.name = fs::relative(entry.path(), folder).generic_string();
    item.directory = entry.is_directory();
    if (!item.directory && !entry.is_regular_file()) continue;  // sockets, devices: never packed
    // The archive module refuses any archive with entries there.
    const std::string reserved = kDeltaFolder;
    // The added "/" limits the match to the folder itself and what lies below it; a sibling whose
    // name merely starts with the same letters is accepted. rfind with position 0 looks only at
    // the start of the name.
    if (item.name == reserved || item.name.rfind(reserved + "/", 0) == 0) {
      if (error != nullptr) *error = "the folder name " + reserved + " is reserved for delta patches";
      return false;
    }
    items.push_back(std::move(item));
  }
  if (ec) {
    if (error != nullptr) *error = "cannot list " + folder.string() + ": " + ec.message();
    return false;
  }
  // Directory iteration has no defined order, so sorting makes the list repeatable. It also puts a
  // folder before its contents, since "a" sorts before "a/b".
  std::sort(items.begin(), items.end(),
            [](const ArchiveItem& a, const ArchiveItem& b) { return a.name < b.name; });
  return true;
}

bool writeArchive(const fs::path& folder, const fs::path& output, std::string* error,
                  const ProgressFn& progress) {
  std::vector<ArchiveItem> items;
  if (!listFolderItems(folder, items, error)) return false;
  return writeArchiveItems(items, output, error, progress);
}

bool writeArchiveItems(const std::vector<ArchiveItem>& items, const fs::path& output, std::string* error,
                       const ProgressFn& progress) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  std::error_code ec;
  // This pass runs before any output exists, so a source whose size cannot be read ends the call
  // with nothing to clean up. Data of 10 bytes and a source of 90 give a total of 100; folders add
  // nothing.
  uint64_t total = 0;
  for (const ArchiveItem& item : items) {
    if (item.directory) continue;
    total += item.source.empty() ? item.data.size() : fs::file_size(item.source, ec);
    if (ec) return fail("cannot read " + item.source.string() + ": " + ec.message());
  }

  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  // The format must come from the final name: the temporary one ends in ".partial-" and the
  // process id, which chooseFormat would not know.
  const std::string outputName = output.filename().string();
  if (!chooseFormat(writer.get(), outputName))
    return fail("unknown archive type for " + output.string() +
                " (use .zip, .7z, .tar, .tar.gz, .tar.xz, .tar.zst)");
  // Remembered because the per-entry compression calls in the loop apply to zip only; libarchive
  // rejects them for other formats.
  const bool zip = endsWith(outputName, ".zip");
  // The result is not tested here, since a folder that could not be made shows up as a failed open
  // just below.
  fs::create_directories(output.parent_path(), ec);
  fs::path temporary = temporaryFor(output);
  if (archive_write_open_filename(writer.get(), temporary.c_str()) != ARCHIVE_OK)
    return fail("cannot write " + output.string() + ": " + archive_error_string(writer.get()));

  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  // Errors in the loop set ok and message and then break instead of returning, so closing the
  // archive and removing the temporary file happen in one place.
  bool ok = true;
  std::string message;
  for (const ArchiveItem& item : items) {
    struct stat info {};
    if (!item.source.empty() && ::stat(item.source.c_str(), &info) != 0) {
      ok = false;
      message = "cannot read " + item.source.string();
      break;
    }
    // The mask keeps the nine permission bits and drops the file type and the set-id bits that
    // stat also reports. In-memory items carry their own mode and time.
    const mode_t perm = item.source.empty() ? item.mode : info.st_mode & 0777;
    const time_t mtime = item.source.empty() ? item.mtime : info.st_mtime;
    const uint64_t size = item.directory        ? 0
                          : item.source.empty() ? item.data.size()
                                                : static_cast<uint64_t>(info.st_size);
    // zip compresses entry by entry: data that is already compressed is
    // stored as it is.
    if (zip && (item.stored ? archive_write_zip_set_compression_store(writer.get())
                            : archive_write_zip_set_compression_deflate(writer.get())) != ARCHIVE_OK) {
      ok = false;
      message = archive_error_string(writer.get());
      break;
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), item.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), perm);
    archive_entry_set_mtime(entry.get(), mtime, 0);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    // The header has to be written before the item's data, and it already states the size, which
    // is why size is worked out above.
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      ok = false;
      message = archive_error_string(writer.get());
      break;
    }
    if (item.directory) continue;
    if (item.source.empty()) {
      // Empty data needs no write call. A count below the full size is treated as an error, not
      // continued.
      if (!item.data.empty() && archive_write_data(writer.get(), item.data.data(), item.data.size()) !=
                                    static_cast<la_ssize_t>(item.data.size())) {
        ok = false;
        message = archive_error_string(writer.get());
        break;
      }
      done += item.data.size();
      if (progress) progress(done, total);
      continue;
    }
    int fd = ::open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      message = "cannot read " + item.source.string();
      break;
    }
    ssize_t n = 0;
    // read gives 0 at the end of the file and a negative value on error. When the archive write
    // fails instead, n is still positive, so the check after the loop leaves that message alone.
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      if (archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(n)) != n) {
        ok = false;
        message = archive_error_string(writer.get());
        break;
      }
      // Progress counts bytes before compression, the same measure as total.
      done += static_cast<uint64_t>(n);
      if (progress) progress(done, total);
    }
    if (n < 0) {
      ok = false;
      message = "cannot read " + item.source.string();
    }
    ::close(fd);
    // The break inside the read loop leaves only that loop; this one stops the items, after the
    // descriptor has been closed.
    if (!ok) break;
  }
  // Closing writes what the format still owes, such as the zip directory, so it can fail even when
  // every item went well. An earlier error keeps its message.
  if (archive_write_close(writer.get()) != ARCHIVE_OK && ok) {
    ok = false;
    message = archive_error_string(writer.get());
  }
  if (!ok) {
    fs::remove(temporary, ec);
    return fail("cannot write " + output.string() + ": " + message);
  }
  // From here commitFile owns the temporary file and removes it if the rename fails.
  return commitFile(temporary, output, error);
}

}  // namespace publish
