#include "options/bounded_ini.h"

// GCC's flow analysis sees "potential null" dereferences inside the
// container that backs the property tree once read_ini is inlined here; the
// pointers are never null, and the warning is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/property_tree/ini_parser.hpp>
#pragma GCC diagnostic pop

#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/file_bytes.h"

IniFile readIniFile(const std::string& path, bool followLinks, boost::property_tree::ptree& tree,
                    std::string& why) {
  std::error_code statusError;
  std::filesystem::file_status status = followLinks ? std::filesystem::status(path, statusError)
                                                    : std::filesystem::symlink_status(path, statusError);
  if (status.type() == std::filesystem::file_type::not_found) return IniFile::kMissing;
  std::string fileText;
  if (!platform::readFileBytes(path, fileText)) {
    why = "the file cannot be read (not a regular file, larger than " +
          std::to_string(platform::kMaxSettingsFileBytes) + " bytes, or unreadable)";
    return IniFile::kRejected;
  }
  try {
    std::istringstream text(fileText);
    boost::property_tree::ini_parser::read_ini(text, tree);
  } catch (const boost::property_tree::file_parser_error& error) {
    std::string where = error.line() > 0 ? "line " + std::to_string(error.line()) + ": " : std::string();
    why = "the file is rejected as a whole (" + where + error.message() + ")";
    return IniFile::kRejected;
  } catch (const boost::property_tree::ptree_error&) {
    why = "the file is rejected as a whole";
    return IniFile::kRejected;
  }
  return IniFile::kRead;
}
