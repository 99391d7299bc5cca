#pragma once
#include <string>

// `path` made absolute against the working directory and normalised, for
// messages that must name a folder whatever directory the process runs in
// (the path as given when that fails).
std::string absolutePathText(const std::string& path);
