// InstallationBounds: whether a name from the operator's file list stays
// inside the installation folder, so that the file check never opens, writes
// or downloads anything elsewhere. A name leads outside when it is absolute,
// when one of its components is "..", or when a symbolic link on its way (a
// folder or the file itself) resolves to a place outside the folder.
//
// Owned by one file check; its workers call contains() from several threads
// at once. Resolved folders are cached for the check's lifetime, so each
// folder of the installation is resolved once.
#ifndef LAUNCHER_ENGINE_INSTALLATION_BOUNDS_H
#define LAUNCHER_ENGINE_INSTALLATION_BOUNDS_H

#include <mutex>
#include <string>
#include <unordered_map>

// The test on the text alone: relative and without a ".." component.
bool nameStaysInside(const std::wstring& name);

class InstallationBounds {
 public:
  // root: the installation folder, as work paths begin with it.
  explicit InstallationBounds(const std::wstring& root);

  // nameStaysInside, and no link on the way to root + "/" + name leads
  // outside. Parts of the way that do not exist yet are inside: the repair
  // creates them as plain folders.
  bool contains(const std::wstring& name);

 private:
  bool folderInside(const std::string& relativeFolder);
  bool resolvedInside(const std::string& resolved) const;

  const std::string root_;  // narrow, as given
  std::string realRoot_;    // root_ with every link resolved; set in the constructor
  std::mutex mutex_;
  std::unordered_map<std::string, bool> folders_;  // guarded by mutex_: relative folder -> inside
};

#endif  // LAUNCHER_ENGINE_INSTALLATION_BOUNDS_H
