// The update index as the operator publishes it ("urlinfo_new.ini"): an
// "updateinfo" section with the entry count, then sections 1 to N, each with
// version, torrenturl, fileurl, subfileurl and validation.
#ifndef LAUNCHER_TOOLS_PATCHPUB_UPDATE_INDEX_WRITER_H
#define LAUNCHER_TOOLS_PATCHPUB_UPDATE_INDEX_WRITER_H

#include <filesystem>
#include <string>
#include <vector>

namespace publish {

struct PublishedEntry {
  int version = 0;
  std::string torrentUrl;
  std::string fileUrl;
  std::string subFileUrl;
  std::string validation;
};

// Entries in file order. A missing file gives an empty list and true; a file
// that exists but cannot be read as an index gives false.
bool readPublishedIndex(const std::filesystem::path& path, std::vector<PublishedEntry>& entries,
                        std::string* error);

std::string publishedIndexText(const std::vector<PublishedEntry>& entries);

// Replaces the entry of the same version, or appends a new one.
void putEntry(std::vector<PublishedEntry>& entries, const PublishedEntry& entry);

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_UPDATE_INDEX_WRITER_H
