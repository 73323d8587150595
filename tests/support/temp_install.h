// TempInstall: a fresh temporary installation folder that becomes the
// current directory for the test's lifetime (the launcher works relative to
// it), removed afterwards. Writes an operator.cfg that keeps every torrent
// session on loopback (no DHT routers, no LSD, UPnP or NAT-PMP, listening
// on 127.0.0.1 at a port the system picks).
// One per test; tests in one process run one after another.
#ifndef LAUNCHER_TESTS_SUPPORT_TEMP_INSTALL_H
#define LAUNCHER_TESTS_SUPPORT_TEMP_INSTALL_H

#include <filesystem>
#include <string>

class TempInstall {
 public:
  TempInstall();
  ~TempInstall();
  TempInstall(const TempInstall&) = delete;
  TempInstall& operator=(const TempInstall&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(const std::string& relative) const { return root_ / relative; }
  // Creates the parent folders as needed.
  void write(const std::string& relative, const std::string& contents) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

  // The loopback-only operator.cfg text; extra lines are appended to it.
  // listen is its torrent.listen_interfaces.
  static std::string loopbackOperatorConfig(const std::string& extra = "",
                                            const std::string& listen = "127.0.0.1:0");

 private:
  std::filesystem::path root_;
  std::filesystem::path previous_;
};

#endif  // LAUNCHER_TESTS_SUPPORT_TEMP_INSTALL_H
