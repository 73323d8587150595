/*
 * Checks the command-line splitting and the machine-name test against fixed tables, and this
 * process's arguments against the C library's own record.
 */
#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/system_bitness.h"

namespace {

TEST(CommandLine, BlockSplitsAtZeroBytesKeepingEmptyArguments) {
  using namespace std::string_literals;
  struct Case {
    std::string block;
    std::vector<std::string> expected;
  };
  // The s suffix keeps the embedded zero bytes. Two zeros in a row give an empty argument, and a
  // last one without its zero still counts.
  const Case cases[] = {
      {"launcher\0varno\0"s, {"launcher", "varno"}},
      {"launcher\0varno\0\0a b\0"s, {"launcher", "varno", "", "a b"}},
      {"launcher\0trunc"s, {"launcher", "trunc"}},
      {""s, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::splitCommandLineBlock(c.block), c.expected);
}

TEST(CommandLine, ProcessArgumentsBeginWithThisProgram) {
  std::vector<std::string> arguments = platform::processArguments();
  ASSERT_FALSE(arguments.empty());
  // glibc sets this from argv[0], unshortened; errno.h declares it.
  EXPECT_EQ(arguments[0], program_invocation_name);
}

TEST(SystemBitness, MachineNames) {
  struct Case {
    const char* machine;
    bool sixtyFourBit;
  };
  // Looking for "64" is not enough: s390x is 64-bit, s390 is not.
  const Case cases[] = {
      {"x86_64", true}, {"aarch64", true}, {"ppc64le", true}, {"riscv64", true}, {"s390x", true},
      {"i686", false},  {"i386", false},   {"armv7l", false}, {"s390", false},   {"ppc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::isMachine64Bit(c.machine), c.sixtyFourBit) << c.machine;
}

}  // namespace
