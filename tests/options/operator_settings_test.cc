#include "options/operator_settings.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/temp_install.h"

namespace {

// A path as a diagnostic shows it: quotes and backslashes escaped (a
// Windows path's separators among them).
std::string shownPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string settingsPath(const TempInstall& install) {
  return install.path("launcher/operator.cfg").string();
}

// Replaces the installation's operator.cfg with text and loads it, so one installation can be
// loaded with several texts in turn. The second argument of load is the folder from which relative
// paths inside the file are resolved, here the installation's root and not the launcher folder
// that holds the file.
OperatorSettings loadText(const TempInstall& install, const std::string& text) {
  install.write("launcher/operator.cfg", text);
  return OperatorSettings::load(settingsPath(install), install.root().string());
}

// Every value, but not the diagnostics: the callers say which lines they expect.
void expectDefaults(const OperatorSettings& s) {
  // A changed default has to be changed here and also in the expected diagnostics, which quote it,
  // such as "using 60" for the stall times or "using 3c5aa5c3" for the mask.
  EXPECT_EQ(s.privateKeyHex, "");
  EXPECT_EQ(s.tokenKey, "");
  EXPECT_EQ(s.fileListMask, OperatorSettings::kDefaultFileListMask);
  // Empty means that crash records are not posted, as the diagnostic for a bad report.server says.
  EXPECT_EQ(s.reportServer, "");
  // The leading dot belongs to the value: the suffix is joined directly to the host label, and a
  // configured suffix without the dot is refused.
  EXPECT_EQ(s.defaultHostSuffix, L".info.example.com");
  // Stops this helper before the list is indexed if the size is wrong. An ASSERT leaves only the
  // function it stands in, so the calling test still goes on to its own checks of the diagnostics.
  ASSERT_EQ(s.dhtRouters.size(), 3u);
  EXPECT_EQ(s.dhtRouters[0].host, "router.bittorrent.com");
  EXPECT_EQ(s.dhtRouters[0].port, 6881);
  EXPECT_EQ(s.dhtRouters[2].host, "router.utorrent.com");
  EXPECT_TRUE(s.dht && s.lsd && s.upnp && s.natpmp);
  EXPECT_EQ(s.fetchStallSeconds, 60);
  EXPECT_EQ(s.fetchMinRateBytes, 1024);
  EXPECT_EQ(s.fetchRateWindowSeconds, 30);
  EXPECT_EQ(s.torrentStallSeconds, 60);
  EXPECT_EQ(s.listenInterfaces, "0.0.0.0:6881");
  EXPECT_TRUE(s.seedWhileOpen);
  EXPECT_TRUE(s.outgoingUtp);
  EXPECT_TRUE(s.preferPeers);
  EXPECT_EQ(s.peerRateFloorKiBs, 256);
  EXPECT_EQ(s.gameRunner, "");
  EXPECT_TRUE(s.gameRunnerArgs.empty());
  EXPECT_EQ(s.peerWaitSeconds, 3);
}

// All the diagnostics in one message, so a failure shows what was produced.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(OperatorSettings, MissingFileGivesDefaults) {
  TempInstall install;
  // Uses a name that is not created, because a TempInstall brings its own launcher/operator.cfg
  // with values that differ from the defaults.
  OperatorSettings s =
      OperatorSettings::load(install.path("launcher/none.cfg").string(), install.root().string());
  expectDefaults(s);
  // An installation that sets nothing is normal, not a problem to log.
  EXPECT_TRUE(s.diagnostics.empty()) << joined(s.diagnostics);
}

// The reader rejects the whole file on any of these, so even the well-formed
// keys in it are not taken, and one line says why.
TEST(OperatorSettings, RejectedFileGivesDefaultsAndOneDiagnostic) {
  // text is the whole file; line is the complete diagnostic, including the line number at which
  // the reader stopped.
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"[torrent]\nlsd = 0\nthis line has no equals sign\n",
       "operator.cfg: the file is rejected as a whole (line 3: '=' character not found in line); "
       "using the default of every key"},
      {"[torrent]\nlsd = 0\n= 5\n",
       "operator.cfg: the file is rejected as a whole (line 3: key expected); using the default of every "
       "key"},
      {"[torrent\nlsd = 0\n",
       "operator.cfg: the file is rejected as a whole (line 1: unmatched '['); using the default of every "
       "key"},
      {"[torrent]\nlsd = 0\nlsd = 1\n",
       "operator.cfg: the file is rejected as a whole (line 3: duplicate key name); "
       "using the default of every key"},
      {"[torrent]\nlsd = 0\n[torrent]\nupnp = 0\n",
       "operator.cfg: the file is rejected as a whole (line 3: duplicate section name); "
       "using the default of every key"},
      // The reader's message does not repeat the line, so a secret on it stays out of the log.
      {"[token]\nkey = SecretKeyOfTwentySevenLtrs\nkey = SecretKeyOfTwentySevenLtrs\n",
       "operator.cfg: the file is rejected as a whole (line 3: duplicate key name); "
       "using the default of every key"},
  };
  for (const Case& c : cases) {
    TempInstall install;
    SCOPED_TRACE(c.text);
    OperatorSettings s = loadText(install, c.text);
    expectDefaults(s);
    // Asserted rather than expected, because the next line indexes the first element and must not
    // run on an empty list.
    ASSERT_EQ(s.diagnostics.size(), 1u) << joined(s.diagnostics);
    EXPECT_EQ(s.diagnostics[0], c.line);
  }
}

