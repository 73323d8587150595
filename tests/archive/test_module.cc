// A stand-in archive module the tests build, to see how the launcher's side
// treats a module that lacks exports. It never has Cancel. Built twice:
// with TEST_MODULE_EXTRACT it also exports ExtractEx, which reports 0,
// then waits, polling, until the file "<archive path>.release" appears,
// reports the end and returns 0 (1 if no release came within a minute);
// without it, the module cannot extract at all.
//
// ProbeCallbacks lets a test see the table the launcher registered.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#pragma GCC visibility push(default)
#include "launcher/archive_module.h"
extern "C" int ProbeCallbacks(int32_t* answer3, int32_t* answer6);
#pragma GCC visibility pop

namespace {
std::atomic<const ArchiveCallbacks*> registered{nullptr};
}

extern "C" int QvDllInitEx2(const ArchiveCallbacks* callbacks) {
  registered.store(callbacks);
  return 0;
}

// Returns how many of the twelve callbacks are set (-1 without a table)
// after calling callbacks 3 and 6 with the given answers.
extern "C" int ProbeCallbacks(int32_t* answer3, int32_t* answer6) {
  const ArchiveCallbacks* table = registered.load();
  if (table == nullptr || table->size != sizeof(ArchiveCallbacks)) return -1;
  const void* slots[] = {reinterpret_cast<const void*>(table->callback1),
                         reinterpret_cast<const void*>(table->callback2),
                         reinterpret_cast<const void*>(table->callback3),
                         reinterpret_cast<const void*>(table->callback4),
                         reinterpret_cast<const void*>(table->callback5),
                         reinterpret_cast<const void*>(table->callback6),
                         reinterpret_cast<const void*>(table->callback7),
                         reinterpret_cast<const void*>(table->callback8),
                         reinterpret_cast<const void*>(table->onExtractProgress),
                         reinterpret_cast<const void*>(table->callback10),
                         reinterpret_cast<const void*>(table->callback11),
                         reinterpret_cast<const void*>(table->callback12)};
  int set = 0;
  for (const void* slot : slots) set += slot != nullptr ? 1 : 0;
  if (table->callback3 != nullptr) table->callback3(1, 2, 3, 4, 5, answer3);
  if (table->callback6 != nullptr) table->callback6(1, 2, answer6);
  return set;
}

#ifdef TEST_MODULE_EXTRACT
extern "C" int ExtractEx(const ExtractRequest* request) {
  const ArchiveCallbacks* table = registered.load();
  auto report = [&](uint32_t value) {
    if (table != nullptr && table->onExtractProgress != nullptr)
      table->onExtractProgress(request->userData, 0, value);
  };
  report(0);
  const std::string release = std::string(request->archivePath) + ".release";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  struct stat st {};
  while (::stat(release.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  report(ARCHIVE_PROGRESS_SCALE);
  return 0;
}
#endif
