// The real launcher against a loopback update server behind a fault proxy:
// for each file the launcher fetches (endpoint) and each way a server can
// fail (fault), one run with the fault and one without. The faulty run must
// end in time with the documented status and a log line naming the cause,
// leaving the installation as it was; the run after it must bring the
// installation to the published version, byte for byte.
//
// The endpoints and what their failure means:
//   program file   the self-update fails; the game update goes on and
//                  completes, varno.exe stays as it was
//   update index   "UPDATE_ERROR.code : 5"
//   torrent file   "UPDATE_ERROR.code : 6"
//   patch archive  the web seed fails, the torrent stalls, the HTTP
//                  fallback fails too: "UPDATE_ERROR.code : 7" (an HTML page
//                  in place of the archive: code 4, the digest check)
//   file list      "UPDATE_ERROR.code : 10" (an HTML page: code 11)
//   repair file    "UPDATE_ERROR.code : 12"
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "keys.h"
#include "launcher_run.h"
#include "options/operator_settings.h"
#include "release.h"
#include "support/fault_proxy.h"
#include "support/file_contents.h"
#include "tools/fileserver/web_seed_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFetchStallSeconds = 2;
constexpr int kTorrentStallSeconds = 3;
constexpr size_t kDataSize = 60000;
const std::string kOldProgram = "#!/bin/sh\necho old launcher program\n";
const std::string kNewProgram = "#!/bin/sh\necho launcher program of version 1\n";

// One published version behind a fault proxy: the web seeds in the torrent
// and every address of the installation name the proxy.
class FaultyServer {
 public:
  FaultyServer() {
    std::string pattern = (fs::temp_directory_path() / "fault-server-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    www_ = folder_ / "www";
    fs::create_directories(www_);
    backend_ = std::make_unique<WebSeedServer>(www_);
    std::string backendBase = backend_->base();
    proxy_ = std::make_unique<FaultProxy>(std::stoi(backendBase.substr(backendBase.rfind(':') + 1)));

    publish::KeyPairText keys;
    std::string error;
    if (!publish::generateKeyPair(2048, keys, &error) ||
        !publish::writeKeyPair(folder_ / "keys", keys, &error))
      throw std::runtime_error(error);
    privateKeyHex_ = keys.privateKeyHex;

    fs::path version = folder_ / "v1";
    for (const auto& [name, contents] : files()) {
      fs::create_directories((version / name).parent_path());
      std::ofstream(version / name, std::ios::binary) << contents;
    }
    publish::ReleaseRequest request;
    request.version = 1;
    request.folder = version;
    request.serverRoot = www_;
    request.publicKey = folder_ / "keys" / "public.key";
    request.baseUrl = proxy_->base();
    request.program = "varno.exe";
    request.mask = OperatorSettings::kDefaultFileListMask;
    if (!publish::publishRelease(request, &error)) throw std::runtime_error("publish: " + error);
  }
  ~FaultyServer() {
    proxy_.reset();
    backend_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // What version 1 installs, the program file among it.
  static std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out = versionFiles(1, kDataSize);
    out["varno.exe"] = kNewProgram;
    return out;
  }

  FaultProxy& proxy() { return *proxy_; }

  // A fresh installation of version 0 with this program file.
  void prepare(const TempInstall& install, const std::string& program) const {
    std::string base = proxy_->base();
    install.write("launcher/update.cfg",
                  "<info code=\"KR\"><first value=\"" + base + "\"/><second value=\"" + base + "\"/></info>");
    install.write("launcher/operator.cfg",
                  "[torrent]\ndht_routers =\nlsd = 0\nupnp = 0\nnatpmp = 0\nlisten_interfaces = 127.0.0.1:0\n"
                  "stall_seconds = " +
                      std::to_string(kTorrentStallSeconds) +
                      "\n[fetch]\nstall_seconds = " + std::to_string(kFetchStallSeconds) +
                      "\n[seal]\nprivate_key = " + privateKeyHex_ + "\n");
    install.write("launcher/clone/launcher.cfg", slurp(www_ / "Update/Files_2/pure/launcher.cfg"));
    install.write("varno.exe", program);
  }

 private:
  fs::path folder_;
  fs::path www_;
  std::string privateKeyHex_;
  std::unique_ptr<WebSeedServer> backend_;
  std::unique_ptr<FaultProxy> proxy_;
};

enum class Endpoint { kProgram, kIndex, kTorrentFile, kArchive, kFileList, kRepairFile };

struct EndpointCase {
  Endpoint endpoint;
  const char* name;
  const char* target;  // the part of the request target that selects it
  bool check;          // reached only by a file check
};

const EndpointCase kEndpoints[] = {
    {Endpoint::kProgram, "program file", "/Update/Files_2/pure/varno.exe", false},
    {Endpoint::kIndex, "update index", "/Update/Files/pure/urlinfo_new.ini", false},
    {Endpoint::kTorrentFile, "torrent file", ".torrent", false},
    {Endpoint::kArchive, "patch archive", "/pds/patch-1.zip", false},
    {Endpoint::kFileList, "file list", "/Update/Files/pure/FileInfo.dat", true},
    {Endpoint::kRepairFile, "repair file", "/pds/Real/", true},
};

const Fault kFaults[] = {Fault::kNotFound,    Fault::kServerError,  Fault::kHtmlPage,    Fault::kStall,
                         Fault::kDropMidBody, Fault::kRedirectLoop, Fault::kOtherScheme, Fault::kNoAnswer};

// The last status of the faulty run.
std::string expectedStatus(Endpoint endpoint, Fault fault) {
  switch (endpoint) {
    case Endpoint::kProgram:
      return "UPDATE_COMPLETE.";
    case Endpoint::kIndex:
      return "UPDATE_ERROR.code : 5";
    case Endpoint::kTorrentFile:
      return "UPDATE_ERROR.code : 6";
    case Endpoint::kArchive:
      return fault == Fault::kHtmlPage ? "UPDATE_ERROR.code : 4" : "UPDATE_ERROR.code : 7";
    case Endpoint::kFileList:
      return fault == Fault::kHtmlPage ? "UPDATE_ERROR.code : 11" : "UPDATE_ERROR.code : 10";
    case Endpoint::kRepairFile:
      return "UPDATE_ERROR.code : 12";
  }
  return {};
}

// Texts of which a log line must hold one: the cause, as the fetch, the
// torrent side or the check words it.
std::vector<std::string> expectedCause(Endpoint endpoint, Fault fault) {
  switch (fault) {
    case Fault::kNotFound:
      return {"404"};
    case Fault::kServerError:
      return {"500"};
    case Fault::kHtmlPage:
      switch (endpoint) {
        case Endpoint::kProgram:
        case Endpoint::kArchive:
          return {"digest", "does not match"};
        case Endpoint::kIndex:
          return {"not an update index", "update index"};
        case Endpoint::kTorrentFile:
          return {"torrent"};
        case Endpoint::kFileList:
          return {"file list"};
        case Endpoint::kRepairFile:
          return {"updafe fail"};
      }
      break;
    case Fault::kStall:
      return {"no data for", "received no data"};
    case Fault::kDropMidBody:
      return {"partial", "Partial", "closed", "transfer closed"};
    case Fault::kRedirectLoop:
      return {"redirect", "Redirect"};
    case Fault::kOtherScheme:
      return {"protocol", "Protocol", "scheme"};
    case Fault::kNoAnswer:
      return {"Empty reply", "empty reply", "nothing", "Server returned nothing"};
    case Fault::kNone:
    case Fault::kEndless:
      break;
  }
  return {};
}

TEST(FaultMatrix, EveryEndpointAndFaultEndsHonestlyAndTheNextRunCompletes) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  FaultyServer server;
  const std::map<std::string, std::string> published = FaultyServer::files();

