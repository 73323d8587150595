// ModuleFixture: a test of the archive module's exports, called directly.
// Registers a callback table whose progress callback records every value,
// and gives each test a fresh destination folder and a watched folder
// beside it that no extraction may touch.
//
// One test thread calls the exports; the recorded values are guarded for
// the tests that call Cancel from a thread of their own.
#ifndef LAUNCHER_TESTS_ARCHIVE_MODULE_TEST_SUPPORT_H
#define LAUNCHER_TESTS_ARCHIVE_MODULE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/archive_module.h"
#include "support/temp_install.h"

// The progress values one extraction reported, in order.
class ProgressLog {
 public:
  void add(uint32_t value);
  std::vector<uint32_t> values() const;
  void clear();
  // Called on the extracting thread for each value after it is recorded.
  void setObserver(std::function<void(uint32_t)> observer);

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> values_;            // guarded by mutex_
  std::function<void(uint32_t)> observer_;  // guarded by mutex_ (set before the extraction)
};

class ModuleFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::filesystem::path destination() const { return install_.path("dest"); }
  std::filesystem::path watched() const { return install_.path("watched"); }
  std::filesystem::path archiveFile(const std::string& name) const { return install_.path(name); }

  // Makes a sibling of the destination the working folder, so the module
  // cannot place entries relative to it (the fixture starts in the
  // temporary installation, the destination's parent).
  void workOutsideTheDestination();

  // ExtractEx of the archive into destination() with the log as user data.
  int extract(const std::filesystem::path& archive, const std::string& mask = "*.*");

  static ArchiveCallbacks recordingTable();

  TempInstall install_;
  ProgressLog log_;
  ArchiveCallbacks table_ = recordingTable();
};

// Values start at 0, never fall and stay within the scale.
::testing::AssertionResult isMonotonicProgress(const std::vector<uint32_t>& values);

#endif  // LAUNCHER_TESTS_ARCHIVE_MODULE_TEST_SUPPORT_H
