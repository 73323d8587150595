/*
 * Writes a list of entries to a real archive through libarchive, and gives tests helpers to
 * prepare files and to inspect what an extraction left on disk. An item built by one of the
 * factories reaches makeArchive, where setFormat picks container and compression, describe turns
 * the item into a header, and its data follows as the body. The order is fixed: format and filter
 * before the file is opened, then header and body per entry, then the close. treeOf and
 * linksLeading reduce a folder to values a test can compare whole.
 */
#include "archive_maker.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/thread_locale.h"

std::string formatName(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::Zip:
      return "zip";
    case ArchiveFormat::ZipStored:
      return "zip_stored";
    case ArchiveFormat::SevenZip:
      return "7z";
    case ArchiveFormat::Tar:
      return "tar";
    case ArchiveFormat::TarZstd:
      return "tar_zst";
    case ArchiveFormat::TarGzip:
      return "tar_gz";
    case ArchiveFormat::TarBzip2:
      return "tar_bz2";
    case ArchiveFormat::TarXz:
      return "tar_xz";
    case ArchiveFormat::CpioNewc:
      return "cpio";
  }
  return "unknown";
}

// The factories fill the struct by position, so the order here must follow the fields: kind, path,
// data, mode, target, logicalSize, inode. The last two share a type, and swapping them would still
// compile.
ArchiveItem ArchiveItem::file(std::string path, std::string data, unsigned mode) {
  return {Kind::File, std::move(path), std::move(data), mode, {}, 0, 0};
}
ArchiveItem ArchiveItem::folder(std::string path, unsigned mode) {
  return {Kind::Folder, std::move(path), {}, mode, {}, 0, 0};
}
ArchiveItem ArchiveItem::symlink(std::string path, std::string target) {
  return {Kind::Symlink, std::move(path), {}, 0777, std::move(target), 0, 0};
}
ArchiveItem ArchiveItem::hardlink(std::string path, std::string target) {
  return {Kind::Hardlink, std::move(path), {}, 0644, std::move(target), 0, 0};
}
ArchiveItem ArchiveItem::fifo(std::string path) { return {Kind::Fifo, std::move(path), {}, 0644, {}, 0, 0}; }
ArchiveItem ArchiveItem::charDevice(std::string path) {
  return {Kind::CharDevice, std::move(path), {}, 0666, {}, 0, 0};
}
ArchiveItem ArchiveItem::sharedInode(std::string path, std::string data, uint64_t inode) {
  return {Kind::SharedInode, std::move(path), std::move(data), 0644, {}, 0, inode};
}
ArchiveItem ArchiveItem::sparseFile(std::string path, std::string data, uint64_t logicalSize) {
  return {Kind::SparseFile, std::move(path), std::move(data), 0644, {}, logicalSize, 0};
}

namespace {

// Freeing also closes an archive still open, so early returns in makeArchive release everything.
// The result is dropped here.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Only ARCHIVE_OK counts. A filter that libarchive could only run through an external program
// answers ARCHIVE_WARN and is refused too.
bool setFormat(archive* a, ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::Zip:
      return archive_write_set_format_zip(a) == ARCHIVE_OK;
    case ArchiveFormat::ZipStored:
      return archive_write_set_format_zip(a) == ARCHIVE_OK &&
             archive_write_set_options(a, "zip:compression=store") == ARCHIVE_OK;
    case ArchiveFormat::SevenZip:
      return archive_write_set_format_7zip(a) == ARCHIVE_OK;
    case ArchiveFormat::Tar:
      // Restricted pax writes plain ustar headers and adds pax records only where an entry needs
      // them, such as for a sparse map.
      return archive_write_set_format_pax_restricted(a) == ARCHIVE_OK;
    case ArchiveFormat::TarZstd:
      return archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
             archive_write_add_filter_zstd(a) == ARCHIVE_OK;
    case ArchiveFormat::TarGzip:
      return archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
             archive_write_add_filter_gzip(a) == ARCHIVE_OK;
    case ArchiveFormat::TarBzip2:
      return archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
             archive_write_add_filter_bzip2(a) == ARCHIVE_OK;
    case ArchiveFormat::TarXz:
      return archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
             archive_write_add_filter_xz(a) == ARCHIVE_OK;
    case ArchiveFormat::CpioNewc:
      return archive_write_set_format_cpio_newc(a) == ARCHIVE_OK;
  }
  return false;
}

// Names are set as UTF-8; the writers convert them to what each format
// stores (UTF-16 in 7z) in the thread's locale, which makeArchive makes
// C.UTF-8 while it writes.
void describe(archive_entry* entry, const ArchiveItem& item) {
  archive_entry_set_pathname_utf8(entry, item.path.c_str());
  archive_entry_set_mtime(entry, kEntryTime, 0);
  // Sets the permission bits only, set-id and sticky included; the file type is kept apart, so the
  // calls below do not disturb it.
  archive_entry_set_perm(entry, item.mode);
  switch (item.kind) {
    case ArchiveItem::Kind::File:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
      break;
    case ArchiveItem::Kind::Folder:
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case ArchiveItem::Kind::Symlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink_utf8(entry, item.target.c_str());
      break;
    case ArchiveItem::Kind::Hardlink:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink_utf8(entry, item.target.c_str());
      // A hard link carries no body: its factory leaves data empty, so makeArchive writes none and
      // the size must be 0.
      archive_entry_set_size(entry, 0);
      break;
    case ArchiveItem::Kind::Fifo:
      archive_entry_set_filetype(entry, AE_IFIFO);
      break;
    case ArchiveItem::Kind::CharDevice:
      archive_entry_set_filetype(entry, AE_IFCHR);
      archive_entry_set_rdevmajor(entry, 1);
      archive_entry_set_rdevminor(entry, 3);
      break;
    case ArchiveItem::Kind::SharedInode:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
      // Names are paired by device and inode number, so two items with the same inode become one
      // file. The link count must be above 1, or the names are treated as unrelated files.
      archive_entry_set_dev(entry, 1);
      archive_entry_set_ino64(entry, static_cast<la_int64_t>(item.inode));
      archive_entry_set_nlink(entry, 2);
      break;
    case ArchiveItem::Kind::SparseFile:
      archive_entry_set_filetype(entry, AE_IFREG);
      // The declared size is the logical one, while the map names a single data block at offset 0.
      // With "head" and 64 GiB, 4 bytes are stored and the remaining 68719476732 are a hole.
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.logicalSize));
      archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(item.data.size()));
      break;
  }
}

