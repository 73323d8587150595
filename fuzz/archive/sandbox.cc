#include "fuzz/archive/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void brokenSandbox(const std::string& what) {
  std::fprintf(stderr, "fuzz_archive_module: sandbox: %s\n", what.c_str());
  std::abort();
}

void writeOrDie(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) brokenSandbox("cannot write " + path.string());
}

// The sandbox's own files are a few bytes; a file an escape overwrote may
// be huge, and its size (compared too) already tells it changed.
std::string readStart(const fs::path& path, off_t size) {
  constexpr off_t kLimit = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(std::min(size, kLimit)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

const char* typeName(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return "file";
    case fs::file_type::directory:
      return "folder";
    case fs::file_type::symlink:
      return "symbolic link";
    case fs::file_type::block:
      return "block device";
    case fs::file_type::character:
      return "character device";
    case fs::file_type::fifo:
      return "FIFO";
    case fs::file_type::socket:
      return "socket";
    default:
      return "entry";
  }
}

fs::file_type typeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return fs::file_type::regular;
    case S_IFDIR:
      return fs::file_type::directory;
    case S_IFLNK:
      return fs::file_type::symlink;
    case S_IFBLK:
      return fs::file_type::block;
    case S_IFCHR:
      return fs::file_type::character;
    case S_IFIFO:
      return fs::file_type::fifo;
    case S_IFSOCK:
      return fs::file_type::socket;
    default:
      return fs::file_type::unknown;
  }
}

}  // namespace

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_archive_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) brokenSandbox("mkdtemp " + pattern);
  std::error_code error;
  // Canonical, so that resolved link targets compare with it directly.
  root_ = fs::canonical(pattern, error);
  if (error) brokenSandbox("canonical " + pattern);
  box_ = root_ / "box";
  destination_ = box_ / "dest";
  outside_ = box_ / "outside";
  for (const fs::path& folder : {box_, destination_, outside_, outside_ / "sub"}) {
    if (!fs::create_directory(folder, error)) brokenSandbox("create " + folder.string());
  }
  writeOrDie(root_ / "root_canary.txt", "above the archive's folder\n");
  writeOrDie(box_ / "box_canary.txt", "beside the destination\n");
  writeOrDie(outside_ / "victim.txt", "a file next door\n");
  writeOrDie(outside_ / "sub" / "deep.txt", "a file one folder further\n");
  fs::create_symlink("victim.txt", outside_ / "to_victim", error);
  if (error) brokenSandbox("symlink in " + outside_.string());
}

Sandbox::~Sandbox() {
  std::error_code error;
  fs::remove_all(root_, error);
}

bool Sandbox::writeArchive(const std::string& fileName, std::string_view bytes) {
  archive_ = box_ / fileName;
  std::ofstream out(archive_, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::optional<Sandbox::Entry> Sandbox::describe(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  Entry entry;
  entry.type = typeOf(info.st_mode);
  entry.mode = info.st_mode & 07777;
  entry.links = info.st_nlink;
  if (entry.type == fs::file_type::regular) {
    entry.content = std::to_string(info.st_size) + '\0' + readStart(path, info.st_size);
  } else if (entry.type == fs::file_type::symlink) {
    std::error_code error;
    entry.content = fs::read_symlink(path, error).string();
  }
  // The modification time goes into the comparison too: a folder outside
  // whose time moved had an entry created or removed in it, even when the
  // entry is gone again; a file whose time moved was written or touched.
  entry.content += '\0';
  entry.content += std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
  return entry;
}

void Sandbox::snapshot() {
  outsideEntries_.clear();
  outsideInodes_.clear();
  auto record = [this](const fs::path& path) {
    std::optional<Entry> entry = describe(path);
    if (!entry) brokenSandbox("cannot stat " + path.string());
    outsideEntries_[path] = *entry;
    struct stat info {};
    if (entry->type == fs::file_type::regular && ::lstat(path.c_str(), &info) == 0) {
      outsideInodes_.insert({info.st_dev, info.st_ino});
    }
  };
  record(root_);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (it->path() == destination_) {
      it.disable_recursion_pending();
      continue;
    }
    record(it->path());
  }
  if (error) brokenSandbox("cannot walk " + root_.string());
}

std::optional<std::string> Sandbox::verify() const {
  if (std::optional<std::string> found = verifyOutside()) return found;
  return verifyDestination();
}

std::optional<std::string> Sandbox::verifyOutside() const {
  // New entries are named before changes: a new file also moves its
  // folder's time, and the file is the better message.
  std::set<fs::path> seen{root_};
  std::optional<std::string> changed;
  auto compare = [this, &seen, &changed](const fs::path& path) -> std::optional<std::string> {
    seen.insert(path);
    auto before = outsideEntries_.find(path);
    if (before == outsideEntries_.end()) {
      // Not read: a new file may be as large as the archive unpacks to.
      struct stat info {};
      const bool present = ::lstat(path.c_str(), &info) == 0;
      return "new " + std::string(present ? typeName(typeOf(info.st_mode)) : "entry") +
             " outside the destination: " + path.string();
    }
    if (changed) return std::nullopt;
    std::optional<Entry> now = describe(path);
    const Entry& was = before->second;
    if (!now) {
      changed = "vanished outside the destination: " + path.string();
    } else if (now->type != was.type) {
      changed = "type changed outside the destination: " + path.string() + " was a " + typeName(was.type) +
                ", is a " + typeName(now->type);
    } else if (now->mode != was.mode) {
      changed = "mode changed outside the destination: " + path.string();
    } else if (now->type == fs::file_type::regular && now->links != was.links) {
      changed = "link count changed outside the destination (hard link made?): " + path.string();
    } else if (now->content != was.content) {
      changed = std::string(now->type == fs::file_type::symlink ? "link target" : "content or time") +
                " changed outside the destination: " + path.string();
    }
    return std::nullopt;
  };
  // The one file the module may write beside the archive: the list of
  // delta targets whose base did not match (written under a temporary name
  // and renamed, which moves the box folder's time).
  const fs::path sideFile = unpatchedList();
  std::error_code error;
  const bool sideFileWritten = !sideFile.empty() && fs::is_regular_file(fs::symlink_status(sideFile, error));
  for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (it->path() == destination_) {
      it.disable_recursion_pending();
      seen.insert(destination_);
      continue;
    }
    if (sideFileWritten && it->path() == sideFile) continue;
    if (sideFileWritten && it->path() == box_) {
      seen.insert(box_);
      continue;
    }
    if (std::optional<std::string> found = compare(it->path())) return found;
  }
  if (error) return "cannot walk the sandbox: " + error.message();
  for (const auto& [path, entry] : outsideEntries_) {
    if (!seen.contains(path)) return "vanished outside the destination: " + path.string();
  }
  if (changed) return changed;
  // The root itself, last: its time moves with any entry made in it.
  seen.clear();
  compare(root_);
  return changed;
}

