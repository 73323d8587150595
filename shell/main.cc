// The launcher program: sets the narrow encoding from the environment's
// locale, then runs the entry.
#include "platform/text_encoding.h"
#include "shell/entry.h"

int main(int argc, char** argv) {
  platform::initNarrowEncoding();
  return launcherMain(argc, argv);
}
