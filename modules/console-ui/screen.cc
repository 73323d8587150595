/*
 * Lays out one redraw of the console in two passes. screenRows builds plain rows, giving the log
 * whatever the fixed rows and the prompt leave, and renderScreenText then adds colours and cursor
 * movement. Escapes come last because widths are measured on the plain text. Both passes wrap the
 * same promptText with the same limits, so the second can tell which bottom rows belong to a
 * question. No state is kept between calls.
 */
#include "modules/console-ui/screen.h"

#include <algorithm>

#include "modules/console-ui/ui_texts.h"
#include "platform/text_encoding.h"

namespace console_ui {
namespace {

constexpr int kLabelColumns = 10;
constexpr const wchar_t* kTitle = L" Game launcher";

std::wstring labelled(const wchar_t* label, std::wstring_view value, int width) {
  std::wstring row = padToWidth(label, kLabelColumns) + std::wstring(value);
  return fitToWidth(row, width);
}

std::wstring barRow(const wchar_t* label, int percent, int width, std::wstring_view suffix = {}) {
  // label, bar, " 100%", suffix
  int barWidth = std::max(2, width - kLabelColumns - 5 - columnsOf(suffix));
  std::wstring number = std::to_wstring(percent) + L"%";
  number.insert(0, static_cast<size_t>(std::max(0, 5 - static_cast<int>(number.size()))), L' ');
  return fitToWidth(
      padToWidth(label, kLabelColumns) + progressBar(percent, barWidth) + number + std::wstring(suffix),
      width);
}

// Either a question or the limits prompt takes the bottom rows.
bool promptAsks(const ScreenView& view) { return !view.question.empty() || !view.limitsPrompt.empty(); }

std::wstring ruler(std::wstring_view title, int width) {
  std::wstring row = title.empty() ? std::wstring() : L"-- " + std::wstring(title) + L" ";
  // The test also guards the cast: a negative difference would become a huge count.
  if (columnsOf(row) < width) row.append(static_cast<size_t>(width - columnsOf(row)), L'-');
  return fitToWidth(row, width);
}

std::wstring colourOf(Tone tone) {
  switch (tone) {
    case Tone::kGood:
      return L"\x1b[1;32m";
    case Tone::kBad:
      return L"\x1b[1;31m";
    case Tone::kNormal:
      break;
  }
  return L"\x1b[1m";
}

}  // namespace

int logRows(int height) { return std::max(0, height - kRowsAroundLog); }

// The order sets the priority: a waiting question hides an open limits prompt, and both hide the
// key help.
std::wstring promptText(const ScreenView& view) {
  if (!view.question.empty()) return view.question + L" [y/n]";
  if (!view.limitsPrompt.empty()) return view.limitsPrompt;
  if (!view.keyboard) return L"Automatic mode: no keys.";
  // q first: on a narrow terminal the way out is the last thing to be cut.
  std::wstring keys = L"q: quit   ";
  if (view.offerControls) keys += view.paused ? L"p: resume   l: limits   " : L"p: pause   l: limits   ";
  if (view.offerActions) return keys + L"s: start the game   c: check files   Up/Down: scroll the log";
  return keys + L"(please wait: an update or check runs)   Up/Down: scroll the log";
}

std::wstring speedText(const ScreenView& view) {
  if (view.paused) return L"paused";
  std::wstring text = formatRate(view.rate);
  // A negative timeLeft means no estimate, so the rate stands alone.
  if (view.timeLeft >= 0) text += L", " + formatTimeLeft(view.timeLeft);
  return text;
}

std::vector<std::wstring> screenRows(const ScreenView& view, int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  std::vector<std::wstring> rows;
  rows.push_back(padToWidth(kTitle, width));
  std::wstring sentence = describeStatus(view.status).sentence;
  rows.push_back(labelled(L"Status", view.paused ? L"Paused: " + sentence : sentence, width));
  rows.push_back(labelled(L"Step", view.step, width));
  rows.push_back(barRow(L"Current", view.currentPercent, width));
  rows.push_back(barRow(L"Overall", view.overallPercent, width, view.paused ? L" paused" : L""));
  rows.push_back(labelled(L"Speed", speedText(view), width));
  rows.push_back(ruler(view.linesBelow > 0
                           ? L"Log (" + std::to_wstring(view.linesBelow) + L" newer lines below)"
                           : std::wstring(L"Log"),
                       width));
  // A question must be read whole, [y/n] included: it takes up to three
  // rows, the log gives them up.
  std::vector<std::wstring> prompt = wrapToWidth(promptText(view), width, promptAsks(view) ? 3 : 1);
  // kRowsAroundLog already counts one prompt row, hence the + 1. At height 24 logRows is 15, so a
  // three-row question leaves 13 log rows: 7 above, 13, the ruler and 3 make 24.
  int room = std::max(0, logRows(height) - static_cast<int>(prompt.size()) + 1);
  size_t shown = std::min(view.log.size(), static_cast<size_t>(room));
  // Starts at the newest lines that fit: with 20 lines and room for 13 it begins at index 7.
  for (size_t i = view.log.size() - shown; i < view.log.size(); ++i)
    rows.push_back(fitToWidth(view.log[i], width));
  // Blank rows fill a short log so that the ruler and prompt stay at the bottom.
  for (size_t i = shown; i < static_cast<size_t>(room); ++i) rows.emplace_back();
  rows.push_back(ruler(L"", width));
  // A terminal shorter than the fixed rows keeps the prompt, the most
  // needed rows, and as many rows from the top as fit.
  size_t keep =
      prompt.size() >= static_cast<size_t>(height) ? 0 : static_cast<size_t>(height) - prompt.size();
  if (rows.size() > keep) rows.resize(keep);
  for (std::wstring& line : prompt) {
    if (rows.size() < static_cast<size_t>(height)) rows.push_back(std::move(line));
  }
  return rows;
}

std::wstring renderScreenText(const ScreenView& view, int width, int height) {
  std::vector<std::wstring> rows = screenRows(view, width, height);
  // Must use the same width clamp and row limit as screenRows, or the highlight would start on the
  // wrong row. With 24 rows and a two-row question, questionFrom is 22.
  size_t promptRows = wrapToWidth(promptText(view), std::max(width, 1), promptAsks(view) ? 3 : 1).size();
  size_t questionFrom = rows.size() > promptRows ? rows.size() - promptRows : 0;
  std::wstring out = L"\x1b[H";
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::wstring& row = rows[i];
    if (i == 0) {
      out += L"\x1b[7m" + row + L"\x1b[0m";
    } else if (i == 1) {
      // Colour only the sentence, after the label.
      size_t label = std::min(row.size(), static_cast<size_t>(kLabelColumns));
      out +=
          row.substr(0, label) + colourOf(describeStatus(view.status).tone) + row.substr(label) + L"\x1b[0m";
    } else if (i >= questionFrom && promptAsks(view)) {
      out += L"\x1b[1;33m" + row + L"\x1b[0m";
    } else {
      out += row;
    }
    out += L"\x1b[K";
    // No line break after the last row, since on a full-height picture it would scroll the
    // terminal.
    if (i + 1 < rows.size()) out += L"\r\n";
  }
  // Clears what an earlier, taller picture left below.
  out += L"\x1b[J";
  return out;
}

std::string renderScreen(const ScreenView& view, int width, int height) {
  return platform::narrow(renderScreenText(view, width, height));
}

}  // namespace console_ui
