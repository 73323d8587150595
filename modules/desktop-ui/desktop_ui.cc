#include "modules/desktop-ui/desktop_ui.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "launcher/status.h"
#include "modules/desktop-ui/launcher_window.h"
#include "modules/desktop-ui/limits_dialog.h"
#include "modules/desktop-ui/window_texts.h"
#include "platform/text_encoding.h"

namespace status = launcher::status;

namespace desktop_ui {
namespace {

using ui_auto::JsonArgs;

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Qt ends the process when its platform plugin finds no display; a launcher
// without a window should rather refuse to start (getObj answers null).
bool displayReachable() {
  return !environmentValue("DISPLAY").empty() || !environmentValue("WAYLAND_DISPLAY").empty() ||
         !environmentValue("QT_QPA_PLATFORM").empty();
}

// The UI object whose window lives on this thread; set and read only on the
// GUI thread, so the queued wake-up needs no capture to find its object.
thread_local DesktopUI* guiThreadOwner = nullptr;

DesktopUI* desktopOf(void* context) { return static_cast<DesktopUI*>(context); }

bool controlsUsable(const LauncherControls* controls) {
  return LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, setPaused) &&
         LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, setLimits) &&
         LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, getLimits);
}

// The monotonic clock in milliseconds, which the event file gives the
// automatic pause and resume so that a test can line them up with its own.
int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DesktopUI* DesktopUI::create() {
  if (!displayReachable()) {
    std::fprintf(stderr,
                 "desktop UI: no display (neither DISPLAY, WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set); "
                 "on a terminal, install the console UI as libUI.so\n");
    return nullptr;
  }
  return new DesktopUI(
      ui_auto::autoSettingsFromEnvironment(),
      MomentShots(environmentValue("LAUNCHER_UI_SCREENSHOTS"), environmentValue("LAUNCHER_UI_STATUS_FILE")));
}

DesktopUI::DesktopUI(ui_auto::AutoSettings settings, MomentShots shots)
    : settings_(std::move(settings)),
      recorder_(settings_.eventFile),
      shots_(std::move(shots)),
      script_(settings_.then),
      autoPause_(settings_.automatic ? settings_.pause : std::nullopt) {
  extension_.size = sizeof(LauncherUIExtension);
  extension_.version = kLauncherUIExtensionVersion;
  extension_.context = this;
  extension_.setTimeLeft = [](void* context, int64_t seconds) { desktopOf(context)->setTimeLeft(seconds); };
  extension_.setPaused = [](void* context, int paused) { desktopOf(context)->setPaused(paused != 0); };
}

DesktopUI::~DesktopUI() {
  recorder_.record("destroy");
  recorder_.close();
  bool ownThread = false;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kAfterRun;
    target_ = nullptr;
    ownThread = guiThread_ == std::this_thread::get_id();
    answered_.notify_all();
  }
  if (ownThread) {
    tearDown();
  } else {
    // Qt objects may only be destroyed on their own thread; the launcher
    // always destroys its UI on the main thread, so this path only leaves
    // them to the process's end.
    static_cast<void>(window_.release());
    static_cast<void>(app_.release());
  }
}

bool DesktopUI::isReady() {
  recorder_.record("isReady");
  std::lock_guard lock(mutex_);
  // Interactive: the update begins once the player sees the window, so every
  // question it may ask has an event loop to answer it.
  return settings_.automatic ? started_ : phase_ == Phase::kRunning;
}

