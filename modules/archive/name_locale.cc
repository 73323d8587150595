#include "name_locale.h"

#include <archive_entry.h>

#include "platform/file_names.h"

namespace archive_module {

const char* NameLocale::path(archive_entry* entry) const {
  return locale_.active() ? archive_entry_pathname(entry) : archive_entry_pathname_utf8(entry);
}

const char* NameLocale::hardlinkTarget(archive_entry* entry) const {
  return locale_.active() ? archive_entry_hardlink(entry) : archive_entry_hardlink_utf8(entry);
}

const char* NameLocale::symlinkTarget(archive_entry* entry) const {
  return locale_.active() ? archive_entry_symlink(entry) : archive_entry_symlink_utf8(entry);
}

bool NameLocale::diskPath(const std::string& name, std::string& disk) {
  return platform::nameForFileCalls(name, disk);
}

}  // namespace archive_module