// A path that is there but is no readable file is not the silent "no file".
// A folder, a FIFO (never waited on) or a file far larger than any settings
// file in place of operator.cfg: reported, and every key keeps its default.
TEST(OperatorSettings, UnreadableFileIsReported) {
  TempInstall install;
  std::filesystem::create_directories(install.path("launcher/folder.cfg"));
  install.write("launcher/huge.cfg", "[torrent]\nlsd = 0\n" + std::string(2u << 20, ';'));
  std::vector<const char*> names = {"launcher/folder.cfg", "launcher/huge.cfg"};
#if !defined(_WIN32)
  // Windows has no FIFOs.
  ASSERT_EQ(::mkfifo(install.path("launcher/fifo.cfg").c_str(), 0600), 0);
  names.push_back("launcher/fifo.cfg");
#endif
  for (const char* name : names) {
    SCOPED_TRACE(name);
    OperatorSettings s = OperatorSettings::load(install.path(name).string(), install.root().string());
    expectDefaults(s);
    ASSERT_EQ(s.diagnostics.size(), 1u) << joined(s.diagnostics);
    EXPECT_EQ(s.diagnostics[0].rfind("operator.cfg: the file cannot be read (", 0), 0u) << s.diagnostics[0];
  }
}

// Valid values: taken as written, and nothing to report.
TEST(OperatorSettings, EachKeyIsParsed) {
  // text is the whole file and check looks at the fields it should have changed. The loop at the
  // end adds the check common to the rows, that nothing was reported.
  struct Case {
    const char* text;
    std::function<void(const OperatorSettings&)> check;
  };
  // 26 lower-case letters and one capital make exactly 27, the one length a token key may have;
  // both cases of letters are accepted.
  const std::string key27 = "abcdefghijklmnopqrstuvwxyzA";
  // Rows at both ends of a range fix its limits: 1 and 86400 for torrent.stall_seconds, 0 and
  // 1048576 for the minimum rate, 0 and 600 for the peer wait. The values just outside are in
  // BadValueGivesDefaultAndOneDiagnostic, so a changed limit has to be changed in both tables.
  const Case cases[] = {
      {"[seal]\nprivate_key = 30820154020100\n",
       [](auto& s) { EXPECT_EQ(s.privateKeyHex, "30820154020100"); }},
      // Empty means none, as the defaults of these keys do.
      {"[seal]\nprivate_key =\n", [](auto& s) { EXPECT_EQ(s.privateKeyHex, ""); }},
      {"[seal]\nprivate_key_file =\n", [](auto& s) { EXPECT_EQ(s.privateKeyHex, ""); }},
      {"[token]\nkey =\n", [](auto& s) { EXPECT_EQ(s.tokenKey, ""); }},
      {"[report]\nserver =\n", [](auto& s) { EXPECT_EQ(s.reportServer, ""); }},
      {"[token]\nkey = abcdefghijklmnopqrstuvwxyzA\n", [&](auto& s) { EXPECT_EQ(s.tokenKey, key27); }},
      {"[filelist]\nmask = 01a2B3fF\n",
       [](auto& s) {
         // Two digits make one byte, in the order written and in either case: 01 a2 B3 fF becomes
         // 0x01, 0xA2, 0xB3, 0xFF.
         EXPECT_EQ(s.fileListMask, (std::array<uint8_t, 4>{0x01, 0xA2, 0xB3, 0xFF}));
       }},
      {"[report]\nserver = reports.example.net\n",
       [](auto& s) { EXPECT_EQ(s.reportServer, "reports.example.net"); }},
      {"[report]\nserver = 127.0.0.1:8080\n", [](auto& s) { EXPECT_EQ(s.reportServer, "127.0.0.1:8080"); }},
      {"[options]\ndefault_host_suffix = .svc.example.org\n",
       [](auto& s) { EXPECT_EQ(s.defaultHostSuffix, L".svc.example.org"); }},
      {"[torrent]\ndht_routers =\n", [](auto& s) { EXPECT_TRUE(s.dhtRouters.empty()); }},
      {"[torrent]\ndht_routers = 127.0.0.1:6881 , node.example.net:1\n",
       [](auto& s) {
         // The blanks around the comma are dropped, and the list replaces the three default
         // routers instead of adding to them. Port 1 in the second entry is the lowest one
         // accepted.
         ASSERT_EQ(s.dhtRouters.size(), 2u);
         EXPECT_EQ(s.dhtRouters[0].host, "127.0.0.1");
         EXPECT_EQ(s.dhtRouters[0].port, 6881);
         EXPECT_EQ(s.dhtRouters[1].host, "node.example.net");
         EXPECT_EQ(s.dhtRouters[1].port, 1);
       }},
      {"[torrent]\ndht = 0\nlsd = 0\nupnp = 1\nnatpmp = 0\n",
       [](auto& s) {
         // One key is set to 1 between keys set to 0, so a value stored in the neighbouring field
         // would show.
         EXPECT_FALSE(s.dht);
         EXPECT_FALSE(s.lsd);
         EXPECT_TRUE(s.upnp);
         EXPECT_FALSE(s.natpmp);
       }},
      {"[fetch]\nstall_seconds = 5\n", [](auto& s) { EXPECT_EQ(s.fetchStallSeconds, 5); }},
      {"[fetch]\nstall_seconds = 86400\n", [](auto& s) { EXPECT_EQ(s.fetchStallSeconds, 86400); }},
      {"[torrent]\nstall_seconds = 1\n",
       [](auto& s) {
         // stall_seconds exists in both [torrent] and [fetch]. Setting the one must leave the
         // other at its default of 60, which it would not if the section were ignored.
         EXPECT_EQ(s.torrentStallSeconds, 1);
         EXPECT_EQ(s.fetchStallSeconds, 60);
       }},
      {"[torrent]\nstall_seconds = 86400\n", [](auto& s) { EXPECT_EQ(s.torrentStallSeconds, 86400); }},
      // 0 turns the minimum rate off.
      {"[fetch]\nmin_rate_bytes = 0\n", [](auto& s) { EXPECT_EQ(s.fetchMinRateBytes, 0); }},
      {"[fetch]\nmin_rate_bytes = 1048576\nrate_window_seconds = 1\n",
       [](auto& s) {
         // Both rate keys are set together, one at its upper limit and one at its lower limit.
         EXPECT_EQ(s.fetchMinRateBytes, 1048576);
         EXPECT_EQ(s.fetchRateWindowSeconds, 1);
       }},
      {"[fetch]\nrate_window_seconds = 86400\n", [](auto& s) { EXPECT_EQ(s.fetchRateWindowSeconds, 86400); }},
      // Listen interfaces: IPv4, bracketed IPv6 and interface names, port 0
      // to 65535, blanks around entries dropped.
      {"[torrent]\nlisten_interfaces = 127.0.0.1:0\n",
       [](auto& s) { EXPECT_EQ(s.listenInterfaces, "127.0.0.1:0"); }},
      {"[torrent]\nlisten_interfaces = 127.0.0.1:6881 , [::1]:6881,eth0:65535\n",
       [](auto& s) { EXPECT_EQ(s.listenInterfaces, "127.0.0.1:6881,[::1]:6881,eth0:65535"); }},
      {"[torrent]\nlisten_interfaces = [::]:7000\n",
       [](auto& s) { EXPECT_EQ(s.listenInterfaces, "[::]:7000"); }},
      {"[torrent]\nseed_while_open = 0\nprefer_peers = off\npeer_rate_floor_kib_s = 0\n",
       [](auto& s) {
         EXPECT_FALSE(s.seedWhileOpen);
         EXPECT_FALSE(s.preferPeers);
         EXPECT_EQ(s.peerRateFloorKiBs, 0);
       }},
      {"[torrent]\npeer_rate_floor_kib_s = 1048576\n",
       [](auto& s) { EXPECT_EQ(s.peerRateFloorKiBs, 1048576); }},
      // The runner: an absolute path or a bare name; its arguments split at
      // blanks, quotes kept as ordinary characters.
      {"[game]\nrunner = /usr/bin/wine\n",
       [](auto& s) {
         // A runner without runner_args is complete: the arguments are simply empty and nothing is
         // reported.
         EXPECT_EQ(s.gameRunner, "/usr/bin/wine");
         EXPECT_TRUE(s.gameRunnerArgs.empty());
       }},
      {"[game]\nrunner = wine\nrunner_args = --bottle  game\t\"x y\"\n",
       [](auto& s) {
         EXPECT_EQ(s.gameRunner, "wine");
         // The two blanks after --bottle do not produce an empty argument, and the tab separates
         // like a blank. The quotes do not group, so "x y" becomes two arguments, the first
         // starting with a quote and the second ending with one.
         EXPECT_EQ(s.gameRunnerArgs, (std::vector<std::string>{"--bottle", "game", "\"x", "y\""}));
       }},
      {"[game]\nrunner =\n", [](auto& s) { EXPECT_EQ(s.gameRunner, ""); }},
      {"[game]\nrunner = wine\nrunner_args =\n", [](auto& s) { EXPECT_TRUE(s.gameRunnerArgs.empty()); }},
      // Empty arguments without a runner are nothing to report.
      {"[game]\nrunner_args =\n", [](auto& s) { EXPECT_TRUE(s.gameRunnerArgs.empty()); }},
      {"[torrent]\npeer_wait_seconds = 0\n", [](auto& s) { EXPECT_EQ(s.peerWaitSeconds, 0); }},
      {"[torrent]\npeer_wait_seconds = 600\n", [](auto& s) { EXPECT_EQ(s.peerWaitSeconds, 600); }},
  };
  for (const Case& c : cases) {
    TempInstall install;
    SCOPED_TRACE(c.text);
    OperatorSettings s = loadText(install, c.text);
    c.check(s);
    // For rows whose value equals the default, such as an empty private_key or report.server, the
    // field check would pass even if the key had been refused. The empty list of diagnostics is
    // what shows that the value was accepted.
    EXPECT_TRUE(s.diagnostics.empty()) << joined(s.diagnostics);
  }
}

