/*
 * Turns the text of an update index into a list of entries and such a list back into text. To
 * change an index, read it, apply putEntry and format the result; saving the text is left to the
 * caller. Entries do not carry their section numbers, which follow from list position and are
 * given out afresh at each formatting.
 */
#include "update_index_writer.h"

#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace publish {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

bool readPublishedIndex(const fs::path& path, std::vector<PublishedEntry>& entries, std::string* error) {
  entries.clear();
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  // A number that is no number throws from get<int> as well as a malformed
  // file from read_ini: both are a file that cannot be read as an index.
  try {
    pt::ptree tree;
    pt::ini_parser::read_ini(path.string(), tree);
    int count = tree.get<int>("updateinfo.updateindex", 0);
    // updateindex bounds the sections looked up, and a gap is skipped. With updateindex=3 and only
    // sections 1 and 3, two entries result, which publishedIndexText would number 1 and 2.
    for (int i = 1; i <= count; ++i) {
      auto section = tree.get_child_optional(std::to_string(i));
      if (!section) continue;
      PublishedEntry entry;
      entry.version = section->get<int>("version", 0);
      entry.torrentUrl = section->get<std::string>("torrenturl", "");
      entry.fileUrl = section->get<std::string>("fileurl", "");
      entry.subFileUrl = section->get<std::string>("subfileurl", "");
      entry.validation = section->get<std::string>("validation", "");
      entries.push_back(std::move(entry));
    }
  } catch (const pt::ptree_error& e) {
    // Drops the entries read before the failure, so the caller is not left with part of an index.
    entries.clear();
    if (error != nullptr) *error = "cannot read the update index " + path.string() + ": " + e.what();
    return false;
  }
  return true;
}

std::string publishedIndexText(const std::vector<PublishedEntry>& entries) {
  std::ostringstream out;
  out << "[updateinfo]\nupdateindex=" << entries.size() << "\n";
  int section = 0;
  for (const PublishedEntry& entry : entries) {
    out << "\n[" << ++section << "]\n"
        << "version=" << entry.version << "\n"
        << "torrenturl=" << entry.torrentUrl << "\n"
        << "fileurl=" << entry.fileUrl << "\n"
        << "subfileurl=" << entry.subFileUrl << "\n"
        << "validation=" << entry.validation << "\n";
  }
  return out.str();
}

void putEntry(std::vector<PublishedEntry>& entries, const PublishedEntry& entry) {
  for (PublishedEntry& existing : entries) {
    if (existing.version == entry.version) {
      // Replacing in place keeps the entry's position, and with it its section number.
      existing = entry;
      return;
    }
  }
  entries.push_back(entry);
}

}  // namespace publish