void DesktopUI::start(int argc, char** argv, LauncherCallbacks* callbacks) {
  recorder_.record("start", JsonArgs().number(argc).argv(argc, argv));
  bool offered = false;
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    callbacks_ = callbacks;
    // An older launcher never calls getObjExtension: nothing would answer
    // the controls, so none is offered.
    offered = controlsOffered_ = extendCalled_ && controls_ != nullptr;
  }
  makeWindow(argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "launcher");
  if (offered) window_->offerControls([this](bool pause) { askPause(pause); }, [this] { openLimits(); });
  for (const std::string& ignored : settings_.ignoredSettings) {
    window_->addLogLine(
        QStringLiteral("Automatic mode: malformed %1 ignored.").arg(QString::fromStdString(ignored)));
  }
  if (settings_.automatic && !offered && (settings_.pause || settings_.limits)) {
    window_->addLogLine(
        QStringLiteral("Automatic mode: this launcher offers no player controls; pause and limits ignored."));
  }
  std::lock_guard lock(mutex_);
  started_ = true;
}

const LauncherUIExtension* DesktopUI::extend(const LauncherControls* controls) {
  const bool usable = controlsUsable(controls);
  recorder_.record("getObjExtension", JsonArgs().number(usable ? 1 : 0));
  std::lock_guard lock(mutex_);
  if (started_ || extendCalled_ || !usable) return nullptr;
  extendCalled_ = true;
  controls_ = controls;
  return &extension_;
}

void DesktopUI::setTimeLeft(int64_t seconds) {
  recorder_.record("setTimeLeft", JsonArgs().number(seconds));
  post([this, seconds] {
    window_->showTimeLeft(seconds);
    takeTimeLeftMoment();
  });
}

void DesktopUI::setPaused(bool paused) {
  recorder_.record("setPaused", JsonArgs().number(paused ? 1 : 0));
  post([this, paused] {
    window_->showPaused(paused);
    window_->addLogLine(paused ? QStringLiteral("The update is paused.")
                               : QStringLiteral("The update goes on."));
    if (paused) shots_.take("paused", *window_, window_->shownStatus());
  });
}

void DesktopUI::takeTimeLeftMoment() {
  // One picture of the time left while the update downloads, once a tenth
  // of the item is done (the first estimates come with the first bytes).
  if (timeLeftTaken_ || shownStatus_ != status::kDownloading || window_->shownTimeLeft() < 0 ||
      window_->shownPaused() || window_->currentBarValue() < kBarScale / 10)
    return;
  timeLeftTaken_ = true;
  shots_.take("time-left", *window_, window_->shownStatus());
}

void DesktopUI::askPause(bool pause) {
  const LauncherControls* controls = nullptr;
  {
    std::lock_guard lock(mutex_);
    controls = controlsOffered_ ? controls_ : nullptr;
  }
  if (controls != nullptr) controls->setPaused(controls->context, pause ? 1 : 0);
}

void DesktopUI::openLimits() {
  const LauncherControls* controls = nullptr;
  {
    std::lock_guard lock(mutex_);
    controls = controlsOffered_ ? controls_ : nullptr;
  }
  if (controls == nullptr || window_ == nullptr) return;
  int64_t down = 0;
  int64_t up = 0;
  if (controls->getLimits(controls->context, &down, &up) == 0) down = up = 0;
  // Window-modal without a nested event loop: the update's changes keep
  // being shown while the dialog is open, and closing the window takes the
  // dialog with it.
  auto* dialog = new LimitsDialog(down, up, window_.get());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::accepted, window_.get(), [this, dialog, controls] {
    const int64_t newDown = dialog->downloadKiBs();
    const int64_t newUp = dialog->uploadKiBs();
    window_->addLogLine(
        QStringLiteral("Limits: download %1, upload %2.")
            .arg(newDown == 0 ? QStringLiteral("none") : QStringLiteral("%1 KiB/s").arg(newDown))
            .arg(newUp == 0 ? QStringLiteral("none") : QStringLiteral("%1 KiB/s").arg(newUp)));
    controls->setLimits(controls->context, newDown, newUp);
  });
  dialog->open();
}

