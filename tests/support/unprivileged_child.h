// runUnprivileged: runs a check in a forked child that cannot read files
// with mode 000, so tests can meet a file "we may not read". When the test
// runs as root the child drops to the "nobody" user (groups, group, user);
// otherwise permissions already apply to it. The child first proves that
// permissions are enforced on probePath (mode 000, opening it must fail with
// EACCES), then returns check()'s result as its exit status.
//
// Call from the test's thread before it starts other threads; the folders
// on the way to the test's files must be searchable by "nobody".
#ifndef LAUNCHER_TESTS_SUPPORT_UNPRIVILEGED_CHILD_H
#define LAUNCHER_TESTS_SUPPORT_UNPRIVILEGED_CHILD_H

#include <functional>
#include <string>

struct UnprivilegedResult {
  bool ran = false;     // false: the child could not be made unprivileged
  std::string skipWhy;  // why, when !ran
  int status = -1;      // check()'s result when ran
};

UnprivilegedResult runUnprivileged(const std::string& probePath, const std::function<int()>& check);

// Opens the test installation to other users (mode 0755 on root and on every
// folder below it) so an unprivileged child can reach its files.
void openToOthers(const std::string& root);

#endif  // LAUNCHER_TESTS_SUPPORT_UNPRIVILEGED_CHILD_H
