// Reading the launcher's INI settings files (launcher/operator.cfg,
// launcher/player.cfg) into a property tree: a bounded read of a regular
// file (a FIFO or a device in its place, or a huge file a patch put there,
// must not hang or exhaust the launcher), then the property tree's INI
// reader. Each caller turns a rejection into its own diagnostics line and
// its own defaults.
//
// Called by OperatorSettings::load and loadPlayerSettings, on whichever
// thread loads them; no state.
#ifndef LAUNCHER_OPTIONS_BOUNDED_INI_H
#define LAUNCHER_OPTIONS_BOUNDED_INI_H

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop

#include <string>

enum class IniFile {
  kMissing,   // nothing at the path: the caller's defaults, silently
  kRead,      // tree holds the file
  kRejected,  // why says why ("the file cannot be read (...)", "the file is rejected as a whole (...)")
};

// A dangling symbolic link at path counts as missing when followLinks is
// set, else as a file that cannot be read. The reader's messages in why
// name the fault and the line, never the line's text, so no secret in the
// file passes through them.
IniFile readIniFile(const std::string& path, bool followLinks, boost::property_tree::ptree& tree,
                    std::string& why);

#endif  // LAUNCHER_OPTIONS_BOUNDED_INI_H
