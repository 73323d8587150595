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

namespace publish {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sets format and filter for the output name; false when unknown.
bool chooseFormat(archive* writer, const std::string& name) {
  if (endsWith(name, ".zip")) return archive_write_set_format_zip(writer) == ARCHIVE_OK;
  if (endsWith(name, ".7z")) return archive_write_set_format_7zip(writer) == ARCHIVE_OK;
  struct Tar {
    const char* suffix;
    int (*filter)(archive*);
  };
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
    return tar.filter == nullptr || tar.filter(writer) == ARCHIVE_OK;
  }
  return false;
}

struct Item {
  fs::path path;
  std::string name;
  bool directory = false;
};

}  // namespace

bool archiveFormatKnown(const fs::path& output) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  return chooseFormat(writer.get(), output.filename().string());
}

bool writeArchive(const fs::path& folder, const fs::path& output, std::string* error,
                  const ProgressFn& progress) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("not a folder: " + folder.string());

  std::vector<Item> items;
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    Item item{entry.path(), fs::relative(entry.path(), folder).generic_string(), entry.is_directory()};
    if (!item.directory && !entry.is_regular_file()) continue;  // sockets, devices: never packed
    if (!item.directory) total += entry.file_size();
    items.push_back(std::move(item));
  }
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  if (!chooseFormat(writer.get(), output.filename().string()))
    return fail("unknown archive type for " + output.string() +
                " (use .zip, .7z, .tar, .tar.gz, .tar.xz, .tar.zst)");
  fs::create_directories(output.parent_path(), ec);
  fs::path temporary = temporaryFor(output);
  if (archive_write_open_filename(writer.get(), temporary.c_str()) != ARCHIVE_OK)
    return fail("cannot write " + output.string() + ": " + archive_error_string(writer.get()));

  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  bool ok = true;
  std::string message;
  for (const Item& item : items) {
    struct stat info {};
    if (::stat(item.path.c_str(), &info) != 0) {
      ok = false;
      message = "cannot read " + item.path.string();
      break;
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), item.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), info.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), info.st_mtime, 0);
    archive_entry_set_size(entry.get(), item.directory ? 0 : info.st_size);
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      ok = false;
      message = archive_error_string(writer.get());
      break;
    }
    if (item.directory) continue;
    int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      message = "cannot read " + item.path.string();
      break;
    }
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      if (archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(n)) != n) {
        ok = false;
        message = archive_error_string(writer.get());
        break;
      }
      done += static_cast<uint64_t>(n);
      if (progress) progress(done, total);
    }
    if (n < 0) {
      ok = false;
      message = "cannot read " + item.path.string();
    }
    ::close(fd);
    if (!ok) break;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK && ok) {
    ok = false;
    message = archive_error_string(writer.get());
  }
  if (!ok) {
    fs::remove(temporary, ec);
    return fail("cannot write " + output.string() + ": " + message);
  }
  return commitFile(temporary, output, error);
}

}  // namespace publish
