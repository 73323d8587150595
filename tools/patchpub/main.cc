// patchpub: the operator's tool that writes every file the launcher reads
// from its servers and its installation: key pairs, sealed digests, patch
// archives, torrents, the integrity check's file list, the self-update's
// clone list, whole releases into a server folder tree, and the Ed25519
// signing key and signed manifest of a release.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive_writer.h"
#include "clone_list.h"
#include "delta_writer.h"
#include "file_list_writer.h"
#include "keys.h"
#include "options/operator_settings.h"
#include "progress.h"
#include "release.h"
#include "release_manifest_writer.h"
#include "signing_key.h"
#include "torrent_maker.h"

namespace fs = std::filesystem;
using namespace publish;

namespace {

// One row of the command table. The name is matched against argv[1], usage is printed after
// "patchpub ", and help is the longer text of COMMAND --help. The table lives as long as the
// program, so rows are passed around by address.
struct Command {
  const char* name;
  const char* usage;
  const char* help;
};

// A new command needs a row here, a row of the same name in kOptions and a branch in run. main
// finds the row, looks up its options by name, and run picks the branch by comparing that name
// again.
const Command kCommands[] = {
    {"keygen", "keygen -o DIR [--bits N]",
     "Writes a new RSA key pair into DIR: private.key (hexadecimal PKCS#8, owner-only; the value of\n"
     "seal.private_key in launcher/operator.cfg) and public.key (for sealing). N defaults to 3072."},
    {"seal", "seal FILE --public-key K",
     "Prints the sealed digest of FILE (Base64), as the launcher opens it."},
    {"archive", "archive DIR -o FILE",
     "Writes a patch archive of the folder DIR; the type follows FILE's name:\n"
     ".zip, .7z, .tar, .tar.gz, .tar.bz2, .tar.xz or .tar.zst."},
    {"torrent", "torrent FILE --web-seed URL [--web-seed URL...] [--tracker URL...] -o FILE.torrent",
     "Writes a single-file torrent of FILE with the given web seeds (each the URL of the file itself).\n"
     "Each --tracker (http:// or udp://, repeatable) is an announce URL in a tier of its own, in the\n"
     "order given: a client asks the next tracker only when the ones before it fail."},
    {"filelist", "filelist DIR -o FileInfo.dat [--mask HEX]",
     "Writes the integrity check's file list of the installation folder DIR. HEX is the 4-byte mask\n"
     "(8 hex digits, first byte first; the default is the one launcher/operator.cfg uses by default)."},
    {"clonelist", "clonelist FILE --name /varno.exe --public-key K -o launcher.cfg",
     "Writes the self-update's clone list naming FILE (as --name) with its sealed digest."},
    {"signkey", "signkey -o DIR",
     "Writes a new Ed25519 key pair for signing releases into DIR: signing.key (the private key,\n"
     "owner-only; keep it off the servers) and signing.pub (its public key, for sign.public_keys in\n"
     "launcher/operator.cfg). An existing signing.key is never replaced."},
    {"release",
     "release VERSION DIR --server ROOT --public-key K --base-url URL [--program varno.exe]\n"
     "        [--type zip|7z|tar.zst|tar.gz|tar.xz] [--mask HEX] [--signing-key FILE [--expires DAYS]]\n"
     "        [--delta [--delta-level N] [--delta-window-log N]] [--tracker URL...]",
     "Publishes version VERSION from the folder DIR (the files it changes) into the server folder ROOT:\n"
     "pds/patch-VERSION.TYPE and its torrent (web seed URL/pds/...), the entry in\n"
     "Update/Files/pure/urlinfo_new.ini, the full installation under pds/Real/ with\n"
     "Update/Files/pure/FileInfo.dat, and, with --program, the program file and its clone list under\n"
     "Update/Files_2/pure/. Re-running a version replaces its entry. Each --tracker goes into the\n"
     "torrent as with 'patchpub torrent'.\n"
     "With --signing-key (a signing.key), then writes Update/Files/pure/release.files, release.manifest\n"
     "(serial one above the last, valid for DAYS days: 7 by default, at most 366) and its signature\n"
     "release.manifest.sig. A tree that has a manifest needs --signing-key.\n"
     "With --delta, the archive holds only what changed since the previous version, whose full\n"
     "installation pds/Real/ holds: unchanged files are left out, new files go whole, and a changed\n"
     "file becomes a zstd patch against its old content when that is smaller than the file compressed\n"
     "on its own (docs/delta-patches.md); each file's fate is printed. N of --delta-level is the zstd\n"
     "level (19 by default); a file whose base or result needs a window over 2^N bytes\n"
     "(--delta-window-log, 10 to 28, 28 by default) goes whole."},
    {"resign", "resign --server ROOT --signing-key FILE [--expires DAYS] [--previous-key PUBFILE]",
     "Signs the manifest of ROOT again with the next serial and a new expiry (DAYS: 7 by default, at most\n"
     "366), changing nothing else. The current signature must verify with the signing key or, when moving\n"
     "to a new key, with --previous-key (the old signing.pub); every listed file must still have its\n"
     "listed size."},
};

// Returns a pointer into kCommands, or null for a name that is not there. The match is exact, so
// neither a prefix nor another letter case finds a command.
const Command* findCommand(const std::string& name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

// Returns 0 so that main can use the call itself as its exit code when help was asked for.
int printHelp() {
  std::cout << "usage: patchpub COMMAND [ARGS]\n\ncommands:\n";
  for (const Command& command : kCommands) std::cout << "  " << command.usage << "\n";
  std::cout << "\n'patchpub COMMAND --help' describes one command.\n";
  return 0;
}

// Shared by release and resign, so that both refuse a bad --expires in the same words; the limit
// in the text follows kMaxExpiryDays.
const std::string kExpiresMessage =
    "--expires needs a whole number of days from 1 to " + std::to_string(kMaxExpiryDays);

// Returns the exit code 1, so a caller can report and leave in one statement. Messages go to
// stderr because stdout carries results, such as the sealed digest that a script may capture.
int fail(const std::string& message) {
  std::cerr << "patchpub: " << message << "\n";
  return 1;
}

// Positional arguments and --options (repeatable) of one command.
struct Arguments {
  // Arguments that are neither options nor option values, in the order given. A lone "-" lands
  // here too.
  std::vector<std::string> positional;
  // The values of each option in the order given, keyed by the option with its dashes. A flag
  // stores an empty string for each use, so its presence is read from the key and not from the
  // value.
  std::map<std::string, std::vector<std::string>> options;
  bool help = false;

  // The last value wins when an option is repeated: after --mask A --mask B this gives B. Options
  // meant to be repeated, --web-seed and --tracker, are read from the map directly to get the
  // whole list.
  std::optional<std::string> get(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
};

// Options that take no value.
const std::vector<std::string> kFlags = {"--delta"};

// Fills args from argv[2] on, as argv[1] is the command itself. Options and positional arguments
// may come in any order. The known list is the command's row of kOptions, so an option of another
// command is refused as unknown. On false, args may be partly filled and error says why.
bool parse(int argc, char** argv, const std::vector<std::string>& known, Arguments& args,
           std::string& error) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Parsing goes on after --help, so a bad option later on the line is still reported in place
    // of the help.
    if (arg == "--help" || arg == "-h") {
      args.help = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      if (std::find(known.begin(), known.end(), arg) == known.end()) {
        error = "unknown option " + arg;
        return false;
      }
      // This has to come before the value is taken. In "release 7 --delta DIR", --delta would
      // otherwise swallow DIR and leave one positional argument too few.
      if (std::find(kFlags.begin(), kFlags.end(), arg) != kFlags.end()) {
        args.options[arg].push_back("");
        continue;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      // The next argument is taken as the value whatever it looks like, so "-o --mask" names a
      // file called --mask. The increment keeps the loop from reading the value again as an
      // argument.
      args.options[arg].push_back(argv[++i]);
      continue;
    }
    args.positional.push_back(arg);
  }
  return true;
}

// Sets ok to false only when --mask was given and does not parse. The default mask is returned in
// that case too, so the caller must look at ok before using the result.
std::array<uint8_t, 4> maskOrDefault(const Arguments& args, bool& ok) {
  std::array<uint8_t, 4> mask = OperatorSettings::kDefaultFileListMask;
  ok = true;
  if (auto hex = args.get("--mask")) {
    std::optional<std::array<uint8_t, 4>> parsed = OperatorSettings::parseFileListMask(*hex);
    ok = parsed.has_value();
    if (parsed) mask = *parsed;
  }
  return mask;
}

// Runs one command and returns its exit code, 0 or the 1 of fail. Each branch checks its required
// options and its count of positional arguments before it does any work, then calls functions that
// leave their message in error. The terminal object is declared here, outside the branches, so
// that its destructor ends an open progress line whichever way the command returns.
int run(const Command& command, const Arguments& args) {
  std::string error;
  TerminalProgress terminal;
  // Ties a step name to the terminal for functions that report only done and total. The name is
  // copied but terminal is held by reference, so the callback must not outlive this call of run.
  auto progress = [&terminal](const std::string& step) {
    return [&terminal, step](uint64_t done, uint64_t total) { terminal.update(step, done, total); };
  };
  auto needs = [&](size_t count) { return args.positional.size() == count; };
  std::string name = command.name;

  if (name == "keygen") {
    auto out = args.get("-o");
    if (!out || !needs(0)) return fail(std::string("usage: patchpub ") + command.usage);
    // The number is not checked here: text such as "abc" becomes 0, which generateKeyPair refuses
    // as under 1024 bits.
    unsigned bits = 3072;
    if (auto text = args.get("--bits"))
      bits = static_cast<unsigned>(std::strtoul(text->c_str(), nullptr, 10));
    KeyPairText keys;
    // The second call runs only if the first succeeded, so no key file is written unless a
    // complete pair was made.
    if (!generateKeyPair(bits, keys, &error) || !writeKeyPair(*out, keys, &error)) return fail(error);
    std::cout << fs::path(*out) / "private.key"
              << "\n"
              << fs::path(*out) / "public.key"
              << "\n";
    return 0;
  }
  if (name == "seal") {
    auto key = args.get("--public-key");
    if (!key || !needs(1)) return fail(std::string("usage: patchpub ") + command.usage);
    std::string der;
    std::string sealed;
    // Order matters: loading the key fills der, which sealing then reads, and a key that is
    // refused stops the command before FILE is opened.
    if (!loadPublicKeyFile(*key, der, &error) || !sealFile(args.positional[0], der, sealed, &error))
      return fail(error);
    std::cout << sealed << "\n";
    return 0;
  }
  if (name == "archive") {
    auto out = args.get("-o");
    if (!out || !needs(1)) return fail(std::string("usage: patchpub ") + command.usage);
    if (!writeArchive(args.positional[0], *out, &error, progress("archive"))) return fail(error);
    return 0;
  }
  if (name == "torrent") {
    auto out = args.get("-o");
    // Looked up directly because every seed is wanted, not just the last. Finding the key is
    // enough to know there is at least one, since parse creates an entry only to add a value to
    // it.
    auto seeds = args.options.find("--web-seed");
    if (!out || !needs(1) || seeds == args.options.end())
      return fail(std::string("usage: patchpub ") + command.usage);
    std::vector<std::string> trackers;
    if (auto it = args.options.find("--tracker"); it != args.options.end()) trackers = it->second;
    if (!writeTorrent(args.positional[0], seeds->second, *out, &error, progress("torrent"), trackers))
      return fail(error);
    return 0;
  }
  if (name == "filelist") {
    auto out = args.get("-o");
    if (!out || !needs(1)) return fail(std::string("usage: patchpub ") + command.usage);
    bool maskOk = false;
    auto mask = maskOrDefault(args, maskOk);
    if (!maskOk) return fail("--mask needs 8 hexadecimal digits");
    if (!writeFileList(args.positional[0], *out, mask, &error, progress("file list"))) return fail(error);
    return 0;
  }
  if (name == "clonelist") {
    auto out = args.get("-o");
    auto listed = args.get("--name");
    auto key = args.get("--public-key");
    if (!out || !listed || !key || !needs(1)) return fail(std::string("usage: patchpub ") + command.usage);
    // FILE's own name does not go into the list, only --name and the sealed digest do, so a file
    // built as out/new.exe can be listed as /varno.exe.
    if (listed->empty() || (*listed)[0] != '/')
      return fail("--name must begin with / (for example /varno.exe)");
    std::string der;
    std::string sealed;
    if (!loadPublicKeyFile(*key, der, &error) || !sealFile(args.positional[0], der, sealed, &error) ||
        !writeCloneList(*out, {{*listed, sealed}}, &error))
      return fail(error);
    return 0;
  }
  if (name == "release") {
    auto server = args.get("--server");
    auto key = args.get("--public-key");
    auto base = args.get("--base-url");
    if (!server || !key || !base || !needs(2)) return fail(std::string("usage: patchpub ") + command.usage);
    ReleaseRequest request;
    char* end = nullptr;
    long version = std::strtol(args.positional[0].c_str(), &end, 10);
    // The end pointer must have reached the terminator, so "12a" is refused; an empty argument
    // parses as 0 and falls to the second test. The upper bound keeps the cast to int below from
    // changing the value.
    if (*end != '\0' || version <= 0 || version > INT32_MAX) return fail("VERSION must be a positive number");
    request.version = static_cast<int>(version);
    request.folder = args.positional[1];
    request.serverRoot = *server;
    request.publicKey = *key;
    request.baseUrl = *base;
    // An empty program means there is none to publish, and publishRelease then leaves out the
    // clone list; an empty signingKey likewise means an unsigned release.
    request.program = args.get("--program").value_or("");
    request.archiveType = args.get("--type").value_or("zip");
    if (auto it = args.options.find("--tracker"); it != args.options.end()) request.trackers = it->second;
    bool maskOk = false;
    request.mask = maskOrDefault(args, maskOk);
    if (!maskOk) return fail("--mask needs 8 hexadecimal digits");
    if (auto signingKey = args.get("--signing-key")) request.signingKey = *signingKey;
    // Has to follow the --signing-key line, as it tests the field set there. Without a key no
    // manifest is signed and the expiry would have no effect, so it is refused and not silently
    // ignored. When --expires is absent the request keeps its own default.
    if (auto days = args.get("--expires")) {
      if (request.signingKey.empty()) return fail("--expires needs --signing-key");
      std::optional<int> parsed = parseExpiryDays(*days);
      if (!parsed) return fail(kExpiresMessage);
      request.expiresDays = *parsed;
    }
    request.delta = args.options.count("--delta") != 0;
    // Each option is paired with the field it sets, so both numbers go through the same parsing.
    // An option that is absent leaves the field at its default.
    for (const auto& [option, field] :
         {std::pair<const char*, int*>{"--delta-level", &request.deltaOptions.level},
          {"--delta-window-log", &request.deltaOptions.maxWindowLog}}) {
      auto text = args.get(option);
      if (!text) continue;
      if (!request.delta) return fail(std::string(option) + " needs --delta");
      char* numberEnd = nullptr;
      long value = std::strtol(text->c_str(), &numberEnd, 10);
      // Checks the form and a rough range only. A level of 99 passes here and is then held against
      // ZSTD_maxCLevel() in publishRelease, which also applies the limits of the window.
      if (text->empty() || *numberEnd != '\0' || value < 0 || value > 99)
        return fail(std::string(option) + " needs a whole number");
      *field = static_cast<int>(value);
    }
    // Stays empty without --delta, so the loop that prints each file's fate then prints nothing.
    std::vector<DeltaFile> files;
    if (!publishRelease(
            request, &error,
            [&terminal](const std::string& step, uint64_t done, uint64_t total) {
              terminal.update(step, done, total);
            },
            &files))
      return fail(error);
    // Ends the progress line before results are printed; left to the destructor, the newline would
    // come after them and the first result would share the progress line on a terminal.
    terminal.finish();
    // One line per file of the folder: same (left out), whole (and why,
    // for a changed file), or patch with the patch's size.
    for (const DeltaFile& file : files) {
      std::cout << deltaKindName(file.kind) << " " << file.name << " " << file.size;
      if (file.kind == DeltaFile::Kind::Patch) std::cout << " patch " << file.patchBytes;
      if (file.kind == DeltaFile::Kind::Whole && !file.reason.empty())
        std::cout << " (" << file.reason << ")";
      std::cout << "\n";
    }
    std::cout << "published version " << request.version << " into " << request.serverRoot << "\n";
    return 0;
  }
  if (name == "signkey") {
    auto out = args.get("-o");
    if (!out || !needs(0)) return fail(std::string("usage: patchpub ") + command.usage);
    SigningKey key;
    if (!SigningKey::generate(key, &error) || !writeSigningKeyPair(*out, key, &error)) return fail(error);
    std::cout << (fs::path(*out) / kSigningKeyName).string() << "\n"
              << (fs::path(*out) / kSigningPublicKeyName).string() << "\n";
    return 0;
  }
  if (name == "resign") {
    auto server = args.get("--server");
    auto keyFile = args.get("--signing-key");
    if (!server || !keyFile || !needs(0)) return fail(std::string("usage: patchpub ") + command.usage);
    int days = kDefaultExpiryDays;
    if (auto text = args.get("--expires")) {
      std::optional<int> parsed = parseExpiryDays(*text);
      if (!parsed) return fail(kExpiresMessage);
      days = *parsed;
    }
    SigningKey key;
    if (!loadSigningKey(*keyFile, key, &error)) return fail(error);
    // Left empty when --previous-key is absent. The key is read into a separate variable and
    // copied over only after loading succeeded.
    std::optional<Ed25519PublicKey> previous;
    if (auto file = args.get("--previous-key")) {
      Ed25519PublicKey previousKey{};
      if (!loadSigningPublicKey(*file, previousKey, &error)) return fail(error);
      previous = previousKey;
    }
    if (!resignServerTree(*server, key, days, previous, &error)) return fail(error);
    std::cout << "signed " << (fs::path(*server) / kManifestPath).string() << " again\n";
    return 0;
  }
  // Reached only if a row of kCommands has no branch above, because main turns away unlisted names
  // before calling run.
  return fail("unknown command " + name);
}

// The options that parse accepts for each command. An option is taken to need a value unless it is
// also in kFlags. The --help and -h options are handled before this list is consulted and need no
// entry.
const std::map<std::string, std::vector<std::string>> kOptions = {
    {"keygen", {"-o", "--bits"}},
    {"seal", {"--public-key"}},
    {"archive", {"-o"}},
    {"torrent", {"-o", "--web-seed", "--tracker"}},
    {"filelist", {"-o", "--mask"}},
    {"clonelist", {"-o", "--name", "--public-key"}},
    {"signkey", {"-o"}},
    {"release",
     {"--server", "--public-key", "--base-url", "--program", "--type", "--mask", "--signing-key", "--expires",
      "--delta", "--delta-level", "--delta-window-log", "--tracker"}},
    {"resign", {"--server", "--signing-key", "--expires", "--previous-key"}},
};

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first because the comparisons read argv[1]. A call without a command
  // prints the same help but exits with 2, so a script can tell misuse from help that was asked
  // for.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0)
    return argc < 2 ? (printHelp(), 2) : printHelp();
  const Command* command = findCommand(argv[1]);
  if (command == nullptr)
    return fail(std::string("unknown command ") + argv[1] + " (patchpub --help lists them)");
  Arguments args;
  std::string error;
  // The lookup with at() throws for a missing name, so every row of kCommands must have its row in
  // kOptions.
  if (!parse(argc, argv, kOptions.at(command->name), args, error)) return fail(error);
  // Answered before run checks for required options, so "patchpub release --help" works with
  // nothing else on the line.
  if (args.help) {
    std::cout << "usage: patchpub " << command->usage << "\n\n" << command->help << "\n";
    return 0;
  }
  return run(*command, args);
}
