#include "modules/console-ui/terminal.h"

#include <windows.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text_encoding.h"

namespace console_ui {
namespace {

constexpr std::wstring_view kEnterScreen = L"\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr std::wstring_view kLeaveScreen = L"\x1b[0m\x1b[?25h\x1b[?1049l";
// WriteConsoleW refuses large buffers on older systems (the console's
// shared heap); a full screen is written in pieces of this many characters.
constexpr size_t kConsoleChunk = 8192;
// How often a pipe on stdin is looked at while waiting: a pipe handle
// cannot be waited on.
constexpr DWORD kPipeLook = 20;

HANDLE stdinHandle() { return GetStdHandle(STD_INPUT_HANDLE); }
HANDLE stdoutHandle() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// A handle the process was given: a console, a file, a pipe, NUL.
bool isHandedOver(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// After a console was attached or opened: the standard handle the caller
// had handed over (given) stays, since AllocConsole replaces all three;
// a missing one becomes the console's device.
void useConsoleFor(DWORD which, HANDLE given, const wchar_t* device) {
  if (isHandedOver(given)) {
    SetStdHandle(which, given);
    return;
  }
  if (isHandedOver(GetStdHandle(which))) return;  // the system set it already
  HANDLE handle = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) SetStdHandle(which, handle);
}

bool writeBytes(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (WriteFile(handle, data.data(), chunk, &written, nullptr) == 0 || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

bool writeConsole(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    size_t size = std::min(text.size(), kConsoleChunk);
    // Never split a surrogate pair between two writes.
    if (size < text.size() && size > 1 && text[size - 1] >= 0xD800 && text[size - 1] <= 0xDBFF) --size;
    DWORD written = 0;
    if (WriteConsoleW(console, text.data(), static_cast<DWORD>(size), &written, nullptr) == 0 || written == 0)
      return false;
    text.remove_prefix(written);
  }
  return true;
}

// The escape sequence a terminal sends for the keys the UI knows by their
// virtual-key code alone; empty for the others.
std::wstring_view sequenceOfKey(WORD virtualKey) {
  switch (virtualKey) {
    case VK_UP:
      return L"\x1b[A";
    case VK_DOWN:
      return L"\x1b[B";
    case VK_PRIOR:
      return L"\x1b[5~";
    case VK_NEXT:
      return L"\x1b[6~";
    case VK_HOME:
      return L"\x1b[H";
    case VK_END:
      return L"\x1b[F";
    default:
      return {};
  }
}

// What the console control handler restores. It runs on a thread the
// system starts for the event, so it reaches only this process-wide state,
// filled before the handler is added and cleared after it is removed; one
// session at a time owns it (sessionOwner).
struct InterruptTarget {
  const Wake* wake = nullptr;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  bool restoreInput = false;
  bool leaveScreen = false;
  DWORD inputMode = 0;
  DWORD outputMode = 0;
};
InterruptTarget interruptTarget;
std::atomic<bool> sessionOwner{false};
std::atomic<bool> interruptSeen{false};

BOOL WINAPI onControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing: the system's way
  // The second Ctrl-C goes on to the default handler, which ends the
  // process, as a second SIGINT does elsewhere.
  if (interruptSeen.exchange(true)) return FALSE;
  if (interruptTarget.leaveScreen) {
    writeConsole(interruptTarget.output, kLeaveScreen);
    SetConsoleMode(interruptTarget.output, interruptTarget.outputMode);
  }
  if (interruptTarget.restoreInput) SetConsoleMode(interruptTarget.input, interruptTarget.inputMode);
  if (interruptTarget.wake != nullptr) interruptTarget.wake->signal(kWakeInterrupt);
  return TRUE;
}

}  // namespace

// An auto-reset event, which the wait consumes, and the interrupt flag,
// since an event carries no tag.
struct Wake::State {
  HANDLE event = nullptr;
  mutable std::atomic<bool> interrupted{false};
};

struct TerminalSession::Saved {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  bool restoreInput = false;
  bool restoreOutput = false;
  bool handlerAdded = false;
  DWORD inputMode = 0;
  DWORD outputMode = 0;
};

Wake::Wake() : state_(std::make_unique<State>()) {
  state_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

Wake::~Wake() {
  if (state_->event != nullptr) CloseHandle(state_->event);
}

bool Wake::valid() const { return state_->event != nullptr; }

void Wake::signal(char tag) const {
  if (state_->event == nullptr) return;
  if (tag == kWakeInterrupt) state_->interrupted.store(true);
  SetEvent(state_->event);
}

bool Wake::drain() const {
  WaitForSingleObject(state_->event, 0);  // a wake-up set since the wait ended
  return state_->interrupted.exchange(false);
}

Readiness Wake::wait(bool watchInput, std::chrono::milliseconds timeout) const {
  Readiness readiness;
  DWORD total = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
  HANDLE input = stdinHandle();
  if (!watchInput) {
    readiness.woken = WaitForSingleObject(state_->event, total) == WAIT_OBJECT_0;
    return readiness;
  }
  if (isConsole(input)) {
    // The console's input handle is signalled while records wait in it.
    HANDLE handles[2] = {state_->event, input};
    DWORD which = WaitForMultipleObjects(2, handles, FALSE, total);
    readiness.woken = which == WAIT_OBJECT_0;
    readiness.input = which == WAIT_OBJECT_0 + 1 || WaitForSingleObject(input, 0) == WAIT_OBJECT_0;
    return readiness;
  }
  if (isHandedOver(input) && GetFileType(input) == FILE_TYPE_PIPE) {
    ULONGLONG end = GetTickCount64() + total;
    for (;;) {
      DWORD available = 0;
      // A pipe whose writer is gone fails here; the read then sees its end.
      if (PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) == 0 || available > 0)
        readiness.input = true;
      ULONGLONG now = GetTickCount64();
      DWORD slice =
          readiness.input || now >= end ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(end - now, kPipeLook));
      readiness.woken = WaitForSingleObject(state_->event, slice) == WAIT_OBJECT_0;
      if (readiness.woken || readiness.input || GetTickCount64() >= end) return readiness;
    }
  }
  // A file, NUL, or no stdin at all: a read never blocks (it returns bytes,
  // the end or an error).
  readiness.woken = WaitForSingleObject(state_->event, 0) == WAIT_OBJECT_0;
  readiness.input = true;
  return readiness;
}

void openConsole() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE input = stdinHandle();
    HANDLE output = stdoutHandle();
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (isHandedOver(output)) return;  // a console, or output redirected by the caller
    if (AttachConsole(ATTACH_PARENT_PROCESS) == 0 && AllocConsole() == 0) return;  // writes then fail quietly
    useConsoleFor(STD_OUTPUT_HANDLE, output, L"CONOUT$");
    useConsoleFor(STD_ERROR_HANDLE, error, L"CONOUT$");
    useConsoleFor(STD_INPUT_HANDLE, input, L"CONIN$");
  });
}

