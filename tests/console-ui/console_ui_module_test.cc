// The console UI module as the launcher sees it: loaded with dlopen, driven
// through launcherUIInterface, on one thread (the threaded cases are in
// console_ui_threaded_test.cc).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <functional>

#include "console_ui_module.h"
#include "support/temp_install.h"

namespace {

using Clock = std::chrono::steady_clock;

struct CallCounts {
  int checks = 0;
  int starts = 0;
};

// The callbacks hold a reference to counts, so counts must outlive every call the UI may make
// through them.
LauncherCallbacks countingCallbacks(CallCounts& counts) {
  LauncherCallbacks callbacks;
  callbacks.checkFiles = [&counts] { ++counts.checks; };
  callbacks.startGame = [&counts] { ++counts.starts; };
  return callbacks;
}

char programName[] = "/opt/게임/launcher";
char firstArgument[] = "varno";
// Ends in a null pointer like a real argv; the count of 2 passed to start() leaves that entry out.
char* launcherArgv[] = {programName, firstArgument, nullptr};

TEST(ConsoleUiModule, ExportsOnlyGetObjAndMakesFreshObjects) {
  UiPtr first = makeConsoleUi();
  UiPtr second = makeConsoleUi();
  ASSERT_TRUE(first && second);
  // Both objects are alive here, so different addresses prove that getObj does not hand out one
  // shared object.
  EXPECT_NE(first.get(), second.get());
}

// Every operation once, in slot order: one well-formed line per call with
// the arguments as sent, and the destruction as the last line.
TEST(ConsoleUiModule, EventFileRecordsEveryCall) {
  // Even with the C locale in force, the Korean text below has to reach the event file as UTF-8.
  std::setlocale(LC_ALL, "C");
  TempInstall folder;
  std::string events = folder.path("events.jsonl").string();
  ScopedUiEnvironment environment({{"LAUNCHER_UI_EVENTS", events}, {"LAUNCHER_UI_AUTO", "1"}});
  CallCounts counts;
  LauncherCallbacks callbacks = countingCallbacks(counts);
  {
    // The inner block destroys the UI before the file is read; without it the final "destroy" line
    // would not be there yet.
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    EXPECT_FALSE(ui->isReady());
    ui->start(2, launcherArgv, &callbacks);
    EXPECT_TRUE(ui->isReady());
    ui->appendLog(L"요청 주소 : \"http://127.0.0.1/\"\n");
    ui->appendLogA("\xEC\x9A\x94\xEC\xB2\xAD url \\ done");
    ui->shouldStop(1);
    ui->askUser(0);
    ui->setCurrentProgress(50000, 100000);
    ui->setTotalProgress(150, 300);
    ui->setStepText(L"2 / 3");
    ui->setDownloadRate(1536);
    ui->setGameReady(1);
    ui->setStatus(L"UPDATE_ERROR.code : 4");
    EXPECT_EQ(ui->run(), 0);
  }
  std::string bad;
  std::vector<RecordedCall> calls = readRecordedCalls(events, &bad);
  EXPECT_EQ(bad, "");
  std::vector<std::string> ops;
  for (const RecordedCall& call : calls) ops.push_back(call.op);
  EXPECT_EQ(ops,
            (std::vector<std::string>{"isReady", "start", "isReady", "appendLog", "appendLogA", "shouldStop",
                                      "askUser", "setCurrentProgress", "setTotalProgress", "setStepText",
                                      "setDownloadRate", "setGameReady", "setStatus", "run", "destroy"}));
  // An assertion, not an expectation, because the fixed indexes below would run past the end of a
  // shorter list.
  ASSERT_EQ(calls.size(), 15u);
  const JsonValue& start = calls[1].args;
  ASSERT_EQ(start.items.size(), 2u);
  EXPECT_EQ(start.items[0].integer(), 2);
  ASSERT_EQ(start.items[1].items.size(), 2u);
  // The escaped bytes are the UTF-8 form of the Korean folder name in programName.
  EXPECT_EQ(start.items[1].items[0].text, "/opt/\xEA\xB2\x8C\xEC\x9E\x84/launcher");
  EXPECT_EQ(start.items[1].items[1].text, "varno");
  EXPECT_EQ(calls[3].args.items.at(0).text,
            "\xEC\x9A\x94\xEC\xB2\xAD \xEC\xA3\xBC\xEC\x86\x8C : \"http://127.0.0.1/\"\n");
  EXPECT_EQ(calls[4].args.items.at(0).text, "\xEC\x9A\x94\xEC\xB2\xAD url \\ done");
  EXPECT_EQ(calls[5].args.items.at(0).integer(), 1);
  EXPECT_EQ(calls[7].args.items.at(0).integer(), 50000);
  EXPECT_EQ(calls[7].args.items.at(1).integer(), 100000);
  EXPECT_EQ(calls[9].args.items.at(0).text, "2 / 3");
  EXPECT_EQ(calls[10].args.items.at(0).integer(), 1536);
  EXPECT_EQ(calls[12].args.items.at(0).text, "UPDATE_ERROR.code : 4");
  EXPECT_TRUE(calls[13].args.items.empty());
  EXPECT_EQ(counts.checks + counts.starts, 0) << "no THEN actions were asked for";
}

TEST(ConsoleUiModule, AutomaticAnswersComeFromTheEnvironment) {
  // The expected answers: stop0 is for shouldStop(0), ask1 for askUser(1), and so on. The digit
  // ending a variable's name is the argument it answers for.
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    int stop0, stop1, ask0, ask1;
  };
  // Values may be decimal or hexadecimal: 16384 and 0x4000 both give kAskUserYes. Other numbers
  // come back unchanged, as 7 does, and an answer without a usable number is 0. The fourth row
  // sets both STOP variables in reverse order to show that the name, not the position, picks the
  // answer.
  const Case cases[] = {
      {{}, 0, 0, 0, 0},
      {{{"LAUNCHER_UI_ASK_0", "16384"}}, 0, 0, kAskUserYes, 0},
      {{{"LAUNCHER_UI_ASK_0", "0x4000"}, {"LAUNCHER_UI_ASK_1", "7"}}, 0, 0, kAskUserYes, 7},
      {{{"LAUNCHER_UI_STOP_1", "1"}, {"LAUNCHER_UI_STOP_0", "2"}}, 2, 1, 0, 0},
      {{{"LAUNCHER_UI_STOP_1", "maybe"}, {"LAUNCHER_UI_ASK_0", ""}}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto variables = c.variables;
    variables.emplace_back("LAUNCHER_UI_AUTO", "1");
    // A new guard and a new UI per row: the guard has to come first because the UI reads the
    // environment once.
    ScopedUiEnvironment environment(variables);
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    EXPECT_EQ(ui->shouldStop(0), c.stop0);
    EXPECT_EQ(ui->shouldStop(1), c.stop1);
    EXPECT_EQ(ui->askUser(0), c.ask0);
    EXPECT_EQ(ui->askUser(1), c.ask1);
  }
}

// run() in automatic mode: 0 once the update ended and the THEN actions
// ran, 1 when the end (of the update or of a check) never comes in time.
TEST(ConsoleUiModule, AutomaticRunEndsWithTheUpdateOrTimesOut) {
  struct Case {
    const char* name;
    std::string then;
    std::vector<std::wstring> statusesBeforeRun;
    bool checkReports;  // checkFiles sends the check's status words at once
    int result;
    int checks, starts;
  };
  // An end needs the exact status word: "UPDATE_COMPLETE" without its full stop leaves run()
  // waiting until it returns 1, while an error status ends the update with result 0. In "check
  // never ends" the callback is entered but reports nothing, so run() times out and startGame is
  // not reached: 1 check, 0 starts.
  const Case cases[] = {
      {"no end", "", {L"READY_UPDATE.", L"DOWNLOADING."}, false, 1, 0, 0},
      {"complete", "", {L"READY_UPDATE.", L"UPDATE_COMPLETE."}, false, 0, 0, 0},
      {"error with code", "", {L"UPDATE_ERROR.code : 4"}, false, 0, 0, 0},
      {"not quite an end", "", {L"UPDATE_COMPLETE"}, false, 1, 0, 0},
      {"start", "start", {L"UPDATE_COMPLETE."}, false, 0, 0, 1},
      {"check never ends", "check,start", {L"UPDATE_COMPLETE."}, false, 1, 1, 0},
      {"check then start", "check,start", {L"UPDATE_COMPLETE."}, true, 0, 1, 1},
      {"no end, no actions", "check,start", {}, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUiEnvironment environment(
        {{"LAUNCHER_UI_AUTO", "1"}, {"LAUNCHER_UI_TIMEOUT", "0.3"}, {"LAUNCHER_UI_THEN", c.then}});
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    CallCounts counts;
    LauncherCallbacks callbacks;
    // This calls back into the UI from inside run(), so run() must not hold a non-recursive lock
    // that these calls need while it invokes the callback.
    callbacks.checkFiles = [&] {
      ++counts.checks;
      if (!c.checkReports) return;
      // What the file check sends, here on run()'s own thread.
      ui->setGameReady(0);
      ui->setStatus(L"FILE_CHECK_START.");
      ui->setStatus(L"UPDATE_COMPLETE.");
      ui->setGameReady(1);
    };
    callbacks.startGame = [&] { ++counts.starts; };
    ui->start(2, launcherArgv, &callbacks);
    // The statuses arrive before run() starts, so the UI has to remember an end that was already
    // reported.
    for (const std::wstring& status : c.statusesBeforeRun) ui->setStatus(status);
    Clock::time_point begin = Clock::now();
    EXPECT_EQ(ui->run(), c.result);
    // A result of 1 must come from waiting out the timeout of 0.3 seconds, not from giving up
    // early. Only a lower bound is checked, so a slow machine does not fail the test.
    if (c.result == 1) {
      EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(counts.checks, c.checks);
    EXPECT_EQ(counts.starts, c.starts);
  }
}

// Keys are read from stdin: s and c work only while the last
// setGameReady value is 1, and c withdraws both until the check reports.
TEST(ConsoleUiModule, KeysOfferTheGameOnlyWhileReady) {
  struct Case {
    const char* name;
    std::vector<int> readiness;  // setGameReady values sent before the keys
    std::string keys;            // always ends in q
    int checks, starts;
  };
  // In "ccsq" the first c runs checkFiles, which here only counts and never reports an end, so the
  // second c and the s are ignored: 1 check, 0 starts. In "ssq" both presses count, since s does
  // not withdraw the offer. The arrow row holds the letters C and S inside escape sequences; upper
  // case works as a key, so they must be consumed as part of the sequence.
  const Case cases[] = {
      {"never ready", {}, "scq", 0, 0},
      {"ready", {1}, "sq", 0, 1},
      {"ready, upper case", {1}, "SQ", 0, 1},
      {"ready again after an update", {0, 1}, "ssq", 0, 2},
      {"no longer ready", {1, 0}, "scq", 0, 0},
      {"check withdraws the offer", {1}, "ccsq", 1, 0},
      {"arrow keys are no letters", {1}, "\x1b[C\x1b[Sq", 0, 0},
      {"answer keys without a question", {1}, "ynq", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUiEnvironment environment({});
    StdinPipe keys;
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    CallCounts counts;
    LauncherCallbacks callbacks = countingCallbacks(counts);
    ui->start(2, launcherArgv, &callbacks);
    for (int ready : c.readiness) ui->setGameReady(ready);
    // The pipe holds the keys until run() reads them. Its writer stays open, so the closing q is
    // what makes run() return, not end of input.
    keys.write(c.keys);
    EXPECT_EQ(ui->run(), 0);
    EXPECT_EQ(counts.checks, c.checks);
    EXPECT_EQ(counts.starts, c.starts);
  }
}

// Before run() (askUser(0) comes from the entry on the main thread) the
// question is asked at the prompt and answered with a line.
TEST(ConsoleUiModule, QuestionsBeforeRunAreAskedAtThePrompt) {
  struct Case {
    std::string input;
    int askAnswer;
    int stopAnswer;
  };
  // One input is put to both questions, whose yes differs: kAskUserYes from askUser(0), 1 from
  // shouldStop(0). In "maybe\n\n  y\n" the first two lines are no answer and are passed over, and
  // the spaces before y do not matter.
  const Case cases[] = {
      {"y\n", kAskUserYes, 1},
      {"Yes\n", kAskUserYes, 1},
      {"n\n", 0, 0},
      {"maybe\n\n  y\n", kAskUserYes, 1},
      {"", 0, 0},      // end of input is no
      {"what", 0, 0},  // so is a last line without an answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScopedUiEnvironment environment({});
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    {
      StdinPipe input;
      input.write(c.input);
      input.closeWriter();
      EXPECT_EQ(ui->askUser(0), c.askAnswer);
    }
    {
      // The second question gets its own pipe, since the first may have used up its input.
      StdinPipe input;
      input.write(c.input);
      input.closeWriter();
      EXPECT_EQ(ui->shouldStop(0), c.stopAnswer);
    }
    // Nothing to ask: the start-up check and the too-old notice answer at once.
    StdinPipe silent;
    // The writer of this pipe stays open and nothing is written, so a call that tried to read an
    // answer would block here.
    EXPECT_EQ(ui->shouldStop(1), 0);
    EXPECT_EQ(ui->askUser(1), 0);
  }
}

// With stdout on a pipe the UI prints plain lines: no escape sequences,
// statuses as sentences, log lines in order, progress only at tenths.
TEST(ConsoleUiModule, PlainLinesWhenStdoutIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A child process lets stdout be redirected without touching the test program's own output; its
  // exit status carries back the result of run().
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::setlocale(LC_ALL, "C");
    setenv("LAUNCHER_UI_AUTO", "1", 1);
    setenv("LAUNCHER_UI_ASK_0", "16384", 1);
    // Exit status 20 means the module did not load. The 10 is replaced by what run() returns,
    // which the parent expects to be 0.
    int result = 10;
    {
      UiPtr ui = makeConsoleUi();
      if (!ui) _exit(20);
      LauncherCallbacks callbacks;
      ui->start(2, launcherArgv, &callbacks);
      ui->askUser(0);
      ui->setGameReady(0);
      ui->setStatus(L"READY_UPDATE.");
      ui->appendLog(L"첫째 줄");
      ui->appendLogA("second line \x1b[2J");
      ui->setStepText(L"1 / 2");
      ui->setStatus(L"DOWNLOADING.");
      // The last round gives the expected progress line: 1000 of 1000 is 100%, 1000 / 20 = 50 of
      // 100 is 50%, and 2 * 1048576 bytes is 2.0 MiB.
      for (int done = 0; done <= 1000; ++done) {
        ui->setCurrentProgress(done, 1000);
        ui->setTotalProgress(done / 20, 100);
        ui->setDownloadRate(2 * 1048576);
      }
      ui->setStatus(L"UPDATE_ERROR.code : 4");
      result = ui->run();
      ui->appendLog(L"after run");
    }
    // _exit() skips the exit handlers and stdio buffers inherited from the parent, so nothing of
    // the parent's is printed twice. It runs no destructors either, which is why the block above
    // destroys the UI first.
    _exit(result);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "no escape sequence, not even a logged one";
  auto at = [&](const std::string& text) { return output.find(text); };
  std::vector<std::string> inOrder = {
      "Another launcher is running. End it and go on? yes (automatic)",
      "Status: Looking for updates.",
      "Log: \xEC\xB2\xAB\xEC\xA7\xB8 \xEC\xA4\x84",
      "Log: second line ?[2J",
      "Step: 1 / 2",
      "Status: Downloading an update.",
      "Progress: current 100%, overall 50%, 2.0 MiB/s",
      "Status: The update failed: the downloaded update is damaged (code : 4).",
      "Log: after run",
  };
  size_t previous = 0;
  for (const std::string& line : inOrder) {
    // The added newline makes the expected text run to the end of its line, so a longer line does
    // not match.
    size_t found = at(line + "\n");
    EXPECT_NE(found, std::string::npos) << line << "\n" << output;
    if (found != std::string::npos) {
      EXPECT_GE(found, previous) << line;
      // Moved only on a match, so one missing line does not make the lines after it fail the order
      // check too.
      previous = found;
    }
  }
  size_t progressLines = 0;
  for (size_t pos = at("Progress:"); pos != std::string::npos; pos = output.find("Progress:", pos + 1))
    ++progressLines;
  // The loop made 1001 rounds of three calls each, so at most 22 lines shows that most updates
  // print nothing.
  EXPECT_GE(progressLines, 10u);
  EXPECT_LE(progressLines, 22u) << "coarse steps, not one line per update";
  EXPECT_EQ(at("press s"), std::string::npos) << "no keys offered in automatic mode";
}

}  // namespace
