#include "engine/version_record.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "engine/installation_writes.h"
#include "options/bounded_xml.h"
#include "platform/durable_move.h"
#include "platform/file_io.h"
#include "platform/file_removal.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace pt = boost::property_tree;

namespace {

constexpr const char* kValueKey = "info.version.<xmlattr>.value";

// " (<system message>)", or nothing when the failing call left no errno.
std::string systemReason(int error) {
  return error == 0 ? std::string() : std::string(" (") + std::strerror(error) + ")";
}

}  // namespace

int32_t readVersionRecord() {
  pt::ptree tree;
  if (readBoundedXml(platform::narrow(workPath(L"launcher/version.cfg")), tree) != XmlRead::kRead) return 0;
  try {
    // The translator accepts the number alone, with white space around it,
    // and fails on trailing text or values outside 32 bits.
    return tree.get<int32_t>(kValueKey, 0);
  } catch (const std::exception&) {
    return 0;
  }
}

int32_t readLegacyVersion() {
  std::string path = platform::narrow(workPath(L"launcher/update.2nd"));
  // A FIFO or device there counts as no record: refused without a wait.
  platform::RegularFile file = platform::openRegularFile(path);
  if (!file) return 0;
  std::array<unsigned char, 6> bytes{};
  for (size_t done = 0; done < bytes.size();) {
    int64_t got = platform::readSome(file.descriptor(), bytes.data() + done, bytes.size() - done);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  // Whatever could not be read stays zero.
  uint32_t value = bytes[0] | (uint32_t{bytes[1]} << 8);
  if (fileExists(workPath(L"data/test.enc"))) {
    value = bytes[2] | (uint32_t{bytes[3]} << 8) | (uint32_t{bytes[4]} << 16) | (uint32_t{bytes[5]} << 24);
  }
  return static_cast<int32_t>(value);
}

std::string versionRecordText(int32_t version) {
  pt::ptree tree;
  tree.put(kValueKey, version);
  std::ostringstream xml;
  pt::write_xml(xml, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
  // The record is a text file with CR LF line ends.
  std::string text;
  for (char c : xml.str()) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

bool writeVersionRecord(int32_t version, std::string* error) {
  std::string target = platform::narrow(workPath(L"launcher/version.cfg"));
  std::string temp = target + ".temp";
  std::string text = versionRecordText(version);
  auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  errno = 0;
  {
    // Never through a symbolic link: the record lands in launcher/ or not
    // at all.
    platform::RegularFile opened = openInstallationFile(temp, platform::kWriteReplacing);
    if (!opened) return fail("cannot create " + temp + " (" + opened.cause() + ")");
    int fd = opened.release();
    bool written = platform::writeAll(fd, text.data(), text.size());
    int cause = errno;
    if (!platform::closeFile(fd) && written) {
      cause = errno;
      written = false;
    }
    if (!written) {
      platform::deleteFile(temp);
      return fail("cannot write " + temp + systemReason(cause));
    }
  }
  errno = 0;
  if (!replaceInstallationFile(temp, target)) {
    int cause = errno;
    platform::deleteFile(temp);
    return fail("cannot move " + temp + " over " + target + systemReason(cause));
  }
  return true;
}
