// Reading the installation's small XML files (launcher/update.cfg, the
// version record launcher/version.cfg, the clone list
// launcher/clone/launcher.cfg) into a property tree without trusting them.
// Whoever controls a mirror or the network path can put anything into these
// files, and the property tree's XML reader recurses once per element level:
// tens of thousands of nested elements, well under a megabyte, overflow the
// stack. So the file is bounded before the reader sees it: only a regular
// file is read (a device or a FIFO would be read forever, or block the open),
// at most XmlLimits::maxBytes of it, and a pre-scan of the text measures the
// element depth first; only text within both limits reaches read_xml.
//
// Called by LauncherOption (any thread, once), the version record and the
// self-update (logic thread). Stateless; any thread.
#ifndef LAUNCHER_OPTIONS_BOUNDED_XML_H
#define LAUNCHER_OPTIONS_BOUNDED_XML_H

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree_fwd.hpp>

// The largest file read: the three files hold a few hundred bytes (the clone
// list a few hundred bytes per listed file), so 256 KiB is hundreds of times
// what an operator writes and a trivial amount to hold and parse.
inline constexpr size_t kMaxXmlFileBytes = 256 * 1024;
// The deepest element nesting read (the root element is at depth 1): the
// files nest two levels deep; 32 frames of the reader are harmless on any
// thread's stack.
inline constexpr int kMaxXmlDepth = 32;

struct XmlLimits {
  size_t maxBytes = kMaxXmlFileBytes;
  int maxDepth = kMaxXmlDepth;
};

enum class XmlRead {
  kRead,        // the tree holds the document
  kUnreadable,  // missing, not openable, or a read failed
  kNotAFile,    // a folder, device, FIFO or socket: refused without reading
  kTooLarge,    // longer than maxBytes
  kTooDeep,     // elements nested deeper than maxDepth
  kMalformed,   // not well-formed, or outside what the pre-scan accepts (below)
};

// The pre-scan alone: kRead when text is a document whose elements nest at
// most maxDepth deep, kTooDeep or kMalformed otherwise. It accepts a strict
// subset of XML, chosen so that no construct can make it see fewer levels
// than the reader: a byte-order mark; comments, CDATA sections and
// processing instructions (each ending at the first "-->", "]]>" or "?>",
// where the reader ends them); element and attribute names of letters,
// digits, "_", "-", ".", ":" and bytes from 0x80; attribute values in single
// or double quotes (a ">" or "/>" inside one is text); character data inside
// elements. Anything else is kMalformed: a NUL byte, a document type or
// other "<!" declaration, text outside the root element, an unclosed
// construct, an end tag without its start tag (end tag names are not
// matched with start tags; the reader does not match them either).
XmlRead checkXmlDepth(std::string_view text, int maxDepth = kMaxXmlDepth);

// Reads the file at path (narrow encoding) into tree, within limits; tree is
// left empty unless the result is kRead. Never throws.
XmlRead readBoundedXml(const std::string& path, boost::property_tree::ptree& tree,
                       const XmlLimits& limits = {});

// As above, each byte becoming the wide character of the same value (the
// files are ASCII by contract, and no locale may turn a stray byte into a
// failed read).
XmlRead readBoundedXml(const std::string& path, boost::property_tree::wptree& tree,
                       const XmlLimits& limits = {});

#endif  // LAUNCHER_OPTIONS_BOUNDED_XML_H