bool stdoutIsScreen() {
  HANDLE output = stdoutHandle();
  DWORD mode = 0;
  if (output == nullptr || output == INVALID_HANDLE_VALUE || GetConsoleMode(output, &mode) == 0) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // Asked by setting it: a console without it refuses the mode. The
  // session sets it again for its time.
  if (SetConsoleMode(output, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0)
    return false;
  SetConsoleMode(output, mode);
  return true;
}

bool stdinIsTerminal() { return isConsole(stdinHandle()); }

TerminalSize terminalSize() {
  TerminalSize size;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(stdoutHandle(), &info) != 0) {
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    // One column is left free: a console that wraps as soon as the last
    // column is written (Wine's, older ones) would otherwise push each full
    // row's line end onto a row of its own and scroll the picture.
    if (columns > 1 && rows > 0) {
      size.columns = columns - 1;
      size.rows = rows;
    }
  }
  return size;
}

bool writeOut(std::wstring_view text) {
  HANDLE output = stdoutHandle();
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  if (isConsole(output)) return writeConsole(output, text);
  return writeBytes(output, platform::narrow(text));
}

InputRead readInput(std::string& bytes) {
  HANDLE input = stdinHandle();
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return InputRead::kEnded;
  if (!isConsole(input)) {
    char buffer[256];
    DWORD n = 0;
    // A broken pipe is the end of a pipe; any other failure ends input too.
    if (ReadFile(input, buffer, sizeof buffer, &n, nullptr) == 0 || n == 0) return InputRead::kEnded;
    bytes.append(buffer, n);
    return InputRead::kBytes;
  }
  DWORD waiting = 0;
  if (GetNumberOfConsoleInputEvents(input, &waiting) == 0) return InputRead::kEnded;
  if (waiting == 0) return InputRead::kNone;
  INPUT_RECORD records[64];
  DWORD count = 0;
  if (ReadConsoleInputW(input, records, static_cast<DWORD>(std::min<DWORD>(waiting, 64)), &count) == 0)
    return InputRead::kEnded;
  // Keys as a terminal sends them, so that the one key decoder serves both
  // systems; a pair of surrogates arrives as two records.
  std::wstring text;
  for (DWORD i = 0; i < count; ++i) {
    if (records[i].EventType != KEY_EVENT) continue;  // mouse, focus, size: the idle look sees a resize
    const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
    if (key.bKeyDown == 0) continue;
    std::wstring_view sequence = sequenceOfKey(key.wVirtualKeyCode);
    for (WORD repeat = 0; repeat < std::max<WORD>(key.wRepeatCount, 1); ++repeat) {
      if (key.uChar.UnicodeChar != 0) {
        text += key.uChar.UnicodeChar;
      } else {
        text += sequence;
      }
    }
  }
  if (text.empty()) return InputRead::kNone;
  bytes += platform::narrow(text);
  return InputRead::kBytes;
}

