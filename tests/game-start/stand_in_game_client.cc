// A stand-in for the game client, started by the game-start tests (also in
// the part of a runner, which records the same way). It first writes one
// line to its standard output and one to its standard error, then records
// how it was started into "stand-in-client.txt" in its current directory
// (written aside and renamed, so a reader never sees half of it, and only
// after both lines are out):
//   pid=<its pid>   sid=<its session>   cwd=<current directory>
//   exe=<the file executed>   arg=<argv[i]> for every argument after argv[0]
//   stdin=, stdout=, stderr=<what descriptors 0, 1 and 2 lead to>
//   env=<NAME=value> for every variable whose name begins "STAND_IN_"
// While "stand-in-client.hold" exists in its current directory it stays
// alive (at most 30 seconds), so a test can look at it while it runs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  std::error_code error;
  std::fputs("stand-in client output\n", stdout);
  std::fflush(stdout);
  std::fputs("stand-in client errors\n", stderr);
  std::fflush(stderr);

  std::ofstream out("stand-in-client.txt.part", std::ios::binary | std::ios::trunc);
  out << "pid=" << ::getpid() << "\n";
  out << "sid=" << ::getsid(0) << "\n";
  out << "cwd=" << std::filesystem::current_path(error).string() << "\n";
  out << "exe=" << std::filesystem::read_symlink("/proc/self/exe", error).string() << "\n";
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  const char* streams[] = {"stdin", "stdout", "stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    std::filesystem::path target =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    out << streams[fd] << "=" << (error ? std::string("(closed)") : target.string()) << "\n";
  }
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "STAND_IN_", 9) == 0) out << "env=" << *variable << "\n";
  }
  out.close();
  std::filesystem::rename("stand-in-client.txt.part", "stand-in-client.txt", error);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists("stand-in-client.hold", error) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
