#include "engine/self_update.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "engine/disk_space.h"
#include "engine/download_paths.h"
#include "engine/engine_sink.h"
#include "engine/file_digests.h"
#include "engine/installation_writes.h"
#include "engine/release_trust.h"
#include "engine/sealed_digest.h"
#include "engine/signed_download.h"
#include "launcher/status.h"
#include "options/bounded_xml.h"
#include "platform/durable_move.h"
#include "platform/file_attributes.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

std::map<std::string, std::string> readCloneList(const std::string& path) {
  std::map<std::string, std::string> digests;
  boost::property_tree::ptree tree;
  // Unreadable, refused or malformed: no digests, so nothing can match.
  if (readBoundedXml(path, tree) != XmlRead::kRead) return digests;
  try {
    boost::optional<boost::property_tree::ptree&> list = tree.get_child_optional("filelist");
    if (!list) return digests;
    for (const auto& child : *list) {
      digests[child.second.get<std::string>("<xmlattr>.name", "")] =
          child.second.get<std::string>("<xmlattr>.check", "");
    }
  } catch (const std::exception&) {
    digests.clear();
  }
  return digests;
}

namespace {

void logLine(const FetchContext& context, const wchar_t* line) {
  if (context.handler != nullptr) context.handler->appendLog(line);
}

// True when the file at path matches both its listing and its seal; the
// digests come from one read.
bool matchesBoth(const std::string& path, const SignedFile& listed, const std::string& seal) {
  FileDigests digests;
  return digestFile(path, kDigestBoth, digests, std::max<uint64_t>(listed.size, 1)) &&
         digests.size == listed.size && digests.sha256 == listed.sha256 &&
         checkSealAgainstDigest(seal, digests.sha1Hex) == 0;
}

// Signed mode: the program file replaces the installed one only when it is
// the one the release manifest lists and its seal opens; a file that is not
// as signed ends the update tasks (someone is serving forged files), any
// other failure keeps the installed program as the unsigned run does.
bool runSignedSelfUpdate(const FetchContext& context, const std::string& seal, uint64_t maxProgramBytes) {
  const std::wstring target = workPath(L"varno.exe");
  const std::string narrowTarget = platform::narrow(target);
  const std::string temp = narrowTarget + ".temp";
  const std::string serverPath = programServerPath(L"varno.exe");
  const SignedFile* listed = context.manifest->find(serverPath);
  if (listed == nullptr) {
    // The operator publishes no program file: nothing to fetch.
    logLine(context, L"self-update: varno.exe kept: the release manifest lists no program file");
    return true;
  }
  if (matchesBoth(narrowTarget, *listed, seal)) return true;
  // The manifest may be replaced by a newer one below: listed is not used
  // after this.
  FileDigests digests;
  // Cut off at the listed size, but never above any program file.
  switch (downloadSignedFile(context, launcherUrls(L"varno.exe"), serverPath, platform::widen(temp),
                             maxProgramBytes, kDigestBoth, &digests)) {
    case SignedFetch::kMatches:
      break;
    case SignedFetch::kStopped:
      return true;
    case SignedFetch::kNotAsSigned:
      if (context.handler == nullptr) return true;
      context.handler->setStatus(launcher::failureStatus(launcher::failure::kFileNotAsSigned));
      return false;
    case SignedFetch::kNotDelivered:
      std::remove(temp.c_str());
      if (context.handler == nullptr) return true;
      if (reportIfShortOfSpace(*context.handler, platform::narrow(currentDirectory()), kNearlyFullBytes))
        return false;
      logLine(context, L"self-update: varno.exe kept: no download of it arrived");
      return true;
  }
  if (checkSealAgainstDigest(seal, digests.sha1Hex) != 0) {
    std::remove(temp.c_str());
    logLine(context,
            L"self-update: varno.exe kept: the listed program file does not match its sealed digest");
    return true;
  }
  platform::clearReadOnly(narrowTarget);
  if (!replaceInstallationFile(temp, narrowTarget)) {
    std::remove(temp.c_str());
    logLine(context, L"self-update: varno.exe kept: the verified download could not replace it");
  }
  return true;
}

}  // namespace

bool runSelfUpdate(const FetchContext& context, uint64_t maxProgramBytes) {
  const std::wstring target = workPath(L"varno.exe");
  std::map<std::string, std::string> digests;
  if (launcherUpdateEnabled())
    digests = readCloneList(platform::narrow(workPath(L"launcher/clone/launcher.cfg")));
  // Asked again: data/internal.txt is read anew at each call.
  if (!launcherUpdateEnabled()) return true;

  auto entry = digests.find("/varno.exe");
  const std::string digest = entry == digests.end() ? std::string() : entry->second;
  if (context.manifest != nullptr) return runSignedSelfUpdate(context, digest, maxProgramBytes);
  // Unsigned, nothing says how long the program file is: a server that
  // keeps sending is cut off at the cap instead of filling the disk.
  FetchContext limited = context;
  limited.maxBytes = maxProgramBytes;
  if (!downloadVerifiedFile(limited, launcherUrls(L"varno.exe"), target, digest)) {
    // A failed download leaves its partial body behind; nothing may be
    // left that looks like a fetched program.
    std::remove(platform::narrow(target + L".temp").c_str());
    // A full disk ends the update tasks: nothing after this could be
    // written either, and the player must hear why.
    if (context.handler != nullptr &&
        reportIfShortOfSpace(*context.handler, platform::narrow(currentDirectory()), kNearlyFullBytes)) {
      return false;
    }
    // The fetch has logged a failed transfer; this line says what it meant.
    if (context.handler != nullptr) {
      context.handler->appendLog(
          digest.empty()
              ? L"self-update: varno.exe kept: the clone list holds no sealed digest for it"
              : L"self-update: varno.exe kept: no download of it arrived that matches its sealed digest");
    }
  }
  return true;
}
