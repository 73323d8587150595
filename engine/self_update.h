// The launcher's self-update: keeps "varno.exe" of the installation current
// against the sealed digest that the local list launcher/clone/launcher.cfg
// carries for "/varno.exe". A file that does not match is fetched from the
// launcher path of the update servers into "varno.exe.temp", verified
// against the same digest and only then moved over the installed file. The
// switch LAUNCHER_UPDATE.USE of data/internal.txt turns the task off.
//
// The first task the engine queues; runs on the logic thread, which alone
// touches these files meanwhile. Stateless between runs.
#ifndef LAUNCHER_ENGINE_SELF_UPDATE_H
#define LAUNCHER_ENGINE_SELF_UPDATE_H

#include <map>
#include <string>

#include "engine/http_fetch.h"

// name -> sealed digest of each child of the "filelist" element, a later
// entry replacing an earlier one of the same name; a missing attribute reads
// as empty. Empty when the file cannot be read, is not well-formed XML or has
// no "filelist" element.
std::map<std::string, std::string> readCloneList(const std::string& path);

// True but for a full disk (less than kNearlyFullBytes free after a failed
// replacement, reported as disk_space.h says): no other outcome of the
// self-update stops the update tasks behind it. A program file that was not replaced is logged with the
// reason (the fetch logs its own lines before). The temporary file is gone after every run that did not
// replace the target.
bool runSelfUpdate(const FetchContext& context);

#endif  // LAUNCHER_ENGINE_SELF_UPDATE_H
