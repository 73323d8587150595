// The console UI on a real terminal: tmux runs console_ui_player in a pane,
// the test reads the screen and presses keys. Skipped where tmux is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_install.h"

namespace {

// Gives an empty string when the file does not exist yet, so callers can poll for text the player
// has still to write.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// A tmux server of the test's own (private socket), killed at the end.
class Tmux {
 public:
  // Both paths lie in the test's own folder, so the folder has to outlive this object.
  explicit Tmux(const TempInstall& folder)
      : socket_(folder.path("tmux.sock").string()), screen_(folder.path("screen.txt").string()) {}
  // Also ends a player that is still running when an assertion leaves the test early.
  ~Tmux() { shell(tmux("kill-server") + " 2>/dev/null"); }

  // Success means only that the detached session was created; whether the player works shows on
  // the screen. The empty configuration and the fixed size, locale and terminal type keep the
  // user's own setup from changing the result.
  bool start(const std::string& command) {
    return shell(tmux("-f /dev/null new-session -d -x 60 -y 30 " +
                      quote("exec env LANG=C.UTF-8 TERM=xterm " + command))) == 0;
  }
  void keys(const std::string& keys) { shell(tmux("send-keys -t 0 " + keys)); }
  std::string screen() {
    shell(tmux("capture-pane -p -t 0") + " > " + quote(screen_) + " 2>/dev/null");
    return readAll(screen_);
  }

 private:
  // Adds quotes but escapes nothing, so the text must not contain a single quote itself.
  static std::string quote(const std::string& text) { return "'" + text + "'"; }
  std::string tmux(const std::string& arguments) const {
    return "tmux -u -S " + quote(socket_) + " " + arguments;
  }

  std::string socket_;
  std::string screen_;
};

// The condition is tried before each sleep, so one that already holds returns at once; its own
// running time comes on top of the sleeps.
template <typename Condition>
bool waitFor(Condition condition) {
  for (int i = 0; i < 500; ++i) {  // 10 s
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ConsoleUiTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  }
  std::string playerCommand() const {
    return std::string(LAUNCHER_CONSOLE_UI_PLAYER) + " " + LAUNCHER_CONSOLE_UI_PATH + " " + results_;
  }
  TempInstall folder_;
  // Initialised from folder_, which must therefore stay declared above it.
  std::string results_ = folder_.path("results.txt").string();
};

TEST_F(ConsoleUiTerminal, PlayerSeesProgressAnswersAndStartsTheGame) {
  Tmux tmux(folder_);
  ASSERT_TRUE(tmux.start(playerCommand()));
  std::string screen;
  // The prompt means the player's thread is waiting in shouldStop(0), after its first batch of
  // reports, so the checks below look at a screen that already has them. The lambda stores each
  // capture in screen, which leaves the matching one for those checks.
  ASSERT_TRUE(waitFor([&] { return (screen = tmux.screen()).find("[y/n]") != std::string::npos; })) << screen;
  EXPECT_NE(screen.find("Downloading an update."), std::string::npos) << screen;
  EXPECT_NE(screen.find("1 / 2"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" 50%"), std::string::npos) << screen;
  // The player reports 25 of 200, which is 12.5% and is shown rounded down. The rate below is 1536
  // / 1024 = 1.5.
  EXPECT_NE(screen.find(" 12%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1.5 KiB/s"), std::string::npos) << screen;
  EXPECT_NE(screen.find("업데이트 목록 받는 중"), std::string::npos) << screen;
  EXPECT_NE(screen.find("요청 주소 : http://127.0.0.1/"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("s: start the game"), std::string::npos) << "not offered while the update runs";

  tmux.keys("s");  // not offered: ignored
  tmux.keys("n");
  ASSERT_TRUE(waitFor([&] {
    return (screen = tmux.screen()).find("s: start the game") != std::string::npos;
  })) << screen;
  EXPECT_NE(screen.find("Ready to play."), std::string::npos) << screen;
  tmux.keys("s");
  // Waits until the callback has written its line, so that q cannot end the run before s has been
  // handled.
  ASSERT_TRUE(waitFor([&] { return readAll(results_).find("startGame") != std::string::npos; }));
  tmux.keys("q");
  ASSERT_TRUE(waitFor([&] { return readAll(results_).find("run=") != std::string::npos; }));
  // The n gave "stop=0". The player joins its reporting thread before writing the "run=" line, so
  // that line comes last and the file is complete once it appears.
  EXPECT_EQ(readAll(results_), "stop=0\nreported\nstartGame\nrun=0 restored=1\n");
}

TEST_F(ConsoleUiTerminal, InterruptRestoresTheTerminal) {
  Tmux tmux(folder_);
  ASSERT_TRUE(tmux.start(playerCommand()));
  std::string screen;
  ASSERT_TRUE(waitFor([&] { return (screen = tmux.screen()).find("[y/n]") != std::string::npos; })) << screen;
  // The expected result 130 follows the shell convention of 128 plus the signal number, 2 for
  // SIGINT.
  tmux.keys("C-c");
  ASSERT_TRUE(waitFor([&] { return readAll(results_).find("run=") != std::string::npos; }));
  // The waiting question was answered no when run() ended.
  EXPECT_EQ(readAll(results_), "stop=0\nreported\nrun=130 restored=1\n");
}

}  // namespace
