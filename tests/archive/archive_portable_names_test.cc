// Names that Windows would read as something else than a file of the
// installation (a drive, a share, a stream, a device, a name it strips,
// another spelling of an earlier entry), each in a real archive, each
// refused as unsafe on every system; and the look-alikes that are plain
// names and must still unpack. Every row starts with an entry that stays
// unpacked, so a refusal is seen to stop the extraction where it is, and
// nothing lands beside the destination.
//
// Only the module's exports and std::filesystem are used, so the same
// table runs on Linux and, built for Windows, under Wine; what differs by
// system is asked of platform/ (whether links are made, what the narrow
// code page holds), never assumed.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive_maker.h"
#include "module_test_support.h"
#include "platform/file_names.h"
#include "platform/folder_entries.h"

namespace fs = std::filesystem;

namespace {

using Item = ArchiveItem;
using Items = std::vector<ArchiveItem>;
using Tree = std::set<std::string>;

struct NameCase {
  const char* what;
  Items items;  // after the first entry, "first.txt"
  int expected;
  Tree tree;  // besides "first.txt=first"
  // The formats that can carry it: libarchive's zip reader turns a
  // backslash into "/", zip has no hard links, and on Windows libarchive's
  // tar and zip writers cannot write a name outside the code page (7z
  // stores UTF-16).
  std::vector<ArchiveFormat> formats = {ArchiveFormat::Tar, ArchiveFormat::Zip};
};

const std::vector<ArchiveFormat> kTarOnly = {ArchiveFormat::Tar};

const std::string kKorean = "\xEB\x8D\xB0\xEC\x9D\xB4\xED\x84\xB0.txt";  // 데이터.txt
const std::string kUpperE = "\xC3\x89.txt";                              // É.txt
const std::string kLowerE = "\xC3\xA9.txt";                              // é.txt

Item file(const std::string& path) { return Item::file(path, "x"); }

std::vector<NameCase> refusedNames() {
  const int unsafe = ARCHIVE_ERROR_UNSAFE_ENTRY;
  return {
    // Absolute forms and climbing out.
    {"a drive and a root", {file("C:/x.txt")}, unsafe, {}},
        {"a drive-relative path", {file("C:x.txt")}, unsafe, {}},
        {"a share", {file("//server/share/x.txt")}, unsafe, {}},
        {"a share with backslashes", {file("\\\\server\\share\\x.txt")}, unsafe, {}},
        {"a device path", {file("\\\\?\\C:\\x.txt")}, unsafe, {}},
        {"a dot-dot path", {file("a/../../x.txt")}, unsafe, {}},
        {"a dot-dot path with backslashes", {file("a\\..\\..\\x.txt")}, unsafe, {}},
#if defined(_WIN32)
        // libarchive's Windows build hands the module this name as "a/b.txt"
        // (seen under Wine; zip readers do so everywhere): a folder and a
        // file, which is where a backslash leads on that system anyway.
        {"a backslash in a name", {file("a\\b.txt")}, ARCHIVE_OK, {"a", "a/b.txt=x"}, kTarOnly},
#else
        {"a backslash in a name", {file("a\\b.txt")}, unsafe, {}, kTarOnly},
#endif
        // Alternate data streams.
        {"a stream of a file", {file("x.txt:hidden")}, unsafe, {}},
        {"the default stream", {file("x.txt::$DATA")}, unsafe, {}},
        {"a stream in a folder", {file("d:s/x.txt")}, unsafe, {}},
        // Devices, in any case, with an extension and blanks before it.
        {"CON", {file("CON")}, unsafe, {}}, {"con in lower case", {file("con")}, unsafe, {}},
        {"NUL with an extension", {file("nul.txt")}, unsafe, {}},
        {"AUX as a folder", {file("AUX/x.txt")}, unsafe, {}},
        {"PRN with two extensions", {file("PRN.tar.gz")}, unsafe, {}}, {"COM1", {file("COM1")}, unsafe, {}},
        {"com9 with an extension", {file("data/com9.log")}, unsafe, {}}, {"LPT1", {file("LPT1")}, unsafe, {}},
        {"Lpt9", {file("Lpt9")}, unsafe, {}},
        {"COM with a superscript digit", {file("COM\xC2\xB9")}, unsafe, {}},
        {"a device with a blank before the dot", {file("con .txt")}, unsafe, {}},
        {"CONIN$", {file("CONIN$")}, unsafe, {}},
        {"a device folder entry", {Item::folder("nul")}, unsafe, {}},
        // Names Windows strips.
        {"a trailing dot", {file("name.")}, unsafe, {}}, {"trailing dots", {file("name...")}, unsafe, {}},
        {"a trailing blank", {file("name ")}, unsafe, {}},
        {"a folder with a trailing dot", {file("folder./x.txt")}, unsafe, {}},
        {"a folder of one blank", {file(" /x.txt")}, unsafe, {}},
        // Characters no Windows name holds.
        {"a less-than sign", {file("a<b")}, unsafe, {}}, {"a greater-than sign", {file("a>b")}, unsafe, {}},
        {"a quote", {file("a\"b")}, unsafe, {}}, {"a bar", {file("a|b")}, unsafe, {}},
        {"a question mark", {file("a?b")}, unsafe, {}}, {"an asterisk", {file("a*b")}, unsafe, {}},
        {"a control character", {file("a\tb")}, unsafe, {}},
        {"a name over 255 bytes", {file(std::string(256, 'n'))}, unsafe, {}},
        // A hard link may not name what an entry may not be.
        {"a hard link to a device", {Item::hardlink("h", "nul")}, unsafe, {}, kTarOnly},
        // Two spellings of one name: the first is unpacked, the second refused.
        {"two files differing in case", {file("README"), file("readme")}, unsafe, {"README=x"}},
        {"a folder spelled two ways",
         {file("Data/a.txt"), file("data/b.txt")},
         unsafe,
         {"Data", "Data/a.txt=x"}},
        {"a folder entry spelled two ways", {Item::folder("Maps"), file("MAPS/x.txt")}, unsafe, {"Maps"}},
        {"a file spelled as a folder", {file("Notes"), file("notes/x.txt")}, unsafe, {"Notes=x"}},
        {"accented letters differing in case", {file(kUpperE), file(kLowerE)}, unsafe, {kUpperE + "=x"}},
  };
}

std::vector<NameCase> plainNames() {
  const int ok = ARCHIVE_OK;
  std::vector<NameCase> cases = {
      {"names that only begin like devices",
       {file("console.txt"), file("com10"), file("lpt0"), file("auxiliary/x.txt"), file("nul_x"),
        file("CONx.txt")},
       ok,
       {"console.txt=x", "com10=x", "lpt0=x", "auxiliary", "auxiliary/x.txt=x", "nul_x=x", "CONx.txt=x"}},
      {"dots and blanks inside names",
       {file(".hidden"), file("a.b.c"), file("two words.txt"), file("./dot/./x.txt")},
       ok,
       {".hidden=x", "a.b.c=x", "two words.txt=x", "dot", "dot/x.txt=x"}},
      {"one path repeated",
       {Item::file("same.txt", "old"), Item::file("same.txt", "new")},
       ok,
       {"same.txt=new"}},
      {"a folder then its files, spelled alike",
       {Item::folder("Maps"), file("Maps/a.txt"), file("Maps/b.txt")},
       ok,
       {"Maps", "Maps/a.txt=x", "Maps/b.txt=x"}},
      {"a name of 255 bytes", {file(std::string(255, 'n'))}, ok, {std::string(255, 'n') + "=x"}},
  };
  // A link is refused where the system makes none (folder_entries.h).
  if (platform::kSymbolicLinksSupported) {
    cases.push_back({"a symbolic link",
                     {file("lib.so.2"), Item::symlink("lib.so", "lib.so.2")},
                     ok,
                     {"lib.so.2=x", "lib.so->lib.so.2"}});
  } else {
    cases.push_back({"a symbolic link",
                     {file("lib.so.2"), Item::symlink("lib.so", "lib.so.2")},
                     ARCHIVE_ERROR_UNSAFE_ENTRY,
                     {"lib.so.2=x"}});
  }
  // A name outside the code page of the narrow calls (Windows) has no
  // form on disk; here every UTF-8 name has one.
  std::string disk;
  if (platform::nameForFileCalls(kKorean, disk)) {
    cases.push_back(
        {"a name outside ASCII", {file(kKorean)}, ok, {kKorean + "=x"}, {ArchiveFormat::SevenZip}});
  } else {
    cases.push_back({"a name outside the code page",
                     {file(kKorean)},
                     ARCHIVE_ERROR_UNSAFE_ENTRY,
                     {},
                     {ArchiveFormat::SevenZip}});
  }
  return cases;
}

class PortableNamesTest : public ModuleFixture {
 protected:
  void run(const std::vector<NameCase>& cases) {
    int round = 0;
    for (const NameCase& c : cases) {
      for (ArchiveFormat format : c.formats) {
        SCOPED_TRACE(formatName(format) + ": " + c.what);
        fs::remove_all(destination());
        fs::create_directories(destination());
        Items items = {Item::file("first.txt", "first")};
        items.insert(items.end(), c.items.begin(), c.items.end());
        const fs::path archive = archiveFile("names-" + std::to_string(++round));
        ASSERT_TRUE(makeArchive(archive, format, items));

        EXPECT_EQ(extract(archive), c.expected);

        Tree expected = c.tree;
        expected.insert("first.txt=first");
        EXPECT_EQ(treeOf(destination()), expected);
        EXPECT_TRUE(fs::is_empty(watched()));
        // Nothing beside the destination but the fixture's own folders,
        // the archives and the settings folder.
        for (const auto& item : fs::directory_iterator(install_.root())) {
          const std::string name = utf8Name(item.path().filename());
          EXPECT_TRUE(name == "dest" || name == "watched" || name == "launcher" ||
                      name.rfind("names-", 0) == 0)
              << name;
        }
      }
    }
  }
};

TEST_F(PortableNamesTest, NamesAnotherSystemReadsOtherwiseAreRefused) { run(refusedNames()); }

TEST_F(PortableNamesTest, PlainNamesThatLookAlikeAreUnpacked) { run(plainNames()); }

}  // namespace