// Some of libarchive's writers read names in the locale's encoding only
// (7z symbolic link targets, for one); the tests may run in the C locale.
// Where the C library has no UTF-8 locale (Windows) the writers take the
// UTF-8 names as set.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {
#if !defined(_WIN32)
    // Without the locale this throws instead of making makeArchive return false, so a missing
    // locale is not mistaken for a refusal by libarchive.
    if (!locale_.active()) throw std::runtime_error("no C.UTF-8 locale");
#endif
  }

 private:
  platform::Utf8ThreadLocale locale_;
};

}  // namespace

bool makeArchive(const std::filesystem::path& file, ArchiveFormat format,
                 const std::vector<ArchiveItem>& items) {
  // Declared before the writer and so destroyed after it: names may still be converted while the
  // archive is closed, as 7z writes its file table only then.
  Utf8ThreadLocale utf8;
  std::unique_ptr<archive, WriteFree> writer(archive_write_new());
  if (!writer || !setFormat(writer.get(), format)) return false;
  if (archive_write_open_filename(writer.get(), file.string().c_str()) != ARCHIVE_OK) return false;
  for (const ArchiveItem& item : items) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    describe(entry.get(), item);
    // A warning is a header field the format could not also give in the
    // locale's form (a ustar name outside the Windows code page); the
    // UTF-8 form the reader uses is written all the same.
    if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) return false;
    // A short count fails just as a negative error does, since either leaves the entry without its
    // full body.
    if (!item.data.empty() && archive_write_data(writer.get(), item.data.data(), item.data.size()) !=
                                  static_cast<la_ssize_t>(item.data.size())) {
      return false;
    }
  }
  // Closed by hand because zip and 7z write their directory and the filters flush here, and
  // WriteFree would hide a failure. After false, a partial file may remain.
  return archive_write_close(writer.get()) == ARCHIVE_OK;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& file, const std::string& data, unsigned mode) {
  std::filesystem::create_directories(file.parent_path());
  {
    // The inner block closes the stream before the mode changes.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  // Replaces the whole mode, whatever the umask gave. A failure is not reported, so a system
  // without these bits still gets its file.
  std::error_code ignored;
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode),
                               std::filesystem::perm_options::replace, ignored);
}

std::string randomBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  // Xorshift turns a zero state into zero for good; adding 1 starts seed 0 from state 1.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Each step gives eight bytes, lowest first on any byte order. For size 10 the second step
    // fills only bytes 8 and 9.
    for (size_t b = 0; b < 8 && i + b < size; ++b) bytes[i + b] = static_cast<char>(state >> (b * 8));
  }
  return bytes;
}

std::string textBytes(size_t size, uint64_t seed) {
  static const char* const kWords[] = {"patch ", "version ", "archive ", "launcher ",
                                       "data\n", "file ",    "game "};
  std::string text;
  // The longest word has 9 characters, so the text overshoots size by at most 8 before resize cuts
  // it, perhaps inside a word.
  text.reserve(size + 16);
  uint64_t state = seed + 7;
  while (text.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The word comes from the high bits, because the low bits of such a generator repeat after
    // short periods.
    text += kWords[(state >> 33) % 7];
  }
  text.resize(size);
  return text;
}

unsigned permissionBits(const std::filesystem::path& file) {
  std::error_code error;
  // Looks at a symbolic link itself, not its target. A missing file gives 0, which a caller cannot
  // tell from mode 0000.
  const std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
  if (error || !std::filesystem::exists(status)) return 0;
  return static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask);
}

std::string utf8Name(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::set<std::string> treeOf(const std::filesystem::path& root) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = utf8Name(item.path().lexically_relative(root));
    // Tested first because is_regular_file follows links and would report the target. Folders and
    // special files stay as a bare path.
    if (item.is_symlink()) {
      name += "->" + std::filesystem::read_symlink(item.path()).string();
    } else if (item.is_regular_file()) {
      // Sized first: a sparse file may be far larger than memory.
      const uintmax_t size = item.file_size();
      name += size <= 64 ? "=" + readFile(item.path()) : "=(" + std::to_string(size) + " bytes)";
    }
    names.insert(name);
  }
  return names;
}

std::vector<std::string> linksLeading(const std::filesystem::path& root) {
  // Resolves links in root's own path as well; otherwise a root reached through a link would make
  // links that stay inside look as if they left it.
  const std::filesystem::path inside = std::filesystem::canonical(root);
  std::vector<std::string> leading;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_symlink()) continue;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(item.path(), error);
    if (error) {
      leading.push_back(item.path().lexically_relative(root).string() + " (unresolvable)");
      continue;
    }
    // With inside /a/b, /a/b/d gives "d" and /a/c gives "../c". Only a whole first component ".."
    // counts, so a name like "..x" stays inside. An empty result means no relative path exists and
    // counts as outside.
    const std::filesystem::path below = resolved.lexically_relative(inside);
    if (below.empty() || *below.begin() == "..")
      leading.push_back(item.path().lexically_relative(root).string());
  }
  return leading;
}
