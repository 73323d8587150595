// How entry names become paths: "." components, as `tar -C dir .` writes
// them, and non-ASCII names, which come out as the same UTF-8 names
// whatever locale the host process set.
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <set>
#include <string>

#include "archive_maker.h"
#include "module_test_support.h"

namespace fs = std::filesystem;

namespace {

time_t modificationSeconds(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// GNU tar and bsdtar begin an archive of "-C dir ." with the folder "./"
// itself; its mode and time must not reach the destination.
TEST_F(ModuleFixture, DotComponentsStayInTheDestination) {
  for (ArchiveFormat format : {ArchiveFormat::TarGzip, ArchiveFormat::Tar, ArchiveFormat::Zip}) {
    SCOPED_TRACE(formatName(format));
    fs::remove_all(destination());
    fs::create_directories(destination());
    ::chmod(destination().c_str(), 0750);
    const fs::path archive = archiveFile("dots");
    ASSERT_TRUE(makeArchive(archive, format,
                            {ArchiveItem::folder("./", 0700), ArchiveItem::folder("./a/"),
                             ArchiveItem::file("./a/./b.txt", "b"), ArchiveItem::file("./c.txt", "c"),
                             ArchiveItem::folder("./a/./d/.", 0711), ArchiveItem::folder(".")}));

    ASSERT_EQ(extract(archive), ARCHIVE_OK);

    EXPECT_EQ(treeOf(destination()), (std::set<std::string>{"a", "a/b.txt=b", "c.txt=c", "a/d"}));
    EXPECT_EQ(permissionBits(destination() / "a/d"), 0711u);
    EXPECT_EQ(permissionBits(destination()), 0750u);
    // The archive's time reaches its folders, not the destination.
    EXPECT_EQ(modificationSeconds(destination() / "a/d"), kEntryTime);
    EXPECT_NE(modificationSeconds(destination()), kEntryTime);
  }
}

class HostLocaleTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    previous_ = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  }
  void TearDown() override { std::setlocale(LC_ALL, previous_.c_str()); }

  std::string previous_;
};

// The host keeps the C locale, in which none of these names can be
// converted; each format stores them its own way (7z as UTF-16, zip with
// its UTF-8 flag, pax headers in UTF-8).
TEST_F(HostLocaleTest, NonAsciiNamesComeOutAsUtf8InTheCLocale) {
  const std::string korean =
      "\xEB\x8D\xB0\xEC\x9D\xB4\xED\x84\xB0/\xED\x8C\x8C\xEC\x9D\xBC.txt";  // 데이터/파일.txt
  const std::string accented = "\xC3\xA9.txt";                              // é.txt
  const std::string linkName = "\xC3\xA9-link";
  std::vector<std::string> codesetsInCallback;
  log_.setObserver([&codesetsInCallback](uint32_t) { codesetsInCallback.push_back(nl_langinfo(CODESET)); });

  for (ArchiveFormat format : {ArchiveFormat::SevenZip, ArchiveFormat::Zip, ArchiveFormat::TarZstd}) {
    SCOPED_TRACE(formatName(format));
    fs::remove_all(destination());
    fs::create_directories(destination());
    codesetsInCallback.clear();
    const fs::path archive = archiveFile("names");
    ASSERT_TRUE(makeArchive(archive, format,
                            {ArchiveItem::file(korean, "korean"), ArchiveItem::file(accented, "accented"),
                             ArchiveItem::symlink(linkName, accented)}));

    ASSERT_EQ(extract(archive), ARCHIVE_OK);

    const std::string folder = korean.substr(0, korean.find('/'));
    EXPECT_EQ(treeOf(destination()),
              (std::set<std::string>{folder, korean + "=korean", accented + "=accented",
                                     linkName + "->" + accented}));
    // The host's locale is the one its callback runs in, and the one it
    // gets back.
    ASSERT_FALSE(codesetsInCallback.empty());
    for (const std::string& codeset : codesetsInCallback) EXPECT_EQ(codeset, "ANSI_X3.4-1968");
    EXPECT_EQ(uselocale(nullptr), LC_GLOBAL_LOCALE);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  }
}

}  // namespace
