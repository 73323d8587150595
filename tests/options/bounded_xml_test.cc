#include "options/bounded_xml.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_install.h"

namespace {

namespace pt = boost::property_tree;

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// depth elements, each inside the one before, closed again.
std::string nested(size_t depth, const std::string& open = "<a>") {
  // The closing part is fixed, so open has to start exactly one element named a, with whatever
  // attributes, comments or instructions follow it. nested(2) gives <a><a></a></a>, which is two
  // levels.
  return repeat(open, depth) + repeat("</a>", depth);
}

// Turns results into words so that a failed EXPECT_STREQ prints "too deep" and not a number. The
// switch has no default, which lets a compiler warn when a new XmlRead value is not named here.
const char* nameOf(XmlRead result) {
  switch (result) {
    case XmlRead::kRead:
      return "read";
    case XmlRead::kUnreadable:
      return "unreadable";
    case XmlRead::kNotAFile:
      return "not a file";
    case XmlRead::kTooLarge:
      return "too large";
    case XmlRead::kTooDeep:
      return "too deep";
    case XmlRead::kMalformed:
      return "malformed";
  }
  return "?";
}

// The pre-scan counts every level the reader would build, whatever the
// markup around it tries to hide, and refuses what it cannot read safely.
TEST(BoundedXml, ScanCountsEveryLevel) {
  struct Case {
    const char* what;
    std::string text;
    int maxDepth;
    XmlRead expected;
  };
  // Depth counts from 1 at the root, and a text is refused only above maxDepth: four <a> around a
  // <b/> make 5 levels, too deep for 4. Malformed texts get a limit of 32 that their few levels
  // cannot reach, so depth cannot be what refuses them. The 100000 open elements are never closed
  // either, yet must come back as too deep, so the depth verdict has to come before the missing
  // end tags are noticed. The NUL case passes its length, 8, because the literal would otherwise
  // end at the NUL.
  const std::vector<Case> cases = {
      {"nesting at the limit", nested(4), 4, XmlRead::kRead},
      {"one level more", nested(5), 4, XmlRead::kTooDeep},
      {"an empty element counts at its own depth", repeat("<a>", 4) + "<b/>" + repeat("</a>", 4), 4,
       XmlRead::kTooDeep},
      {"siblings do not add up", "<r>" + repeat("<a><b/></a>", 50) + "</r>", 3, XmlRead::kRead},
      {"\"/>\" inside a double-quoted value", nested(5, "<a v=\"/>\">"), 4, XmlRead::kTooDeep},
      {"\">\" inside a single-quoted value", nested(5, "<a v='>' w = \"x\">"), 4, XmlRead::kTooDeep},
      {"values that end the tag inside the other quote", nested(5, "<a v=\"'/>\" w='\"/>'>"), 4,
       XmlRead::kTooDeep},
      {"a comment between the levels", nested(5, "<a><!-- </a> -->"), 4, XmlRead::kTooDeep},
      {"elements inside a comment do not count", "<r><!--" + repeat("<a>", 50) + "--></r>", 1,
       XmlRead::kRead},
      {"a comment ends at the first \"-->\"", "<r><!-- x -->" + nested(5) + "<!-- y --></r>", 5,
       XmlRead::kTooDeep},
      {"elements inside CDATA do not count", "<r><![CDATA[" + repeat("<a>", 50) + "]]></r>", 1,
       XmlRead::kRead},
      {"CDATA ends at the first \"]]>\"", "<r><![CDATA[ ]] ]]>" + nested(3) + "</r>", 3, XmlRead::kTooDeep},
      {"a processing instruction between the levels", nested(5, "<a><?pi </a> ?>"), 4, XmlRead::kTooDeep},
      {"declaration, byte-order mark, comments around the root",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n" + nested(2) + "\n<!-- d -->\n", 2, XmlRead::kRead},
      {"a quote ending the processing instruction early", "<?pi a=\"?>\"?>" + nested(2), 32,
       XmlRead::kMalformed},
      {"a quote in an element name", nested(5, "<a\"b=\"x\">"), 32, XmlRead::kMalformed},
      {"an attribute name with a quote", nested(2, "<a b\"=\"1\">"), 32, XmlRead::kMalformed},
      {"an unquoted value", "<a b=c></a>", 32, XmlRead::kMalformed},
      {"a value without its closing quote", "<a b=\"c></a>", 32, XmlRead::kMalformed},
      {"a document type", "<!DOCTYPE a [<!ELEMENT a ANY>]>" + nested(2), 32, XmlRead::kMalformed},
      {"another declaration", "<!ELEMENT a ANY>" + nested(2), 32, XmlRead::kMalformed},
      {"a NUL byte", std::string("<a>\0</a>", 8), 32, XmlRead::kMalformed},
      {"an unclosed element", "<a><b></b>", 32, XmlRead::kMalformed},
      {"an unclosed comment", "<a><!-- </a>", 32, XmlRead::kMalformed},
      {"an end tag without its start", "</a>" + nested(2), 32, XmlRead::kMalformed},
      {"text outside the root", "text" + nested(2), 32, XmlRead::kMalformed},
      {"an empty document", "", 32, XmlRead::kRead},
      {"100000 open elements", repeat("<a>", 100000), 32, XmlRead::kTooDeep},
      {"100000 nested elements", nested(100000), 32, XmlRead::kTooDeep},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(nameOf(checkXmlDepth(c.text, c.maxDepth)), nameOf(c.expected)) << c.what;
  }
}

// Element levels of a tree the reader built (attributes, comments and text
// are children of their element, not levels).
int elementDepth(const pt::ptree& tree) {
  // The tree from read_xml is a nameless holder of the document's root, so an empty tree gives 0
  // and <a><b/></a> gives 2, the same count as the scan's maxDepth.
  int deepest = 0;
  for (const auto& [key, child] : tree) {
    // Boost keeps attributes and comments under keys such as <xmlattr> and <xmlcomment>. No
    // element name can begin with "<", so this prefix skips no real element.
    if (key.rfind("<xml", 0) == 0) continue;
    deepest = std::max(deepest, 1 + elementDepth(child));
  }
  return deepest;
}

// A small deterministic generator (xorshift32).
class Random {
 public:
  // The state starts nonzero and xorshift then never reaches zero, where it would stay. With the
  // fixed start value each run draws the same documents, which keeps the counts checked at the end
  // of the random test repeatable.
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // bound must not be zero, since it is the divisor; the result lies in 0 to bound - 1.
  size_t below(size_t bound) { return next() % bound; }

 private:
  uint32_t state_ = 2463534242u;
};

// Markup that hides tags where a careless scanner would look for them.
const std::vector<std::string> kTricky = {"/>", ">", "<e>", "</e>", "<e/>", "<!--", "-->", "?>", "]]>", "x"};

// A random element nested up to `levels` deep: attributes in both quotes
// holding the other quote and tags, comments, CDATA sections and processing
// instructions holding tags, text.
std::string element(Random& random, int levels) {
  std::string out = "<e";
  if (random.below(2) == 0) out += " v=\"'" + kTricky[random.below(kTricky.size())] + "\"";
  if (random.below(3) == 0) out += " w = '\"" + kTricky[random.below(kTricky.size())] + "'";
  // levels must be at least 1. At 1 the element is always empty, which ends the recursion; above
  // that, one in four ends early.
  if (levels == 1 || random.below(4) == 0) return out + "/>";
  out += ">";
  for (size_t child = random.below(3) + 1; child > 0; --child) {
    switch (random.below(6)) {
      case 0:
        // When the random piece is "-->" the comment ends there and the <e> after it becomes a
        // real, unclosed element, so some documents are broken even before any damage is done.
        out += "<!-- " + kTricky[random.below(kTricky.size())] + " <e> -->";
        break;
      case 1:
        out += "<![CDATA[ <e> " + kTricky[random.below(kTricky.size())] + " ]]>";
        break;
      case 2:
        out += "<?p <e> ?>";
        break;
      case 3:
        out += "text";
        break;
      // Two of the six draws, 4 and 5, land here, so about a third of the children are nested
      // elements.
      default:
        out += element(random, levels - 1);
        break;
    }
  }
  return out + "</e>";
}

// Random documents, some damaged by a random piece inserted or a few bytes
// removed: whenever the scan accepts one and the reader reads it, the tree
// is no deeper than the limit, and whenever the reader builds a deeper tree
// the scan has refused the text.
TEST(BoundedXml, AcceptedTextsAreNeverDeeperForTheReader) {
  const std::vector<std::string> pieces = {"<e>", "</e>",      "<e/>", "\"", "'",  ">", "/>", "<!--",
                                           "-->", "<![CDATA[", "]]>",  "<?", "?>", "<", "="};
  // Documents are generated up to 5 levels deep, so a limit of 3 gives texts on both sides of it.
  constexpr int kLimit = 3;
  Random random;
  int accepted = 0;
  int acceptedAtTheLimit = 0;
  int refusedDeeper = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = element(random, 1 + static_cast<int>(random.below(5)));
    for (size_t damage = random.below(3); damage > 0; --damage) {
      // The + 1 allows a position at the very end and keeps the bound above zero if the text is
      // empty. Erasing there removes nothing, and a count running past the end is cut short.
      size_t at = random.below(text.size() + 1);
      if (random.below(2) == 0) {
        text.insert(at, pieces[random.below(pieces.size())]);
      } else {
        text.erase(at, 1 + random.below(4));
      }
    }
    XmlRead scanned = checkXmlDepth(text, kLimit);
    pt::ptree tree;
    try {
      std::istringstream stream(text);
      pt::read_xml(stream, tree);
    } catch (const std::exception&) {
      // Without a tree there is no depth to compare, so a text Boost rejects counts for neither
      // side, whatever the scan said.
      continue;
    }
    int depth = elementDepth(tree);
    if (scanned == XmlRead::kRead) {
      ASSERT_LE(depth, kLimit) << text;
      ++accepted;
      if (depth == kLimit) ++acceptedAtTheLimit;
    } else if (depth > kLimit) {
      ++refusedDeeper;
    }
  }
  // Enough texts of each kind for the check to mean something.
  EXPECT_GT(accepted, 5000);
  // These two counts prove that the limit itself was exercised: a scan that refused everything at
  // level 3, or a generator that rarely went deeper, would otherwise pass unnoticed.
  EXPECT_GT(acceptedAtTheLimit, 300);
  EXPECT_GT(refusedDeeper, 200);
}

// Only a regular file within the limits reaches the reader; the rest is
// refused at once, without waiting for a FIFO's writer or reading a device.
TEST(BoundedXml, ReadsOnlyABoundedRegularFile) {
  const std::string document = "<info><version value=\"5\"/></info>";
  struct Case {
    const char* what;
    std::function<void(const TempInstall&)> make;  // creates "file.xml"
    XmlLimits limits;
    XmlRead expected;
  };
  const std::vector<Case> cases = {
    {"a normal file", [&](const TempInstall& i) { i.write("file.xml", document); }, {}, XmlRead::kRead},
    {"exactly the size limit",
     [&](const TempInstall& i) { i.write("file.xml", document + std::string(64 - document.size(), ' ')); },
     {64, kMaxXmlDepth},
     XmlRead::kRead},
    {"one byte over the size limit",
     [&](const TempInstall& i) { i.write("file.xml", document + std::string(65 - document.size(), ' ')); },
     {64, kMaxXmlDepth},
     XmlRead::kTooLarge},
    {"over the default size limit",
     [&](const TempInstall& i) { i.write("file.xml", document + std::string(kMaxXmlFileBytes, ' ')); },
     {},
     XmlRead::kTooLarge},
    {"100000 nested elements",
     [&](const TempInstall& i) { i.write("file.xml", "<info>" + nested(100000) + "</info>"); },
     {},
     XmlRead::kTooLarge},
    {"100000 nested elements, the size limit raised",
     [&](const TempInstall& i) { i.write("file.xml", "<info>" + nested(100000) + "</info>"); },
     {1u << 20, kMaxXmlDepth},
     XmlRead::kTooDeep},
    {"80000 open elements, within the size limit",
     [&](const TempInstall& i) { i.write("file.xml", repeat("<a>", 80000)); },
     {},
     XmlRead::kTooDeep},
    {"not well-formed",
     [&](const TempInstall& i) { i.write("file.xml", "<info><version></info>"); },
     {},
     XmlRead::kMalformed},
#if !defined(_WIN32)
    // No FIFOs or /dev on Windows (the regular-file open's own tests
    // cover its devices and pipes there).
    {"a FIFO without a writer",
     [](const TempInstall& i) { ASSERT_EQ(::mkfifo(i.path("file.xml").c_str(), 0600), 0); },
     {},
     XmlRead::kNotAFile},
    {"a link to /dev/zero",
     [](const TempInstall& i) { std::filesystem::create_symlink("/dev/zero", i.path("file.xml")); },
     {},
     XmlRead::kNotAFile},
#endif
    {"a folder",
     [](const TempInstall& i) { std::filesystem::create_directory(i.path("file.xml")); },
     {},
     XmlRead::kNotAFile},
    {"missing", [](const TempInstall&) {}, {}, XmlRead::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall install;
    c.make(install);
    pt::ptree tree;
    tree.put("left.over", 1);
    EXPECT_STREQ(nameOf(readBoundedXml(install.path("file.xml").string(), tree, c.limits)),
                 nameOf(c.expected));
    if (c.expected == XmlRead::kRead) {
      EXPECT_EQ(tree.get<int>("info.version.<xmlattr>.value", 0), 5);
    } else {
      EXPECT_TRUE(tree.empty());
    }
  }
}

// The wide reading gives each byte the character of the same value.
TEST(BoundedXml, WideTreeHasOneCharacterPerByte) {
  TempInstall install;
  // The lone byte E9 is not valid UTF-8, so a reader that decoded the text could not yield the
  // expected character. Widening it as a signed char would also go wrong, giving a negative value
  // in place of 233.
  install.write("file.xml", "<info code=\"caf\xE9\"/>");
  pt::wptree tree;
  ASSERT_EQ(readBoundedXml(install.path("file.xml").string(), tree), XmlRead::kRead);
  EXPECT_EQ(tree.get<std::wstring>(L"info.<xmlattr>.code", L""), L"caf\u00E9");
}

}  // namespace
