// Entry paths of one archive that differ only in letter case ("Data/a.txt"
// and "data/b.txt", "README" and "readme"). On Windows they name one file
// or folder, so the later entry would land on the earlier one's place (or
// fail, a file where a folder is); here they would be two. Such an archive
// is refused on every system, so one archive gives the same installation
// on both: the first spelling of a name, and of every folder above it, is
// the only one the archive may use. Entries repeating a path exactly are
// not collisions (the later one replaces the earlier, as always).
// Case is compared as platform::caseKey does.
//
// One per extraction, on the thread running it.
#ifndef LAUNCHER_MODULES_ARCHIVE_CASE_COLLISIONS_H
#define LAUNCHER_MODULES_ARCHIVE_CASE_COLLISIONS_H

#include <string>
#include <unordered_map>

namespace archive_module {

class CaseCollisions {
 public:
  // Records path (normalised) and the folders above it. False when it, or
  // a folder above it, differs only in case from one recorded before.
  bool admit(const std::string& path);

 private:
  std::unordered_map<std::string, std::string> spellings_;  // case key -> first spelling
};

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_CASE_COLLISIONS_H
