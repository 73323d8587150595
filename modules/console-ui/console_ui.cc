#include "modules/console-ui/console_ui.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "launcher/status.h"
#include "modules/console-ui/screen.h"
#include "modules/console-ui/ui_texts.h"
#include "platform/environment.h"
#include "platform/text_encoding.h"

namespace status = launcher::status;

namespace console_ui {
namespace {

constexpr size_t kLogLines = 2000;       // screen output keeps this many lines to scroll through
constexpr size_t kPendingLines = 10000;  // line output holds at most this many unprinted lines
constexpr auto kRedrawGap = std::chrono::milliseconds(40);  // at most 25 redraws a second
constexpr auto kIdlePoll = std::chrono::milliseconds(250);  // to notice a resized terminal

constexpr const wchar_t* kAskEndOtherLauncher = L"Another launcher is running. End it and go on?";
constexpr const wchar_t* kAskStopTooOld =
    L"This installation is older than every update on offer. Stop the update?";
constexpr const wchar_t* kNoticeTooOld =
    L"This installation is too old to be updated. Please install the game again.";

// Zero reads as "no" and every other code keeps its number, so 1 gives "answer 1".
std::wstring answerWord(int answer) { return answer != 0 ? L"answer " + std::to_wstring(answer) : L"no"; }

// The monotonic clock in milliseconds, which the event file gives the
// automatic pause and resume so that a test can line them up with its own.
int64_t monotonicMs() {
  // steady_clock does not jump when the system time is set, so differences between recorded times
  // stay meaningful.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ConsoleUI* consoleOf(void* context) { return static_cast<ConsoleUI*>(context); }

// All three entries must be there before the controls are accepted, since drivePause(),
// setAutomaticLimits() and callBack() call them without checking again.
bool controlsUsable(const LauncherControls* controls) {
  return LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, setPaused) &&
         LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, setLimits) &&
         LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, getLimits);
}

}  // namespace

ConsoleUI* ConsoleUI::create() {
  try {
    openConsole();  // a Windows GUI launcher has none until now
    auto* ui = new ConsoleUI(ui_auto::autoSettingsFromEnvironment());
    if (!ui->wake_.valid()) {
      delete ui;
      return nullptr;
    }
    return ui;
  } catch (const std::exception&) {
    return nullptr;
  }
}

ConsoleUI::ConsoleUI(AutoSettings settings)
    : settings_(std::move(settings)),
      output_(stdoutIsScreen() ? Output::kScreen : Output::kLines),
      keyboard_(!settings_.automatic),
      recorder_(settings_.eventFile),
      autoPause_(settings_.automatic ? settings_.pause : std::nullopt) {
  for (const std::string& ignored : settings_.ignoredActions) {
    lineLocked(L"Automatic mode: unknown action \"" + platform::textFromEnvironment(ignored) +
               L"\" ignored.");
  }
  for (const std::string& ignored : settings_.ignoredSettings) {
    lineLocked(L"Automatic mode: malformed " + platform::textFromEnvironment(ignored) + L" ignored.");
  }
  extension_.size = sizeof(LauncherUIExtension);
  extension_.version = kLauncherUIExtensionVersion;
  extension_.context = this;
  extension_.setTimeLeft = [](void* context, int64_t seconds) { consoleOf(context)->setTimeLeft(seconds); };
  extension_.setPaused = [](void* context, int paused) { consoleOf(context)->setPaused(paused != 0); };
}

// Lines queued after run() returned have had no loop to print them; the last flush does it. No
// other thread may still be using the object here.
ConsoleUI::~ConsoleUI() {
  recorder_.record("destroy");
  recorder_.close();
  flushLines();
}

// --- operations, any thread ---------------------------------------------

bool ConsoleUI::isReady() {
  // The call is recorded before mutex_ is taken, as in the other operations, so the lock is not
  // held while the event is recorded. Calls from several threads may therefore be recorded in
  // another order than the one in which they take effect.
  recorder_.record("isReady");
  std::lock_guard<std::mutex> lock(mutex_);
  // Interactive: ready once run() draws, so that every question the update
  // tasks ask finds the drawing loop there to answer it.
  return settings_.automatic ? started_ : phase_ != Phase::kBeforeRun;
}

