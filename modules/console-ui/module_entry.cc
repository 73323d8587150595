// The module's one export: the launcher calls getObj() once and owns the
// object it returns.
#include "modules/console-ui/console_ui.h"

extern "C" __attribute__((visibility("default"))) launcherUIInterface* getObj() {
  return console_ui::ConsoleUI::create();
}
