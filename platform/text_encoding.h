// Conversions between wide text (paths, UI texts) and the launcher's narrow
// encoding (file contents, URLs for libcurl/libtorrent, narrow log lines).
//
// The narrow encoding is the multibyte encoding of the process locale,
// which the launcher sets from its environment once at start
// (initNarrowEncoding), except that the plain C/POSIX locale means UTF-8, so
// non-ASCII paths and messages survive in services and CI. Characters that
// cannot be mapped become '?' (narrow) or U+FFFD (wide); both conversions stop
// at the first zero character and always return a string.
//
// On Windows the narrow encoding is the ANSI code page (CP_ACP, through
// WideCharToMultiByte and MultiByteToWideChar), the one the system's own
// narrow calls and the game client use; no look-alike ("best fit")
// character is ever substituted. Wide strings are UTF-16 there, UTF-32
// here; toUtf8 and fromUtf8 pair and split surrogates accordingly.
//
// Thread-safe once initNarrowEncoding has run (it only reads the locale).
#ifndef LAUNCHER_PLATFORM_TEXT_ENCODING_H
#define LAUNCHER_PLATFORM_TEXT_ENCODING_H

#include <string>
#include <string_view>

namespace platform {

// Sets the process locale from the environment (setlocale(LC_ALL, "")).
// Called once by the launcher's entry before any thread starts.
void initNarrowEncoding();

// True when narrow strings are UTF-8 (C/POSIX locale or a UTF-8 locale; on
// Windows, an ANSI code page of 65001).
bool narrowIsUtf8();

std::string narrow(std::wstring_view wide);
std::wstring widen(std::string_view narrowText);

// Explicit UTF-8, whatever the locale (JSON, libtorrent paths).
std::string toUtf8(std::wstring_view wide);
std::wstring fromUtf8(std::string_view utf8);

// The UTF-8 code of one character, appended; a surrogate or a value above
// U+10FFFF is written as U+FFFD. Unlike toUtf8, a zero is a character here.
void appendUtf8(std::string& out, char32_t c);
// True when every byte belongs to a well-formed sequence: no overlong form,
// surrogate, value above U+10FFFF or truncated sequence. Zero bytes are
// characters here.
bool isValidUtf8(std::string_view text);

// These allocate and use the locale: not for a signal handler (the crash
// writer has its own).

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_TEXT_ENCODING_H