// Keeps the callbacks pointer without copying what it points to, so the table must outlive every
// later callBack(). In automatic mode this call is also what makes isReady() true.
void ConsoleUI::start(int argc, char** argv, LauncherCallbacks* callbacks) {
  recorder_.record("start", JsonArgs().number(argc).argv(argc, argv));
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_ = callbacks;
  started_ = true;
  // An older launcher never calls getObjExtension: nothing would answer the
  // controls, so none is offered.
  controlsOffered_ = extendCalled_ && controls_ != nullptr;
  // Said only when the settings ask for a pause or for limits; without this line a run that
  // ignores them would look like one that obeyed.
  if (settings_.automatic && !controlsOffered_ && (settings_.pause || settings_.limits))
    lineLocked(L"Automatic mode: this launcher offers no player controls; pause and limits ignored.");
  changedLocked();
}

// Accepts one offer of controls, and only before start(), because start() decides once whether
// controls are offered. A late, repeated or incomplete offer gets null and leaves controls_ as it
// was. The accepted pointer is kept, not copied.
const LauncherUIExtension* ConsoleUI::extend(const LauncherControls* controls) {
  bool usable = controlsUsable(controls);
  recorder_.record("getObjExtension", JsonArgs().number(usable ? 1 : 0));
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || extendCalled_ || !usable) return nullptr;
  extendCalled_ = true;
  controls_ = controls;
  return &extension_;
}

void ConsoleUI::setTimeLeft(int64_t seconds) {
  recorder_.record("setTimeLeft", JsonArgs().number(seconds));
  std::lock_guard<std::mutex> lock(mutex_);
  // Every negative value becomes -1, the one form of "unknown", so that -5 after -1 counts as no
  // change and causes no redraw. progressLineLocked() leaves the time out while it is negative.
  if (seconds < 0) seconds = -1;
  if (seconds == timeLeft_) return;
  timeLeft_ = seconds;
  changedLocked();
}

// This is the launcher's report, not the request: paused_ changes here alone, so the display and
// the meaning of the p key follow what the launcher says. A repeated report is dropped before it
// can log a second line.
void ConsoleUI::setPaused(bool paused) {
  recorder_.record("setPaused", JsonArgs().number(paused ? 1 : 0));
  std::lock_guard<std::mutex> lock(mutex_);
  if (paused == paused_) return;
  paused_ = paused;
  // One line either way: the plain lines say it once, the screen logs it.
  if (output_ == Output::kLines) {
    lineLocked(paused ? L"Paused." : L"Resumed.");
  } else {
    logLocked(paused ? L"The update is paused." : L"The update goes on.");
  }
  changedLocked();
}

void ConsoleUI::appendLog(const std::wstring& line) {
  recorder_.record("appendLog", JsonArgs().wide(line));
  std::lock_guard<std::mutex> lock(mutex_);
  logLocked(line);
}

void ConsoleUI::appendLogA(const std::string& line) {
  recorder_.record("appendLogA", JsonArgs().narrowText(line));
  // Converted before the lock is taken, to keep the time under mutex_ short.
  std::wstring wide = platform::widen(line);
  std::lock_guard<std::mutex> lock(mutex_);
  logLocked(std::move(wide));
}

// Returns nonzero to stop. Automatic mode answers at once from its settings and prints the
// question only for kReasonTooOld; interactive mode may block in ask() until a key arrives, with 1
// for yes and 0 for no.
int ConsoleUI::shouldStop(int reason) {
  recorder_.record("shouldStop", JsonArgs().number(reason));
  if (settings_.automatic) {
    int answer = settings_.stopAnswer(reason);
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason == kReasonTooOld)
      lineLocked(std::wstring(kAskStopTooOld) + L" " + answerWord(answer) + L" (automatic)");
    return answer;
  }
  // The start-up question (reason 1) has nothing to ask a player who has
  // just started the launcher; only the too-old installation is asked.
  if (reason == kReasonTooOld) return ask(kAskStopTooOld, 1, 0);
  return 0;
}