void DesktopUI::setAutomaticLimits() {
  const LauncherControls* controls = nullptr;
  {
    std::lock_guard lock(mutex_);
    controls = controlsOffered_ ? controls_ : nullptr;
  }
  if (!settings_.limits || controls == nullptr) return;
  recorder_.record("autoLimits",
                   JsonArgs().number(settings_.limits->downloadKiBs).number(settings_.limits->uploadKiBs));
  controls->setLimits(controls->context, settings_.limits->downloadKiBs, settings_.limits->uploadKiBs);
}

void DesktopUI::drivePause(int overallPercent) {
  const LauncherControls* controls = nullptr;
  {
    std::lock_guard lock(mutex_);
    controls = controlsOffered_ ? controls_ : nullptr;
  }
  if (controls == nullptr || updateEnded_) return;
  if (!autoPause_.begins(overallPercent, ui_auto::AutoPause::Clock::now())) return;
  recorder_.record("autoPause", JsonArgs().number(overallPercent).number(monotonicMs()));
  controls->setPaused(controls->context, 1);
  resumeWhenDue();
}

void DesktopUI::resumeWhenDue() {
  const std::optional<ui_auto::AutoPause::Clock::time_point> due = autoPause_.resumeDue();
  if (!due) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - ui_auto::AutoPause::Clock::now()) +
                    std::chrono::milliseconds(1);
  QTimer::singleShot(std::max(wait, std::chrono::milliseconds(1)), Qt::PreciseTimer, window_.get(), [this] {
    if (!autoPause_.ends(ui_auto::AutoPause::Clock::now())) {
      resumeWhenDue();
      return;
    }
    const LauncherControls* controls = nullptr;
    {
      std::lock_guard lock(mutex_);
      controls = controlsOffered_ ? controls_ : nullptr;
    }
    recorder_.record("autoResume", JsonArgs().number(monotonicMs()));
    if (controls != nullptr) controls->setPaused(controls->context, 0);
  });
}

void DesktopUI::makeWindow(const std::string& programName) {
  if (window_ != nullptr) return;
  if (QApplication::instance() == nullptr) {
    // Only the program name: the launcher's own arguments are not Qt options.
    programName_ = programName;
    appArgv_[0] = programName_.data();
    app_ = std::make_unique<QApplication>(appArgc_, appArgv_);
  }
  // Closing the window ends run(); dialogs closed before run() must not.
  QApplication::setQuitOnLastWindowClosed(false);
  window_ = std::make_unique<LauncherWindow>([this] { callBack(true); }, [this] { callBack(false); },
                                             [this] { finish(0); });
  guiThreadOwner = this;
  std::lock_guard lock(mutex_);
  guiThread_ = std::this_thread::get_id();
  target_ = window_.get();
}

int DesktopUI::run() {
  recorder_.record("run");
  makeWindow("launcher");
  window_->show();
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kRunning;
  }
  QEventLoop loop;
  if (settings_.automatic) {
    QTimer::singleShot(settings_.timeout, window_.get(), [this] { finish(kTimedOutResult); });
    setAutomaticLimits();
  }
  if (!finished_) {
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kAfterRun;
    target_ = nullptr;
    dropped.swap(changes_);
    answered_.notify_all();
  }
  tearDown();
  return result_;
}

void DesktopUI::finish(int result) {
  if (finished_) return;
  finished_ = true;
  result_ = result;
  // A question still on screen runs an event loop inside run()'s; answering
  // it no lets run() return and its caller go on.
  for (QMessageBox* box : std::vector<QMessageBox*>(openQuestions_)) box->done(QMessageBox::No);
  if (loop_ != nullptr) loop_->exit(result);
}

void DesktopUI::tearDown() {
  // The window first: destroying it discards the changes still queued for it.
  window_.reset();
  if (guiThreadOwner == this) guiThreadOwner = nullptr;
  app_.reset();
}

