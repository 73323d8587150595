// The number of threads of this process, as /proc/self/task lists them.
// Used by tests that check that a component's threads are gone after its
// shutdown, including the test UI module inside a launcher process.
// Header-only (the test UI module links no test library); any thread.
#ifndef LAUNCHER_TESTS_SUPPORT_THREAD_COUNT_H
#define LAUNCHER_TESTS_SUPPORT_THREAD_COUNT_H

#include <dirent.h>

#include <chrono>
#include <thread>

// -1 when /proc cannot be read.
inline int threadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

// The thread count once it is down to target, or after two seconds. A
// thread that has been joined can stay listed in /proc for a moment while
// the kernel finishes its exit; one that is really left running keeps the
// count above target.
inline int threadCountDownTo(int target) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int now = threadCount();
  while (now > target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = threadCount();
  }
  return now;
}

#endif  // LAUNCHER_TESTS_SUPPORT_THREAD_COUNT_H