// Gives kAskUserYes or 0 to an interactive player's answer, and the configured code in automatic
// mode. Questions without a text here are not shown: interactively they get 0.
int ConsoleUI::askUser(int question) {
  recorder_.record("askUser", JsonArgs().number(question));
  if (question == kQuestionTooOld) {
    // Informational: the patch cycle fails right after and uses no answer,
    // so the notice is shown without holding up the logic thread.
    std::lock_guard<std::mutex> lock(mutex_);
    logLocked(kNoticeTooOld);
    return settings_.automatic ? settings_.askAnswer(question) : 0;
  }
  if (settings_.automatic) {
    int answer = settings_.askAnswer(question);
    std::lock_guard<std::mutex> lock(mutex_);
    if (question == kQuestionEndOtherLauncher) {
      lineLocked(std::wstring(kAskEndOtherLauncher) + L" " +
                 (answer == kAskUserYes ? L"yes" : answerWord(answer)) + L" (automatic)");
    }
    return answer;
  }
  if (question == kQuestionEndOtherLauncher) return ask(kAskEndOtherLauncher, kAskUserYes, 0);
  return 0;
}

void ConsoleUI::setCurrentProgress(int64_t done, int64_t total) {
  recorder_.record("setCurrentProgress", JsonArgs().number(done).number(total));
  std::lock_guard<std::mutex> lock(mutex_);
  currentDone_ = done;
  currentTotal_ = total;
  // Both progress setters pass through the same filter, which compares both bars, so either of
  // them can cause a line that states the two.
  progressLineLocked();
  changedLocked();
}

void ConsoleUI::setTotalProgress(int64_t done, int64_t total) {
  recorder_.record("setTotalProgress", JsonArgs().number(done).number(total));
  std::lock_guard<std::mutex> lock(mutex_);
  overallDone_ = done;
  overallTotal_ = total;
  progressLineLocked();
  changedLocked();
}

void ConsoleUI::setStepText(const std::wstring& text) {
  recorder_.record("setStepText", JsonArgs().wide(text));
  std::lock_guard<std::mutex> lock(mutex_);
  // Compared with the old step before it is replaced: a repeated text prints no second line,
  // though the redraw is still requested.
  if (text != step_) lineLocked(L"Step: " + text);
  step_ = text;
  changedLocked();
}

void ConsoleUI::setDownloadRate(int bytesPerSecond) {
  recorder_.record("setDownloadRate", JsonArgs().number(bytesPerSecond));
  std::lock_guard<std::mutex> lock(mutex_);
  rate_ = bytesPerSecond;
  changedLocked();
}

// Besides showing the text, this feeds the automatic run. A file check start counts only while
// runAutomatic() has armed the wait for it, and updateEnded_ stays set once an ending status has
// been seen, so a later status cannot undo the end of the update.
void ConsoleUI::setStatus(const std::wstring& status) {
  recorder_.record("setStatus", JsonArgs().wide(status));
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  if (status == status::kFileCheckStart && checkArmed_) checkStartSeen_ = true;
  if (endsUpdate(status)) updateEnded_ = true;
  lineLocked(L"Status: " + describeStatus(status).sentence);
  changedLocked();
}

void ConsoleUI::setGameReady(int ready) {
  recorder_.record("setGameReady", JsonArgs().number(ready));
  std::lock_guard<std::mutex> lock(mutex_);
  bool wasReady = gameReady_ == 1;
  gameReady_ = ready;
  // Any report, ready or not, ends the time in which a pressed c blocks further actions; from here
  // gameReady_ alone tells whether a check is running.
  checkRequested_ = false;
  // A check has ended only when its start status came first. A ready report that arrives between
  // arming and that status belongs to something earlier and must not satisfy the wait in
  // runAutomatic().
  if (ready == 1 && checkStartSeen_) {
    checkEnded_ = true;
    checkStartSeen_ = false;
  }
  // Only a change between ready and not ready prints a line; gameReady_ == 1 is the one value
  // taken as ready.
  if (ready == 1 && !wasReady) {
    lineLocked(keyboard_ ? L"The game is ready: press s to start it, c to check the files, q to quit."
                         : L"The game is ready.");
  } else if (ready != 1 && wasReady) {
    lineLocked(L"Please wait: an update or a file check is running.");
  }
  changedLocked();
}

// --- state helpers, mutex_ held -------------------------------------------

