/*
 * Checks that a build number is shown as a UTC time and that the server line puts the product name
 * first.
 */
#include "server/host/version.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionText, BuildTimeIsUtcAndLeftOutForAnUnknownBuild) {
  // 1714568709 is 47109 seconds past midnight UTC, which is 13:05:09.
  EXPECT_EQ(formatVersionText(1714568709), std::string(versionNumberText()) + " [Build: 2024-05-01 13:05:09]");
  EXPECT_EQ(formatVersionText(kUnknownBuildNumber), std::string(versionNumberText()) + " [Build: ]");
  EXPECT_EQ(getVersionText(), formatVersionText(getBuildNumber()));
}

TEST(VersionText, ServerLineStartsWithTheProductName) {
  EXPECT_EQ(getServerVersionLine(), "Korvalink 3 Server " + getVersionText());
}

}  // namespace
