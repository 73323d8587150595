// The desktop UI under the launcher's threads: a logic thread reporting an
// update and asking a question, a torrent thread reporting progress before,
// during and after run(), and a file-check thread started by the window's
// button, all at once while run() executes the event loop on this thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "desktop_ui_module.h"
#include "launcher/status.h"
#include "launcher/ui_module.h"

namespace status = launcher::status;

namespace {

using namespace std::chrono_literals;
using desktop_test::WindowView;

constexpr int kLogicLines = 300;
constexpr int kCheckLines = 200;

// Waits until the window shows what pred wants; the last view either way.
WindowView waitForView(const std::function<bool(const WindowView&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  WindowView view = desktop_test::readWindow();
  while (!pred(view) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    view = desktop_test::readWindow();
  }
  return view;
}

int countWithPrefix(const QStringList& lines, const char* prefix) {
  int count = 0;
  for (const QString& line : lines) count += line.startsWith(QLatin1String(prefix)) ? 1 : 0;
  return count;
}

TEST(DesktopUiThreads, LogicTorrentAndCheckThreadsReportWhileRunDrawsAndAfterItEnds) {
  std::string error;
  std::unique_ptr<launcherUIInterface> ui = desktop_test::createUi(&error);
  ASSERT_NE(ui, nullptr) << error;

  std::atomic<bool> stopTorrent{false};
  std::atomic<int> torrentCalls{0};
  std::atomic<bool> logicDone{false};
  std::atomic<bool> checkDone{false};
  int stopAnswer = -1;
  std::thread check;
  LauncherCallbacks callbacks;
  callbacks.checkFiles = [&] {
    // Runs on the GUI thread (the button); the check gets a thread of its own.
    check = std::thread([&] {
      ui->setGameReady(0);
      ui->setStatus(status::kFileCheckStart);
      for (int i = 0; i < kCheckLines; ++i) {
        ui->appendLog(L"check line " + std::to_wstring(i));
        ui->setCurrentProgress(i, kCheckLines);
        ui->setTotalProgress(i, kCheckLines);
        ui->setStepText(std::to_wstring(i + 1) + L" / " + std::to_wstring(kCheckLines));
      }
      ui->setStatus(status::kUpdateComplete);
      ui->setCurrentProgress(1, 1);
      ui->setTotalProgress(1, 1);
      checkDone = true;
      ui->setGameReady(1);
    });
  };
  callbacks.startGame = [] {};

  // The torrent side is built before start() and stops only after run().
  std::thread torrent([&] {
    for (int64_t i = 0; !stopTorrent; ++i) {
      ui->setCurrentProgress(i % 1000, 1000);
      ui->setDownloadRate(static_cast<int>(i % 5000));
      if (i % 50 == 0) ui->appendLogA("torrent line " + std::to_string(i));
      ++torrentCalls;
      std::this_thread::sleep_for(1ms);
    }
  });

  char program[] = "launcher";
  char word[] = "varno";
  char* argv[] = {program, word, nullptr};
  ui->start(2, argv, &callbacks);

  std::thread logic([&] {
    while (!ui->isReady()) std::this_thread::sleep_for(10ms);  // as the engine polls
    ui->setGameReady(0);
    ui->setStatus(status::kReadyUpdate);
    stopAnswer = ui->shouldStop(kReasonTooOld);
    ui->setStatus(status::kDownloading);
    for (int i = 0; i < kLogicLines; ++i) {
      ui->appendLog(L"logic line " + std::to_wstring(i));
      ui->setTotalProgress(i, kLogicLines);
      ui->setStepText(std::to_wstring(i % 3 + 1) + L" / 3");
    }
    ui->setStatus(status::kExtracting);
    ui->setCurrentProgress(1, 1);
    ui->setTotalProgress(1, 1);
    ui->setGameReady(1);
    ui->setStatus(status::kUpdateComplete);
    logicDone = true;
  });

  std::optional<desktop_test::ModalView> question;
  WindowView afterUpdate;
  WindowView afterCheck;
  std::thread player([&] {
    question = desktop_test::waitForModal();
    desktop_test::answerModal(false);
    afterUpdate = waitForView([&](const WindowView& view) { return logicDone && view.checkEnabled; });
    desktop_test::click("checkFiles");
    afterCheck = waitForView([&](const WindowView& view) {
      return checkDone && view.checkEnabled && view.status == QStringLiteral("Ready to play.");
    });
    desktop_test::closeWindow();
  });

  const int result = ui->run();
  player.join();
  logic.join();
  if (check.joinable()) check.join();
  // The torrent thread goes on after run() until the launcher stops it.
  const int callsAtClose = torrentCalls;
  while (torrentCalls < callsAtClose + 50) std::this_thread::sleep_for(1ms);
  stopTorrent = true;
  torrent.join();
  ui.reset();

  EXPECT_EQ(result, 0);
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(stopAnswer, 0);
  EXPECT_EQ(afterUpdate.status, QStringLiteral("Ready to play."));
  EXPECT_TRUE(afterUpdate.startEnabled);
  EXPECT_EQ(countWithPrefix(afterUpdate.log, "logic line "), kLogicLines);
  EXPECT_TRUE(afterCheck.startEnabled);
  EXPECT_EQ(afterCheck.total, 1000);
  EXPECT_EQ(afterCheck.step,
            QString::number(kCheckLines) + QStringLiteral(" / ") + QString::number(kCheckLines));
  EXPECT_EQ(countWithPrefix(afterCheck.log, "check line "), kCheckLines);
  EXPECT_GT(countWithPrefix(afterCheck.log, "torrent line "), 0);
}

}  // namespace
