// The module's exports: the launcher calls getObj() once and owns the
// object it returns; a launcher that offers the player controls then calls
// getObjExtension() with it before start() (launcher/ui_extension.h).
#include "launcher/ui_extension.h"
#include "modules/console-ui/console_ui.h"

// A DLL exports what is marked so (and then nothing else); a shared object
// exports what keeps default visibility (exports.map hides the rest).
#if defined(_WIN32)
#define CONSOLE_UI_EXPORT __declspec(dllexport)
#else
#define CONSOLE_UI_EXPORT __attribute__((visibility("default")))
#endif

extern "C" CONSOLE_UI_EXPORT launcherUIInterface* getObj() { return console_ui::ConsoleUI::create(); }

extern "C" CONSOLE_UI_EXPORT const LauncherUIExtension* getObjExtension(launcherUIInterface* object,
                                                                        const LauncherControls* controls) {
  auto* ui = dynamic_cast<console_ui::ConsoleUI*>(object);
  return ui == nullptr ? nullptr : ui->extend(controls);
}