// Every spelling of a switch, on every switch. The defaults are on, so an
// "on" spelling that was not understood would only show as a diagnostic.
TEST(OperatorSettings, SwitchForms) {
  // text is the spelling written to the file, on the switch state it stands for.
  struct Form {
    const char* text;
    bool on;
  };
  // The mixed spellings such as oN and False show that case does not matter. Shortened forms such
  // as y are refused, as the bad-value table shows.
  const Form forms[] = {
      {"1", true},   {"0", false},   {"true", true}, {"false", false}, {"TRUE", true}, {"False", false},
      {"yes", true}, {"no", false},  {"Yes", true},  {"NO", false},    {"on", true},   {"off", false},
      {"ON", true},  {"Off", false}, {"oN", true},   {"OFF", false},
  };
  struct Key {
    const char* name;
    // A pointer to the member, so that one loop can set each switch by name and read its field
    // back. A new switch is covered once it has a row in keys.
    bool OperatorSettings::*field;
  };
  const Key keys[] = {{"dht", &OperatorSettings::dht},
                      {"lsd", &OperatorSettings::lsd},
                      {"upnp", &OperatorSettings::upnp},
                      {"natpmp", &OperatorSettings::natpmp},
                      {"seed_while_open", &OperatorSettings::seedWhileOpen},
                      {"prefer_peers", &OperatorSettings::preferPeers},
                      {"outgoing_utp", &OperatorSettings::outgoingUtp}};
  for (const Key& key : keys) {
    for (const Form& form : forms) {
      TempInstall install;
      // The file sets just this one switch. Seven switches in sixteen spellings give 112 loads,
      // each in its own installation.
      std::string text = std::string("[torrent]\n") + key.name + " = " + form.text + "\n";
      SCOPED_TRACE(text);
      OperatorSettings s = loadText(install, text);
      // Member access binds tighter than the pointer-to-member operator, so this reads the field
      // that key.field points to within s.
      EXPECT_EQ(s.*key.field, form.on);
      EXPECT_TRUE(s.diagnostics.empty()) << joined(s.diagnostics);
      // The other switches keep their default.
      for (const Key& other : keys) {
        // Catches a key that is wired to the wrong field or changes two at once. With dht = off,
        // for example, only dht may be false; a key that also cleared lsd would fail here and not
        // in the check above.
        if (other.field != key.field) {
          EXPECT_EQ(s.*other.field, OperatorSettings{}.*other.field) << other.name;
        }
      }
    }
  }
}

