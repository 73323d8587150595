/*
 * Builds the launcher window once in the constructor, then turns each show call into widget text,
 * bar values and button states. Raw values (status word, item progress, rate, time left, pause
 * flag) are kept in members, because several of them feed the same label: a change to one redraws
 * that label from all of them through refreshRate() or refreshPaused(). Wording and number
 * formatting come from the window_texts functions. Button presses and the window's closing leave
 * through the handlers given to the constructor and offerControls().
 */
#include "modules/desktop-ui/launcher_window.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "modules/desktop-ui/window_texts.h"

namespace desktop_ui {
namespace {

// Enough scroll-back for a whole file check; older lines are dropped so a
// long session does not grow without bound.
constexpr int kLogLines = 5000;
constexpr int kIconSize = 24;

QString toQString(const std::wstring& text) { return QString::fromStdWString(text); }

// The range goes in before the value, since a QProgressBar clears or ignores values outside its
// range. Bars run over the fixed int scale 0..kBarScale because byte counts are 64-bit; barValue()
// does the conversion.
QProgressBar* makeBar(const char* name, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setRange(0, kBarScale);
  bar->setValue(0);
  return bar;
}

}  // namespace

// Every child gets this as parent, so Qt deletes the widgets with the window and the raw pointers
// need no cleanup.
LauncherWindow::LauncherWindow(std::function<void()> onCheck, std::function<void()> onStart,
                               std::function<void()> onClose)
    : onClose_(std::move(onClose)),
      statusIcon_(new QLabel(this)),
      statusText_(new QLabel(this)),
      stepText_(new QLabel(this)),
      currentBar_(makeBar("currentProgress", this)),
      totalBar_(makeBar("totalProgress", this)),
      rateText_(new QLabel(this)),
      logToggle_(new QToolButton(this)),
      log_(new QPlainTextEdit(this)),
      checkButton_(new QPushButton(QStringLiteral("Check files"), this)),
      startButton_(new QPushButton(QStringLiteral("Start"), this)),
      pauseButton_(new QPushButton(QStringLiteral("Pause"), this)),
      limitsButton_(new QPushButton(QStringLiteral("Limits..."), this)) {
  setObjectName(QStringLiteral("launcherWindow"));
  setWindowTitle(QStringLiteral("Launcher"));
  statusIcon_->setObjectName(QStringLiteral("statusIcon"));
  statusIcon_->setFixedSize(kIconSize, kIconSize);
  statusText_->setObjectName(QStringLiteral("statusText"));
  statusText_->setWordWrap(true);
  // Texts come from the update servers (status details, step texts): never
  // read them as markup.
  for (QLabel* label : {statusText_, stepText_, rateText_}) label->setTextFormat(Qt::PlainText);
  QFont statusFont = statusText_->font();
  statusFont.setBold(true);
  statusText_->setFont(statusFont);
  stepText_->setObjectName(QStringLiteral("stepText"));
  rateText_->setObjectName(QStringLiteral("rateText"));
  checkButton_->setObjectName(QStringLiteral("checkFiles"));
  startButton_->setObjectName(QStringLiteral("start"));
  pauseButton_->setObjectName(QStringLiteral("pause"));
  limitsButton_->setObjectName(QStringLiteral("limits"));
  // Only a launcher that answers them gets them (offerControls).
  pauseButton_->setVisible(false);
  limitsButton_->setVisible(false);
  logToggle_->setObjectName(QStringLiteral("logToggle"));
  logToggle_->setCheckable(true);
  logToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  logToggle_->setArrowType(Qt::RightArrow);
  logToggle_->setText(QStringLiteral("Log"));
  log_->setObjectName(QStringLiteral("log"));
  log_->setReadOnly(true);
  log_->setMaximumBlockCount(kLogLines);
  log_->setVisible(false);

  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(statusIcon_);
  statusRow->addWidget(statusText_, 1);

  auto* bars = new QGridLayout;
  bars->addWidget(new QLabel(QStringLiteral("Current item"), this), 0, 0);
  bars->addWidget(currentBar_, 0, 1);
  bars->addWidget(new QLabel(QStringLiteral("Overall"), this), 1, 0);
  bars->addWidget(totalBar_, 1, 1);
  bars->setColumnStretch(1, 1);

  auto* infoRow = new QHBoxLayout;
  infoRow->addWidget(stepText_, 1);
  infoRow->addWidget(rateText_);

  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(logToggle_);
  buttonRow->addStretch(1);
  buttonRow->addWidget(pauseButton_);
  buttonRow->addWidget(limitsButton_);
  buttonRow->addWidget(checkButton_);
  buttonRow->addWidget(startButton_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(statusRow);
  layout->addLayout(bars);
  layout->addLayout(infoRow);
  layout->addLayout(buttonRow);
  layout->addWidget(log_, 1);

  // showGameReady(0) greys Start as well as Check files, so neither can be pressed until a later
  // showGameReady(1).
  connect(checkButton_, &QPushButton::clicked, this, [this, onCheck = std::move(onCheck)] {
    // Disabled at once: the check's own setGameReady(0) arrives a moment
    // later, and a second press in between would start a second check.
    showGameReady(0);
    if (onCheck) onCheck();
  });
  connect(startButton_, &QPushButton::clicked, this, [onStart = std::move(onStart)] {
    if (onStart) onStart();
  });
  // adjustSize() refits the window to its layout's size hint, so it grows when the log opens and
  // shrinks again when it closes.
  connect(logToggle_, &QToolButton::toggled, this, [this](bool open) {
    log_->setVisible(open);
    logToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    adjustSize();
  });

  // The starting state goes through the same methods as later changes: the empty status reads
  // "Starting.", both buttons are disabled and the rate is blank. These calls need the widgets
  // above and the members' defaults from the header.
  showStatus(std::wstring());
  showGameReady(0);
  showDownloadRate(0);
  // The height is taken last, once the layout is filled and while the log and the player controls
  // are still hidden.
  resize(520, sizeHint().height());
}

// Keeps the raw word, not the sentence, so that refreshPaused() can redraw it with or without the
// prefix: "FILE_CHECK_START." shows as "Checking the game files." or "Paused: Checking the game
// files.". refreshPaused() passes status_ itself, which makes the assignment a harmless
// self-assignment.
void LauncherWindow::showStatus(const std::wstring& status) {
  status_ = status;
  const StatusText text = describeStatus(status);
  statusText_->setText(toQString(paused_ ? L"Paused: " + text.sentence : text.sentence));
  QStyle::StandardPixmap icon = QStyle::SP_MessageBoxInformation;
  if (text.tone == Tone::kGood) icon = QStyle::SP_DialogApplyButton;
  if (text.tone == Tone::kBad) icon = QStyle::SP_MessageBoxCritical;
  statusIcon_->setPixmap(style()->standardIcon(icon).pixmap(kIconSize, kIconSize));
  // The tone as a property, so that tests and style sheets can see it.
  statusIcon_->setProperty("tone", text.tone == Tone::kGood  ? "good"
                                   : text.tone == Tone::kBad ? "bad"
                                                             : "normal");
}

// The remaining time is estimated from these two numbers and the rate, so new progress has to
// redraw the rate label too.
void LauncherWindow::showCurrentProgress(int64_t done, int64_t total) {
  currentDone_ = done;
  currentTotal_ = total;
  currentBar_->setValue(barValue(done, total));
  refreshRate();
}

void LauncherWindow::showTotalProgress(int64_t done, int64_t total) {
  totalBar_->setValue(barValue(done, total));
}

void LauncherWindow::showStepText(const std::wstring& text) { stepText_->setText(toQString(text)); }

void LauncherWindow::showDownloadRate(int bytesPerSecond) {
  rate_ = bytesPerSecond;
  refreshRate();
}

// Picks one of three forms, in this order: "Paused" hides any rate; with the player controls, the
// rate is joined with the launcher's time left; otherwise the window estimates the current item's
// time itself. Call it after changing any member it reads.
void LauncherWindow::refreshRate() {
  if (paused_) {
    rateText_->setText(QStringLiteral("Paused"));
    return;
  }
  if (controls_) {
    // The launcher's own estimate covers the whole update, unpacking too.
    std::wstring text = rate_ > 0 ? formatRate(rate_) : std::wstring();
    // The comma appears only when a rate stands before it. A time left of 0 is still shown; only
    // -1 leaves it out.
    if (timeLeft_ >= 0) text += (text.empty() ? L"" : L", ") + formatTimeLeft(timeLeft_);
    rateText_->setText(toQString(text));
    return;
  }
  if (rate_ <= 0) {
    rateText_->clear();
    return;
  }
  // With 1024 of 5120 bytes done at 1024 bytes per second, 4096 bytes are left and the label reads
  // "1.0 KiB/s, 4 s left". Without an estimate the rate stands alone.
  std::wstring text = formatRate(rate_);
  // The current item's progress is in bytes while a torrent reports a rate.
  if (const auto seconds = remainingSeconds(currentDone_, currentTotal_, rate_)) {
    text += L", " + formatRemaining(*seconds);
  }
  rateText_->setText(toQString(text));
}

// Exactly 1 enables the buttons; any other value disables both.
void LauncherWindow::showGameReady(int ready) {
  checkButton_->setEnabled(ready == 1);
  startButton_->setEnabled(ready == 1);
}

// Lines are collected while the log is hidden too, so opening it shows what came before. They are
// added as plain text, never as markup.
void LauncherWindow::addLogLine(const QString& line) { log_->appendPlainText(line); }

// Meant to be called once: each call connects a further set of click handlers.
void LauncherWindow::offerControls(std::function<void(bool)> onPause, std::function<void()> onLimits) {
  controls_ = true;
  onPause_ = std::move(onPause);
  pauseButton_->setVisible(true);
  limitsButton_->setVisible(true);
  // A press only asks. paused_ and the button's text stay as they are until showPaused() brings
  // the launcher's answer, so a press while paused_ is true sends onPause_(false), a request to
  // resume.
  connect(pauseButton_, &QPushButton::clicked, this, [this] {
    if (onPause_) onPause_(!paused_);
  });
  connect(limitsButton_, &QPushButton::clicked, this, [onLimits = std::move(onLimits)] {
    if (onLimits) onLimits();
  });
  refreshRate();
}

void LauncherWindow::showPaused(bool paused) {
  paused_ = paused;
  refreshPaused();
}

// Redraws every place that mentions the pause. %p is QProgressBar's placeholder for the
// percentage, so a bar at 42% reads "Paused (42%)".
void LauncherWindow::refreshPaused() {
  pauseButton_->setText(paused_ ? QStringLiteral("Resume") : QStringLiteral("Pause"));
  totalBar_->setFormat(paused_ ? QStringLiteral("Paused (%p%)") : QStringLiteral("%p%"));
  showStatus(status_);
  refreshRate();
}

// Folds all negative values into -1, the one value shownTimeLeft() gives for none; 0 stays 0.
void LauncherWindow::showTimeLeft(int64_t seconds) {
  timeLeft_ = seconds < 0 ? -1 : seconds;
  refreshRate();
}

// Includes the "Paused: " prefix while the window says paused.
QString LauncherWindow::shownStatus() const { return statusText_->text(); }

int LauncherWindow::currentBarValue() const { return currentBar_->value(); }

// The handler runs inside the window's own event handling, so it must not destroy the window
// directly.
void LauncherWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (onClose_) onClose_();
}

}  // namespace desktop_ui
