#pragma once
// The program's version values and the texts made from them.
// Constants only: safe from any thread, and from a signal handler through the
// char-pointer accessors.

#include <cstdint>
#include <string>

// The build number of a build without a known build time.
inline constexpr uint64_t kUnknownBuildNumber = 5680278000ULL;

// "3.0.0": shown to users and part of crash-dump names.
const char* versionNumberText();

// The build time in seconds since 1970, or kUnknownBuildNumber.
uint64_t getBuildNumber();

// The version number, " [Build: ", the build time as UTC "YYYY-MM-DD HH:MM:SS"
// (nothing for an unknown build), "]".
std::string getVersionText();
// Same, for a given build number.
std::string formatVersionText(uint64_t buildNumber);

// "Korvalink 3 Server " + getVersionText().
std::string getServerVersionLine();
