// The crash report. At static initialisation crash_handler.cc installs a
// handler for the fatal signals (segmentation fault, bus error, illegal
// instruction, arithmetic fault, abort) on an alternate signal stack, and a
// terminate handler for uncaught exceptions; both lead to the crash filter.
// It appends a text report (UTF-16LE) to the report file beside the
// executable, hands the crash texts to the crash reporter program beside
// the executable, which posts the crash record, and ends the process with
// the fault's signal. The previous handlers are put back at exit.
//
// The crash path works from async-signal-safe calls only: everything that
// needs the heap or locks runs in the reporter process, and the reporter
// gets a bounded time. A crash on a second thread while the first is being
// handled waits for the first to end the process.
//
// setReporterSettings is called by a program before any thread it starts
// could crash (tests and tools); without it the reporter reads the
// installation's settings itself (it runs in the launcher's current
// directory).
#ifndef LAUNCHER_REPORT_CRASH_HANDLER_H
#define LAUNCHER_REPORT_CRASH_HANDLER_H

#include <string>

#include "report/report_settings.h"

namespace crash {

// File name of the crash reporter program, looked for beside the executable.
inline constexpr const char* kReporterName = "crash_reporter";
// Seconds the crashing process waits for the reporter before ending it.
inline constexpr int kReporterSeconds = 5;

// The report file of an executable: its file name's extension replaced by
// "RPT", or ".RPT" appended when the file name has none.
std::string reportFilePathFor(const std::string& executable);

// Hands these settings to the reporter on the command line.
void setReporterSettings(const ReportSettings& settings);

}  // namespace crash

#endif  // LAUNCHER_REPORT_CRASH_HANDLER_H