// A value that is present but not taken: the key's default, every other
// value its default too, and exactly one line naming the key, the value (or
// "(hidden)" for a secret) and the default taken.
TEST(OperatorSettings, BadValueGivesDefaultAndOneDiagnostic) {
  // The default of a switch is printed as 1, not in the spelling the file used. The leading blank
  // is needed because the rows join this text directly to the quoted value.
  const std::string notSwitch = " is not a switch (1/0, true/false, yes/no, on/off); using 1";
  // Fits both stall_seconds keys because each defaults to 60 and takes the same range. The rate
  // window defaults to 30 and the peer wait has its own range, so their rows spell the message
  // out.
  const std::string notSeconds = " is not a whole number from 1 to 86400; using 60";
  // Ends with the default of listen_interfaces, so the rows using it also check that the default
  // is printed as it would be written in the file.
  const std::string notListen =
      " is not a comma-separated list of address:port (IPv4 address, [IPv6 address] or interface name; port "
      "0 "
      "to 65535); using 0.0.0.0:6881";
  // The default list in the form the diagnostic prints it: host:port entries joined with a comma
  // and a blank, in the order of dhtRouters.
  const std::string defaultRouters =
      "router.bittorrent.com:6881, dht.transmissionbt.com:6881, router.utorrent.com:6881";
  struct Case {
    // The whole file, with one faulty key in it, so that exactly one diagnostic can be expected.
    std::string text;
    std::string line;
    // The secret in the file, which the line must not contain; empty when none.
    std::string secret;
  };
  const Case cases[] = {
      // Switches.
      {"[torrent]\ndht = maybe\n", "operator.cfg: torrent.dht = \"maybe\"" + notSwitch, ""},
      {"[torrent]\nlsd = 00\n", "operator.cfg: torrent.lsd = \"00\"" + notSwitch, ""},
      {"[torrent]\nupnp =\n", "operator.cfg: torrent.upnp = \"\"" + notSwitch, ""},
      {"[torrent]\nnatpmp = 2\n", "operator.cfg: torrent.natpmp = \"2\"" + notSwitch, ""},
      {"[torrent]\ndht = y\n", "operator.cfg: torrent.dht = \"y\"" + notSwitch, ""},
      {"[torrent]\ndht = disabled\n", "operator.cfg: torrent.dht = \"disabled\"" + notSwitch, ""},
      // A comment after a value is part of the value.
      {"[torrent]\nlsd = 0 ; off\n", "operator.cfg: torrent.lsd = \"0 ; off\"" + notSwitch, ""},
      // Quotes are part of the value too; they are escaped in the line.
      {"[torrent]\nlsd = \"0\"\n", "operator.cfg: torrent.lsd = \"\\\"0\\\"\"" + notSwitch, ""},
      // Control characters and bytes beyond ASCII are escaped, long values cut.
      {"[torrent]\nlsd = o\tf\xc3\xa9\n", "operator.cfg: torrent.lsd = \"o\\x09f\\xc3\\xa9\"" + notSwitch,
       ""},
      {"[torrent]\nlsd = " + std::string(70, 'x') + "\n",
       "operator.cfg: torrent.lsd = \"" + std::string(64, 'x') + "...\"" + notSwitch, ""},
      // Numbers.
      {"[fetch]\nstall_seconds = 0\n", "operator.cfg: fetch.stall_seconds = \"0\"" + notSeconds, ""},
      {"[fetch]\nstall_seconds = -3\n", "operator.cfg: fetch.stall_seconds = \"-3\"" + notSeconds, ""},
      {"[fetch]\nstall_seconds = 12s\n", "operator.cfg: fetch.stall_seconds = \"12s\"" + notSeconds, ""},
      {"[fetch]\nstall_seconds = 99999999999\n",
       "operator.cfg: fetch.stall_seconds = \"99999999999\"" + notSeconds, ""},
      {"[fetch]\nstall_seconds = 86401\n", "operator.cfg: fetch.stall_seconds = \"86401\"" + notSeconds, ""},
      {"[fetch]\nstall_seconds =\n", "operator.cfg: fetch.stall_seconds = \"\"" + notSeconds, ""},
      {"[torrent]\nstall_seconds = 0\n", "operator.cfg: torrent.stall_seconds = \"0\"" + notSeconds, ""},
      {"[torrent]\nstall_seconds = ten\n", "operator.cfg: torrent.stall_seconds = \"ten\"" + notSeconds, ""},
      {"[torrent]\nseed_while_open = 2\n", "operator.cfg: torrent.seed_while_open = \"2\"" + notSwitch, ""},
      {"[torrent]\nprefer_peers = maybe\n", "operator.cfg: torrent.prefer_peers = \"maybe\"" + notSwitch, ""},
      {"[torrent]\npeer_rate_floor_kib_s = -1\n",
       "operator.cfg: torrent.peer_rate_floor_kib_s = \"-1\" is not a whole number from 0 to 1048576; using "
       "256",
       ""},
      {"[torrent]\npeer_rate_floor_kib_s = 1M\n",
       "operator.cfg: torrent.peer_rate_floor_kib_s = \"1M\" is not a whole number from 0 to 1048576; using "
       "256",
       ""},
      {"[torrent]\npeer_wait_seconds = 601\n",
       "operator.cfg: torrent.peer_wait_seconds = \"601\" is not a whole number from 0 to 600; using 3", ""},
      // Listen interfaces.
      {"[torrent]\nlisten_interfaces = 127.0.0.1\n",
       "operator.cfg: torrent.listen_interfaces = \"127.0.0.1\"" + notListen, ""},
      {"[torrent]\nlisten_interfaces =\n", "operator.cfg: torrent.listen_interfaces = \"\"" + notListen, ""},
      {"[torrent]\nlisten_interfaces = 127.0.0.1:6881,\n",
       "operator.cfg: torrent.listen_interfaces = \"127.0.0.1:6881,\"" + notListen, ""},
      {"[torrent]\nlisten_interfaces = 127.0.0.1:65536\n",
       "operator.cfg: torrent.listen_interfaces = \"127.0.0.1:65536\"" + notListen, ""},
      {"[torrent]\nlisten_interfaces = 127.0.0.300:6881\n",
       "operator.cfg: torrent.listen_interfaces = \"127.0.0.300:6881\"" + notListen, ""},
      {"[torrent]\nlisten_interfaces = ::1:6881\n",
       "operator.cfg: torrent.listen_interfaces = \"::1:6881\"" + notListen, ""},
      {"[torrent]\nlisten_interfaces = [::g]:6881\n",
       "operator.cfg: torrent.listen_interfaces = \"[::g]:6881\"" + notListen, ""},
      {"[torrent]\nlisten_interfaces = eth 0:6881\n",
       "operator.cfg: torrent.listen_interfaces = \"eth 0:6881\"" + notListen, ""},
      {"[torrent]\nlisten_interfaces = 0.0.0.0:6881s\n",
       "operator.cfg: torrent.listen_interfaces = \"0.0.0.0:6881s\"" + notListen, ""},
      {"[fetch]\nmin_rate_bytes = -1\n",
       "operator.cfg: fetch.min_rate_bytes = \"-1\" is not a whole number from 0 to 1048576; using 1024", ""},
      {"[fetch]\nmin_rate_bytes = 1048577\n",
       "operator.cfg: fetch.min_rate_bytes = \"1048577\" is not a whole number from 0 to 1048576; using 1024",
       ""},
      {"[fetch]\nmin_rate_bytes = 1k\n",
       "operator.cfg: fetch.min_rate_bytes = \"1k\" is not a whole number from 0 to 1048576; using 1024", ""},
      {"[fetch]\nrate_window_seconds = 0\n",
       "operator.cfg: fetch.rate_window_seconds = \"0\" is not a whole number from 1 to 86400; using 30", ""},
      {"[fetch]\nrate_window_seconds = 86401\n",
       "operator.cfg: fetch.rate_window_seconds = \"86401\" is not a whole number from 1 to 86400; using 30",
       ""},
      {"[fetch]\nrate_window_seconds =\n",
       "operator.cfg: fetch.rate_window_seconds = \"\" is not a whole number from 1 to 86400; using 30", ""},
      // The file-list mask.
      {"[filelist]\nmask = 01a2B3f\n",
       "operator.cfg: filelist.mask = \"01a2B3f\" is not exactly 8 hexadecimal digits; using 3c5aa5c3", ""},
      {"[filelist]\nmask = 01a2B3fF00\n",
       "operator.cfg: filelist.mask = \"01a2B3fF00\" is not exactly 8 hexadecimal digits; using 3c5aa5c3",
       ""},
      {"[filelist]\nmask = 0xa2B3fF\n",
       "operator.cfg: filelist.mask = \"0xa2B3fF\" is not exactly 8 hexadecimal digits; using 3c5aa5c3", ""},
      // Hosts.
      {"[report]\nserver = 127.0.0.1:99999\n",
       "operator.cfg: report.server = \"127.0.0.1:99999\" is not host or host:port (port 1 to 65535); "
       "using none (crash records are not posted)",
       ""},
      {"[report]\nserver = http://x/\n",
       "operator.cfg: report.server = \"http://x/\" is not host or host:port (port 1 to 65535); "
       "using none (crash records are not posted)",
       ""},
      {"[options]\ndefault_host_suffix = svc.example.org\n",
       "operator.cfg: options.default_host_suffix = \"svc.example.org\" is not a host-name suffix beginning "
       "with a dot; using .info.example.com",
       ""},
      {"[torrent]\ndht_routers = 127.0.0.1:6881, nonsense\n",
       "operator.cfg: torrent.dht_routers = \"127.0.0.1:6881, nonsense\" has an entry that is not host:port "
       "with a port from 1 to 65535 (\"nonsense\"); using " +
           defaultRouters,
       ""},
      {"[torrent]\ndht_routers = 127.0.0.1:0\n",
       "operator.cfg: torrent.dht_routers = \"127.0.0.1:0\" has an entry that is not host:port with a port "
       "from 1 to 65535 (\"127.0.0.1:0\"); using " +
           defaultRouters,
       ""},
      // Secrets: the line says "(hidden)" and never holds the value.
      {"[seal]\nprivate_key = 3082zz\n",
       "operator.cfg: seal.private_key = (hidden) is not hexadecimal text (an even number of hex digits); "
       "using none",
       "3082zz"},
      {"[seal]\nprivate_key = 308\n",
       "operator.cfg: seal.private_key = (hidden) is not hexadecimal text (an even number of hex digits); "
       "using none",
       "308"},
      {"[token]\nkey = abcdefghijklmnopqrstuvwxyz\n",
       "operator.cfg: token.key = (hidden) is not exactly 27 ASCII letters; using none",
       "abcdefghijklmnopqrstuvwxyz"},
      {"[token]\nkey = abcdefghijklmnopqrstuvwxy1A\n",
       "operator.cfg: token.key = (hidden) is not exactly 27 ASCII letters; using none",
       "abcdefghijklmnopqrstuvwxy1A"},
      // The key file's path is not secret; its contents are.
      {"[seal]\nprivate_key_file = keys/bad.hex\n",
       "operator.cfg: seal.private_key_file = \"keys/bad.hex\" does not hold hexadecimal text (an even "
       "number "
       "of hex digits); using none",
       "not hex"},
      // The runner: a relative path with a folder would be found from the
      // current folder, the installation.
      {"[game]\nrunner = bin/wine\n",
       "operator.cfg: game.runner = \"bin/wine\" is neither an absolute path nor a bare program name looked "
       "up on PATH; using none",
       ""},
      {"[game]\nrunner = ./wine\nrunner_args = -x\n",
       "operator.cfg: game.runner = \"./wine\" is neither an absolute path nor a bare program name looked "
       "up on PATH; using none",
       ""},
      {"[game]\nrunner_args = --bottle game\n",
       "operator.cfg: game.runner_args = \"--bottle game\" is not used because game.runner is not set", ""},
  };
  for (const Case& c : cases) {
    TempInstall install;
    // Used by the private_key_file row alone; the other rows never name it. The first words of its
    // contents are that row's secret, so they must not reach the diagnostic.
    install.write("keys/bad.hex", "not hex\n");
    SCOPED_TRACE(c.text);
    OperatorSettings s = loadText(install, c.text);
    // Checks the faulty key and the rest together: the refused value must leave no trace in its
    // own field or in another one.
    expectDefaults(s);
    ASSERT_EQ(s.diagnostics.size(), 1u) << joined(s.diagnostics);
    EXPECT_EQ(s.diagnostics[0], c.line);
    // Rows without a secret have to be skipped, because searching for an empty string succeeds at
    // position 0 and the check would fail.
    if (!c.secret.empty()) {
      // The comparison above already fixes the text. This check guards the table itself: it fails
      // if an expected line is ever written with the secret in it.
      EXPECT_EQ(s.diagnostics[0].find(c.secret), std::string::npos) << s.diagnostics[0];
    }
  }
}