void DesktopUI::post(std::function<void()> change) {
  std::lock_guard lock(mutex_);
  if (target_ == nullptr) return;
  changes_.push_back(std::move(change));
  // One queued wake-up at a time takes every change made meanwhile, so a
  // torrent thread reporting every 50 ms cannot flood Qt's event queue.
  if (drainQueued_) return;
  drainQueued_ = true;
  // Delivered only while the window exists: Qt drops the queued call when
  // its context object is destroyed first. It captures nothing, so what the
  // GUI thread reads of it is only what it reaches through mutex_, which
  // makes the hand-over visible to ThreadSanitizer (Qt's own locks are not).
  QMetaObject::invokeMethod(
      target_,
      [] {
        if (guiThreadOwner != nullptr) guiThreadOwner->drain();
      },
      Qt::QueuedConnection);
}

void DesktopUI::drain() {
  {
    std::lock_guard lock(mutex_);
    drainQueued_ = false;
  }
  // One change at a time: a question's dialog runs an event loop of its own,
  // in which later changes are drained; taking them one by one keeps them in
  // the order they were made.
  for (;;) {
    std::function<void()> change;
    {
      std::lock_guard lock(mutex_);
      if (changes_.empty()) return;
      change = std::move(changes_.front());
      changes_.pop_front();
    }
    change();
  }
}

void DesktopUI::appendLog(const std::wstring& line) {
  recorder_.record("appendLog", JsonArgs().wide(line));
  post([this, line] { window_->addLogLine(QString::fromStdWString(line)); });
}

void DesktopUI::appendLogA(const std::string& line) {
  recorder_.record("appendLogA", JsonArgs().narrowText(line));
  post([this, wide = platform::widen(line)] { window_->addLogLine(QString::fromStdWString(wide)); });
}

int DesktopUI::shouldStop(int reason) {
  recorder_.record("shouldStop", JsonArgs().number(reason));
  if (settings_.automatic) return settings_.stopAnswer(reason);
  // Only the too-old installation is the player's decision; the start-up
  // asks nothing the player could answer.
  if (reason == kReasonTooOld) return ask(Question::kTooOldStop) ? 1 : 0;
  return 0;
}

int DesktopUI::askUser(int question) {
  recorder_.record("askUser", JsonArgs().number(question));
  if (settings_.automatic) return settings_.askAnswer(question);
  if (question == kQuestionEndOtherLauncher) return ask(Question::kEndOtherLauncher) ? kAskUserYes : 0;
  if (question == kQuestionTooOld) tellTooOld();
  return 0;
}

bool DesktopUI::ask(Question question) {
  std::unique_lock lock(mutex_);
  // After run() the window and the application are gone: nobody can answer.
  if (phase_ == Phase::kAfterRun || target_ == nullptr) return false;
  if (guiThread_ == std::this_thread::get_id()) {
    // The main thread before run() (another launcher runs) has no event loop
    // yet: the dialog runs its own.
    lock.unlock();
    return askInDialog(question);
  }
  // Before run() nobody may be there to answer, and the launcher may end
  // without ever calling run(): waiting could keep the caller forever.
  if (phase_ != Phase::kRunning) return false;
  auto pending = std::make_shared<PendingAnswer>();
  lock.unlock();
  post([this, question, pending] {
    const bool yes = askInDialog(question);
    std::lock_guard answerLock(mutex_);
    pending->answered = true;
    pending->yes = yes;
    answered_.notify_all();
  });
  lock.lock();
  answered_.wait(lock, [&] { return pending->answered || phase_ == Phase::kAfterRun; });
  return pending->answered && pending->yes;
}

