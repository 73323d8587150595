// The real launcher in signed mode against a loopback mirror (a PatchServer
// that signs its releases, behind a fault proxy): one run per attack, each
// refused with its own log line and the installation left as it was; the
// signed update, file check and repair end as they do without signing.
//
// The forgeries are what anyone holding an installation can make: its
// operator.cfg holds the private key, and a PKCS#8 private key holds the
// public key that seals. The tests seal with the server's public key file,
// which is the same key.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "clone_list.h"
#include "engine/release_trust.h"
#include "keys.h"
#include "launcher_run.h"
#include "options/operator_settings.h"
#include "release.h"
#include "support/fault_proxy.h"
#include "support/file_contents.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFetchStallSeconds = 2;
constexpr int kTorrentStallSeconds = 3;
constexpr size_t kDataSize = 60000;

std::string programOf(int version) {
  return "#!/bin/sh\necho launcher program of version " + std::to_string(version) + "\n";
}

// What version `version` installs, its program file among it.
std::map<std::string, std::string> releaseFiles(int version) {
  std::map<std::string, std::string> files = versionFiles(version, kDataSize);
  files["varno.exe"] = programOf(version);
  return files;
}

// The same names with other contents: what an attacker would ship.
std::map<std::string, std::string> forgedFiles(int version) {
  std::map<std::string, std::string> files = releaseFiles(version);
  for (auto& [name, contents] : files) contents += "\nforged\n";
  return files;
}

void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// A signing update server and the proxy every installation goes through.
class SignedMirror {
 public:
  SignedMirror() {
    server_.enableSigning();
    std::string base = server_.base();
    proxy_ = std::make_unique<FaultProxy>(std::stoi(base.substr(base.rfind(':') + 1)));
  }

  PatchServer& server() { return server_; }
  FaultProxy& proxy() { return *proxy_; }
  const fs::path& root() const { return server_.root(); }

  void publish(int version, const std::map<std::string, std::string>& files,
               const std::string& type = "zip") {
    server_.publish(version, files, type, "varno.exe");
  }

  // A fresh installation of version 0 that trusts these signing keys (none:
  // it does not sign releases), with the clone list the server publishes and
  // this program file.
  void prepare(const TempInstall& install, const std::vector<std::string>& keys,
               const std::string& program = programOf(1)) const {
    std::string base = proxy_->base();
    install.write("launcher/update.cfg",
                  "<info code=\"KR\"><first value=\"" + base + "\"/><second value=\"" + base + "\"/></info>");
    std::string sign;
    for (const std::string& key : keys) sign += (sign.empty() ? "" : ",") + key;
    install.write("launcher/operator.cfg",
                  "[torrent]\ndht_routers =\nlsd = 0\nupnp = 0\nnatpmp = 0\nlisten_interfaces = "
                  "127.0.0.1:0\nstall_seconds = " +
                      std::to_string(kTorrentStallSeconds) +
                      "\n[fetch]\nstall_seconds = " + std::to_string(kFetchStallSeconds) +
                      "\n[seal]\nprivate_key = " + server_.privateKeyHex() + "\n" +
                      (keys.empty() ? "" : "[sign]\npublic_keys = " + sign + "\n"));
    install.write("launcher/clone/launcher.cfg", slurp(root() / "Update/Files_2/pure/launcher.cfg"));
    install.write("varno.exe", program);
  }

  std::vector<std::string> trusted() const { return {server_.signingPublicKeyText()}; }

 private:
  PatchServer server_;
  std::unique_ptr<FaultProxy> proxy_;
};

struct Outcome {
  std::string status;
  std::vector<std::string> events;
};

Outcome run(const TempInstall& install, bool check = false) {
  Outcome outcome;
  outcome.events = runToEnd(install, check, outcome.status);
  return outcome;
}

// The installation after a signed update to the mirror's newest version.
std::map<std::string, std::string> installedState(SignedMirror& mirror) {
  TempInstall install;
  mirror.prepare(install, mirror.trusted());
  Outcome done = run(install);
  EXPECT_EQ(done.status, "UPDATE_COMPLETE.") << logText(done.events);
  return snapshot(install);
}

void restore(const TempInstall& install, const std::map<std::string, std::string>& files) {
  for (const auto& [name, contents] : files) install.write(name, contents);
}