void ConsoleUI::changedLocked() {
  // While a wake-up is pending, further changes only set dirty_, so a burst of setter calls does
  // not write one signal each. dirty_ stays set until refresh() copies the state for the screen.
  dirty_ = true;
  if (!wakePending_) {
    wakePending_ = true;
    wake_.signal(kWakeChange);
  }
}

// Does nothing for a screen, so callers need not check the output kind. When the queue is full the
// oldest line goes and is counted; flushLines() then prints the count ahead of the lines that are
// left.
void ConsoleUI::lineLocked(std::wstring line) {
  if (output_ != Output::kLines) return;
  if (pendingLines_.size() >= kPendingLines) {
    pendingLines_.pop_front();
    ++droppedLines_;
  }
  pendingLines_.push_back(std::move(line));
  changedLocked();
}

// The two outputs keep the log differently: line output queues it with a prefix and forgets it
// once printed, while the screen keeps the newest kLogLines lines for scrolling.
void ConsoleUI::logLocked(std::wstring line) {
  if (output_ == Output::kLines) {
    lineLocked(L"Log: " + line);
    return;
  }
  if (log_.size() >= kLogLines) log_.pop_front();
  log_.push_back(std::move(line));
  changedLocked();
}

// Line output shows progress at every tenth, not at every update, so a
// log file of a long download stays readable.
void ConsoleUI::progressLineLocked() {
  // Integer division groups the percentages: 37 and 39 both give 3 and print once, 40 gives 4 and
  // prints again. Any difference counts, so progress that falls back, as when a new file starts,
  // prints too.
  int currentTenth = percentOf(currentDone_, currentTotal_) / 10;
  int overallTenth = percentOf(overallDone_, overallTotal_) / 10;
  if (currentTenth == printedCurrentTenth_ && overallTenth == printedOverallTenth_) return;
  printedCurrentTenth_ = currentTenth;
  printedOverallTenth_ = overallTenth;
  std::wstring line = L"Progress: current " + std::to_wstring(percentOf(currentDone_, currentTotal_)) +
                      L"%, overall " + std::to_wstring(percentOf(overallDone_, overallTotal_)) + L"%, " +
                      (paused_ ? std::wstring(L"paused") : formatRate(rate_));
  if (!paused_ && timeLeft_ >= 0) line += L", " + formatTimeLeft(timeLeft_);
  lineLocked(std::move(line));
}

// Decides both what the screen offers and what handleKey() accepts, so the two cannot disagree.
bool ConsoleUI::offerActionsLocked() const {
  return gameReady_ == 1 && !checkRequested_ && callbacks_ != nullptr;
}

// Releases every waiting ask() with the same answer, used when no key can come any more. The queue
// holds pointers to variables on the askers' stacks; it is emptied before mutex_ is released,
// since after that the askers return and the pointers dangle.
void ConsoleUI::answerAllLocked(bool yes) {
  for (Question* question : questions_) {
    question->answered = true;
    question->yes = yes;
  }
  questions_.clear();
  answered_.notify_all();
  changedLocked();
}

// --- questions ------------------------------------------------------------

int ConsoleUI::ask(const std::wstring& text, int yes, int no) {
  // Blocks until the loop or answerAllLocked() sets the answer, so it must not be called on the
  // thread inside run(): that thread would wait for itself.
  std::unique_lock<std::mutex> lock(mutex_);
  if (phase_ == Phase::kBeforeRun) {
    // Released first because askAtPrompt() calls flushLines(), which locks mutex_ itself, and
    // because reading an answer may take any length of time.
    lock.unlock();
    return askAtPrompt(text, yes, no);
  }
  // After run() nobody reads keys; without stdin nobody can answer.
  if (phase_ == Phase::kAfterRun || !keysOpen_) return no;
  // Lives on this stack while the queue holds its address. Whoever answers removes the pointer
  // under mutex_ in the same step, and wait() needs that mutex to return, so the address is never
  // used after this frame is gone.
  Question question{text};
  questions_.push_back(&question);
  lineLocked(text + L" [y/n]");
  changedLocked();
  // The condition variable is shared by all askers; each wakes, looks at its own flag and sleeps
  // again if another question was the one answered.
  answered_.wait(lock, [&] { return question.answered; });
  return question.yes ? yes : no;
}