// A key the launcher does not read leaves every value at its default and is
// named in one line: a misspelt name would otherwise pass for a setting.
TEST(OperatorSettings, UnknownKeyIsReported) {
  // text is the whole file and line the full diagnostic expected for its one unread key.
  struct Case {
    const char* text;
    const char* line;
    // The value that must not appear, for names that may hold a secret.
    const char* secret;
  };
  // A value is hidden if its section is seal or token, whatever the key is called, and also if the
  // key is private_key in a section that is not known, as in [Seal], or in none. Elsewhere the
  // value is quoted, even when empty. A key before the first section is named without a section
  // and has its own wording. In that row stall_seconds = 60 repeats the default, so the check for
  // defaults still holds.
  const Case cases[] = {
      {"[torrent]\ndth = 0\n", "operator.cfg: torrent.dth = \"0\" is not a key the launcher reads; ignored",
       ""},
      {"[fetch]\nstall = 5\n", "operator.cfg: fetch.stall = \"5\" is not a key the launcher reads; ignored",
       ""},
      // Section and key names are case-sensitive.
      {"[Torrent]\nlsd = 0\n", "operator.cfg: Torrent.lsd = \"0\" is not a key the launcher reads; ignored",
       ""},
      {"[torrent]\nLSD = off\n",
       "operator.cfg: torrent.LSD = \"off\" is not a key the launcher reads; ignored", ""},
      {"[extra]\nnote =\n", "operator.cfg: extra.note = \"\" is not a key the launcher reads; ignored", ""},
      {"lsd = 0\n[fetch]\nstall_seconds = 60\n",
       "operator.cfg: lsd = \"0\" is outside any section, so the launcher does not read it; ignored", ""},
      // Misspelt secrets, and keys in the sections of secrets, keep their values hidden.
      {"[seal]\nprivat_key = 3082abcdef\n",
       "operator.cfg: seal.privat_key = (hidden) is not a key the launcher reads; ignored", "3082abcdef"},
      {"[token]\ntoken = ExampleKeyOfTwentySevenLtrs\n",
       "operator.cfg: token.token = (hidden) is not a key the launcher reads; ignored",
       "ExampleKeyOfTwentySevenLtrs"},
      {"[seal]\nprivate = 3082abcdef\n",
       "operator.cfg: seal.private = (hidden) is not a key the launcher reads; ignored", "3082abcdef"},
      {"[Seal]\nprivate_key = 3082abcdef\n",
       "operator.cfg: Seal.private_key = (hidden) is not a key the launcher reads; ignored", "3082abcdef"},
      {"private_key = 3082abcdef\n",
       "operator.cfg: private_key = (hidden) is outside any section, so the launcher does not read it; "
       "ignored",
       "3082abcdef"},
  };
  for (const Case& c : cases) {
    TempInstall install;
    SCOPED_TRACE(c.text);
    OperatorSettings s = loadText(install, c.text);
    expectDefaults(s);
    ASSERT_EQ(s.diagnostics.size(), 1u) << joined(s.diagnostics);
    EXPECT_EQ(s.diagnostics[0], c.line);
    // An empty C string marks a row with nothing to hide; it has to be skipped for the same reason
    // as in the previous test, as an empty text is found anywhere.
    if (*c.secret != '\0') {
      EXPECT_EQ(s.diagnostics[0].find(c.secret), std::string::npos) << s.diagnostics[0];
    }
  }
}