bool DesktopUI::askInDialog(Question question) {
  QString title;
  QString text;
  if (question == Question::kEndOtherLauncher) {
    title = QStringLiteral("Launcher already running");
    text = QStringLiteral(
        "Another launcher is already running.\n\nEnd the other launcher and continue with this one?");
  } else {
    title = QStringLiteral("Installation too old");
    text = QStringLiteral(
        "This installation is older than every update on offer, so it cannot be brought up to "
        "date.\n\nStop updating?");
  }
  QWidget* parent = window_ != nullptr && window_->isVisible() ? window_.get() : nullptr;
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setObjectName(QStringLiteral("question"));
  box.setDefaultButton(QMessageBox::No);
  // Asked after the window closed (a queued question delivered late):
  // nobody is there to answer.
  if (finished_) return false;
  openQuestions_.push_back(&box);
  const int answer = box.exec();
  std::erase(openQuestions_, &box);
  return answer == QMessageBox::Yes;
}

void DesktopUI::tellTooOld() {
  // The answer is not used, so the update need not wait for the player.
  post([this] {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Installation too old"),
                                QStringLiteral("This installation is too old to be updated. Please "
                                               "install the game again."),
                                QMessageBox::Ok, window_.get());
    box->setObjectName(QStringLiteral("tooOld"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  });
}

void DesktopUI::setCurrentProgress(int64_t done, int64_t total) {
  recorder_.record("setCurrentProgress", JsonArgs().number(done).number(total));
  post([this, done, total] {
    window_->showCurrentProgress(done, total);
    takeTimeLeftMoment();
  });
}

void DesktopUI::setTotalProgress(int64_t done, int64_t total) {
  recorder_.record("setTotalProgress", JsonArgs().number(done).number(total));
  post([this, done, total] {
    window_->showTotalProgress(done, total);
    if (settings_.automatic) drivePause(barValue(done, total) / 10);
  });
}

void DesktopUI::setStepText(const std::wstring& text) {
  recorder_.record("setStepText", JsonArgs().wide(text));
  post([this, text] { window_->showStepText(text); });
}

void DesktopUI::setDownloadRate(int bytesPerSecond) {
  recorder_.record("setDownloadRate", JsonArgs().number(bytesPerSecond));
  post([this, bytesPerSecond] { window_->showDownloadRate(bytesPerSecond); });
}

void DesktopUI::setStatus(const std::wstring& statusText) {
  recorder_.record("setStatus", JsonArgs().wide(statusText));
  post([this, statusText] {
    window_->showStatus(statusText);
    statusShown(statusText);
  });
}

void DesktopUI::setGameReady(int ready) {
  recorder_.record("setGameReady", JsonArgs().number(ready));
  post([this, ready] {
    window_->showGameReady(ready);
    gameReadyShown(ready);
  });
}

void DesktopUI::statusShown(const std::wstring& statusText) {
  shownStatus_ = statusText;
  if (endsUpdate(statusText)) updateEnded_ = true;
  if (statusText == status::kFileCheckStart) checkRunning_ = true;
  shots_.take(momentOf(statusText), *window_, window_->shownStatus());
  if (settings_.automatic) follow(script_.onStatus(statusText));
}

void DesktopUI::gameReadyShown(int ready) {
  if (ready == 1 && checkRunning_) {
    checkRunning_ = false;
    shots_.take("file-check-done", *window_, window_->shownStatus());
  }
  if (settings_.automatic) follow(script_.onGameReady(ready));
}

void DesktopUI::follow(AutoScript::Step step) {
  for (;;) {
    switch (step) {
      case AutoScript::Step::kWait:
        return;
      case AutoScript::Step::kCheck:
        window_->showGameReady(0);
        callBack(true);
        return;
      case AutoScript::Step::kStart:
        callBack(false);
        step = script_.next();
        break;
      case AutoScript::Step::kDone:
        finish(0);
        return;
    }
  }
}

void DesktopUI::callBack(bool check) {
  LauncherCallbacks* callbacks = nullptr;
  {
    std::lock_guard lock(mutex_);
    callbacks = callbacks_;
  }
  if (callbacks == nullptr) return;
  const std::function<void()>& action = check ? callbacks->checkFiles : callbacks->startGame;
  if (action) action();
}

}  // namespace desktop_ui
