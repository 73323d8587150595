// The launcher's self-update: keeps "varno.exe" of the installation current
// against the sealed digest that the local list launcher/clone/launcher.cfg
// carries for "/varno.exe". A file that does not match is fetched from the
// launcher path of the update servers into "varno.exe.temp", verified
// against the same digest and only then moved over the installed file. The
// switch LAUNCHER_UPDATE.USE of data/internal.txt turns the task off.
//
// Signed mode (context.manifest set): the file must also match the release
// manifest's "Update/Files_2/pure/varno.exe", both digests from one read;
// the download is cut off at the listed size, or at maxProgramBytes when the
// manifest lists more (runSelfUpdate below). A manifest that lists no
// program file means none is published: nothing is fetched.
//
// The first task the engine queues; runs on the logic thread, which alone
// touches these files meanwhile. Stateless between runs.
#ifndef LAUNCHER_ENGINE_SELF_UPDATE_H
#define LAUNCHER_ENGINE_SELF_UPDATE_H

#include <cstdint>
#include <map>
#include <string>

#include "engine/http_fetch.h"

// name -> sealed digest of each child of the "filelist" element, a later
// entry replacing an earlier one of the same name; a missing attribute reads
// as empty. Empty when the file cannot be read, is refused by readBoundedXml
// (not a regular file, over kMaxXmlFileBytes, nested deeper than
// kMaxXmlDepth), is not well-formed XML or has no "filelist" element.
std::map<std::string, std::string> readCloneList(const std::string& path);

// True but for a full disk (less than kNearlyFullBytes free after a failed
// replacement, reported as disk_space.h says) and, signed, a download that
// is not the listed program file ("UPDATE_ERROR.code : 18", with the
// "release check fail" line): no other outcome of the self-update stops the
// update tasks behind it. A program file that was not replaced is logged
// with the reason (the fetch logs its own lines before). The temporary file
// is gone after every run that did not replace the target.
//
// Unsigned, the download is cut off at maxProgramBytes (the program file's
// size is known only in signed mode); a cut-off download is a failed one,
// and the installed program stays. Signed, at the listed size, never above
// maxProgramBytes. Tests pass a small cap.
bool runSelfUpdate(const FetchContext& context, uint64_t maxProgramBytes = kMaxProgramBytes);

#endif  // LAUNCHER_ENGINE_SELF_UPDATE_H
