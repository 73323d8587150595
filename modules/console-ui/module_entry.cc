// The module's exports: the launcher calls getObj() once and owns the
// object it returns; a launcher that offers the player controls then calls
// getObjExtension() with it before start() (launcher/ui_extension.h).
#include "launcher/ui_extension.h"
#include "modules/console-ui/console_ui.h"

extern "C" __attribute__((visibility("default"))) launcherUIInterface* getObj() {
  return console_ui::ConsoleUI::create();
}

extern "C" __attribute__((visibility("default"))) const LauncherUIExtension* getObjExtension(
    launcherUIInterface* object, const LauncherControls* controls) {
  auto* ui = dynamic_cast<console_ui::ConsoleUI*>(object);
  return ui == nullptr ? nullptr : ui->extend(controls);
}
