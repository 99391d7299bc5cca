#pragma once
// The project's source tree, for tests that read its sql/ folder. CTest names
// it in KL3_SOURCE_DIR; __FILE__ is only the fallback, since it is relative
// when a compiler cache rewrote the paths of the compile.

#include <cstdlib>
#include <filesystem>

inline std::filesystem::path sourceTreeDirectory() {
  if (const char* root = std::getenv("KL3_SOURCE_DIR")) return root;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}
