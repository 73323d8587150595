// How long steps of a command report their progress (StepProgress), and
// the progress lines on stderr that show it, only when stderr is a
// terminal: one line per step, redrawn in place, at most once per percent.
#ifndef LAUNCHER_TOOLS_PATCHPUB_PROGRESS_H
#define LAUNCHER_TOOLS_PATCHPUB_PROGRESS_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace publish {

// Reports a step's progress: step name, done, total.
using StepProgress = std::function<void(const std::string& step, uint64_t done, uint64_t total)>;

class TerminalProgress {
 public:
  TerminalProgress() : enabled_(::isatty(STDERR_FILENO) == 1) {}
  ~TerminalProgress() { finish(); }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void update(const std::string& step, uint64_t done, uint64_t total) {
    if (!enabled_) return;
    int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (step == step_ && percent == percent_) return;
    if (step != step_) finish();
    step_ = step;
    percent_ = percent;
    std::fprintf(stderr, "\r%s: %3d%%", step.c_str(), percent);
    std::fflush(stderr);
  }

  void finish() {
    if (enabled_ && !step_.empty()) std::fputc('\n', stderr);
    step_.clear();
    percent_ = -1;
  }

 private:
  bool enabled_;
  std::string step_;
  int percent_ = -1;
};

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_PROGRESS_H
