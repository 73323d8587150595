// LauncherOption: the installation's options from "launcher/update.cfg"
// (XML): the nation code and the base addresses of the primary and the
// secondary update server, stored without a trailing slash so that a URL
// path beginning with "/" can be appended. A test installation of the
// regions "UTS" and "KR" (data/test.enc present) uses the test servers;
// other regions without a usable primary address get one built from the
// code and the operator's host suffix (OperatorSettings).
//
// instance() loads once, on first use from any thread (concurrent first
// callers wait for that one load); the values never change afterwards and
// any thread may read them without a lock. load() reads the current
// directory's file into a fresh value, for tests and tools.
#ifndef LAUNCHER_OPTIONS_LAUNCHER_OPTION_H
#define LAUNCHER_OPTIONS_LAUNCHER_OPTION_H

#include <string>

class LauncherOption {
 public:
  virtual ~LauncherOption() = default;
  LauncherOption(const LauncherOption&) = default;
  LauncherOption& operator=(const LauncherOption&) = default;

  // The process's options, loaded from the current directory on first call.
  static const LauncherOption& instance();
  // Reads "launcher/update.cfg" of the current directory now. A missing or
  // malformed file leaves all three values empty, and so does one that
  // readBoundedXml refuses (options/bounded_xml.h: not a regular file, over
  // kMaxXmlFileBytes, nested deeper than kMaxXmlDepth). Never throws.
  static LauncherOption load();

  const std::wstring& first() const { return first_; }
  const std::wstring& second() const { return second_; }
  const std::wstring& code() const { return code_; }

 private:
  LauncherOption() = default;

  std::wstring first_;
  std::wstring second_;
  std::wstring code_;
};

#endif  // LAUNCHER_OPTIONS_LAUNCHER_OPTION_H