// A malformed value loses only its own key; each problem is one line.
TEST(OperatorSettings, MalformedValueKeepsOtherKeys) {
  TempInstall install;
  // Three faults (lsd = maybe, the unknown dth and a token key of five letters) are mixed with
  // three good values, in three sections.
  OperatorSettings s = loadText(install,
                                "[torrent]\nlsd = maybe\nupnp = 0\nnatpmp = Off\ndth = 1\n"
                                "[fetch]\nstall_seconds = 7\n[token]\nkey = short\n");
  // On because it is the default, not because of the file; the good values around it, before and
  // after the unknown key, are still taken.
  EXPECT_TRUE(s.lsd);
  EXPECT_FALSE(s.upnp);
  EXPECT_FALSE(s.natpmp);
  EXPECT_EQ(s.fetchStallSeconds, 7);
  EXPECT_EQ(s.tokenKey, "");
  ASSERT_EQ(s.diagnostics.size(), 3u) << joined(s.diagnostics);
  // The lines do not follow the order of the file: the token key stands last in the text but is
  // reported first. Keys the launcher knows come before the unknown one, so dth is last although
  // it stands in the middle of the file.
  EXPECT_EQ(s.diagnostics[0],
            "operator.cfg: token.key = (hidden) is not exactly 27 ASCII letters; using none");
  EXPECT_EQ(
      s.diagnostics[1],
      "operator.cfg: torrent.lsd = \"maybe\" is not a switch (1/0, true/false, yes/no, on/off); using 1");
  EXPECT_EQ(s.diagnostics[2], "operator.cfg: torrent.dth = \"1\" is not a key the launcher reads; ignored");
}

