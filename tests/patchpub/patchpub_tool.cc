/*
 * Runs the built tool through the shell and collects its exit code and both output streams, with
 * helpers that write input files and record what a folder holds. A command line is put together
 * from quoted arguments, its output goes to two temporary files, and these are read back and
 * removed before the result is returned. A test takes a record of the server folder before a run
 * and compares it with one taken afterwards.
 */
#include "patchpub_tool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/file_contents.h"

namespace fs = std::filesystem;

std::string quote(const std::string& arg) {
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the text reopened: it's becomes 'it'\''s'.
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

ToolResult patchpub(const std::vector<std::string>& args, const std::string& prefix) {
  // The process id keeps test programs that run side by side apart. Two calls at once within one
  // process would share these files.
  fs::path out = fs::temp_directory_path() / ("patchpub-out-" + std::to_string(::getpid()));
  fs::path err = fs::temp_directory_path() / ("patchpub-err-" + std::to_string(::getpid()));
  std::string command = prefix + quote(PATCHPUB_PATH);
  for (const std::string& arg : args) command += " " + quote(arg);
  command += " >" + quote(out.string()) + " 2>" + quote(err.string());
  int status = std::system(command.c_str());
  // The code is -1 when the shell did not exit normally, so such a run also counts as a failure in
  // tests that expect a nonzero code.
  ToolResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  fs::remove(out);
  fs::remove(err);
  return result;
}

void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on.
  std::ofstream(path, std::ios::binary) << contents;
}

std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A file of 5 bytes is recorded as "path:5" and a folder as "path/", so a new empty folder
    // also shows up as a difference.
    out.insert(entry.path().string() +
               (entry.is_regular_file() ? ":" + std::to_string(entry.file_size()) : "/"));
  }
  return out;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = slurp(entry.path());
  }
  return out;
}
