// The module's one export: the launcher calls getObj() once and owns the
// object it returns.
#include "modules/desktop-ui/desktop_ui.h"

extern "C" __attribute__((visibility("default"))) launcherUIInterface* getObj() {
  return desktop_ui::DesktopUI::create();
}
