// Sandbox: the per-process folder in which fuzz_archive_module extracts,
// and the watch over everything in it that is not the destination.
//
//   <root>/                   nothing may appear, change or vanish here
//   <root>/root_canary.txt
//   <root>/box/               the archive's folder, the destination's parent
//   <root>/box/box_canary.txt
//   <root>/box/<archive>      the input, written by writeArchive
//   <root>/box/<archive>.unpatched  the module's list of delta targets whose
//                             base did not match: the only entry it may add
//                             outside the destination (and with it move
//                             the box folder's time)
//   <root>/box/dest/          the destination, fresh for every input
//   <root>/box/outside/       the destination's sibling: files, a folder, a link
//
// Per input: writeArchive, then snapshot (records every entry outside the
// destination: type, mode, link count, content or link target, inode),
// then the extraction, then verify (walks the whole root), then reset
// (empties the destination, removes the archive).
//
// Used by the one fuzzing thread; the root is made with mkdtemp, so
// processes running at once (libFuzzer -jobs/-fork) never share one.
#ifndef LAUNCHER_FUZZ_ARCHIVE_SANDBOX_H
#define LAUNCHER_FUZZ_ARCHIVE_SANDBOX_H

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

class Sandbox {
 public:
  // Makes the folders under $TMPDIR (else /tmp); aborts when it cannot.
  Sandbox();
  // Removes the root (not reached when a finding aborts the process, so
  // the evidence stays on disk).
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& box() const { return box_; }
  const std::filesystem::path& destination() const { return destination_; }
  const std::filesystem::path& outside() const { return outside_; }

  // Writes the bytes as <root>/box/<fileName>; false when the file system
  // refuses (the caller aborts: the sandbox is broken, not the module).
  bool writeArchive(const std::string& fileName, std::string_view bytes);

  void snapshot();

  // The first violation found, as a message; nullopt when the extraction
  // kept to its destination: nothing outside it was created, removed or
  // changed (content, type, mode, link count, link target), no symbolic
  // link inside it resolves outside it, no file inside it is a hard link
  // of a file outside, and nothing inside it is a device, FIFO, socket or
  // set-id file (the module refuses those).
  std::optional<std::string> verify() const;

  // Empties the destination (restoring search permission on folders an
  // archive made unreadable) and removes the archive. Aborts when the
  // destination cannot be made empty again.
  void reset();

 private:
  struct Entry {
    std::filesystem::file_type type = std::filesystem::file_type::none;
    mode_t mode = 0;
    nlink_t links = 0;
    std::string content;  // regular file: its bytes; symbolic link: its target
  };

  static std::optional<Entry> describe(const std::filesystem::path& path);
  std::optional<std::string> verifyOutside() const;
  std::optional<std::string> verifyDestination() const;
  bool isInsideDestination(const std::filesystem::path& resolved) const;
  // "<archive>.unpatched", the module's list of delta targets left as they
  // were; empty before writeArchive.
  std::filesystem::path unpatchedList() const;

  std::filesystem::path root_;
  std::filesystem::path box_;
  std::filesystem::path destination_;
  std::filesystem::path outside_;
  std::filesystem::path archive_;  // empty until writeArchive
  // Every path under the root but outside the destination, as last
  // snapshotted, and the (device, inode) of each regular file among them.
  std::map<std::filesystem::path, Entry> outsideEntries_;
  std::set<std::pair<dev_t, ino_t>> outsideInodes_;
};

#endif  // LAUNCHER_FUZZ_ARCHIVE_SANDBOX_H
