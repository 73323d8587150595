// What an archive unpacks to, from its listing: the zip listing read
// without decompressing, and the walk over every format's headers that
// tells a full disk from another write failure after an extraction.
#include "engine/unpacked_size.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive_maker.h"
#include "support/temp_install.h"

namespace {

TEST(UnpackedSize, SumsTheRegularFilesOfEveryFormat) {
  TempInstall install;
  const std::vector<ArchiveItem> items = {
      ArchiveItem::file("a.bin", randomBytes(1000, 1)),      ArchiveItem::folder("data"),
      ArchiveItem::file("data/b.bin", randomBytes(2000, 2)), ArchiveItem::symlink("data/link", "b.bin"),
      ArchiveItem::file("data/c.bin", randomBytes(3000, 3)),
  };
  for (ArchiveFormat format : {ArchiveFormat::Zip, ArchiveFormat::SevenZip, ArchiveFormat::TarZstd,
                               ArchiveFormat::TarGzip, ArchiveFormat::TarXz}) {
    SCOPED_TRACE(formatName(format));
    const std::filesystem::path archive = install.path("patch." + formatName(format));
    ASSERT_TRUE(makeArchive(archive, format, items));
    EXPECT_EQ(listedUnpackedSize(archive.string()), 6000u);
    // The walk stops at the first entry that passes the bound.
    EXPECT_EQ(listedUnpackedSize(archive.string(), 2500), format == ArchiveFormat::Zip ? 6000u : 3000u);
    if (format == ArchiveFormat::Zip) {
      EXPECT_EQ(zipUnpackedSize(archive.string()), 6000u);
    } else {
      EXPECT_EQ(zipUnpackedSize(archive.string()), std::nullopt);
    }
  }
}

TEST(UnpackedSize, NoArchiveHasNoSize) {
  TempInstall install;
  install.write("junk.zip", "PK\x03\x04 but nothing after it");
  install.write("junk.tar.zst", std::string(4096, 'x'));
  for (const char* name : {"junk.zip", "junk.tar.zst", "missing.7z"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(listedUnpackedSize(install.path(name).string()), std::nullopt);
  }
}

}  // namespace
