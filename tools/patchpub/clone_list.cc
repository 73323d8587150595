/*
 * Builds the clone list as an XML tree in memory, turns it into tab-indented text and stores that
 * through writeFileAtomically.
 */
#include "clone_list.h"

#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "atomic_file.h"

namespace publish {

namespace pt = boost::property_tree;

std::string cloneListText(const CloneEntries& entries) {
  pt::ptree tree;
  pt::ptree& list = tree.put_child("filelist", pt::ptree());
  for (const auto& [name, check] : entries) {
    pt::ptree file;
    file.put("<xmlattr>.name", name);
    file.put("<xmlattr>.check", check);
    // add_child appends a further "file" element each time, so entries keep their order and
    // repeated names stay separate.
    list.add_child("file", file);
  }
  std::ostringstream xml;
  pt::write_xml(xml, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
  return xml.str();
}

bool writeCloneList(const std::filesystem::path& output, const CloneEntries& entries, std::string* error) {
  return writeFileAtomically(output, cloneListText(entries), error);
}

}  // namespace publish
