// The UI's startGame callback as the entry binds it: the command line read
// from this process, the key from the installation's operator.cfg. CTest
// runs this program as "game_start_callback_tests varno player-7/zone
// ignored", so the process's own third argument must be sealed. The
// settings are loaded once per process, hence one test in a program of its
// own.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

#include "open_token.h"
#include "platform/command_line.h"
#include "platform/local_time.h"
#include "shell/game_start.h"
#include "shell/interface_handler.h"
#include "stand_in_client.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace {

const std::string kKey = "HsQeWnLpZaKdTyRuMvBcXoGiJfE";

std::string stamp(const std::tm& time) {
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y%m%d%H%M", &time);
  return text;
}

TEST(StartGameCallback, SealsItsOwnThirdArgumentWithTheConfiguredKey) {
  std::setlocale(LC_ALL, "C");
  std::vector<std::string> arguments = platform::processArguments();
  ASSERT_GE(arguments.size(), 3u) << "run as: game_start_callback_tests varno player-7/zone ignored";
  const std::string& argument = arguments[2];
  ASSERT_NE(argument.find_first_of("/-"), std::string::npos) << "the third argument must need sealing";

  TempInstall install;
  install.write("launcher/operator.cfg",
                TempInstall::loopbackOperatorConfig("[token]\nkey = " + kKey + "\n"));
  placeStandInClient(install.path("VarnoMain.exe"));
  auto ui = std::make_shared<RecordingUI>();
  InterfaceHandler handler(ui);

  const std::string before = stamp(platform::localTimeNow());
  startGame(&handler);
  const std::string after = stamp(platform::localTimeNow());

  std::optional<ClientRecord> record = waitForClientRecord(install.root());
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->args.size(), 2u);
  EXPECT_EQ(record->args[0], "plork");
  EXPECT_EQ(record->args[1].size(), 2 * (argument.size() + 13));
  const std::string opened = openToken(record->args[1], kKey);
  EXPECT_TRUE(opened == argument + "/" + before || opened == argument + "/" + after) << opened;
  EXPECT_TRUE(ui->logLines().empty());
  EXPECT_TRUE(hasNoChildProcess());
}

}  // namespace
