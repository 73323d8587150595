#include "shell/interface_handler.h"

// Each operation promotes the weak reference for exactly one call.
namespace {
template <typename Result, typename Call>
Result forward(const std::weak_ptr<launcherUIInterface>& weak, Result skipped, Call call) {
  if (std::shared_ptr<launcherUIInterface> ui = weak.lock()) return call(*ui);
  return skipped;
}
template <typename Call>
void forwardVoid(const std::weak_ptr<launcherUIInterface>& weak, Call call) {
  if (std::shared_ptr<launcherUIInterface> ui = weak.lock()) call(*ui);
}
}  // namespace

int InterfaceHandler::askUser(int question) {
  return forward(ui_, 0, [&](launcherUIInterface& ui) { return ui.askUser(question); });
}
void InterfaceHandler::setCurrentProgress(int64_t done, int64_t total) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setCurrentProgress(done, total); });
}
void InterfaceHandler::setTotalProgress(int64_t done, int64_t total) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setTotalProgress(done, total); });
}
void InterfaceHandler::setStepText(const std::wstring& text) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setStepText(text); });
}
void InterfaceHandler::setDownloadRate(int bytesPerSecond) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setDownloadRate(bytesPerSecond); });
}
void InterfaceHandler::setStatus(const std::wstring& status) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setStatus(status); });
}
void InterfaceHandler::setGameReady(int ready) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setGameReady(ready); });
}
bool InterfaceHandler::isReady() {
  return forward(ui_, false, [](launcherUIInterface& ui) { return ui.isReady(); });
}
void InterfaceHandler::start(int argc, char** argv, LauncherCallbacks* callbacks) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.start(argc, argv, callbacks); });
}
int InterfaceHandler::run() {
  return forward(ui_, 0, [](launcherUIInterface& ui) { return ui.run(); });
}
void InterfaceHandler::appendLog(const std::wstring& line) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.appendLog(line); });
}
void InterfaceHandler::appendLogA(const std::string& line) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.appendLogA(line); });
}
int InterfaceHandler::shouldStop(int reason) {
  return forward(ui_, 0, [&](launcherUIInterface& ui) { return ui.shouldStop(reason); });
}
