// A stand-in for another program of the user that takes a named mutex (the
// game client taking "plork", another launcher taking "VarnoUpdate").
// Usage: named_mutex_holder <name> [folder]
// Prints "created", "exists" or "failed", then holds the mutex until its
// stdin ends or it is killed. Without arguments it only waits (a process
// with a chosen executable name for the process-list tests).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/named_mutex.h"

int main(int argc, char** argv) {
  platform::NamedMutex mutex;
  if (argc >= 2) {
    std::string folder = argc >= 3 ? argv[2] : platform::namedMutexFolder();
    platform::CreateOutcome outcome = platform::createNamedMutex(argv[1], mutex, folder);
    std::puts(outcome == platform::CreateOutcome::kCreated          ? "created"
              : outcome == platform::CreateOutcome::kAlreadyExisted ? "exists"
                                                                    : "failed");
  } else {
    std::puts("waiting");
  }
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
