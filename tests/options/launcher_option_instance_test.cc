#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "options/launcher_option.h"
#include "support/temp_install.h"

namespace {

// The opens of the watched file among the events queued since the last
// call. The events are queued when the open happens, so once the openers
// have finished every one of them is there.
int opensSince(int watcher) {
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = ::read(watcher, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opens;
}

// Several threads make the first call at once. Every load opens and closes
// launcher/update.cfg, which the test watches, so the opens count the
// loads: exactly one, however many threads asked. (The kernel merges an
// event into an identical one still unread, so two loads that open the file
// at the same instant could show as one open; a load after another has
// closed the file always shows, and nothing makes a single load show
// twice.) Every caller must see the same, fully loaded values; the built
// default address takes its host suffix from the installation's
// operator.cfg. Later calls read nothing, even when the file has changed.
TEST(LauncherOptionInstance, ConcurrentFirstCallsLoadOnce) {
  TempInstall install;
  install.write("launcher/operator.cfg",
                TempInstall::loopbackOperatorConfig("[options]\ndefault_host_suffix = .svc.example.org\n"));
  // Ignored elements make the one load take a while, so the other threads
  // arrive while it runs.
  std::string contents = "<info code=\"TH\">";
  for (int i = 0; i < 8000; ++i) contents += "<note value=\"" + std::to_string(i) + "\"/>";
  contents += "<second value=\"http://two.example/\"/></info>";
  install.write("launcher/update.cfg", contents);

  int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(
      ::inotify_add_watch(watcher, install.path("launcher/update.cfg").c_str(), IN_OPEN | IN_CLOSE_NOWRITE),
      0);

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const LauncherOption*> seen(kThreads, nullptr);
  std::vector<std::wstring> firsts(kThreads);
  std::vector<std::wstring> seconds(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const LauncherOption& options = LauncherOption::instance();
        seen[i] = &options;
        firsts[i] = options.first();
        seconds[i] = options.second();
      });
    }
  }
  EXPECT_EQ(opensSince(watcher), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(firsts[i], L"http://th.svc.example.org");
    EXPECT_EQ(seconds[i], L"http://two.example");
  }

  install.write("launcher/update.cfg", "<info code=\"KR\"><first value=\"http://other.example\"/></info>");
  opensSince(watcher);  // the test's own write
  EXPECT_EQ(LauncherOption::instance().first(), L"http://th.svc.example.org");
  EXPECT_EQ(LauncherOption::instance().code(), L"TH");
  EXPECT_EQ(opensSince(watcher), 0);
  ::close(watcher);
}

}  // namespace