// Before run() the terminal is still line by line: print the question and
// read an answer line. Anything but y or n asks again; end of input is no.
int ConsoleUI::askAtPrompt(const std::wstring& text, int yes, int no) {
  std::lock_guard<std::mutex> prompt(promptMutex_);
  flushLines();
  for (;;) {
    {
      std::lock_guard<std::mutex> output(outputMutex_);
      writeOut(sanitize(text) + L" [y/n] ");
    }
    std::string answer;
    bool ended = !readInputLine(answer);
    size_t first = answer.find_first_not_of(" \t\r");
    char word = first == std::string::npos ? 0 : answer[first];
    if (word == 'y' || word == 'Y') return yes;
    if (word == 'n' || word == 'N' || ended) {
      if (ended) writeOut(L"\n");
      return no;
    }
  }
}

// --- output ---------------------------------------------------------------

void ConsoleUI::writeLines(const std::vector<std::wstring>& lines) {
  if (lines.empty()) return;
  std::wstring text;
  for (const std::wstring& line : lines) text += sanitize(line) + L"\n";
  std::lock_guard<std::mutex> output(outputMutex_);
  writeOut(text);
}

// Takes the queue under mutex_ and writes after releasing it, so a slow terminal or a full pipe
// does not hold up the threads that report progress.
void ConsoleUI::flushLines() {
  std::vector<std::wstring> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The dropped lines were the oldest, so the note about them comes first.
    if (droppedLines_ > 0) lines.push_back(L"(" + std::to_wstring(droppedLines_) + L" lines left out)");
    droppedLines_ = 0;
    lines.insert(lines.end(), pendingLines_.begin(), pendingLines_.end());
    pendingLines_.clear();
  }
  writeLines(lines);
}

// --- drawing loop ---------------------------------------------------------

int ConsoleUI::run() {
  recorder_.record("run");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ != Phase::kBeforeRun) return 1;  // run() is called once
    phase_ = Phase::kRunning;
    changedLocked();
  }
  int result = 0;
  {
    TerminalSession session(keyboard_ && stdinIsTerminal(), output_ == Output::kScreen, wake_);
    result = settings_.automatic ? runAutomatic() : runInteractive();
  }
  std::wstring lastStatus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = Phase::kAfterRun;
    answerAllLocked(false);
    lastStatus = status_;
  }
  flushLines();
  if (output_ == Output::kScreen) writeLines({L"Status: " + describeStatus(lastStatus).sentence});
  return result;
}

// Handles the keys of one read in order; q drops those after it. callBack() runs on this thread,
// so nothing is redrawn until the launcher's function returns.
int ConsoleUI::runInteractive() {
  for (;;) {
    std::vector<Key> keys;
    if (!pump(Clock::time_point::max(), &keys)) return kInterruptedResult;
    for (const Key& key : keys) {
      Action action = handleKey(key);
      if (action == Action::kQuit) return 0;
      callBack(action);
    }
  }
}

// One deadline covers the update, all following steps and the holding time together. The result is
// 0 when every wait was met, otherwise kInterruptedResult or kTimedOutResult; a wait that fails
// skips the remaining steps.
int ConsoleUI::runAutomatic() {
  Clock::time_point deadline = Clock::now() + settings_.timeout;
  setAutomaticLimits();
  Wait ended = waitUntil([this] { return updateEnded_; }, deadline);
  for (AutoAction action : settings_.then) {
    if (ended != Wait::kMet) break;
    if (action == AutoAction::kStart) {
      // Starting the game has no end to wait for, so the next step follows at once.
      callBack(Action::kStart);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Armed before the call, because the launcher may report the check's start from inside it.
      // The two flags are cleared so that an earlier check cannot satisfy this wait.
      checkArmed_ = true;
      checkStartSeen_ = false;
      checkEnded_ = false;
    }
    callBack(Action::kCheck);
    ended = waitUntil([this] { return checkEnded_; }, deadline);
    std::lock_guard<std::mutex> lock(mutex_);
    checkArmed_ = false;
  }
  if (ended == Wait::kMet && !settings_.holdUntil.empty()) {
    // Held open (a seeding launcher) until the file appears, looked for
    // every 200 ms; the overall deadline still ends the run, as a success:
    // the update itself has ended.
    std::error_code error;
    Wait held = Wait::kTimedOut;
    while (held == Wait::kTimedOut && Clock::now() < deadline) {
      if (std::filesystem::exists(settings_.holdUntil, error)) break;
      // The condition is never true, so each round ends by timing out, which here is the normal
      // case, or by an interrupt. Going through waitUntil() keeps the output and a due resume
      // served in the meantime.
      held =
          waitUntil([] { return false; }, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
    }
    if (held == Wait::kInterrupted) return kInterruptedResult;
  }
  if (ended == Wait::kInterrupted) return kInterruptedResult;
  if (ended == Wait::kTimedOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    lineLocked(L"Automatic mode: the update did not end in time.");
    logLocked(L"Automatic mode: the update did not end in time.");
    return kTimedOutResult;
  }
  return 0;
}

// The condition is called with mutex_ held: it may read the shared state but must not lock or call
// an operation. It is tested before the deadline, so something that has already happened counts as
// met even when the time is up.
ConsoleUI::Wait ConsoleUI::waitUntil(const std::function<bool()>& condition, Clock::time_point deadline) {
  for (;;) {
    drivePause();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (condition()) return Wait::kMet;
    }
    if (Clock::now() >= deadline) return Wait::kTimedOut;
    if (!pump(nextWake(deadline), nullptr)) return Wait::kInterrupted;
  }
}

