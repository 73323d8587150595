#include "report/crash_handler.h"

#include <atomic>
#include <cstring>

#include "platform/crash_stack.h"
#include "platform/process_list.h"
#include "platform/text_encoding.h"
#include "report/crash_text.h"

namespace crash {
namespace {

using platform::CrashFrame;
using platform::CrashRegisters;
using platform::kAddressDigits;
using platform::Region;

// Room for a path in UTF-8, on every system.
constexpr size_t kPathBytes = 4096;
constexpr int kDumpSize = 2048;
// A runaway recursion chains hundreds of thousands of frames; the report
// keeps the innermost ones.
constexpr int kMaxFrames = 256;
constexpr int kOtherCrashWaitSeconds = 2 * kReporterSeconds + 5;
constexpr const char* kRule = "===========================================================\n";

// Written at installation (and by setReporterSettings before threads run);
// only read on the crash path.
char gReportPath[kPathBytes + 8];
char gExecutablePath[kPathBytes];
char gReporterPath[kPathBytes + 32];
char gServerArgument[1024];
char gCodeArgument[1024];
char* gReporterArguments[6];
long gUtcOffsetSeconds = 0;

std::atomic<long> gCrashingThread{0};  // the thread handling a crash; 0 when none
std::atomic<bool> gCrashHandled{false};

// The texts of one report, built once and written to the file and to the
// reporter. Static, so the crash path needs little stack; used only by the
// thread that owns gCrashingThread.
char gTimeStorage[64];
char gFaultStorage[kPathBytes + 128];
char gFaultContextStorage[128];
char gRegisterStorage[2048];
char gCallStackStorage[kMaxFrames * (kPathBytes / 8 + 64) + 256];
CrashFrame gFrames[kMaxFrames];
char gDumpStorage[kDumpSize * 3 + (kDumpSize / 16) * 24 + 128];
char gRegionStorage[2048];
char gModule[kPathBytes];

void writeAll(int fd, const TextBuffer& text) { writeUtf16(fd, text.data(), text.size()); }

// Local time from the offset taken at installation: localtime itself is
// not safe in a signal handler.
void formatTime(TextBuffer& out) {
  long long seconds = platform::crashClockSeconds() + gUtcOffsetSeconds;
  long long days = seconds / 86400;
  long long secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long dayOfEra = days - era * 146097;
  long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  long long monthIndex = (5 * dayOfYear + 2) / 153;
  long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const auto two = [&out](long long value) {
    if (value < 10) out.text("0");
    out.decimal(value);
  };
  if (year < 1000) out.text("0");
  out.decimal(year).text("-");
  two(month);
  out.text("-");
  two(day);
  out.text(" [");
  two(secondOfDay / 3600);
  out.text(":");
  two(secondOfDay / 60 % 60);
  out.text(":");
  two(secondOfDay % 60);
  out.text("]");
}

void logicalLine(uintptr_t address, unsigned& section, uint64_t& offset) {
  section = 0;
  offset = 0;
  gModule[0] = '\0';
  if (!platform::logicalAddress(address, gModule, sizeof gModule, section, offset)) {
    section = 0;
    offset = 0;
    gModule[0] = '\0';
  }
}

// The address-sized registers with kAddressDigits digits: 16 on x86-64,
// 8 for the 32-bit Windows build.
void formatRegisters(const CrashRegisters& r, TextBuffer& out) {
  out.text("\nRegisters:\n");
  for (int i = 0; i < r.generalCount; ++i)
    out.text(r.general[i].name).hex(r.general[i].value, kAddressDigits).text("\n");
  out.text("CS:")
      .text(r.instructionName)
      .text(":")
      .hex(r.cs, 4)
      .text(":")
      .hex(r.instruction, kAddressDigits)
      .text("\n");
  out.text("SS:").text(r.stackName).text(":").hex(r.ss, 4).text(":").hex(r.stack, kAddressDigits);
  out.text("  ").text(r.frameName).text(":").hex(r.frame, kAddressDigits).text("\n");
  out.text("FS:").hex(r.fs, 4).text("  GS:").hex(r.gs, 4).text("\n");
  out.text("Flags:").hex(r.flags, 8).text("\n");
}

void callStackLine(uintptr_t code, uintptr_t frame, TextBuffer& out) {
  unsigned section;
  uint64_t offset;
  logicalLine(code, section, offset);
  out.hex(code, kAddressDigits).text("  ").hex(frame, kAddressDigits).text("  ").hex(section, 4).text(":");
  out.hex(offset, kAddressDigits).text(" ").text(gModule).text("\n");
}

// The column heads line up over addresses of either width.
void formatCallStack(const platform::CrashContext& context, TextBuffer& out) {
  if (kAddressDigits == 16) {
    out.text("Address           Frame             Logical addr          Module\n");
  } else {
    out.text("Address   Frame     Logical addr  Module\n");
  }
  const int count = platform::crashFrames(context, gFrames, kMaxFrames);
  for (int i = 0; i < count; ++i) callStackLine(gFrames[i].code, gFrames[i].frame, out);
}

void formatRegion(const Region& region, uintptr_t address, TextBuffer& out) {
  const size_t page = 4096;
  out.text("\n").text(kRule);
  if (region.mapped) {
    out.text("BaseAddress : ").hex(region.start, kAddressDigits).text("\n");
    out.text("RegionSize : ").hex(region.end - region.start, kAddressDigits).text("\n");
    out.text("Protect : ").text(region.permissions).text("\n");
    out.text("Offset : ").hex(region.offset, kAddressDigits).text("\n");
    out.text("Mapped : ").text(region.path[0] != '\0' ? region.path : "(anonymous)").text("\n");
  } else {
    uintptr_t base = address & ~(page - 1);
    out.text("BaseAddress : ").hex(base, kAddressDigits).text("\n");
    out.text("RegionSize : ").hex(region.end > base ? region.end - base : 0, kAddressDigits).text("\n");
    out.text("State : MEM_FREE\n");
  }
  out.text(kRule);
}

// 2,048 bytes upwards from the stack pointer, region by region; at the
// first address that cannot be read the region's block ends the dump.
void formatStackDump(uintptr_t stackPointer, TextBuffer& dump, TextBuffer& regionBlock) {
  dump.text("\nStackBase: ").hex(stackPointer, kAddressDigits).text("\nDumpSize: ").decimal(kDumpSize);
  uintptr_t position = stackPointer;
  int remaining = kDumpSize;
  while (remaining > 0) {
    Region region;
    bool known = platform::findRegion(position, region);
    unsigned char bytes[kDumpSize];
    size_t take = 0;
    if (known && region.readable()) {
      uintptr_t available = region.end - position;
      take = static_cast<size_t>(remaining) < available ? static_cast<size_t>(remaining) : available;
      if (!platform::readMemory(position, bytes, take)) take = 0;
    }
    if (take == 0) {
      if (known) formatRegion(region, position, regionBlock);
      return;
    }
    for (size_t i = 0; i < take; ++i) {
      if (remaining % 16 == 0) dump.text("\n0x").hex(position, kAddressDigits).text(": ");
      dump.hex(bytes[i], 2).text(" ");
      ++position;
      --remaining;
    }
  }
}

// Writes the report, then starts the reporter beside the executable with
// the crash texts and waits for it, at most kReporterSeconds.
void crashFilter(const platform::CrashContext& context) {
  const long self = platform::crashThreadId();
  long expected = 0;
  if (!gCrashingThread.compare_exchange_strong(expected, self)) {
    // A fault inside the handler itself ends at once; a crash on another
    // thread waits for the first crash to end the process.
    if (expected == self) return;
    for (int waited = 0; waited < kOtherCrashWaitSeconds * 100; ++waited)
      platform::crashSleepMilliseconds(10);
    return;
  }
  if (gCrashHandled) return;

  const int file = platform::openCrashReport(gReportPath);
  if (file < 0) return;

  const CrashRegisters registers = platform::crashRegisters(context);
  TextBuffer time(gTimeStorage, sizeof gTimeStorage);
  TextBuffer fault(gFaultStorage, sizeof gFaultStorage);
  TextBuffer faultContext(gFaultContextStorage, sizeof gFaultContextStorage);
  TextBuffer registerText(gRegisterStorage, sizeof gRegisterStorage);
  TextBuffer callStack(gCallStackStorage, sizeof gCallStackStorage);
  TextBuffer dump(gDumpStorage, sizeof gDumpStorage);
  TextBuffer region(gRegionStorage, sizeof gRegionStorage);

  formatTime(time);
  unsigned section;
  uint64_t offset;
  const auto instruction = static_cast<uintptr_t>(registers.instruction);
  logicalLine(instruction, section, offset);
  fault.text("Fault address:  ").hex(instruction, kAddressDigits).text(" ").hex(section, 2).text(":");
  fault.hex(offset, kAddressDigits).text(" ").text(gModule).text("\n");
  faultContext.hex(instruction, kAddressDigits).text(" ").hex(section, 2).text(":");
  faultContext.hex(offset, kAddressDigits).text("\n");
  formatRegisters(registers, registerText);
  formatCallStack(context, callStack);
  formatStackDump(static_cast<uintptr_t>(registers.stack), dump, region);

  const auto plain = [file](const char* text) { writeUtf16(file, text, std::strlen(text)); };
  plain("ExceptionTime: ");
  writeAll(file, time);
  plain("\n");
  writeAll(file, fault);
  writeAll(file, registerText);
  plain("\nCall stack:\n");
  writeAll(file, callStack);
  plain("\n");
  plain("StackDump:");
  writeAll(file, dump);
  writeAll(file, region);
  plain("\n");
  platform::closeCrashReport(file);

  const TextBuffer* contexts[] = {&time, &faultContext, &registerText, &callStack, &dump};
  platform::CrashText texts[5];
  for (int i = 0; i < 5; ++i) texts[i] = {contexts[i]->data(), contexts[i]->size()};
  platform::runCrashReporter(gReporterPath, gReporterArguments, texts, 5, kReporterSeconds);
  gCrashHandled = true;
}

void buildReporterArguments() {
  int count = 0;
  gReporterArguments[count++] = gReporterPath;
  if (gServerArgument[0] != '\0' || gCodeArgument[0] != '\0') {
    static char serverFlag[] = "--server";
    static char codeFlag[] = "--code";
    gReporterArguments[count++] = serverFlag;
    gReporterArguments[count++] = gServerArgument;
    gReporterArguments[count++] = codeFlag;
    gReporterArguments[count++] = gCodeArgument;
  }
  gReporterArguments[count] = nullptr;
}

bool install() {
  if (!platform::crashExecutablePath(gExecutablePath, sizeof gExecutablePath)) return false;
  std::string reportPath = reportFilePathFor(gExecutablePath);
  if (reportPath.size() >= sizeof gReportPath) return false;
  std::memcpy(gReportPath, reportPath.c_str(), reportPath.size() + 1);
  std::string folder(gExecutablePath);
  folder.resize(folder.rfind('/') + 1);
  // "crash_reporter" here, "crash_reporter.exe" on Windows.
  std::string reporter = folder + platform::executableFileName(kReporterName);
  if (reporter.size() >= sizeof gReporterPath) return false;
  std::memcpy(gReporterPath, reporter.c_str(), reporter.size() + 1);
  buildReporterArguments();

  gUtcOffsetSeconds = platform::localUtcOffsetSeconds();
  if (!platform::initMemoryReader()) return false;
  installCrashStack();
  return platform::installCrashHooks(&crashFilter);
}

// Installed before the entry runs, as the design wants.
[[maybe_unused]] const bool kInstalled = install();

}  // namespace

std::string reportFilePathFor(const std::string& executable) {
  size_t nameStart = executable.rfind('/');
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  size_t dot = executable.rfind('.');
  // Only a dot inside the file name, and not its first character, starts
  // an extension: "launcher" gives "launcher.RPT", never the program itself.
  if (dot == std::string::npos || dot <= nameStart) return executable + ".RPT";
  return executable.substr(0, dot + 1) + "RPT";
}

void setReporterSettings(const ReportSettings& settings) {
  const std::string code = platform::toUtf8(settings.nationCode);
  if (settings.server.size() >= sizeof gServerArgument || code.size() >= sizeof gCodeArgument) return;
  std::memcpy(gServerArgument, settings.server.c_str(), settings.server.size() + 1);
  std::memcpy(gCodeArgument, code.c_str(), code.size() + 1);
  buildReporterArguments();
}

}  // namespace crash