// The snapshot without the accepted serial, which a refused file (not a
// refused manifest) may legitimately raise.
std::map<std::string, std::string> withoutSerial(std::map<std::string, std::string> files) {
  files.erase("launcher/release.serial");
  return files;
}

// What a refused run must leave behind: nothing new, nothing changed, and
// no download kept of what was refused.
void expectNothingChanged(const TempInstall& install, const std::map<std::string, std::string>& before) {
  EXPECT_EQ(firstDifference(withoutSerial(before), withoutSerial(snapshot(install))), "");
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(install.path("launcher/update"), ec)) {
    if (entry.is_regular_file()) ADD_FAILURE() << "left behind: " << entry.path();
  }
}

// Runs the installation, which must refuse: the status, a log line that
// holds logged, and nothing changed.
void expectRefused(const TempInstall& install, bool check, const std::string& status,
                   const std::string& logged) {
  const auto before = snapshot(install);
  Outcome refused = run(install, check);
  EXPECT_EQ(refused.status, status);
  EXPECT_TRUE(loggedContaining(refused.events, {logged})) << logText(refused.events);
  expectNothingChanged(install, before);
}

// Changes 4 bytes of forged (at offset) so that its CRC-32 equals that of
// genuine, which has the same length: the CRC is linear in the data, so the
// 32 single-bit flips of those bytes span every difference.
std::string withCrcOf(std::string forged, const std::string& genuine, size_t offset) {
  auto crcOf = [](const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  };
  const uint32_t base = crcOf(forged);
  uint32_t rows[32];
  uint32_t masks[32];
  for (int bit = 0; bit < 32; ++bit) {
    std::string flipped = forged;
    flipped[offset + static_cast<size_t>(bit / 8)] ^= static_cast<char>(1 << (bit % 8));
    rows[bit] = crcOf(flipped) ^ base;
    masks[bit] = 1u << bit;
  }
  // Gaussian elimination over GF(2): rows[i] gets a distinct leading bit.
  uint32_t wanted = crcOf(genuine) ^ base;
  uint32_t chosen = 0;
  for (int pivot = 31, row = 0; pivot >= 0 && row < 32; --pivot) {
    int found = -1;
    for (int i = row; i < 32 && found < 0; ++i)
      if ((rows[i] >> pivot) & 1u) found = i;
    if (found < 0) continue;
    std::swap(rows[row], rows[found]);
    std::swap(masks[row], masks[found]);
    for (int i = 0; i < 32; ++i) {
      if (i != row && ((rows[i] >> pivot) & 1u)) {
        rows[i] ^= rows[row];
        masks[i] ^= masks[row];
      }
    }
    if ((wanted >> pivot) & 1u) {
      wanted ^= rows[row];
      chosen ^= masks[row];
    }
    ++row;
  }
  for (int bit = 0; bit < 32; ++bit) {
    if ((chosen >> bit) & 1u)
      forged[offset + static_cast<size_t>(bit / 8)] ^= static_cast<char>(1 << (bit % 8));
  }
  EXPECT_EQ(crcOf(forged), crcOf(genuine)) << "the CRC could not be forced";
  return forged;
}

TEST(SignedRelease, UpdateFileCheckAndRepairEndAsWithoutSigning) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  SignedMirror mirror;
  mirror.publish(1, releaseFiles(1));
  TempInstall fromOne;
  mirror.prepare(fromOne, mirror.trusted());
  Outcome first = run(fromOne);
  ASSERT_EQ(first.status, "UPDATE_COMPLETE.") << logText(first.events);
  EXPECT_TRUE(loggedContaining(first.events, {"release manifest : serial"}));

  mirror.publish(2, releaseFiles(2), "tar.zst");
  mirror.publish(3, releaseFiles(3), "7z");
  std::map<std::string, std::string> published;
  for (int v = 1; v <= 3; ++v)
    for (const auto& [name, contents] : releaseFiles(v)) published[name] = contents;

  TempInstall fromZero;
  mirror.prepare(fromZero, mirror.trusted());
  for (const TempInstall* install : {&fromOne, &fromZero}) {
    Outcome updated = run(*install);
    EXPECT_EQ(updated.status, "UPDATE_COMPLETE.") << logText(updated.events);
    std::string mismatch;
    EXPECT_TRUE(holdsFiles(*install, published, &mismatch)) << mismatch;
    EXPECT_EQ(install->read("launcher/version.cfg"), expectedRecordText(3));
  }

  // A damaged file is repaired from the full installation, checked against
  // the signed list of it.
  std::string damaged = published.at("data/common.bin");
  damaged[100] = static_cast<char>(damaged[100] ^ 0x33);
  fromZero.write("data/common.bin", damaged);
  Outcome checked = run(fromZero, true);
  EXPECT_EQ(checked.status, "UPDATE_COMPLETE.") << logText(checked.events);
  EXPECT_TRUE(loggedContaining(checked.events, {"file update : data/common.bin"})) << logText(checked.events);
  EXPECT_EQ(fromZero.read("data/common.bin"), published.at("data/common.bin"));
}