void ConsoleUI::setAutomaticLimits() {
  if (!settings_.limits) return;
  const LauncherControls* controls = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controlsOffered_) return;
    controls = controls_;
    lineLocked(L"Automatic mode: limits download " + limitText(settings_.limits->downloadKiBs) +
               L", upload " + limitText(settings_.limits->uploadKiBs) + L".");
  }
  recorder_.record("autoLimits",
                   JsonArgs().number(settings_.limits->downloadKiBs).number(settings_.limits->uploadKiBs));
  // Outside mutex_: the launcher may report back into this object.
  controls->setLimits(controls->context, settings_.limits->downloadKiBs, settings_.limits->uploadKiBs);
}

// Copies what it needs under mutex_, then decides outside it. autoPause_ needs no lock, as only
// the thread inside run() touches it after construction.
void ConsoleUI::drivePause() {
  const LauncherControls* controls = nullptr;
  int percent = 0;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!controlsOffered_) return;
    controls = controls_;
    percent = percentOf(overallDone_, overallTotal_);
    ended = updateEnded_;
  }
  Clock::time_point now = Clock::now();
  int paused = -1;
  // An ended update starts no pause, but the resume below does not ask for that: a pause already
  // begun is still lifted.
  if (!ended && autoPause_.begins(percent, now)) {
    recorder_.record("autoPause", JsonArgs().number(percent).number(monotonicMs()));
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued before the launcher is called, so this line stands ahead of the "Paused." that its
    // report adds.
    lineLocked(L"Automatic mode: pausing at " + std::to_wstring(percent) + L"% for " +
               std::to_wstring(settings_.pause->length.count()) + L" ms.");
    paused = 1;
  } else if (autoPause_.ends(now)) {
    recorder_.record("autoResume", JsonArgs().number(monotonicMs()));
    std::lock_guard<std::mutex> lock(mutex_);
    lineLocked(L"Automatic mode: resuming.");
    paused = 0;
  }
  // -1 means nothing is due in this round.
  if (paused >= 0) controls->setPaused(controls->context, paused);
}

// Without the resume time, pump() could sleep past it by up to kIdlePoll, a quarter of a second.
ConsoleUI::Clock::time_point ConsoleUI::nextWake(Clock::time_point deadline) const {
  std::optional<Clock::time_point> resume = autoPause_.resumeDue();
  return resume ? std::min(*resume, deadline) : deadline;
}