TEST(OperatorSettings, PrivateKeyFile) {
  TempInstall install;
  install.write("keys/seal.hex", "  0a0B0c\n");
  std::string absolute = install.path("keys/seal.hex").string();
  std::string missing = install.path("keys/missing.hex").string();
  struct Case {
    std::string text;
    std::string expected;
    // The one diagnostic expected; empty when none.
    std::string line;
  };
  const Case cases[] = {
      {"[seal]\nprivate_key_file = keys/seal.hex\n", "0a0B0c", ""},
      {"[seal]\nprivate_key_file = " + absolute + "\n", "0a0B0c", ""},
      {"[seal]\nprivate_key_file = keys/missing.hex\n", "",
       "operator.cfg: seal.private_key_file = \"keys/missing.hex\" cannot be read (\"" + shownPath(missing) +
           "\"); using none"},
      // The inline key wins over the file, and the line says the file is not read.
      {"[seal]\nprivate_key = ffee\nprivate_key_file = keys/seal.hex\n", "ffee",
       "operator.cfg: seal.private_key_file = \"keys/seal.hex\" is not read because seal.private_key is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    install.write("launcher/operator.cfg", c.text);
    // The base folder, not the current directory, anchors a relative path.
    TempInstall elsewhere;
    OperatorSettings s = OperatorSettings::load(settingsPath(install), install.root().string());
    EXPECT_EQ(s.privateKeyHex, c.expected);
    if (c.line.empty()) {
      EXPECT_TRUE(s.diagnostics.empty()) << joined(s.diagnostics);
    } else {
      ASSERT_EQ(s.diagnostics.size(), 1u) << joined(s.diagnostics);
      EXPECT_EQ(s.diagnostics[0], c.line);
    }
  }
}

// A key file is judged before it is opened: a FIFO (opening it would wait
// for a writer), a device (/dev/zero never ends), a folder and a file past
// the cap are refused unread, each with one line; a file at the cap is read.
TEST(OperatorSettings, PrivateKeyFileMustBeASmallRegularFile) {
  constexpr size_t kCap = OperatorSettings::kMaxPrivateKeyFileBytes;
  ASSERT_EQ(kCap, 65536u);
  TempInstall install;
  install.write("keys/at-cap.hex", std::string(kCap - 2, 'a') + "\n\n");
  install.write("keys/over-cap.hex", std::string(kCap, 'a') + "\n");
  install.write("keys/big.hex", std::string(1 << 20, 'b'));
  const std::string fifo = install.path("keys/pipe").string();
#if !defined(_WIN32)
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  auto line = [&](const std::string& written, const std::string& absolute, const std::string& problem) {
    return "operator.cfg: seal.private_key_file = \"" + written + "\" " + problem + " (\"" +
           shownPath(absolute) + "\"); using none";
  };
  const std::string tooLarge = "is larger than 65536 bytes";
  struct Case {
    std::string file;  // as written in operator.cfg
    std::string expected;
    std::string line;  // the one diagnostic; empty: none
  };
  const Case cases[] = {
    {"keys/at-cap.hex", std::string(kCap - 2, 'a'), ""},
    {"keys/over-cap.hex", "",
     line("keys/over-cap.hex", install.path("keys/over-cap.hex").string(), tooLarge)},
    {"keys/big.hex", "", line("keys/big.hex", install.path("keys/big.hex").string(), tooLarge)},
#if !defined(_WIN32)
    // No FIFOs or /dev on Windows.
    {"keys/pipe", "", line("keys/pipe", fifo, "is not a regular file")},
    {"/dev/zero", "", line("/dev/zero", "/dev/zero", "is not a regular file")},
#endif
    {"keys", "", line("keys", install.path("keys").string(), "is not a regular file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    install.write("launcher/operator.cfg", "[seal]\nprivate_key_file = " + c.file + "\n");
    auto loading = std::async(std::launch::async, [&] {
      return OperatorSettings::load(settingsPath(install), install.root().string());
    });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the settings reader waits on the file";
#if !defined(_WIN32)
      // A reader blocked in opening the FIFO goes on once a writer comes.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
#endif
    }
    OperatorSettings s = loading.get();
    EXPECT_EQ(s.privateKeyHex, c.expected);
    if (c.line.empty()) {
      EXPECT_TRUE(s.diagnostics.empty()) << joined(s.diagnostics);
    } else {
      ASSERT_EQ(s.diagnostics.size(), 1u) << joined(s.diagnostics);
      EXPECT_EQ(s.diagnostics[0], c.line);
    }
  }
}

// The example of the operator documentation, every key at once.
TEST(OperatorSettings, FullFile) {
  TempInstall install;
  // The key lies below launcher and the setting names it as launcher/keys/seal.hex, because
  // relative paths start at the installation's root and not at the folder of operator.cfg.
  install.write("launcher/keys/seal.hex", "3082abcd\n");
  // Also covers what the short texts of the other tests leave out: a comment as the first line,
  // blank lines between sections, and all the sections in one file.
  OperatorSettings s =
      loadText(install,
               "; launcher/operator.cfg\n"
               "[seal]\nprivate_key_file = launcher/keys/seal.hex\n\n"
               "[token]\nkey = ExampleKeyOfTwentySevenLtrs\n\n"
               "[filelist]\nmask = 5ac33ca5\n\n"
               "[report]\nserver = reports.example.net:8080\n\n"
               "[options]\ndefault_host_suffix = .info.example.net\n\n"
               "[torrent]\ndht_routers = router.example.net:6881, 203.0.113.7:6881\n"
               "dht = on\nlsd = off\nupnp = on\nnatpmp = on\nseed_while_open = 1\nprefer_peers = 1\n"
               "listen_interfaces = 0.0.0.0:6881\npeer_rate_floor_kib_s = 256\nstall_seconds = 120\n\n"
               "[fetch]\nstall_seconds = 60\nmin_rate_bytes = 1024\nrate_window_seconds = 30\n\n"
               "[game]\nrunner = wine\nrunner_args =\n");
  EXPECT_EQ(s.privateKeyHex, "3082abcd");
  EXPECT_EQ(s.tokenKey, "ExampleKeyOfTwentySevenLtrs");
  // The four bytes differ from the default mask 3c5aa5c3, so a mask that was ignored would fail
  // here.
  EXPECT_EQ(s.fileListMask, (std::array<uint8_t, 4>{0x5A, 0xC3, 0x3C, 0xA5}));
  EXPECT_EQ(s.reportServer, "reports.example.net:8080");
  EXPECT_EQ(s.defaultHostSuffix, L".info.example.net");
  // Two routers and not five: the list in the file replaces the built-in one.
  ASSERT_EQ(s.dhtRouters.size(), 2u);
  EXPECT_EQ(s.dhtRouters[1].host, "203.0.113.7");
  EXPECT_TRUE(s.dht);
  // lsd is the one switch set to off in this file, so it shows that the switches are read and not
  // just left at their defaults.
  EXPECT_FALSE(s.lsd);
  EXPECT_TRUE(s.upnp && s.natpmp);
  // Differs from the 60 of the [fetch] key with the same name, so the two values cannot be mixed
  // up unnoticed.
  EXPECT_EQ(s.torrentStallSeconds, 120);
  EXPECT_EQ(s.fetchStallSeconds, 60);
  EXPECT_EQ(s.gameRunner, "wine");
  EXPECT_TRUE(s.gameRunnerArgs.empty());
  EXPECT_TRUE(s.diagnostics.empty()) << joined(s.diagnostics);
}

// The installation's instance reads launcher/operator.cfg of the current
// directory; the test installation's file switches the outward-reaching
// torrent features off, and is clean.
TEST(OperatorSettings, InstanceReadsInstallation) {
  // Has to be constructed before the first call of instance(), which takes no path and reads the
  // file of whatever the current directory is at that time.
  TempInstall install;
  const OperatorSettings& s = OperatorSettings::instance();
  // Empty because the installation's file says so; the default would be three routers, so this
  // also proves that the file was found.
  EXPECT_TRUE(s.dhtRouters.empty());
  EXPECT_FALSE(s.lsd);
  EXPECT_FALSE(s.upnp);
  EXPECT_FALSE(s.natpmp);
  // Loopback only, and port 0 lets the system pick a free port, so tests running side by side do
  // not compete for a fixed one.
  EXPECT_EQ(s.listenInterfaces, "127.0.0.1:0");
  EXPECT_TRUE(s.diagnostics.empty()) << joined(s.diagnostics);
  // A second call must return the very same object, so references kept from an earlier call refer
  // to the settings in use.
  EXPECT_EQ(&s, &OperatorSettings::instance());
}

}  // namespace
