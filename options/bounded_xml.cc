#include "options/bounded_xml.h"

#include <exception>
#include <sstream>
#include <type_traits>

// GCC's flow analysis sees "potential null" dereferences inside the
// container that backs the property tree once the reader is inlined here;
// the pointers are never null, and the warning is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#pragma GCC diagnostic pop

#include "platform/file_bytes.h"
#include "platform/regular_file.h"

namespace {

// The file's bytes, at most maxBytes of them. The open does not wait for a
// FIFO's writer, and anything but a regular file is refused before a byte
// is read; a file longer than maxBytes is refused by its size, or, when it
// grows after the open, as soon as the read passes the limit.
XmlRead readRegularFile(const std::string& path, size_t maxBytes, std::string& bytes) {
  switch (platform::readRegularFile(path, bytes, maxBytes)) {
    case platform::FileRead::kRead:
      return XmlRead::kRead;
    case platform::FileRead::kNotAFile:
      return XmlRead::kNotAFile;
    case platform::FileRead::kTooLarge:
      return XmlRead::kTooLarge;
    case platform::FileRead::kUnreadable:
      break;
  }
  return XmlRead::kUnreadable;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The names the scan accepts; every one of them is a name to the reader as
// well, and none holds a quote, "=", "<" or ">" that the reader would take
// differently.
bool isNameByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '-' || byte == '.' || byte == ':' || byte >= 0x80;
}

// A single pass over the text; every position is looked at a bounded number
// of times, so the scan takes time linear in the text, whatever it holds.
class DepthScan {
 public:
  DepthScan(std::string_view text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

  XmlRead run() {
    if (text_.find('\0') != std::string_view::npos) return XmlRead::kMalformed;
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    for (;;) {
      if (depth_ == 0) {
        skipSpace();
        if (at_ == text_.size()) return XmlRead::kRead;
        if (text_[at_] != '<') return XmlRead::kMalformed;  // text outside the root element
      } else {
        // Character data up to the next markup; the text ends inside an
        // element when there is none.
        at_ = text_.find('<', at_);
        if (at_ == std::string_view::npos) return XmlRead::kMalformed;
      }
      if (XmlRead step = markup(); step != XmlRead::kRead) return step;
    }
  }

 private:
  bool startsWith(std::string_view prefix) const { return text_.substr(at_, prefix.size()) == prefix; }

  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }

  bool skipName() {
    size_t start = at_;
    while (at_ < text_.size() && isNameByte(text_[at_])) ++at_;
    return at_ > start;
  }

  // Moves past the first terminator after the opening of length skip.
  bool skipPast(size_t skip, std::string_view terminator) {
    size_t end = text_.find(terminator, at_ + skip);
    if (end == std::string_view::npos) return false;
    at_ = end + terminator.size();
    return true;
  }

  // One piece of markup at '<'.
  XmlRead markup() {
    if (startsWith("<!--")) return skipPast(4, "-->") ? XmlRead::kRead : XmlRead::kMalformed;
    if (startsWith("<![CDATA[")) return skipPast(9, "]]>") ? XmlRead::kRead : XmlRead::kMalformed;
    // A document type declaration's internal subset has a grammar of its
    // own; these files never carry one.
    if (startsWith("<!")) return XmlRead::kMalformed;
    if (startsWith("<?")) return skipPast(2, "?>") ? XmlRead::kRead : XmlRead::kMalformed;
    if (startsWith("</")) return endTag();
    return startTag();
  }

  XmlRead endTag() {
    if (depth_ == 0) return XmlRead::kMalformed;
    at_ += 2;
    if (!skipName()) return XmlRead::kMalformed;
    skipSpace();
    if (at_ == text_.size() || text_[at_] != '>') return XmlRead::kMalformed;
    ++at_;
    --depth_;
    return XmlRead::kRead;
  }

  XmlRead startTag() {
    ++at_;
    if (!skipName()) return XmlRead::kMalformed;
    // An empty element counts at its own depth too: the reader builds a node
    // for it there.
    if (depth_ + 1 > maxDepth_) return XmlRead::kTooDeep;
    // The name ends at white space or the end of the tag; a quote or "="
    // right after it would be part of the name to the reader.
    if (at_ < text_.size() && !isSpace(text_[at_]) && text_[at_] != '>' && text_[at_] != '/')
      return XmlRead::kMalformed;
    for (;;) {
      skipSpace();
      if (at_ == text_.size()) return XmlRead::kMalformed;
      if (text_[at_] == '>') {
        ++at_;
        ++depth_;
        return XmlRead::kRead;
      }
      if (startsWith("/>")) {
        at_ += 2;
        return XmlRead::kRead;
      }
      if (!attribute()) return XmlRead::kMalformed;
    }
  }

  // name = "value" or name = 'value', white space allowed around "=".
  bool attribute() {
    if (!skipName()) return false;
    skipSpace();
    if (at_ == text_.size() || text_[at_] != '=') return false;
    ++at_;
    skipSpace();
    if (at_ == text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
    size_t close = text_.find(text_[at_], at_ + 1);
    if (close == std::string_view::npos) return false;
    at_ = close + 1;
    // The reader needs no white space before the next attribute either.
    return at_ == text_.size() || isSpace(text_[at_]) || text_[at_] == '>' || text_[at_] == '/' ||
           isNameByte(text_[at_]);
  }

  std::string_view text_;
  int maxDepth_;
  size_t at_ = 0;
  int depth_ = 0;
};

template <class Tree>
XmlRead parseChecked(const std::string& path, Tree& tree, const XmlLimits& limits) {
  tree.clear();
  std::string bytes;
  XmlRead result = readRegularFile(path, limits.maxBytes, bytes);
  if (result != XmlRead::kRead) return result;
  result = checkXmlDepth(bytes, limits.maxDepth);
  if (result != XmlRead::kRead) return result;
  try {
    if constexpr (std::is_same_v<typename Tree::key_type, std::wstring>) {
      std::wistringstream stream(platform::bytesToWide(bytes));
      boost::property_tree::read_xml(stream, tree);
    } else {
      std::istringstream stream(bytes);
      boost::property_tree::read_xml(stream, tree);
    }
  } catch (const std::exception&) {
    // The scan accepts a few documents the reader still refuses (a broken
    // character reference such as "&#12x", for one).
    tree.clear();
    return XmlRead::kMalformed;
  }
  return XmlRead::kRead;
}

}  // namespace

XmlRead checkXmlDepth(std::string_view text, int maxDepth) { return DepthScan(text, maxDepth).run(); }

XmlRead readBoundedXml(const std::string& path, boost::property_tree::ptree& tree, const XmlLimits& limits) {
  return parseChecked(path, tree, limits);
}

XmlRead readBoundedXml(const std::string& path, boost::property_tree::wptree& tree, const XmlLimits& limits) {
  return parseChecked(path, tree, limits);
}
