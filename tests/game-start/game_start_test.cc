#include "shell/game_start.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "open_token.h"
#include "platform/system_bitness.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "shell/interface_handler.h"
#include "stand_in_client.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"
#include "token/launch_cipher.h"

namespace {

namespace fs = std::filesystem;

// 2024-03-05 17:09 local time.
std::tm sampleTime(int minute = 9) {
  std::tm time{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024. With the default
  // minute the stamp in a token reads 202403051709.
  time.tm_year = 124;
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 17;
  time.tm_min = minute;
  return time;
}

const std::string kKey = "QmVtzRkaPwLsYhBnEcJuDgXoFiT";

// Empty text passes too, so callers check the length separately.
bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The first two places are taken by the program path and "varno", so extra[0] becomes the third
// argument, the one that can reach the client.
std::vector<std::string> launcherArguments(const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {"/opt/game/launcher", "varno"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

class GameStart : public ::testing::Test {
 protected:
  // Sets a known locale before each test, so results do not hang on what the environment or an
  // earlier test chose. Non-ASCII arguments must still narrow to several bytes per letter under
  // "C".
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(GameStart, KeyOfTheseTestsHasTheConfiguredLength) { ASSERT_EQ(kKey.size(), 27u); }

// The stand-in client started as the bare "VarnoMain.exe" of a fresh
// installation: the mode word, the handed-on argument, nothing else, and
// nothing in the arguments interpreted by anyone.
TEST_F(GameStart, ModeWordAndArgumentReachTheGameClient) {
  struct Case {
    const char* name;
    std::vector<std::string> markers;
    std::vector<std::string> extra;  // launcher arguments after "varno"
    std::vector<std::string> expected;
  };
  // None of the third arguments holds "-" or "/", so they arrive as written and no token is
  // involved; "-x/y" comes later in the line and is dropped. "a;touch pwned" arrives as two
  // arguments because the blank separates them, while the semicolon stays an ordinary character.
  // With both markers present, the internal settings win.
  const Case cases[] = {
      {"no marker, two arguments", {}, {}, {"plork"}},
      {"test marker", {"data/test.enc"}, {}, {"mintdew7"}},
      {"internal settings", {"data/internal.txt"}, {}, {"goldfern"}},
      {"both markers", {"data/test.enc", "data/internal.txt"}, {}, {"goldfern"}},
      {"plain third argument", {}, {"abc123"}, {"plork", "abc123"}},
      {"plain third argument, test marker", {"data/test.enc"}, {"abc123"}, {"mintdew7", "abc123"}},
      {"empty third argument", {}, {""}, {"plork"}},
      {"arguments after the third", {}, {"abc", "def", "-x/y"}, {"plork", "abc"}},
      {"command substitution", {}, {"$(id)"}, {"plork", "$(id)"}},
      {"command separator", {}, {"a;touch pwned"}, {"plork", "a;touch", "pwned"}},
      {"pipe, redirection, globs", {}, {"`id`|cat>out&*?"}, {"plork", "`id`|cat>out&*?"}},
      {"quotes and backslash", {}, {"'q'\"x\"\\"}, {"plork", "'q'\"x\"\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    // The markers are empty files: their presence alone selects the mode word.
    for (const std::string& marker : c.markers) install.write(marker, "");
    placeStandInClient(install.path("VarnoMain.exe"));

    GameStartContext context;
    context.launcherArguments = launcherArguments(c.extra);
    context.tokenKey = kKey;
    context.localTime = sampleTime();
    ASSERT_TRUE(startGameWith(context));

    // The client writes its record in its own time after startGameWith has returned, so the test
    // has to wait for it before comparing.
    std::optional<ClientRecord> record = waitForClientRecord(install.root());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->args, c.expected);
    // canonical resolves symbolic links in the temporary folder's path, which the running client
    // may see already resolved.
    EXPECT_EQ(record->cwd, fs::canonical(install.root()).string());
    EXPECT_EQ(record->exe, fs::canonical(install.path("VarnoMain.exe")).string());
    EXPECT_TRUE(hasNoChildProcess());
    // Nothing ran but the client: the folder holds only what the test and
    // the client wrote.
    const std::set<std::string> allowed = {"launcher", "data", "VarnoMain.exe", kClientRecord};
    // Had a shell read the arguments, "a;touch pwned" would have left a file "pwned" here and the
    // redirection a file "out". Just the top level is listed, so files inside "data" are not
    // looked at.
    for (const fs::directory_entry& entry : fs::directory_iterator(install.root())) {
      EXPECT_TRUE(allowed.count(entry.path().filename().string())) << entry.path();
    }
  }
}

// An argument with "-" reaches the client as a token that opens to the
// argument, "/" and the time stamp; its first byte was chosen equal to its
// keystream byte, so the token begins with that byte unchanged.
TEST_F(GameStart, SealedArgumentReachesTheGameClientAsToken) {
  std::string key;
  char first = 0;
  // Varies the last letter of the key, keeping its length of 27, until the first keystream byte is
  // printable and not a blank. That byte has to travel as the first character of a command line
  // argument, where a blank or control character could be lost or split it.
  for (char last = 'A'; last <= 'Z' && first == 0; ++last) {
    std::string candidate = kKey.substr(0, 26) + last;
    uint8_t k = Rc4Keystream(candidate).next();
    if (k > 0x20 && k < 0x7f) {
      key = candidate;
      first = static_cast<char>(k);
    }
  }
  ASSERT_NE(first, 0) << "no key variant with a printable first keystream byte";
  // The "-" in the fixed part is what causes the sealing, whatever the first byte turns out to be.
  const std::string argument = std::string(1, first) + "user-42";

  TempInstall install;
  placeStandInClient(install.path("VarnoMain.exe"));
  GameStartContext context;
  context.launcherArguments = launcherArguments({argument, "ignored"});
  context.tokenKey = key;
  context.localTime = sampleTime();
  ASSERT_TRUE(startGameWith(context));

  std::optional<ClientRecord> record = waitForClientRecord(install.root());
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->args.size(), 2u);
  EXPECT_EQ(record->args[0], "plork");
  const std::string& token = record->args[1];
  // The sealed text is the argument plus 13 bytes, "/" and a 12-digit stamp, with two hex digits
  // per byte: (8 + 13) * 2 = 42.
  EXPECT_EQ(token.size(), 2 * (argument.size() + 13));
  EXPECT_TRUE(isLowerHex(token)) << token;
  // Plain XOR would give 00 here; the byte equal to its keystream byte is kept instead, so its own
  // hex digits lead the token.
  EXPECT_EQ(token.substr(0, 2), lowerHex(std::string(1, first)));
  EXPECT_EQ(openToken(token, key), argument + "/202403051709");
  EXPECT_TRUE(hasNoChildProcess());
}

TEST_F(GameStart, LaunchTokenForEachKindOfArgument) {
  struct Case {
    const char* name;
    std::wstring argument;
    std::string key;
    LaunchTokenOutcome outcome;
  };
  // 480 + 1 + 5 = 486 bytes. With the 13 added bytes that makes 499, or 998 hex digits, and 999
  // with the one extra place counted below. One more byte would give 1001 and pass the limit of
  // 1000.
  const std::wstring longest = std::wstring(480, L'a') + L"-" + std::wstring(5, L'b');
  // The limit applies to narrow bytes, not letters: 243 two-byte letters and a dash are just 244
  // characters but 487 bytes, one too many. A missing key matters only when the argument needs
  // sealing, so "abc123" passes without one.
  const Case cases[] = {
      {"plain", L"abc123", kKey, LaunchTokenOutcome::unchanged},
      {"plain needs no key", L"abc123", "", LaunchTokenOutcome::unchanged},
      {"empty", L"", kKey, LaunchTokenOutcome::unchanged},
      {"dash", L"user-42", kKey, LaunchTokenOutcome::sealed},
      {"slash", L"a/b", kKey, LaunchTokenOutcome::sealed},
      {"only a dash", L"-", kKey, LaunchTokenOutcome::sealed},
      {"Korean, counted in narrow bytes", L"\uacc4\uc815-7", kKey, LaunchTokenOutcome::sealed},
      {"longest that fits", longest, kKey, LaunchTokenOutcome::sealed},
      {"one byte too long", longest + L"c", kKey, LaunchTokenOutcome::tooLong},
      {"two-byte letters past the limit", std::wstring(243, L'\u00e9') + L"-", kKey,
       LaunchTokenOutcome::tooLong},
      {"no key", L"user-42", "", LaunchTokenOutcome::noKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchToken token = buildLaunchToken(c.argument, c.key, sampleTime());
    ASSERT_EQ(token.outcome, c.outcome);
    const std::string narrowArgument = platform::narrow(c.argument);
    switch (c.outcome) {
      case LaunchTokenOutcome::unchanged:
        EXPECT_EQ(token.text, c.argument);
        break;
      case LaunchTokenOutcome::sealed: {
        const std::string hex = platform::narrow(token.text);
        EXPECT_EQ(hex.size(), 2 * (narrowArgument.size() + 13));
        EXPECT_LE(hex.size() + 1, 1000u);
        EXPECT_TRUE(isLowerHex(hex));
        EXPECT_EQ(openToken(hex, c.key), narrowArgument + "/202403051709");
        break;
      }
      case LaunchTokenOutcome::tooLong:
      case LaunchTokenOutcome::noKey:
        // On refusal the text stays empty, so the unsealed argument cannot slip through as if it
        // were a token.
        EXPECT_TRUE(token.text.empty());
        break;
    }
  }
}

// The two times differ by one minute, so the plain texts differ just in the last two stamp digits,
// 09 against 10, and that must be enough to change the token.
TEST_F(GameStart, TokenChangesFromOneMinuteToTheNext) {
  LaunchToken before = buildLaunchToken(L"user-42", kKey, sampleTime(9));
  LaunchToken after = buildLaunchToken(L"user-42", kKey, sampleTime(10));
  ASSERT_EQ(before.outcome, LaunchTokenOutcome::sealed);
  ASSERT_EQ(after.outcome, LaunchTokenOutcome::sealed);
  EXPECT_NE(before.text, after.text);
  EXPECT_EQ(openToken(platform::narrow(after.text), kKey), "user-42/202403051710");
}

TEST_F(GameStart, GameClientPathFollowsBinAndWordSize) {
  struct Case {
    const char* name;
    const char* binEntry;  // nullptr: none; ends with "/": a folder
    bool sixtyFourBit;
    std::wstring relative;  // empty: the bare name
  };
  // Any entry named "Bin", even a plain file, switches to the path below it. The program itself is
  // not looked for: in none of these cases does it exist, and the path is returned all the same.
  // Without "Bin" the word size makes no difference.
  const Case cases[] = {
      {"no Bin, 64-bit", nullptr, true, L""},
      {"no Bin, 32-bit", nullptr, false, L""},
      {"Bin folder, 64-bit", "Bin/", true, L"Bin/x64/VarnoMain.exe"},
      {"Bin folder, 32-bit", "Bin/", false, L"Bin/x86/VarnoMain.exe"},
      {"Bin as a file, 64-bit", "Bin", true, L"Bin/x64/VarnoMain.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    if (c.binEntry != nullptr && std::string(c.binEntry) == "Bin/") fs::create_directory(install.path("Bin"));
    if (c.binEntry != nullptr && std::string(c.binEntry) == "Bin") install.write("Bin", "");
    EXPECT_EQ(gameClientPath(c.sixtyFourBit), c.relative.empty() ? L"VarnoMain.exe" : workPath(c.relative));
  }
}

// This machine is 64-bit: with only the x86 build under Bin, the x64 one
// is still the one asked for, and as it is missing nothing starts.
TEST_F(GameStart, BinWithOnlyTheX86BuildStillAsksForX64) {
  TempInstall install;
  placeStandInClient(install.path("Bin/x86/VarnoMain.exe"));
  GameStartContext context;
  context.launcherArguments = launcherArguments({});
  context.sixtyFourBitSystem = platform::is64BitSystem();
  ASSERT_TRUE(context.sixtyFourBitSystem) << "these tests expect a 64-bit machine";

  GameLaunch launch = prepareGameLaunch(context);
  EXPECT_EQ(launch.program, workPath(L"Bin/x64/VarnoMain.exe"));
  // The blank after the mode word is there even when no argument follows.
  EXPECT_EQ(launch.parameters, L"plork ");
  EXPECT_FALSE(startGameWith(context));
  EXPECT_FALSE(install.exists(kClientRecord));
  EXPECT_TRUE(hasNoChildProcess());
}

// The build under Bin runs in the installation folder, not in its own.
TEST_F(GameStart, BuildUnderBinInheritsTheInstallationFolder) {
  TempInstall install;
  placeStandInClient(install.path("Bin/x64/VarnoMain.exe"));
  // The marker lies under the installation folder, not beside the program, and "mintdew7" below
  // shows that it is found there.
  install.write("data/test.enc", "");
  GameStartContext context;
  context.launcherArguments = launcherArguments({"abc"});
  context.sixtyFourBitSystem = true;
  ASSERT_TRUE(startGameWith(context));

  std::optional<ClientRecord> record = waitForClientRecord(install.root());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->exe, fs::canonical(install.path("Bin/x64/VarnoMain.exe")).string());
  EXPECT_EQ(record->cwd, fs::canonical(install.root()).string());
  EXPECT_EQ(record->args, (std::vector<std::string>{"mintdew7", "abc"}));
}

// An argument that cannot be sealed is left out and the log says why;
// no log line ever holds the argument.
TEST_F(GameStart, ArgumentThatCannotBeSealedIsLeftOutAndLogged) {
  struct Case {
    const char* name;
    std::string argument;
    std::string key;
    size_t expectedArgs;
    const wchar_t* logged;  // nullptr: no log line
  };
  // 300 + 1 + 186 = 487 bytes, one more than the longest argument that can be sealed.
  const std::string tooLong = std::string(300, 's') + "-" + std::string(186, 't');  // 487 bytes
  // One expected argument means the mode word alone; two means that the argument or its token came
  // along. The plain argument needs no sealing, so its empty key brings no log line.
  const Case cases[] = {
      {"too long", tooLong, kKey, 1, L"too long"},
      {"no key", "secret-42", "", 1, L"token.key"},
      {"sealed", "secret-42", kKey, 2, nullptr},
      {"plain", "secret42", "", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    placeStandInClient(install.path("VarnoMain.exe"));
    auto ui = std::make_shared<RecordingUI>();
    // Log lines go through this handler to the recording UI. The context holds just a pointer to
    // it, so the handler has to outlive the start.
    InterfaceHandler handler(ui);
    GameStartContext context;
    context.launcherArguments = launcherArguments({c.argument});
    context.tokenKey = c.key;
    context.localTime = sampleTime();
    context.log = &handler;
    // Leaving out the argument does not stop the launch: the client still starts with its mode
    // word.
    ASSERT_TRUE(startGameWith(context));

    std::optional<ClientRecord> record = waitForClientRecord(install.root());
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->args.size(), c.expectedArgs);
    EXPECT_EQ(record->args[0], "plork");

    std::vector<std::wstring> lines = ui->logLines();
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::wstring::npos) << platform::narrow(lines[0]);
    }
    // Nothing may arrive as a narrow line either; otherwise the search below, which covers the
    // wide lines, would miss it.
    EXPECT_TRUE(ui->narrowLogLines().empty());
    // "secret" and "sss" are pieces of the arguments used above, so a line quoting even the
    // beginning of one would be caught.
    for (const std::wstring& line : lines) {
      EXPECT_EQ(line.find(L"secret"), std::wstring::npos);
      EXPECT_EQ(line.find(L"sss"), std::wstring::npos);
    }
  }
}

}  // namespace
