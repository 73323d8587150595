// The self-update's clone list ("launcher/clone/launcher.cfg" of an
// installation): a filelist XML document with one child per kept file,
// carrying its name (with a leading "/") and its sealed digest.
#ifndef LAUNCHER_TOOLS_PATCHPUB_CLONE_LIST_H
#define LAUNCHER_TOOLS_PATCHPUB_CLONE_LIST_H

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace publish {

// name -> sealed digest, in document order.
using CloneEntries = std::vector<std::pair<std::string, std::string>>;

std::string cloneListText(const CloneEntries& entries);

bool writeCloneList(const std::filesystem::path& output, const CloneEntries& entries, std::string* error);

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_CLONE_LIST_H