// An attacker republishes version 1 with its own files, sealed with the
// installation's key: unsigned, the launcher installs them; signed, the
// index no longer matches the manifest the attacker cannot sign.
TEST(SignedRelease, ForgedReleaseSealedWithTheInstallationKey) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  SignedMirror mirror;
  mirror.publish(1, releaseFiles(1));

  // The attacker's tree, copied over the mirror's but for the manifest.
  TempInstall scratch;
  fs::path forgedFolder = scratch.path("forged-v1");
  for (const auto& [name, contents] : forgedFiles(1)) writeFile(forgedFolder / name, contents);
  publish::ReleaseRequest request;
  request.version = 1;
  request.folder = forgedFolder;
  request.serverRoot = scratch.path("tree");
  request.publicKey = mirror.server().publicKeyPath();
  request.baseUrl = mirror.server().base();
  request.program = "varno.exe";
  request.mask = OperatorSettings::kDefaultFileListMask;
  std::string error;
  ASSERT_TRUE(publish::publishRelease(request, &error)) << error;
  // The installations' clone list is their own, from before the attack.
  const std::string cloneList = slurp(mirror.root() / "Update/Files_2/pure/launcher.cfg");
  fs::copy(scratch.path("tree"), mirror.root(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  {
    TempInstall unsigned_;
    mirror.prepare(unsigned_, {});
    Outcome accepted = run(unsigned_);
    EXPECT_EQ(accepted.status, "UPDATE_COMPLETE.") << logText(accepted.events);
    std::string mismatch;
    EXPECT_TRUE(holdsFiles(unsigned_, forgedFiles(1), &mismatch)) << mismatch;
  }
  TempInstall install;
  mirror.prepare(install, mirror.trusted());
  install.write("launcher/clone/launcher.cfg", cloneList);
  expectRefused(install, false, "UPDATE_ERROR.code : 18",
                "release check fail : Update/Files/pure/urlinfo_new.ini : SHA-256");
}

// The self-update's program file, with a seal the attacker planted in the
// clone list (a forged archive can carry one): unsigned, it replaces the
// program; signed, it is not the listed program file.
TEST(SignedRelease, ForgedProgramFileSealedWithTheInstallationKey) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  SignedMirror mirror;
  mirror.publish(1, releaseFiles(1));
  const auto installed = installedState(mirror);

  const std::string forged = "#!/bin/sh\necho not the operator's program\n";
  writeFile(mirror.root() / "Update/Files_2/pure/varno.exe", forged);
  std::string seal;
  std::string error;
  ASSERT_TRUE(publish::sealFile(mirror.root() / "Update/Files_2/pure/varno.exe",
                                mirror.server().publicKeyDer(), seal, &error))
      << error;
  const std::string plantedList = publish::cloneListText({{"/varno.exe", seal}});

  {
    TempInstall unsigned_;
    restore(unsigned_, installed);
    // Trusting no key: the installation does not sign releases.
    mirror.prepare(unsigned_, {});
    unsigned_.write("launcher/clone/launcher.cfg", plantedList);
    Outcome accepted = run(unsigned_);
    EXPECT_EQ(accepted.status, "UPDATE_COMPLETE.") << logText(accepted.events);
    EXPECT_EQ(unsigned_.read("varno.exe"), forged);
  }
  TempInstall install;
  restore(install, installed);
  install.write("launcher/clone/launcher.cfg", plantedList);
  expectRefused(install, false, "UPDATE_ERROR.code : 18",
                "release check fail : Update/Files_2/pure/varno.exe :");
}

