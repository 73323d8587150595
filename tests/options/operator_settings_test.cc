#include "options/operator_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/temp_install.h"

namespace {

std::string settingsPath(const TempInstall& install) {
  return install.path("launcher/operator.cfg").string();
}

OperatorSettings loadText(const TempInstall& install, const std::string& text) {
  install.write("launcher/operator.cfg", text);
  return OperatorSettings::load(settingsPath(install), install.root().string());
}

void expectDefaults(const OperatorSettings& s) {
  OperatorSettings fresh;
  EXPECT_EQ(s.privateKeyHex, "");
  EXPECT_EQ(s.tokenKey, "");
  EXPECT_EQ(s.fileListMask, OperatorSettings::kDefaultFileListMask);
  EXPECT_EQ(s.reportServer, "");
  EXPECT_EQ(s.defaultHostSuffix, L".info.example.com");
  ASSERT_EQ(s.dhtRouters.size(), 3u);
  EXPECT_EQ(s.dhtRouters[0].host, fresh.dhtRouters[0].host);
  EXPECT_EQ(s.dhtRouters[0].port, 6881);
  EXPECT_TRUE(s.dht && s.lsd && s.upnp && s.natpmp);
  EXPECT_EQ(s.fetchStallSeconds, 60);
}

TEST(OperatorSettings, MissingFileGivesDefaults) {
  TempInstall install;
  expectDefaults(OperatorSettings::load(install.path("launcher/none.cfg").string(), install.root().string()));
}

// The reader rejects the whole file on any of these, so even the well-formed
// keys in it are not taken.
TEST(OperatorSettings, MalformedFileGivesDefaults) {
  const char* files[] = {
      "[torrent]\nlsd = 0\nthis line has no equals sign\n",
      "[torrent]\nlsd = 0\n= 5\n",
      "[torrent\nlsd = 0\n",
      "[torrent]\nlsd = 0\nlsd = 1\n",
      "[torrent]\nlsd = 0\n[torrent]\nupnp = 0\n",
  };
  for (const char* text : files) {
    TempInstall install;
    SCOPED_TRACE(text);
    expectDefaults(loadText(install, text));
  }
}

TEST(OperatorSettings, EachKeyIsParsed) {
  struct Case {
    const char* text;
    std::function<void(const OperatorSettings&)> check;
  };
  const std::string key27 = "abcdefghijklmnopqrstuvwxyzA";
  const Case cases[] = {
      {"[seal]\nprivate_key = 30820154020100\n",
       [](auto& s) { EXPECT_EQ(s.privateKeyHex, "30820154020100"); }},
      {"[seal]\nprivate_key = 3082zz\n", [](auto& s) { EXPECT_EQ(s.privateKeyHex, ""); }},
      {"[seal]\nprivate_key = 308\n", [](auto& s) { EXPECT_EQ(s.privateKeyHex, ""); }},
      {"[token]\nkey = abcdefghijklmnopqrstuvwxyzA\n", [&](auto& s) { EXPECT_EQ(s.tokenKey, key27); }},
      {"[token]\nkey = abcdefghijklmnopqrstuvwxyz\n", [](auto& s) { EXPECT_EQ(s.tokenKey, ""); }},
      {"[token]\nkey = abcdefghijklmnopqrstuvwxy1A\n", [](auto& s) { EXPECT_EQ(s.tokenKey, ""); }},
      {"[filelist]\nmask = 01a2B3fF\n",
       [](auto& s) {
         EXPECT_EQ(s.fileListMask, (std::array<uint8_t, 4>{0x01, 0xA2, 0xB3, 0xFF}));
       }},
      {"[filelist]\nmask = 01a2B3f\n",
       [](auto& s) { EXPECT_EQ(s.fileListMask, OperatorSettings::kDefaultFileListMask); }},
      {"[filelist]\nmask = 01a2B3fF00\n",
       [](auto& s) { EXPECT_EQ(s.fileListMask, OperatorSettings::kDefaultFileListMask); }},
      {"[filelist]\nmask = 0xa2B3fF\n",
       [](auto& s) { EXPECT_EQ(s.fileListMask, OperatorSettings::kDefaultFileListMask); }},
      {"[report]\nserver = reports.example.net\n",
       [](auto& s) { EXPECT_EQ(s.reportServer, "reports.example.net"); }},
      {"[report]\nserver = 127.0.0.1:8080\n", [](auto& s) { EXPECT_EQ(s.reportServer, "127.0.0.1:8080"); }},
      {"[report]\nserver = 127.0.0.1:99999\n", [](auto& s) { EXPECT_EQ(s.reportServer, ""); }},
      {"[report]\nserver = http://x/\n", [](auto& s) { EXPECT_EQ(s.reportServer, ""); }},
      {"[options]\ndefault_host_suffix = .svc.example.org\n",
       [](auto& s) { EXPECT_EQ(s.defaultHostSuffix, L".svc.example.org"); }},
      {"[options]\ndefault_host_suffix = svc.example.org\n",
       [](auto& s) { EXPECT_EQ(s.defaultHostSuffix, L".info.example.com"); }},
      {"[torrent]\ndht_routers =\n", [](auto& s) { EXPECT_TRUE(s.dhtRouters.empty()); }},
      {"[torrent]\ndht_routers = 127.0.0.1:6881 , node.example.net:1\n",
       [](auto& s) {
         ASSERT_EQ(s.dhtRouters.size(), 2u);
         EXPECT_EQ(s.dhtRouters[0].host, "127.0.0.1");
         EXPECT_EQ(s.dhtRouters[0].port, 6881);
         EXPECT_EQ(s.dhtRouters[1].host, "node.example.net");
         EXPECT_EQ(s.dhtRouters[1].port, 1);
       }},
      {"[torrent]\ndht_routers = 127.0.0.1:6881, nonsense\n",
       [](auto& s) { EXPECT_EQ(s.dhtRouters.size(), 3u); }},
      {"[torrent]\ndht_routers = 127.0.0.1:0\n", [](auto& s) { EXPECT_EQ(s.dhtRouters.size(), 3u); }},
      {"[torrent]\ndht = 0\nlsd = 0\nupnp = 1\nnatpmp = 0\n",
       [](auto& s) {
         EXPECT_FALSE(s.dht);
         EXPECT_FALSE(s.lsd);
         EXPECT_TRUE(s.upnp);
         EXPECT_FALSE(s.natpmp);
       }},
      {"[torrent]\ndht = no\nlsd = 00\nupnp =\nnatpmp = 2\n",
       [](auto& s) { EXPECT_TRUE(s.dht && s.lsd && s.upnp && s.natpmp); }},
      {"[fetch]\nstall_seconds = 5\n", [](auto& s) { EXPECT_EQ(s.fetchStallSeconds, 5); }},
      {"[fetch]\nstall_seconds = 0\n", [](auto& s) { EXPECT_EQ(s.fetchStallSeconds, 60); }},
      {"[fetch]\nstall_seconds = -3\n", [](auto& s) { EXPECT_EQ(s.fetchStallSeconds, 60); }},
      {"[fetch]\nstall_seconds = 12s\n", [](auto& s) { EXPECT_EQ(s.fetchStallSeconds, 60); }},
      {"[fetch]\nstall_seconds = 99999999999\n", [](auto& s) { EXPECT_EQ(s.fetchStallSeconds, 60); }},
  };
  for (const Case& c : cases) {
    TempInstall install;
    SCOPED_TRACE(c.text);
    c.check(loadText(install, c.text));
  }
}

// A malformed value loses only its own key.
TEST(OperatorSettings, MalformedValueKeepsOtherKeys) {
  TempInstall install;
  OperatorSettings s = loadText(install, "[torrent]\nlsd = maybe\nupnp = 0\n[fetch]\nstall_seconds = 7\n");
  EXPECT_TRUE(s.lsd);
  EXPECT_FALSE(s.upnp);
  EXPECT_EQ(s.fetchStallSeconds, 7);
}

TEST(OperatorSettings, PrivateKeyFile) {
  TempInstall install;
  install.write("keys/seal.hex", "  0a0B0c\n");
  std::string absolute = install.path("keys/seal.hex").string();
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"[seal]\nprivate_key_file = keys/seal.hex\n", "0a0B0c"},
      {"[seal]\nprivate_key_file = " + absolute + "\n", "0a0B0c"},
      {"[seal]\nprivate_key_file = keys/missing.hex\n", ""},
      // The inline key wins over the file.
      {"[seal]\nprivate_key = ffee\nprivate_key_file = keys/seal.hex\n", "ffee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    install.write("launcher/operator.cfg", c.text);
    // The base folder, not the current directory, anchors a relative path.
    TempInstall elsewhere;
    EXPECT_EQ(OperatorSettings::load(settingsPath(install), install.root().string()).privateKeyHex,
              c.expected);
  }
  install.write("keys/bad.hex", "not hex\n");
  install.write("launcher/operator.cfg", "[seal]\nprivate_key_file = keys/bad.hex\n");
  EXPECT_EQ(OperatorSettings::load(settingsPath(install), install.root().string()).privateKeyHex, "");
}

