// Running the built patchpub program from a test, and looking at what it
// left in a folder. Used by the patchpub test programs on their main thread.
#ifndef LAUNCHER_TESTS_PATCHPUB_PATCHPUB_TOOL_H
#define LAUNCHER_TESTS_PATCHPUB_PATCHPUB_TOOL_H

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

struct ToolResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// arg quoted for the shell.
std::string quote(const std::string& arg);

// Runs the built tool; prefix (for example a privilege drop) goes before it.
ToolResult patchpub(const std::vector<std::string>& args, const std::string& prefix = "");

// Creates the parent folders as needed.
void writeFile(const std::filesystem::path& path, const std::string& contents);

// Every path under root with its size: "nothing written" means this is unchanged.
std::set<std::string> listing(const std::filesystem::path& root);

// Every regular file under root (relative path) with its contents, for when
// a rewrite could keep the sizes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

#endif  // LAUNCHER_TESTS_PATCHPUB_PATCHPUB_TOOL_H