// A repair file forged to the size and CRC-32 the file list gives: the
// unsigned file check installs it, the signed one finds its SHA-256 wrong.
TEST(SignedRelease, ForgedRepairFileWithTheListedCrc) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  SignedMirror mirror;
  mirror.publish(1, releaseFiles(1));
  const auto installed = installedState(mirror);

  const std::string genuine = releaseFiles(1).at("data/common.bin");
  std::string forged = genuine;
  forged.replace(0, 12, "forged data!");
  forged = withCrcOf(forged, genuine, 12);
  writeFile(mirror.root() / "pds/Real/data/common.bin", forged);
  std::string damaged = genuine;
  damaged[500] = static_cast<char>(damaged[500] ^ 0x11);

  {
    TempInstall unsigned_;
    restore(unsigned_, installed);
    mirror.prepare(unsigned_, {});
    unsigned_.write("data/common.bin", damaged);
    Outcome accepted = run(unsigned_, true);
    EXPECT_EQ(accepted.status, "UPDATE_COMPLETE.") << logText(accepted.events);
    EXPECT_EQ(unsigned_.read("data/common.bin"), forged);
  }
  TempInstall install;
  restore(install, installed);
  install.write("data/common.bin", damaged);
  expectRefused(install, true, "UPDATE_ERROR.code : 18",
                "release check fail : pds/Real/data/common.bin : SHA-256");
}

struct Attack {
  const char* name;
  // Prepares the mirror (and the installation, already updated once to
  // version 1 when `updated` is set) for the attack.
  std::function<void(SignedMirror&, TempInstall&)> stage;
  bool updated;
  const char* status;
  const char* logged;
};

ReleaseManifest edited(SignedMirror& mirror, const std::function<void(ReleaseManifest&)>& change) {
  ReleaseManifest manifest = mirror.server().manifest();
  manifest.serial += 1;
  change(manifest);
  return manifest;
}

