#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <optional>
#include <random>
#include <string>

#include "engine/http_fetch.h"
#include "engine/inflate_file.h"
#include "support/temp_install.h"

namespace {

std::string rawDeflate(const std::string& content) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

std::string masked(std::string stream, const std::array<uint8_t, 4>& mask) {
  for (size_t i = 0; i < 4 && i < stream.size(); ++i) stream[i] = static_cast<char>(stream[i] ^ mask[i]);
  return stream;
}

// A file list sized text: several 32 KiB output windows, compressible.
std::string fileListText() {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < 200000) {
    text += "data/file" + std::to_string(random() % 100000) + ".pak," + std::to_string(random()) + "," +
            std::to_string(random()) + "\n";
  }
  return text;
}

constexpr std::array<uint8_t, 4> kMask = {0x11, 0x22, 0x33, 0x44};

TEST(InflateFileTest, OutcomesForEachKindOfSource) {
  const std::string content = fileListText();
  const std::string stream = rawDeflate(content);
  ASSERT_FALSE(stream.empty());
  enum class Expect { Exact, EmptyOrPartial, Empty, WindowPrefix, Untouched };
  struct Case {
    const char* name;
    std::optional<std::string> source;  // none: no source file
    std::optional<std::string> destinationBefore;
    bool readOnlyDestination;
    bool result;
    Expect expect;
  };
  const Case cases[] = {
      {"masked stream", masked(stream, kMask), std::nullopt, false, true, Expect::Exact},
      {"over a read-only destination", masked(stream, kMask), "old list", true, true, Expect::Exact},
      {"plain stream without the mask", stream, std::nullopt, false, true, Expect::EmptyOrPartial},
      {"empty source", "", "old list", false, true, Expect::Empty},
      {"truncated stream", masked(stream.substr(0, stream.size() / 2), kMask), std::nullopt, false, true,
       Expect::WindowPrefix},
      {"missing source", std::nullopt, std::nullopt, false, false, Expect::Untouched},
      {"missing source keeps the destination", std::nullopt, "old list", false, false, Expect::Untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    if (c.source) install.write("launcher/FileInfo.dat", *c.source);
    if (c.destinationBefore) install.write("launcher/FileInfo.dat.varno", *c.destinationBefore);
    if (c.readOnlyDestination) ::chmod(install.path("launcher/FileInfo.dat.varno").c_str(), 0444);
    FetchContext context;
    context.mask = kMask;

    EXPECT_EQ(inflateFile(context, install.path("launcher/FileInfo.dat").wstring(),
                          install.path("launcher/FileInfo.dat.varno").wstring()),
              c.result);

    EXPECT_FALSE(install.exists("launcher/FileInfo.dat.varno.temp"));
    if (c.expect == Expect::Untouched) {
      EXPECT_EQ(install.exists("launcher/FileInfo.dat.varno"), c.destinationBefore.has_value());
      if (c.destinationBefore) {
        EXPECT_EQ(install.read("launcher/FileInfo.dat.varno"), *c.destinationBefore);
      }
      continue;
    }
    ASSERT_TRUE(install.exists("launcher/FileInfo.dat.varno"));
    std::string out = install.read("launcher/FileInfo.dat.varno");
    switch (c.expect) {
      case Expect::Exact:
        EXPECT_EQ(out, content);
        break;
      case Expect::Empty:
        EXPECT_EQ(out, "");
        break;
      case Expect::EmptyOrPartial:
        EXPECT_LT(out.size(), content.size());
        break;
      case Expect::WindowPrefix:
        EXPECT_GT(out.size(), 0u);
        EXPECT_LT(out.size(), content.size());
        EXPECT_EQ(out.size() % (32 * 1024), 0u) << "only whole windows before the error";
        EXPECT_EQ(out, content.substr(0, out.size()));
        break;
      case Expect::Untouched:
        break;
    }
  }
}

// The mask comes from the context, not from a built-in value.
TEST(InflateFileTest, OnlyTheContextMaskUnmasks) {
  TempInstall install;
  const std::string content = "data/a.pak,10,20\n";
  install.write("list.dat", masked(rawDeflate(content), kMask));
  FetchContext right;
  right.mask = kMask;
  FetchContext wrong;  // the default mask
  ASSERT_TRUE(inflateFile(wrong, install.path("list.dat").wstring(), install.path("wrong.txt").wstring()));
  EXPECT_NE(install.read("wrong.txt"), content);
  ASSERT_TRUE(inflateFile(right, install.path("list.dat").wstring(), install.path("right.txt").wstring()));
  EXPECT_EQ(install.read("right.txt"), content);
}

}  // namespace