// Draws what changed, then sleeps until a caller wakes the loop, a key
// arrives or until passes. False when SIGINT arrived.
bool ConsoleUI::pump(Clock::time_point until, std::vector<Key>* keys) {
  Clock::duration wanted = std::min<Clock::duration>(refresh(), kIdlePoll);
  Clock::time_point now = Clock::now();
  if (until != Clock::time_point::max())
    wanted = std::min<Clock::duration>(wanted, std::max(until - now, Clock::duration::zero()));
  auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wanted);

  bool watchKeys = keyboard_ && stdinOpen_ && keys != nullptr;
  Readiness ready = wake_.wait(watchKeys, timeout);
  if (ready.woken) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wakePending_ = false;  // cleared before draining so that no wake-up is lost
    }
    if (wake_.drain()) return false;
  }
  if (ready.input) {
    std::string bytes;
    InputRead read = readInput(bytes);
    if (read == InputRead::kBytes) {
      std::vector<Key> decoded = decoder_.feed(bytes);
      keys->insert(keys->end(), decoded.begin(), decoded.end());
    } else if (read == InputRead::kEnded) {
      // End of input: keys never come, so no question may wait for one.
      stdinOpen_ = false;
      std::vector<Key> rest = decoder_.flush();
      keys->insert(keys->end(), rest.begin(), rest.end());
      std::lock_guard<std::mutex> lock(mutex_);
      keysOpen_ = false;
      answerAllLocked(false);
    }
  }
  return true;
}

// Returns how long until it wants to run again.
ConsoleUI::Clock::duration ConsoleUI::refresh() {
  if (output_ == Output::kLines) {
    flushLines();
    return kIdlePoll;
  }
  TerminalSize size = terminalSize();
  Clock::time_point now = Clock::now();
  ScreenView view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool resized = size.columns != drawnSize_.columns || size.rows != drawnSize_.rows;
    if (!dirty_ && !resized) return kIdlePoll;
    if (!resized && now - lastDraw_ < kRedrawGap) return kRedrawGap - (now - lastDraw_);
    dirty_ = false;
    view.status = status_;
    view.step = step_;
    view.currentPercent = percentOf(currentDone_, currentTotal_);
    view.overallPercent = percentOf(overallDone_, overallTotal_);
    view.rate = rate_;
    view.keyboard = keyboard_;
    view.offerActions = offerActionsLocked();
    view.offerControls = controlsOffered_;
    view.paused = paused_;
    view.timeLeft = timeLeft_;
    if (!questions_.empty()) view.question = questions_.front()->text;
    if (limitsPrompt_) view.limitsPrompt = limitsPrompt_->text();
    size_t rows = static_cast<size_t>(logRows(size.rows));
    scrollBack_ = std::min(scrollBack_, log_.size() > rows ? log_.size() - rows : 0);
    size_t end = log_.size() - scrollBack_;
    size_t begin = end > rows ? end - rows : 0;
    view.log.assign(log_.begin() + static_cast<std::ptrdiff_t>(begin),
                    log_.begin() + static_cast<std::ptrdiff_t>(end));
    view.linesBelow = scrollBack_;
  }
  std::wstring frame = renderScreenText(view, size.columns, size.rows);
  {
    std::lock_guard<std::mutex> output(outputMutex_);
    if (size.columns != drawnSize_.columns || size.rows != drawnSize_.rows) writeOut(L"\x1b[2J");
    writeOut(frame);
  }
  drawnSize_ = size;
  lastDraw_ = now;
  return kIdlePoll;
}

