// A small program that crashes on purpose, for the crash report tests.
// Usage: crash_program <kind> <report server | "-">; with "-" the crash
// reporter takes the installation's settings.
// kinds: null, abort, throw, heap, overflow, thread_overflow, two_threads.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/crash_stack.h"
#include "report/crash_handler.h"

namespace {

int* volatile gNowhere = nullptr;
char* volatile gBlocks[3];
constexpr size_t kBlock = 200;

[[noreturn]] void fail(const char* why) { throw std::runtime_error(why); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return recurse(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

// On a fresh thread, whose allocation cache starts empty: two blocks are
// freed into it, then the link inside the first is overwritten with a
// (mangled) misaligned address. The second allocation follows it and the
// allocator aborts inside malloc, holding its state.
void corruptHeapThenAllocate() {
  std::thread([] {
    for (char* volatile& block : gBlocks) block = static_cast<char*>(std::malloc(kBlock));
    std::free(gBlocks[2]);
    std::free(gBlocks[1]);
    const auto slot = reinterpret_cast<uintptr_t>(gBlocks[1]);
    *reinterpret_cast<volatile uintptr_t*>(slot) =
        (slot >> 12) ^ static_cast<uintptr_t>(0x4141414141414141ULL);
    for (int i = 1; i < 3; ++i) gBlocks[i] = static_cast<char*>(std::malloc(kBlock));
  }).join();
}

}  // namespace

// Under AddressSanitizer the crash handler must own the fatal signals, as
// it does in an ordinary build.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:allow_user_segv_"
         "handler=1";
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::strcmp(argv[2], "-") != 0) crash::setReporterSettings({argv[2], L"KR"});
  const std::string kind = argv[1];
  if (kind == "null") *gNowhere = 1;
  if (kind == "abort") std::abort();
  if (kind == "throw") fail("uncaught");
  if (kind == "heap") corruptHeapThenAllocate();
  if (kind == "overflow") return recurse(0);
  // A thread of its own with its own crash stack, as the launcher's logic,
  // torrent and file-check threads have.
  if (kind == "thread_overflow") {
    std::thread([] {
      installCrashStack();
      recurse(0);
    }).join();
  }
  if (kind == "two_threads") {
    std::atomic<int> ready{0};
    auto crash = [&] {
      ++ready;
      while (ready < 2) {
      }
      *gNowhere = 2;
    };
    std::thread first(crash);
    std::thread second(crash);
    first.join();
    second.join();
  }
  return 3;
}
