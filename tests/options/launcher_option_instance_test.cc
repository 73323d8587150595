#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "options/launcher_option.h"
#include "support/temp_install.h"

namespace {

using namespace std::chrono_literals;

// Writes all of text to fd; false on a write error.
bool writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// True when some reader holds the pipe open (a load is waiting on it). A
// writer is then opened and closed at once, which ends that load with an
// empty file instead of leaving its thread blocked.
bool releaseWaitingReader(const std::string& pipe) {
  int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // ENXIO: nobody is reading
  ::close(fd);
  return true;
}

// Several threads make the first call at once. launcher/update.cfg is a
// named pipe that this test feeds exactly once, so every load shows: a
// second load would block on the pipe where the test finds and counts it.
// Every caller must see the same, fully loaded values; the built default
// address takes its host suffix from the installation's operator.cfg.
TEST(LauncherOptionInstance, ConcurrentFirstCallsLoadOnce) {
  TempInstall install;
  install.write("launcher/operator.cfg",
                TempInstall::loopbackOperatorConfig("[options]\ndefault_host_suffix = .svc.example.org\n"));
  const std::string pipe = install.path("launcher/update.cfg").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Ignored elements make the one load take a while, so the other threads
  // arrive while it runs.
  std::string contents = "<info code=\"TH\">";
  for (int i = 0; i < 20000; ++i) contents += "<note value=\"" + std::to_string(i) + "\"/>";
  contents += "<second value=\"http://two.example/\"/></info>";

  constexpr int kThreads = 8;
  std::latch start(kThreads + 1);
  std::atomic<int> finished{0};
  std::vector<const LauncherOption*> seen(kThreads, nullptr);
  std::vector<std::wstring> firsts(kThreads);
  int extraLoads = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const LauncherOption& options = LauncherOption::instance();
        seen[i] = &options;
        firsts[i] = options.first();
        finished.fetch_add(1);
      });
    }
    start.arrive_and_wait();
    // Blocks until the first load opens the pipe for reading.
    int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(writeAll(writer, contents));
    ::close(writer);

    // Only a faulty implementation keeps threads waiting here; release them
    // so the test ends with a failure rather than hanging.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (finished.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    while (finished.load() < kThreads) {
      if (releaseWaitingReader(pipe)) ++extraLoads;
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(extraLoads, 0);
  EXPECT_FALSE(releaseWaitingReader(pipe));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(firsts[i], L"http://th.svc.example.org");
  }
  EXPECT_EQ(LauncherOption::instance().second(), L"http://two.example");
  EXPECT_FALSE(releaseWaitingReader(pipe));  // later calls do not read again
}

}  // namespace