bool readInputLine(std::string& line) {
  HANDLE input = stdinHandle();
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  if (!isConsole(input)) {
    for (;;) {
      char byte = 0;
      DWORD n = 0;
      if (ReadFile(input, &byte, 1, &n, nullptr) == 0 || n == 0) return false;
      if (byte == '\n') return true;
      line += byte;
    }
  }
  // The console edits and echoes the line itself and hands it over whole,
  // with "\r\n"; Ctrl-Z at its start is the console's end of input.
  std::wstring text;
  for (;;) {
    wchar_t buffer[256];
    DWORD n = 0;
    if (ReadConsoleW(input, buffer, 256, &n, nullptr) == 0 || n == 0) {
      line += platform::narrow(text);
      return false;
    }
    text.append(buffer, n);
    size_t end = text.find(L'\n');
    if (end == std::wstring::npos) continue;
    text.erase(end);
    if (!text.empty() && text.back() == L'\r') text.pop_back();
    if (!text.empty() && text.front() == L'\x1a') return false;
    line += platform::narrow(text);
    return true;
  }
}

TerminalSession::TerminalSession(bool rawKeys, bool fullScreen, const Wake& wake) {
  if (!rawKeys && !fullScreen) return;
  bool expected = false;
  if (!sessionOwner.compare_exchange_strong(expected, true)) return;  // another UI object draws already
  saved_ = std::make_unique<Saved>();
  Saved& saved = *saved_;
  saved.input = stdinHandle();
  saved.output = stdoutHandle();
  if (rawKeys && GetConsoleMode(saved.input, &saved.inputMode) != 0) {
    // Keys arrive one at a time and are not echoed; processed input stays
    // so that Ctrl-C still reaches the control handler.
    DWORD raw = (saved.inputMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                ENABLE_PROCESSED_INPUT;
    saved.restoreInput = SetConsoleMode(saved.input, raw) != 0;
  }
  if (fullScreen && GetConsoleMode(saved.output, &saved.outputMode) != 0) {
    saved.restoreOutput = SetConsoleMode(saved.output, saved.outputMode | ENABLE_PROCESSED_OUTPUT |
                                                           ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  interruptTarget.wake = &wake;
  interruptTarget.input = saved.input;
  interruptTarget.output = saved.output;
  interruptTarget.restoreInput = saved.restoreInput;
  interruptTarget.inputMode = saved.inputMode;
  interruptTarget.leaveScreen = saved.restoreOutput;
  interruptTarget.outputMode = saved.outputMode;
  interruptSeen.store(false);
  saved.handlerAdded = SetConsoleCtrlHandler(onControl, TRUE) != 0;
  if (saved.restoreOutput) writeConsole(saved.output, kEnterScreen);
}

TerminalSession::~TerminalSession() {
  if (!saved_) return;
  const Saved& saved = *saved_;
  if (saved.handlerAdded) SetConsoleCtrlHandler(onControl, FALSE);
  if (saved.restoreOutput) {
    writeConsole(saved.output, kLeaveScreen);
    SetConsoleMode(saved.output, saved.outputMode);
  }
  if (saved.restoreInput) SetConsoleMode(saved.input, saved.inputMode);
  interruptTarget = InterruptTarget{};
  sessionOwner.store(false);
}

}  // namespace console_ui