// Decides under mutex_ what a key means and leaves the calls into the launcher to callBack(),
// which runs after the lock is gone. Keys are offered in a fixed order: quitting, the oldest
// question, an open limits prompt, then scrolling and actions.
ConsoleUI::Action ConsoleUI::handleKey(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool character = key.kind == KeyKind::kCharacter;
  if (character && key.character == 'q') return Action::kQuit;
  if (!questions_.empty()) {
    if (character && (key.character == 'y' || key.character == 'n')) {
      // Taken off the queue before its asker can wake, as the Question is gone once ask() returns.
      // The next one in line then shows on the screen.
      Question* question = questions_.front();
      questions_.pop_front();
      question->answered = true;
      question->yes = key.character == 'y';
      answered_.notify_all();
      changedLocked();
    }
    return Action::kNone;
  }
  if (limitsPrompt_) {
    LimitsPrompt::Outcome outcome = limitsPrompt_->feed(key);
    changedLocked();
    if (outcome == LimitsPrompt::Outcome::kTyping) return Action::kNone;
    // Copied before the prompt is destroyed. callBack() reads them on this same thread, and only
    // for kSetLimits, so a cancelled prompt sends nothing.
    limitsDown_ = limitsPrompt_->download();
    limitsUp_ = limitsPrompt_->upload();
    limitsPrompt_.reset();
    return outcome == LimitsPrompt::Outcome::kDone ? Action::kSetLimits : Action::kNone;
  }
  size_t page = static_cast<size_t>(std::max(1, logRows(terminalSize().rows)));
  switch (key.kind) {
    case KeyKind::kUp:
      scrollBack_ += 1;
      break;
    case KeyKind::kDown:
      // The count is unsigned; taking off no more than it holds keeps it from wrapping round at
      // the bottom.
      scrollBack_ -= std::min<size_t>(scrollBack_, 1);
      break;
    case KeyKind::kPageUp:
      scrollBack_ += page;
      break;
    case KeyKind::kPageDown:
      scrollBack_ -= std::min(scrollBack_, page);
      break;
    case KeyKind::kHome:
      // Beyond the highest useful value on purpose: refresh() knows the number of rows and cuts it
      // back.
      scrollBack_ = log_.size();
      break;
    case KeyKind::kEnd:
      scrollBack_ = 0;
      break;
    case KeyKind::kCharacter:
      // Pause and limits hold during an update too; they are the launcher's
      // to refuse.
      if (controlsOffered_ && key.character == 'p') return paused_ ? Action::kResume : Action::kPause;
      if (controlsOffered_ && key.character == 'l') return Action::kAskLimits;
      if (!offerActionsLocked()) return Action::kNone;  // nothing is offered while an update or check runs
      if (key.character == 'c') {
        checkRequested_ = true;  // until the check's own setGameReady(0) arrives
        changedLocked();
        return Action::kCheck;
      }
      if (key.character == 's') return Action::kStart;
      return Action::kNone;
    case KeyKind::kEscape:
    case KeyKind::kOther:
      return Action::kNone;
  }
  changedLocked();
  return Action::kNone;
}

// Carries out what handleKey() or the automatic steps chose, on the thread inside run(). Pointers
// are copied under mutex_ and used after it is released; kNone and kQuit fall through to a plain
// return.
void ConsoleUI::callBack(Action action) {
  if (action == Action::kPause || action == Action::kResume || action == Action::kAskLimits ||
      action == Action::kSetLimits) {
    const LauncherControls* controls = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!controlsOffered_) return;
      controls = controls_;
      if (action == Action::kSetLimits) {
        logLocked(L"Limits: download " + limitText(limitsDown_) + L", upload " + limitText(limitsUp_) + L".");
      }
    }
    // Outside mutex_: the launcher may report the change back at once.
    if (action == Action::kPause || action == Action::kResume) {
      controls->setPaused(controls->context, action == Action::kPause ? 1 : 0);
    } else if (action == Action::kSetLimits) {
      controls->setLimits(controls->context, limitsDown_, limitsUp_);
    } else {
      int64_t down = 0, up = 0;
      // When the launcher returns 0, both values are reset, so the prompt does not start from a
      // half-filled pair.
      if (controls->getLimits(controls->context, &down, &up) == 0) down = up = 0;
      std::lock_guard<std::mutex> lock(mutex_);
      // From here handleKey() sends keys to this prompt until it is finished or cancelled.
      limitsPrompt_.emplace(down, up);
      // Plain lines have no bottom row: the prompt is said once.
      lineLocked(L"Limits now: download " + limitText(down) + L", upload " + limitText(up) +
                 L". Type the download limit in KiB/s (0 for none), Enter, then the upload limit, Enter; "
                 L"an empty answer keeps a limit, Esc keeps both.");
      changedLocked();
    }
    return;
  }
  if (action != Action::kCheck && action != Action::kStart) return;
  LauncherCallbacks* callbacks = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks = callbacks_;
    logLocked(action == Action::kStart ? L"Starting the game." : L"Checking the game files.");
  }
  if (callbacks == nullptr) return;
  const std::function<void()>& callback =
      action == Action::kStart ? callbacks->startGame : callbacks->checkFiles;
  // An empty function counts as a failure just like one that throws, so the player is told either
  // way.
  bool failed = !callback;
  try {
    if (callback) callback();
  } catch (...) {  // the launcher's callbacks report nothing back; an exception must not end run()
    failed = true;
  }
  if (failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    logLocked(action == Action::kStart ? L"The game could not be started."
                                       : L"The file check could not be started.");
  }
}

}  // namespace console_ui
