/*
 * Carries progress values from the module's callback into the fixture's log and wraps an
 * extraction in one call. SetUp registers the callback table before a test body runs; extract then
 * passes the log's address as user data, which recordProgress turns back into the log. One mutex
 * guards both the recorded values and the observer.
 */
#include "module_test_support.h"

void ProgressLog::add(uint32_t value) {
  std::function<void(uint32_t)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value);
    // Copied under the lock but called after its release: the mutex is not recursive, so an
    // observer that calls values() or clear() would otherwise deadlock.
    observer = observer_;
  }
  if (observer) observer(value);
}

std::vector<uint32_t> ProgressLog::values() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

void ProgressLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
}

void ProgressLog::setObserver(std::function<void(uint32_t)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

namespace {
void recordProgress(void* userData, intptr_t, uint32_t progress) {
  // The cast holds only while requests carry a ProgressLog pointer as userData, as extract does.
  static_cast<ProgressLog*>(userData)->add(progress);
}
}  // namespace

ArchiveCallbacks ModuleFixture::recordingTable() {
  ArchiveCallbacks table{};
  table.size = sizeof(ArchiveCallbacks);
  table.onExtractProgress = recordProgress;  // the other eleven stay null: the module must not call them
  return table;
}

void ModuleFixture::SetUp() {
  // Also clears a Cancel left by an earlier test.
  ASSERT_EQ(QvDllInitEx2(&table_), ARCHIVE_OK);
  std::filesystem::create_directories(destination());
  std::filesystem::create_directories(watched());
}

void ModuleFixture::workOutsideTheDestination() {
  std::filesystem::create_directories(install_.path("elsewhere"));
  std::filesystem::current_path(install_.path("elsewhere"));
}

int ModuleFixture::extract(const std::filesystem::path& archive, const std::string& mask) {
  // Named locals keep the request's c_str() pointers valid until ExtractEx returns.
  const std::string archivePath = archive.string();
  const std::string destinationPath = destination().string();
  ExtractRequest request{};
  request.size = sizeof(ExtractRequest);
  request.userData = &log_;
  request.archivePath = archivePath.c_str();
  request.destination = destinationPath.c_str();
  request.mask = mask.c_str();
  return ExtractEx(&request);
}

::testing::AssertionResult isMonotonicProgress(const std::vector<uint32_t>& values) {
  if (values.empty()) return ::testing::AssertionFailure() << "no progress reported";
  if (values.front() != 0) return ::testing::AssertionFailure() << "first value " << values.front();
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > ARCHIVE_PROGRESS_SCALE) return ::testing::AssertionFailure() << "value " << values[i];
    // Equal neighbours pass: within the scale, 0, 2, 2 is accepted, while 0, 2, 1 fails with
    // "falls from 2 to 1".
    if (i > 0 && values[i] < values[i - 1]) {
      return ::testing::AssertionFailure() << "falls from " << values[i - 1] << " to " << values[i];
    }
  }
  return ::testing::AssertionSuccess();
}
