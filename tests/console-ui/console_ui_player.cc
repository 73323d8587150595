// A small program that plays the launcher's part for the terminal test:
// loads libUI.so from the path in argv[1], reports an update to it from a
// thread of its own, asks shouldStop(0) while run() draws, and writes what
// happened to the file in argv[2]: the callbacks the keys triggered, the
// answer, run()'s result and whether the terminal's modes came back.
#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/ui_module.h"
#include "platform/text_encoding.h"

namespace {

std::mutex reportMutex;

void report(const char* path, const std::string& line) {
  std::lock_guard<std::mutex> lock(reportMutex);
  std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  platform::initNarrowEncoding();
  void* module = dlopen(argv[1], RTLD_NOW);
  auto getObj = module ? reinterpret_cast<launcherUIInterface* (*)()>(dlsym(module, "getObj")) : nullptr;
  if (getObj == nullptr) return 3;
  std::unique_ptr<launcherUIInterface> ui(getObj());
  if (!ui) return 4;
  const char* out = argv[2];
  termios before{};
  bool haveTerminal = tcgetattr(STDIN_FILENO, &before) == 0;

  LauncherCallbacks callbacks;
  callbacks.checkFiles = [out] { report(out, "checkFiles"); };
  callbacks.startGame = [out] { report(out, "startGame"); };
  ui->start(argc, argv, &callbacks);

  std::thread reporter([&ui, out] {
    while (!ui->isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ui->setGameReady(0);
    ui->setStatus(L"READY_UPDATE.");
    ui->appendLog(L"업데이트 목록 받는 중");
    ui->appendLogA(platform::narrow(L"요청 주소 : http://127.0.0.1/"));
    ui->setStatus(L"DOWNLOADING.");
    ui->setStepText(L"1 / 2");
    ui->setCurrentProgress(512, 1024);
    ui->setTotalProgress(25, 200);
    ui->setDownloadRate(1536);
    report(out, "stop=" + std::to_string(ui->shouldStop(0)));
    ui->setCurrentProgress(1, 1);
    ui->setTotalProgress(1, 1);
    ui->setGameReady(1);
    ui->setStatus(L"UPDATE_COMPLETE.");
    report(out, "reported");
  });
  int result = ui->run();
  reporter.join();
  termios after{};
  bool restored = haveTerminal && tcgetattr(STDIN_FILENO, &after) == 0 &&
                  (after.c_lflag & (ICANON | ECHO)) == (before.c_lflag & (ICANON | ECHO));
  ui.reset();
  report(out, "run=" + std::to_string(result) + " restored=" + (restored ? "1" : "0"));
  return 0;
}