// The files of version 1 as another release published them, copied over
// the mirror's files at these paths after version 1 was published again.
void mixIn(SignedMirror& mirror, const std::vector<std::string>& paths) {
  std::map<std::string, std::string> other;
  for (const std::string& path : paths) other[path] = slurp(mirror.root() / path);
  mirror.publish(1, forgedFiles(1));
  for (const auto& [path, contents] : other) writeFile(mirror.root() / path, contents);
}

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> list = {
      {"rollback: an older manifest, correctly signed",
       [](SignedMirror& mirror, TempInstall& install) {
         const std::string manifest = slurp(mirror.root() / kManifestPath);
         const std::string signature = slurp(mirror.root() / kSignaturePath);
         mirror.server().resign();
         std::string status;
         runToEnd(install, false, status);
         ASSERT_EQ(status, "UPDATE_COMPLETE.");
         mirror.publish(2, releaseFiles(2));
         writeFile(mirror.root() / kManifestPath, manifest);
         writeFile(mirror.root() / kSignaturePath, signature);
       },
       false, "UPDATE_ERROR.code : 17", "which this installation has accepted"},
      {"freeze: an expired manifest",
       [](SignedMirror& mirror, TempInstall&) {
         mirror.server().writeManifest(
             edited(mirror, [](ReleaseManifest& m) { m.expires = currentUtcSeconds() - 2 * 86400; }),
             mirror.server().signingKey());
       },
       false, "UPDATE_ERROR.code : 16", "it expired at"},
      {"freeze made possible: a manifest valid for more than 400 days",
       [](SignedMirror& mirror, TempInstall&) {
         mirror.server().writeManifest(
             edited(mirror, [](ReleaseManifest& m) { m.expires = currentUtcSeconds() + 401 * 86400; }),
             mirror.server().signingKey());
       },
       false, "UPDATE_ERROR.code : 16", "more than 400 days after now"},
      {"a manifest whose file lines are out of order, correctly signed",
       [](SignedMirror& mirror, TempInstall&) {
         std::string text = formatManifest(edited(mirror, [](ReleaseManifest&) {}));
         // The first two file lines swapped.
         const size_t first = text.find("\nfile ") + 1;
         const size_t second = text.find("\nfile ", first) + 1;
         const size_t third = text.find('\n', second) + 1;
         text = text.substr(0, first) + text.substr(second, third - second) +
                text.substr(first, second - first) + text.substr(third);
         const publish::SigningKey& key = mirror.server().signingKey();
         Ed25519Signature signature{};
         std::string error;
         ASSERT_TRUE(key.sign(text, signature, &error)) << error;
         writeFile(mirror.root() / kManifestPath, text);
         writeFile(mirror.root() / kSignaturePath, formatSignatureFile(key.publicKey(), signature));
       },
       false, "UPDATE_ERROR.code : 15", "file lines are sorted by path in byte order"},
      {"a manifest signed by another key",
       [](SignedMirror& mirror, TempInstall&) {
         publish::SigningKey other;
         ASSERT_TRUE(publish::SigningKey::generate(other, nullptr));
         mirror.server().writeManifest(edited(mirror, [](ReleaseManifest&) {}), other);
       },
       false, "UPDATE_ERROR.code : 15", "which is not in sign.public_keys"},
      {"an altered manifest",
       [](SignedMirror& mirror, TempInstall&) {
         std::string text = slurp(mirror.root() / kManifestPath);
         text.replace(text.find("expires 2"), 9, "expires 3");
         writeFile(mirror.root() / kManifestPath, text);
       },
       false, "UPDATE_ERROR.code : 15", "does not verify"},
      {"a missing manifest",
       [](SignedMirror& mirror, TempInstall&) { fs::remove(mirror.root() / kManifestPath); }, false,
       "UPDATE_ERROR.code : 14", "release manifest unavailable"},
      {"slow retrieval: a stalled mirror",
       [](SignedMirror& mirror, TempInstall&) {
         mirror.proxy().setFault("/release.manifest", Fault::kStall);
       },
       false, "UPDATE_ERROR.code : 14", "no data for 2 s"},
      {"endless data: an index that never ends",
       [](SignedMirror& mirror, TempInstall&) {
         mirror.proxy().setFault("/urlinfo_new.ini", Fault::kEndless);
       },
       false, "UPDATE_ERROR.code : 18",
       "release check fail : Update/Files/pure/urlinfo_new.ini : longer than the"},
      {"mix-and-match: another release's archive",
       [](SignedMirror& mirror, TempInstall&) { mixIn(mirror, {"pds/patch-1.zip"}); }, false,
       "UPDATE_ERROR.code : 18", "release check fail : pds/patch-1.zip :"},
      {"mix-and-match: another release's torrent and archive",
       [](SignedMirror& mirror, TempInstall&) {
         mixIn(mirror, {"pds/patch-1.zip", "pds/patch-1.zip.torrent"});
       },
       false, "UPDATE_ERROR.code : 18", "release check fail : pds/patch-1.zip.torrent : SHA-256"},
  };
  return list;
}

TEST(SignedRelease, EveryAttackOnTheReleaseIsRefusedWithItsOwnLine) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  for (const Attack& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    SignedMirror mirror;
    mirror.publish(1, releaseFiles(1));
    TempInstall install;
    mirror.prepare(install, mirror.trusted());
    attack.stage(mirror, install);
    if (::testing::Test::HasFatalFailure()) return;
    expectRefused(install, false, attack.status, attack.logged);
    mirror.proxy().setFault("", Fault::kNone);
  }
}

// The operator moves to a new key: patchpub resign with the old key as
// the previous one. Installations that trust both accept the new manifest,
// as do those that trust the new key alone; the old key alone no longer
// opens the door.
TEST(SignedRelease, KeyRotation) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  SignedMirror mirror;
  mirror.publish(1, releaseFiles(1));
  const std::string oldKey = mirror.server().signingPublicKeyText();
  mirror.server().rotateSigningKey();
  const std::string newKey = mirror.server().signingPublicKeyText();
  ASSERT_NE(oldKey, newKey);

  for (const auto& keys : {std::vector<std::string>{oldKey, newKey}, std::vector<std::string>{newKey}}) {
    TempInstall install;
    mirror.prepare(install, keys);
    Outcome accepted = run(install);
    EXPECT_EQ(accepted.status, "UPDATE_COMPLETE.") << logText(accepted.events);
    EXPECT_TRUE(loggedContaining(accepted.events, {"signed by " + newKey})) << logText(accepted.events);
  }
  TempInstall install;
  mirror.prepare(install, {oldKey});
  expectRefused(install, false, "UPDATE_ERROR.code : 15",
                "signed by " + newKey + ", which is not in sign.public_keys");
}

}  // namespace
