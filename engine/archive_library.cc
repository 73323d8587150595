/*
 * Loads the archive module at run time, looks up its entry points and uses them to extract
 * archives while passing progress on to an EngineSink. Both constructors end in initialise(),
 * which stores the function pointers that extract() and cancel() test before each call. Progress
 * comes back through the callback table: extract() puts a record in the request's userData, and
 * onExtractProgress() reads the sink and the archive's position from it.
 */
#include "engine/archive_library.h"

#include "engine/engine_sink.h"

namespace {

// The module's other callbacks mean nothing to the launcher: they touch
// nothing, and the two that expect an answer get a fixed one.
void ignore1(intptr_t) {}
void ignore3(intptr_t, intptr_t, intptr_t) {}
void ignore4(intptr_t, intptr_t, intptr_t, intptr_t) {}
void ignore5(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {}
void ignore6(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {}
void answerOne(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, int32_t* answer) {
  if (answer != nullptr) *answer = 1;
}
void answerZero(intptr_t, intptr_t, int32_t* answer) {
  if (answer != nullptr) *answer = 0;
}

}  // namespace

// The braces zero the table first, so a slot not assigned here stays null or zero rather than
// indeterminate. Each stub has to match its slot's parameter list.
ArchiveCallbacks launcherCallbackTable(decltype(ArchiveCallbacks::onExtractProgress) onProgress) {
  ArchiveCallbacks table{};
  table.size = sizeof(ArchiveCallbacks);
  table.callback1 = ignore1;
  table.callback2 = ignore1;
  table.callback3 = answerOne;
  table.callback4 = ignore3;
  table.callback5 = ignore5;
  table.callback6 = answerZero;
  table.callback7 = ignore4;
  table.callback8 = ignore4;
  table.onExtractProgress = onProgress;
  table.callback10 = ignore3;
  table.callback11 = ignore5;
  table.callback12 = ignore6;
  return table;
}

ArchiveLibrary::ArchiveLibrary() : module_(platform::loadModule("QvMain")) { initialise(); }

ArchiveLibrary::ArchiveLibrary(const std::string& moduleFile)
    : module_(platform::loadModuleFile(moduleFile)) {
  initialise();
}

void ArchiveLibrary::initialise() {
  if (module_ == nullptr) return;
  extractEx_ = platform::findFunction<ExtractExFn>(module_, "ExtractEx");
  cancel_ = platform::findFunction<CancelFn>(module_, "Cancel");
  // The table is a member, not a local, so the address given to the module below outlives this
  // call.
  callbacks_ = launcherCallbackTable(onExtractProgress);
  // The result is of no use: a module that refuses the table only loses
  // its progress reports.
  if (auto init = platform::findFunction<QvDllInitEx2Fn>(module_, "QvDllInitEx2")) init(&callbacks_);
}

std::string archiveCodeMeaning(int code) {
  switch (code) {
    case ExtractOutcome::kNoModule:
      return "no archive module: libQvMain.so missing or without ExtractEx";
    case ARCHIVE_OK:
      return "success";
    case ARCHIVE_ERROR_BAD_REQUEST:
      return "the module refused the request";
    case ARCHIVE_ERROR_OPEN:
      return "the archive cannot be opened or is not an archive";
    case ARCHIVE_ERROR_CORRUPT:
      return "corrupt or truncated archive data";
    case ARCHIVE_ERROR_WRITE:
      return "an entry could not be written";
    case ARCHIVE_ERROR_UNSAFE_ENTRY:
      return "an entry was refused as unsafe";
    case ARCHIVE_ERROR_CANCELLED:
      return "cancelled";
    default:
      return "unknown archive module code";
  }
}

// The request points at a record on this stack frame and at the callers' strings, so they are
// valid only until extractEx_ returns. A null handler is allowed: the extraction runs without
// reports.
ExtractOutcome ArchiveLibrary::extract(const std::string& archivePath, const std::string& destination,
                                       EngineSink* handler, int index, int pendingCount) {
  if (extractEx_ == nullptr) return ExtractOutcome{};
  ExtractProgress progress{handler, index, pendingCount};
  ExtractRequest request{};
  request.size = sizeof(ExtractRequest);
  request.userData = &progress;
  request.archivePath = archivePath.c_str();
  request.destination = destination.c_str();
  request.mask = "*.*";
  request.reserved1 = 0;
  request.reserved2 = 0;
  return ExtractOutcome{extractEx_(&request)};
}

void ArchiveLibrary::cancel() {
  if (cancel_ != nullptr) cancel_();
}

void ArchiveLibrary::onExtractProgress(void* userData, intptr_t /*ignored*/, uint32_t progress) {
  const auto* record = static_cast<const ExtractProgress*>(userData);
  if (record == nullptr || record->handler == nullptr) return;
  const int64_t done = static_cast<int64_t>(progress);
  record->handler->setCurrentProgress(done, ARCHIVE_PROGRESS_SCALE);
  // Widened before multiplying, so a large index cannot overflow int. With index 1, pendingCount 2
  // and progress 50000 this gives 100 - 50 + 25 = 75, out of a total of 200. The index has to
  // count from 1, as 0 would start at -50. The division drops remainders, so the total moves only
  // once per 2000 units.
  const int64_t overall =
      static_cast<int64_t>(record->index) * 100 - 50 + static_cast<int64_t>(progress / 2000u);
  record->handler->setTotalProgress(overall, static_cast<int64_t>(record->pendingCount) * 100);
}
