// demo-game: the stand-in game client of the demo. The launcher starts it as
// "VarnoMain.exe" with the launch mode word and, when the launcher got a
// third argument, the launch token. It prints both, opens the token with the
// installation's token key (token.key of launcher/operator.cfg, in its
// current directory, which is the installation folder), and writes the same
// lines to demo-game.txt there so that a script can wait for them.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "options/operator_settings.h"
#include "token/launch_cipher.h"

int main(int argc, char** argv) {
  std::ostringstream report;
  report << "demo game started with mode word \"" << (argc > 1 ? argv[1] : "") << "\"\n";
  if (argc > 2) {
    std::string token = argv[2];
    report << "launch token: " << token << "\n";
    OperatorSettings settings = OperatorSettings::load("launcher/operator.cfg", ".");
    std::string plain;
    if (openLaunchToken(token, settings.tokenKey, plain)) {
      report << "token opens to: " << plain << "\n";
    } else {
      report << "the token does not open with this installation's key\n";
    }
  } else {
    report << "no launch token\n";
  }
  std::cout << report.str() << std::flush;
  std::ofstream("demo-game.txt") << report.str();
  return 0;
}
