// System and memory information for report records: the version code and
// name of the system, the "OSInfo" text, the "IPAddress" text and the
// memory text of the "MemInfo = " context.
//
// Free functions without state; each asks the system afresh. Called by the
// report record code on whatever thread completes a record (in the launcher
// that is the crash reporter process). Not for signal handlers.
#ifndef LAUNCHER_REPORT_SYSTEM_INFO_H
#define LAUNCHER_REPORT_SYSTEM_INFO_H

#include <cstdint>
#include <string>

#include "platform/system_facts.h"

// The version codes 0 to 13 of the version table, from the major and minor
// version numbers; a pair not in the table gives 0.
int32_t osVersionCodeFor(uint32_t major, uint32_t minor);
// The name of a code: "OS_UNKNOWN", "OS_95", ... ; empty for 12, 13 and
// codes outside the table.
std::wstring osName(int32_t code);

// The code of the running system. This platform has no entry in the table,
// so it is always 0 ("OS_UNKNOWN").
int32_t osVersionCode();

// "<name> ServicePack : <description>", where the slot carries the
// distribution name and kernel release (at most 127 characters).
std::wstring osInfoText();

// The first IPv4 address of the host name, or "(null)".
std::wstring localAddressText();

// Appends the memory text. processForm chooses the five-line form with the
// process's own figures; without it the machine's memory load in percent
// is given instead (the form for systems without per-process figures).
void appendMemoryText(std::wstring& text, const platform::MemoryFigures& figures, bool processForm);
// Appends the memory text of this machine and of process `processId` (0:
// this one): the kernel gives per-process figures, so always the five-line
// form.
void memoryText(std::wstring& text, int processId = 0);

#endif  // LAUNCHER_REPORT_SYSTEM_INFO_H