// The example of the operator documentation, every key at once.
TEST(OperatorSettings, FullFile) {
  TempInstall install;
  install.write("launcher/keys/seal.hex", "3082abcd\n");
  OperatorSettings s = loadText(install,
                                "; launcher/operator.cfg\n"
                                "[seal]\nprivate_key_file = launcher/keys/seal.hex\n\n"
                                "[token]\nkey = ExampleKeyOfTwentySevenLtrs\n\n"
                                "[filelist]\nmask = 5ac33ca5\n\n"
                                "[report]\nserver = reports.example.net:8080\n\n"
                                "[options]\ndefault_host_suffix = .info.example.net\n\n"
                                "[torrent]\ndht_routers = router.example.net:6881, 203.0.113.7:6881\n"
                                "dht = 1\nlsd = 0\nupnp = 1\nnatpmp = 1\n\n"
                                "[fetch]\nstall_seconds = 60\n");
  EXPECT_EQ(s.privateKeyHex, "3082abcd");
  EXPECT_EQ(s.tokenKey, "ExampleKeyOfTwentySevenLtrs");
  EXPECT_EQ(s.fileListMask, (std::array<uint8_t, 4>{0x5A, 0xC3, 0x3C, 0xA5}));
  EXPECT_EQ(s.reportServer, "reports.example.net:8080");
  EXPECT_EQ(s.defaultHostSuffix, L".info.example.net");
  ASSERT_EQ(s.dhtRouters.size(), 2u);
  EXPECT_EQ(s.dhtRouters[1].host, "203.0.113.7");
  EXPECT_TRUE(s.dht);
  EXPECT_FALSE(s.lsd);
  EXPECT_TRUE(s.upnp && s.natpmp);
  EXPECT_EQ(s.fetchStallSeconds, 60);
}

// A comment after a value is part of the value, which is then malformed.
TEST(OperatorSettings, TrailingCommentSpoilsTheValue) {
  TempInstall install;
  EXPECT_TRUE(loadText(install, "[torrent]\nlsd = 0 ; off\n").lsd);
}

// The installation's instance reads launcher/operator.cfg of the current
// directory; the test installation's file switches the outward-reaching
// torrent features off.
TEST(OperatorSettings, InstanceReadsInstallation) {
  TempInstall install;
  const OperatorSettings& s = OperatorSettings::instance();
  EXPECT_TRUE(s.dhtRouters.empty());
  EXPECT_FALSE(s.lsd);
  EXPECT_FALSE(s.upnp);
  EXPECT_FALSE(s.natpmp);
  EXPECT_EQ(&s, &OperatorSettings::instance());
}

}  // namespace
