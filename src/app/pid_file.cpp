#include "app/pid_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {
std::string pidLine() { return std::to_string(static_cast<long>(getpid())) + "\n"; }
}  // namespace

bool writePidFile(const std::string& path) {
  if (path.empty()) return false;
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const std::string line = pidLine();
  const bool written = std::fputs(line.c_str(), file) >= 0;
  return std::fclose(file) == 0 && written;
}

void removePidFile(const std::string& path) {
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return;
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  if (text.str() == pidLine()) std::remove(path.c_str());
}
