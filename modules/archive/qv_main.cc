// The three exports of the archive module and the state calls share: the
// table of the engine that initialised it and the Cancel latch. (Beyond
// these, only a counter of temporary names and the UTF-8 locale, both
// safe from any thread, outlive a call.)
//
// The module is built with hidden visibility; the interface header is
// included first, under default visibility, so that exactly its three
// functions are exported (exports.map hides the rest at link time too).
#pragma GCC visibility push(default)
#include "launcher/archive_module.h"
#pragma GCC visibility pop

#include <atomic>

#include "extractor.h"

namespace {

// Written by QvDllInitEx2 (the engine's start-up thread), read by ExtractEx
// (its logic thread); release/acquire so the table's contents, filled
// before the call, are seen by the reader.
std::atomic<const ArchiveCallbacks*> currentTable{nullptr};

// Set by Cancel from any thread, cleared by QvDllInitEx2, polled by running
// extractions between blocks.
std::atomic<bool> cancelRequested{false};

}  // namespace

extern "C" {

int QvDllInitEx2(const ArchiveCallbacks* callbacks) {
  cancelRequested.store(false);
  if (callbacks == nullptr || callbacks->size < sizeof(ArchiveCallbacks)) {
    currentTable.store(nullptr, std::memory_order_release);
    return ARCHIVE_ERROR_BAD_REQUEST;
  }
  currentTable.store(callbacks, std::memory_order_release);
  return ARCHIVE_OK;
}

int ExtractEx(const ExtractRequest* request) {
  if (request == nullptr || request->size < sizeof(ExtractRequest) || request->archivePath == nullptr ||
      request->destination == nullptr || request->mask == nullptr) {
    return ARCHIVE_ERROR_BAD_REQUEST;
  }
  if (cancelRequested.load()) return ARCHIVE_ERROR_CANCELLED;
  archive_module::ExtractionJob job;
  job.archivePath = request->archivePath;
  job.destination = request->destination;
  job.mask = request->mask;
  if (const ArchiveCallbacks* table = currentTable.load(std::memory_order_acquire); table != nullptr) {
    job.progress = table->onExtractProgress;
  }
  job.userData = request->userData;
  return archive_module::runExtraction(job, cancelRequested);
}

void Cancel(void) { cancelRequested.store(true); }

}  // extern "C"
