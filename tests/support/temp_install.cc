/*
 * Each instance moves the whole process into a new folder and back again, so relative paths in a
 * test resolve inside that folder. The constructor remembers the old directory, makes the folder,
 * enters it and only then writes the configuration through write(). The file helpers join their
 * argument to root_, so they keep working if a test changes directory.
 */
#include "support/temp_install.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

TempInstall::TempInstall() : previous_(std::filesystem::current_path()) {
#if defined(_WIN32)
  // No mkdtemp there: a random name, taken only when creating it succeeds.
  std::random_device random;
  for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
    std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / ("launcher-test-" + std::to_string(random()));
    // create_directory returns false for a folder that already exists, so a taken name leaves
    // root_ empty and the loop draws another.
    if (std::filesystem::create_directory(candidate)) root_ = candidate;
  }
  if (root_.empty()) throw std::runtime_error("no temporary folder could be made");
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
#endif
  std::filesystem::current_path(root_);
  write("launcher/operator.cfg", loopbackOperatorConfig());
}

TempInstall::~TempInstall() {
  std::error_code ignored;
  // Leave the folder before deleting it, since Windows refuses to remove a current directory. The
  // error_code overloads keep filesystem errors from throwing out of the destructor.
  std::filesystem::current_path(previous_, ignored);
  // A test may have taken access to the root away, which would block the removal.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(root_, ignored);
}

void TempInstall::write(const std::string& relative, const std::string& contents) const {
  std::filesystem::path target = root_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

// A missing file reads as an empty string, just like an empty one; exists() tells them apart.
std::string TempInstall::read(const std::string& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TempInstall::exists(const std::string& relative) const {
  return std::filesystem::exists(root_ / relative);
}

std::string TempInstall::loopbackOperatorConfig(const std::string& extra, const std::string& listen) {
  // Text in extra follows the listen line, so it belongs to [torrent] unless it opens a section of
  // its own.
  return "[torrent]\n"
         "dht_routers =\n"
         "lsd = 0\n"
         "upnp = 0\n"
         "natpmp = 0\n"
         "listen_interfaces = " +
         listen + "\n" + extra;
}
