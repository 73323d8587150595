/*
 * Lets a test on its own thread drive the desktop UI, which lives on the GUI thread. createUi()
 * loads the UI module and must come first, on the GUI thread, because it makes the runner that the
 * other window helpers use. Those helpers pass their work to onGui(), which queues it in GuiRunner
 * and blocks until the event loop has run it. Widgets are looked up by object name, and one that
 * is missing is skipped. ScopedEnvironment changes environment variables for a scope and puts the
 * old values back.
 */
#include "desktop_ui_module.h"

#include <dlfcn.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace desktop_test {
namespace {

// Runs the test's work on the GUI thread. Work is queued under a lock and the
// runner woken by a queued call that captures nothing, so the only hand-over
// between the test's thread and the GUI thread is that lock, which
// ThreadSanitizer sees (Qt's own locks, including those of
// Qt::BlockingQueuedConnection, it does not).
class GuiRunner {
 public:
  void queue(std::function<void()> work);
  void runQueued();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queued_;  // guarded by mutex_
};

// Made by createUi() on the GUI thread before any helper thread starts.
GuiRunner* runner = nullptr;

// Walks live widgets, so it may only run on the GUI thread. Hidden windows are found too.
QWidget* findWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QStringLiteral("launcherWindow")) return widget;
  }
  return nullptr;
}

// Accepts a null parent, so callers can pass findWindow() or an earlier lookup directly and test
// just the final result.
template <typename Widget>
Widget* child(QWidget* window, const char* name) {
  return window == nullptr ? nullptr : window->findChild<Widget*>(QString::fromLatin1(name));
}

// Keeps unset apart from set but empty, and copies the value because a later setenv() may
// invalidate the pointer getenv() returned.
std::optional<std::string> currentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void assign(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

// Returns null on failure, with the reason in error when the caller passed one. The object from
// getObj() is owned by the caller through the unique_ptr.
std::unique_ptr<launcherUIInterface> createUi(std::string* error) {
  // Made once and kept for the rest of the process, so wake-ups still in the event queue find it.
  if (runner == nullptr) runner = new GuiRunner;
  // The module stays loaded, as the launcher keeps it: no dlclose.
  void* module = ::dlopen(LAUNCHER_DESKTOP_UI_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    if (error != nullptr) *error = ::dlerror();
    return nullptr;
  }
  auto getObj = reinterpret_cast<launcherUIInterface* (*)()>(::dlsym(module, "getObj"));
  if (getObj == nullptr) {
    if (error != nullptr) *error = "no getObj";
    return nullptr;
  }
  std::unique_ptr<launcherUIInterface> ui(getObj());
  if (ui == nullptr && error != nullptr) *error = "getObj returned null";
  return ui;
}

// Opening a library that is already loaded gives the same handle, so this reaches the module
// createUi() uses. Null means that the module could not be loaded or does not export the symbol.
GetObjExtensionFunction moduleExtension() {
  void* module = ::dlopen(LAUNCHER_DESKTOP_UI_PATH, RTLD_NOW | RTLD_LOCAL);
  return module == nullptr
             ? nullptr
             : reinterpret_cast<GetObjExtensionFunction>(::dlsym(module, kGetObjExtensionSymbol));
}

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    // The old value has to be read before assign() overwrites it; nullopt records that the
    // variable was unset, so the destructor unsets it again.
    saved_[name] = currentValue(name);
    assign(name, value);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) assign(name, value);
}

// The work is in the queue before the wake-up is posted, so runQueued() finds it. This needs a
// living QCoreApplication.
void GuiRunner::queue(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(work));
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { runner->runQueued(); }, Qt::QueuedConnection);
}

void GuiRunner::runQueued() {
  // One piece of work per wake-up: taking later work here too would let it
  // overtake the UI's own queued calls made before it.
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) return;
    work = std::move(queued_.front());
    queued_.pop_front();
  }
  // Runs after the lock is released, so the work may queue more work without deadlocking on
  // mutex_.
  work();
}

