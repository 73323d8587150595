// Files the operator tool writes into a server tree appear whole or not at
// all: each is written under a temporary name beside its target and renamed
// over it once complete. Single-threaded tool code.
#ifndef LAUNCHER_TOOLS_PATCHPUB_ATOMIC_FILE_H
#define LAUNCHER_TOOLS_PATCHPUB_ATOMIC_FILE_H

#include <filesystem>
#include <string>

namespace publish {

// The temporary name used for target while it is being written.
std::filesystem::path temporaryFor(const std::filesystem::path& target);

// Writes contents to target through a temporary file; false with *error set
// when any step fails (the temporary file is then removed).
bool writeFileAtomically(const std::filesystem::path& target, const std::string& contents, std::string* error,
                         std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write |
                                                              std::filesystem::perms::group_read |
                                                              std::filesystem::perms::others_read);

// Renames a finished temporary file over target (creating target's folder);
// removes the temporary file on failure.
bool commitFile(const std::filesystem::path& temporary, const std::filesystem::path& target,
                std::string* error);

std::string readWholeFile(const std::filesystem::path& path, bool* ok);

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_ATOMIC_FILE_H
