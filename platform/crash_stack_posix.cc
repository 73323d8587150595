#include "platform/crash_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace {

// Room for the handler's frames, the dynamic loader's module walk and the
// larger frames of sanitizer builds; mapped lazily, so mostly never touched.
constexpr size_t kStackSize = 256 * 1024;

class ThreadCrashStack {
 public:
  bool install() {
    if (memory_ != nullptr) return true;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* memory =
        ::mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    // A guard page below, so an overflow of the handler itself faults
    // instead of writing over other memory.
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, kStackSize + page);
      return false;
    }
    memory_ = memory;
    size_ = kStackSize + page;
    return true;
  }

  ~ThreadCrashStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

bool installCrashStack() {
  thread_local ThreadCrashStack stack;
  return stack.install();
}