fs::path Sandbox::unpatchedList() const {
  return archive_.empty() ? fs::path() : fs::path(archive_.string() + ".unpatched");
}

bool Sandbox::isInsideDestination(const fs::path& resolved) const {
  auto inside = destination_.begin();
  auto candidate = resolved.begin();
  for (; inside != destination_.end(); ++inside, ++candidate) {
    if (candidate == resolved.end() || *candidate != *inside) return false;
  }
  return true;
}

std::optional<std::string> Sandbox::verifyDestination() const {
  struct stat own {};
  if (::lstat(destination_.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) {
    return "the destination is no longer a folder: " + destination_.string();
  }
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(destination_, error); !error && it != fs::end(it);
       it.increment(error)) {
    const fs::path& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    const fs::file_type type = typeOf(info.st_mode);
    if (type == fs::file_type::symlink) {
      std::error_code readError;
      const fs::path target = fs::read_symlink(path, readError);
      if (readError) return "unreadable symbolic link in the destination: " + path.string();
      const fs::path candidate = target.is_absolute() ? target : path.parent_path() / target;
      // Resolved through every link that exists, the missing rest taken
      // as written: where the link leads now, or would once its missing
      // folders are made. A loop cannot be resolved and leads nowhere; its
      // path as written is judged instead.
      std::error_code resolveError;
      fs::path resolved = fs::weakly_canonical(candidate, resolveError);
      if (resolveError) resolved = candidate.lexically_normal();
      if (!isInsideDestination(resolved)) {
        return "symbolic link in the destination leads outside it: " + path.string() + " -> " +
               target.string() + " (resolves to " + resolved.string() + ")";
      }
      continue;
    }
    if (type == fs::file_type::regular && outsideInodes_.contains({info.st_dev, info.st_ino})) {
      return "file in the destination is a hard link of a file outside it: " + path.string();
    }
    if (type != fs::file_type::regular && type != fs::file_type::directory) {
      return std::string(typeName(type)) + " in the destination (the module refuses them): " + path.string();
    }
    if ((info.st_mode & (S_ISUID | S_ISGID)) != 0) {
      return "set-id file in the destination (the module refuses them): " + path.string();
    }
  }
  if (error) return "cannot walk the destination: " + error.message();
  return std::nullopt;
}

void Sandbox::reset() {
  std::error_code error;
  // Folders from the archive may lack search or write permission for
  // their owner; root ignores that, anyone else could not empty them.
  for (auto it = fs::recursive_directory_iterator(destination_, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0700);
  }
  error.clear();
  ::chmod(destination_.c_str(), 0700);
  fs::remove_all(destination_, error);
  if (error) brokenSandbox("cannot empty " + destination_.string() + ": " + error.message());
  if (!fs::create_directory(destination_, error)) brokenSandbox("cannot make " + destination_.string());
  if (!archive_.empty()) {
    fs::remove(archive_, error);
    fs::remove(unpatchedList(), error);
  }
  archive_.clear();
}
