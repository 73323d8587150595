// A stand-in for the game client, started by the game-start tests. It
// records how it was started into "stand-in-client.txt" in its current
// directory (written aside and renamed, so a reader never sees half of it):
//   pid=<its pid>   sid=<its session>   cwd=<current directory>
//   exe=<the file executed>   arg=<argv[i]> for every argument after argv[0]
// While "stand-in-client.hold" exists in its current directory it stays
// alive (at most 30 seconds), so a test can look at it while it runs.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  std::error_code error;
  std::ofstream out("stand-in-client.txt.part", std::ios::binary | std::ios::trunc);
  out << "pid=" << ::getpid() << "\n";
  out << "sid=" << ::getsid(0) << "\n";
  out << "cwd=" << std::filesystem::current_path(error).string() << "\n";
  out << "exe=" << std::filesystem::read_symlink("/proc/self/exe", error).string() << "\n";
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  out.close();
  std::filesystem::rename("stand-in-client.txt.part", "stand-in-client.txt", error);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists("stand-in-client.hold", error) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
