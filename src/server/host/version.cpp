/*
 * Holds the version number and build time as constants and composes the version texts from them.
 */
#include "server/host/version.h"

#include <ctime>

namespace {
constexpr const char* kVersionNumber = "3.0.0";
constexpr uint64_t kBuildNumber = 1797379200ULL;  // 2026-12-16 00:00:00 UTC
constexpr const char* kBeforeBuildTime = " [Build: ";
constexpr const char* kAfterBuildTime = "]";
}  // namespace

const char* versionNumberText() { return kVersionNumber; }

uint64_t getBuildNumber() { return kBuildNumber; }

std::string formatVersionText(uint64_t buildNumber) {
  std::string text = std::string(kVersionNumber) + kBeforeBuildTime;
  // The unknown build number leaves the brackets empty: "3.0.0 [Build: ]". Build number 0 would
  // give "3.0.0 [Build: 1970-01-01 00:00:00]".
  if (buildNumber != kUnknownBuildNumber) {
    time_t seconds = static_cast<time_t>(buildNumber);
    struct tm utc {};
    // gmtime_r fills the caller's struct, so threads formatting at once share no buffer.
    gmtime_r(&seconds, &utc);
    char buffer[32];
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
    text += buffer;
  }
  return text + kAfterBuildTime;
}

std::string getVersionText() { return formatVersionText(kBuildNumber); }

std::string getServerVersionLine() { return "Korvalink 3 Server " + getVersionText(); }
