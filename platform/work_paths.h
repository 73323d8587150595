// Local paths of the installation and the small file operations every
// update task shares. The installation folder is the process's current
// directory; a work path is that folder, "/", then a relative path written
// with forward slashes. Nothing is normalised and nothing is cached.
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_WORK_PATHS_H
#define LAUNCHER_PLATFORM_WORK_PATHS_H

#include <string>

std::wstring currentDirectory();
// currentDirectory(), "/", relative.
std::wstring workPath(const std::wstring& relative);
// False only when the file, or a folder on its way, does not exist. Any other
// failure to open it (permission denied, a folder, a lock) counts as present.
// The content is never read.
bool fileExists(const std::wstring& path);
// Creates every missing folder of path, the last component included; "/"
// separates the folders. Results are ignored: existing folders pass
// silently, failures are not reported.
void createDirectories(const std::wstring& path);

#endif  // LAUNCHER_PLATFORM_WORK_PATHS_H
