#include "engine/self_update.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <exception>

#include "engine/disk_space.h"
#include "engine/download_paths.h"
#include "engine/engine_sink.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

std::map<std::string, std::string> readCloneList(const std::string& path) {
  std::map<std::string, std::string> digests;
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(path, tree);
    boost::optional<boost::property_tree::ptree&> list = tree.get_child_optional("filelist");
    if (!list) return digests;
    for (const auto& child : *list) {
      digests[child.second.get<std::string>("<xmlattr>.name", "")] =
          child.second.get<std::string>("<xmlattr>.check", "");
    }
  } catch (const std::exception&) {
    // Unreadable or malformed: no digests, so nothing can match.
    digests.clear();
  }
  return digests;
}

bool runSelfUpdate(const FetchContext& context) {
  const std::wstring target = workPath(L"varno.exe");
  std::map<std::string, std::string> digests;
  if (launcherUpdateEnabled())
    digests = readCloneList(platform::narrow(workPath(L"launcher/clone/launcher.cfg")));
  // Asked again: data/internal.txt is read anew at each call.
  if (!launcherUpdateEnabled()) return true;

  auto entry = digests.find("/varno.exe");
  const std::string digest = entry == digests.end() ? std::string() : entry->second;
  if (!downloadVerifiedFile(context, launcherUrls(L"varno.exe"), target, digest)) {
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
