/*
 * Checks the console screen as text, without a terminal. Tests start from busyView(), change the
 * fields they are about and pass the view to screenRows(), which lays it out as rows for a given
 * width and height, or to promptText(), speedText() or renderScreen(). Widths are compared in
 * terminal columns, not characters, because the log lines are Korean. The layout tests first set
 * the C locale, since column counts can depend on it.
 */
#include "modules/console-ui/screen.h"

#include <gtest/gtest.h>

#include <clocale>

#include "modules/console-ui/ui_texts.h"

namespace {

// A download in progress with 30 log lines, more than a 24-row screen can show, each holding wide
// characters. The rate of 1536 is 1.5 KiB/s in the tests below.
console_ui::ScreenView busyView() {
  console_ui::ScreenView view;
  view.status = L"DOWNLOADING.";
  view.step = L"2 / 5";
  view.currentPercent = 42;
  view.overallPercent = 17;
  view.rate = 1536;
  for (int i = 0; i < 30; ++i)
    view.log.push_back(L"줄 " + std::to_wstring(i) + L" 다운로드 중인 파일의 아주 긴 이름");
  return view;
}

// Finds text in a single row only; text wrapped over two rows is not found, which is why the
// prompt tests join rows first.
bool anyRowHas(const std::vector<std::wstring>& rows, const std::wstring& text) {
  for (const std::wstring& row : rows) {
    if (row.find(text) != std::wstring::npos) return true;
  }
  return false;
}

TEST(ConsoleUiScreen, ShowsEveryPartWithinTheTerminal) {
  std::setlocale(LC_ALL, "C");
  struct Size {
    int width, height;
  };
  // The small sizes check that parts are cut or left out rather than overflowing; what the rows
  // say is checked at 80 by 24 only.
  for (Size size : {Size{80, 24}, Size{40, 12}, Size{20, 5}, Size{200, 60}}) {
    std::vector<std::wstring> rows = console_ui::screenRows(busyView(), size.width, size.height);
    EXPECT_LE(rows.size(), static_cast<size_t>(size.height));
    for (const std::wstring& row : rows) EXPECT_LE(console_ui::columnsOf(row), size.width) << size.width;
    EXPECT_NE(rows.back().find(L"q: quit"), std::wstring::npos) << "the prompt row always stays";
  }
  std::vector<std::wstring> rows = console_ui::screenRows(busyView(), 80, 24);
  EXPECT_TRUE(anyRowHas(rows, L"Downloading an update."));
  EXPECT_TRUE(anyRowHas(rows, L"2 / 5"));
  EXPECT_TRUE(anyRowHas(rows, L" 42%"));
  EXPECT_TRUE(anyRowHas(rows, L" 17%"));
  EXPECT_TRUE(anyRowHas(rows, L"1.5 KiB/s"));
  // The newest log lines fill the log rows, the oldest scrolled away.
  EXPECT_TRUE(anyRowHas(rows, L"줄 29 "));
  EXPECT_TRUE(anyRowHas(rows, L"줄 " + std::to_wstring(30 - console_ui::logRows(24)) + L" "));
  EXPECT_FALSE(anyRowHas(rows, L"줄 " + std::to_wstring(29 - console_ui::logRows(24)) + L" "));
}

TEST(ConsoleUiScreen, OffersTheGameOnlyWhenAllowed) {
  struct Case {
    bool keyboard, offer;
    const wchar_t* question;
    bool showsStart;
    const wchar_t* prompt;
  };
  // A pending question replaces the key hints even when actions are offered, and gets its [y/n]
  // added by promptText(). Without a keyboard the offer is ignored, as no key could answer it.
  const Case cases[] = {
      {true, true, L"", true, L"s: start the game"},
      {true, false, L"", false, L"please wait"},
      {true, true, L"End it?", false, L"End it? [y/n]"},
      {false, true, L"", false, L"Automatic mode"},
  };
  for (const Case& c : cases) {
    console_ui::ScreenView view = busyView();
    view.keyboard = c.keyboard;
    view.offerActions = c.offer;
    view.question = c.question;
    std::wstring prompt = console_ui::promptText(view);
    EXPECT_EQ(prompt.find(L"start the game") != std::wstring::npos, c.showsStart) << prompt.size();
    EXPECT_NE(prompt.find(c.prompt), std::wstring::npos);
  }
}

// Under a launcher that offers the controls: p and l among the keys, the
// time left beside the rate, and "paused" in the status, the overall bar and
// the speed while paused; without the offer none of it.
TEST(ConsoleUiScreen, ShowsTheControlsTimeLeftAndPause) {
  std::setlocale(LC_ALL, "C");
  struct Case {
    const char* name;
    bool offer, paused;
    int64_t timeLeft;
    const wchar_t* status;   // in the status row
    const wchar_t* overall;  // at the end of the overall row
    const wchar_t* speed;    // the speed row after its label
    const wchar_t* keys;     // in the prompt row; null: neither p nor l
  };
  // 750 seconds are 12.5 minutes and show as 13, because minutes are rounded up. While paused, the
  // same 750 is not shown at all.
  const Case cases[] = {
      {"not offered", false, false, -1, L"Downloading an update.", L" 17%", L"1.5 KiB/s", nullptr},
      {"no estimate yet", true, false, -1, L"Downloading an update.", L" 17%", L"1.5 KiB/s",
       L"p: pause   l: limits"},
      {"time left", true, false, 750, L"Downloading an update.", L" 17%", L"1.5 KiB/s, 13 min left",
       L"p: pause   l: limits"},
      {"paused", true, true, 750, L"Paused: Downloading an update.", L" 17% paused", L"paused",
       L"p: resume   l: limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_ui::ScreenView view = busyView();
    view.offerControls = c.offer;
    view.paused = c.paused;
    view.timeLeft = c.timeLeft;
    std::vector<std::wstring> rows = console_ui::screenRows(view, 80, 24);
    // Must hold before the fixed row numbers below are used.
    ASSERT_EQ(rows.size(), 24u);
    // The status and speed rows begin with a label column ten characters wide, which substr()
    // skips; the rest must match exactly, so leftover text such as a time estimate would fail.
    EXPECT_EQ(rows[1].substr(10), c.status);
    EXPECT_TRUE(rows[4].starts_with(L"Overall"));
    // Narrows the row character by character, just to print it when the check fails.
    EXPECT_TRUE(rows[4].ends_with(c.overall)) << std::string(rows[4].begin(), rows[4].end());
    EXPECT_EQ(rows[5].substr(10), c.speed);
    EXPECT_EQ(console_ui::speedText(view), c.speed);
    if (c.keys == nullptr) {
      // The colon and blank make this match a key hint and not a letter within a word.
      EXPECT_EQ(rows.back().find(L"p: "), std::wstring::npos);
      EXPECT_EQ(rows.back().find(L"l: "), std::wstring::npos);
    } else {
      EXPECT_NE(rows.back().find(c.keys), std::wstring::npos);
    }
  }
}

// The limits prompt takes the bottom rows like a question, whole.
TEST(ConsoleUiScreen, LimitsPromptIsShownWhole) {
  std::setlocale(LC_ALL, "C");
  console_ui::ScreenView view = busyView();
  view.offerControls = true;
  // 82 columns long, so it needs a second row even on an 80-column terminal.
  view.limitsPrompt = L"Download limit in KiB/s, 0 for none (now none): 12_   Enter: confirm   Esc: cancel";
  for (int width : {40, 80}) {
    std::vector<std::wstring> rows = console_ui::screenRows(view, width, 24);
    ASSERT_EQ(rows.size(), 24u);
    std::wstring joined;
    // The blank put between rows stands for the one lost at a line break, so "Esc: cancel" is
    // found even when it is split there.
    for (size_t i = rows.size() - 3; i < rows.size(); ++i) joined += rows[i] + L" ";
    EXPECT_NE(joined.find(L"12_"), std::wstring::npos) << width;
    EXPECT_NE(joined.find(L"Esc: cancel"), std::wstring::npos) << width;
  }
}

TEST(ConsoleUiScreen, LongQuestionIsShownWhole) {
  std::setlocale(LC_ALL, "C");
  console_ui::ScreenView view = busyView();
  // With the added " [y/n]" this is 77 columns: one row at width 80, but at least three at width
  // 30, all the rows this test looks at.
  view.question = L"This installation is older than every update on offer. Stop the update?";
  for (int width : {30, 50, 80}) {
    std::vector<std::wstring> rows = console_ui::screenRows(view, width, 24);
    ASSERT_EQ(rows.size(), 24u);
    std::wstring joined;
    for (size_t i = rows.size() - 3; i < rows.size(); ++i) joined += rows[i] + L" ";
    EXPECT_NE(joined.find(L"Stop the"), std::wstring::npos) << width;
    EXPECT_NE(joined.find(L"update? [y/n]"), std::wstring::npos) << width;
    // Wrapping must not buy the whole question with a row that is too wide.
    for (const std::wstring& row : rows) EXPECT_LE(console_ui::columnsOf(row), width);
  }
}

TEST(ConsoleUiScreen, RenderedFrameRedrawsInPlace) {
  std::setlocale(LC_ALL, "C");
  std::string frame = console_ui::renderScreen(busyView(), 80, 24);
  // rfind() with position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(frame.rfind("\x1b[H", 0), 0u) << "starts at the home position";
  EXPECT_EQ(frame.substr(frame.size() - 3), "\x1b[J") << "clears what an earlier, longer frame left";
  // Line breaks stand between rows and not after the last one, hence the count starts at 1. A
  // break after the bottom row would scroll the terminal.
  size_t rows = 1;
  for (size_t at = frame.find("\r\n"); at != std::string::npos; at = frame.find("\r\n", at + 1)) ++rows;
  EXPECT_EQ(rows, 24u) << "no row more than the terminal has, so nothing scrolls";
  EXPECT_NE(frame.find("\xEC\xA4\x84 29"), std::string::npos) << "Korean reaches the terminal as UTF-8";
}

}  // namespace