// Must not be called on the GUI thread: it would wait for work that only this thread can run. The
// event loop has to be running for the same reason.
void onGui(const std::function<void()>& work) {
  struct Handoff {
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;  // guarded by mutex
  };
  // Shared, because the waiting thread can wake and return while the GUI thread is still releasing
  // the mutex. The work itself can be held by reference, as this function does not return before
  // it has run.
  auto handoff = std::make_shared<Handoff>();
  runner->queue([handoff, &work] {
    work();
    std::lock_guard lock(handoff->mutex);
    handoff->done = true;
    handoff->doneChanged.notify_all();
  });
  std::unique_lock lock(handoff->mutex);
  // The predicate covers work that finished before the wait began, and spurious wake-ups.
  handoff->doneChanged.wait(lock, [&] { return handoff->done; });
}

WindowView readWindow() {
  WindowView view;
  // One piece of work reads all the fields, so they belong to the same moment. Without a window or
  // a widget the fields keep their defaults.
  onGui([&] {
    QWidget* window = findWindow();
    if (window == nullptr) return;
    view.visible = window->isVisible();
    if (auto* label = child<QLabel>(window, "statusText")) view.status = label->text();
    if (auto* icon = child<QLabel>(window, "statusIcon")) view.tone = icon->property("tone").toString();
    if (auto* label = child<QLabel>(window, "stepText")) view.step = label->text();
    if (auto* label = child<QLabel>(window, "rateText")) view.rate = label->text();
    if (auto* bar = child<QProgressBar>(window, "currentProgress")) view.current = bar->value();
    if (auto* bar = child<QProgressBar>(window, "totalProgress")) view.total = bar->value();
    if (auto* button = child<QPushButton>(window, "checkFiles")) view.checkEnabled = button->isEnabled();
    if (auto* button = child<QPushButton>(window, "start")) view.startEnabled = button->isEnabled();
    if (auto* button = child<QPushButton>(window, "pause")) {
      view.pauseVisible = button->isVisible();
      view.pauseText = button->text();
    }
    if (auto* button = child<QPushButton>(window, "limits")) view.limitsVisible = button->isVisible();
    if (auto* bar = child<QProgressBar>(window, "totalProgress")) view.totalText = bar->text();
    if (auto* log = child<QPlainTextEdit>(window, "log")) {
      view.logVisible = log->isVisible();
      const QString text = log->toPlainText();
      // Splitting an empty text would give one empty line instead of none.
      if (!text.isEmpty()) view.log = text.split(QLatin1Char('\n'));
    }
  });
  return view;
}

// Qt ignores click() on a disabled button. Slots connected directly have run by the time this
// returns.
void click(const char* objectName) {
  onGui([&] {
    if (auto* button = child<QAbstractButton>(findWindow(), objectName)) button->click();
  });
}

bool answerLimitsDialog(int download, int upload, bool ok, int* shownDown, int* shownUp) {
  bool found = false;
  onGui([&] {
    auto* dialog = child<QDialog>(findWindow(), "limitsDialog");
    auto* down = child<QSpinBox>(dialog, "downloadLimit");
    auto* up = child<QSpinBox>(dialog, "uploadLimit");
    auto* buttons = child<QDialogButtonBox>(dialog, "limitsButtons");
    // A dialog that was closed can still exist as a child of the window, so it must also be
    // visible. False tells the caller that nothing was answered.
    if (dialog == nullptr || !dialog->isVisible() || down == nullptr || up == nullptr || buttons == nullptr)
      return;
    found = true;
    // Read before setValue() below replaces what the dialog was showing.
    if (shownDown != nullptr) *shownDown = down->value();
    if (shownUp != nullptr) *shownUp = up->value();
    down->setValue(download);
    up->setValue(upload);
    buttons->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
  });
  return found;
}

// close() only asks: the window can refuse in its close event, so it may still be open afterwards.
void closeWindow() {
  onGui([] {
    if (QWidget* window = findWindow()) window->close();
  });
}

// Looks every 20 ms until a message box is the active modal widget; other modal dialogs do not
// count. A box running its own event loop still handles queued calls, so onGui() works while it is
// open. A timeout of zero returns without looking.
std::optional<ModalView> waitForModal(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<ModalView> view;
    onGui([&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        view = ModalView{box->objectName(), box->text()};
      }
    });
    if (view) return view;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void answerModal(bool yes) {
  onGui([yes] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      // button() is null when the box does not offer that answer, and then nothing is clicked.
      if (QAbstractButton* button = box->button(yes ? QMessageBox::Yes : QMessageBox::No)) button->click();
    }
  });
}

}  // namespace desktop_test
