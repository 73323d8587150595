#include <gtest/gtest.h>

#include "engine/download_paths.h"
#include "platform/text_encoding.h"
#include "support/temp_install.h"

namespace {

// An installation whose second server is given but empty. The options are
// loaded once per process, hence a program of its own.
TEST(DownloadPathsEmptySecond, FileCheckNeverUsesFirst) {
  TempInstall install;
  install.write("launcher/update.cfg",
                "<info code=\"KR\"><first value=\"http://one.example\"/><second value=\"\"/></info>");
  EXPECT_EQ(platform::narrow(fileCheckUrl(L"data/x.pak")), "/pds/Real/data/x.pak");
  UrlPair urls = urlInfoUrls(L"urlinfo_new.ini");
  EXPECT_EQ(platform::narrow(urls.primary), "http://one.example/Update/Files/pure/urlinfo_new.ini");
  EXPECT_EQ(platform::narrow(urls.secondary), "/Update/Files/pure/urlinfo_new.ini");
}

}  // namespace