  // The installed state the file-check rows start from: version 1, then
  // one file damaged, so the check has something to repair.
  std::map<std::string, std::string> installed;
  {
    TempInstall install;
    server.prepare(install, kOldProgram);
    std::string status;
    runToEnd(install, false, status);
    ASSERT_EQ(status, "UPDATE_COMPLETE.");
    installed = snapshot(install);
    std::string damaged = installed.at("data/common.bin");
    damaged[1234] = static_cast<char>(damaged[1234] ^ 0x5A);
    installed["data/common.bin"] = damaged;
  }

  for (const EndpointCase& endpoint : kEndpoints) {
    for (Fault fault : kFaults) {
      SCOPED_TRACE(std::string(endpoint.name) + " / " + faultName(fault));
      TempInstall install;
      if (endpoint.check) {
        for (const auto& [name, contents] : installed) install.write(name, contents);
      } else {
        // Only the program row starts with an outdated program file, so
        // that the self-update does not change the others' installations.
        server.prepare(install, endpoint.endpoint == Endpoint::kProgram ? kOldProgram : kNewProgram);
      }
      const std::map<std::string, std::string> before = snapshot(install);

      server.proxy().setFault(endpoint.target, fault);
      std::string status;
      std::vector<std::string> events = runToEnd(install, endpoint.check, status);
      EXPECT_GT(server.proxy().faulted(), 0) << "the fault was never hit";
      EXPECT_EQ(status, expectedStatus(endpoint.endpoint, fault));
      EXPECT_TRUE(loggedContaining(events, expectedCause(endpoint.endpoint, fault)))
          << "no log line names the cause; the log:\n"
          << logText(events);
      std::map<std::string, std::string> after = snapshot(install);
      if (endpoint.endpoint == Endpoint::kProgram) {
        // The self-update kept the old file, and the game update went on:
        // the program file is the one version 1 unpacked, never what the
        // faulty server sent.
        EXPECT_TRUE(loggedContaining(events, {"self-update: varno.exe kept"}));
        EXPECT_EQ(after.at("varno.exe"), kNewProgram);
      } else {
        EXPECT_EQ(firstDifference(before, after), "");
      }

      server.proxy().setFault("", Fault::kNone);
      std::string recovered;
      runToEnd(install, endpoint.check, recovered);
      EXPECT_EQ(recovered, "UPDATE_COMPLETE.");
      std::map<std::string, std::string> final = snapshot(install);
      for (const auto& [name, contents] : published) {
        auto found = final.find(name);
        EXPECT_TRUE(found != final.end() && found->second == contents) << name << " is not as published";
      }
      EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(1));
    }
  }
}

}  // namespace
