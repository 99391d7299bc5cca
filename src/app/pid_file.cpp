#include "app/pid_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {
// Set on the main thread before the file exists; read by removePidFile.
std::string g_path;
std::atomic<bool> g_written{false};

std::string pidLine() { return std::to_string(static_cast<long>(getpid())) + "\n"; }
}  // namespace

bool writePidFile(const std::string& path) {
  if (path.empty() || g_written.load()) return false;
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const std::string line = pidLine();
  const bool written = std::fputs(line.c_str(), file) >= 0;
  if (std::fclose(file) != 0 || !written) return false;
  g_path = path;
  g_written = true;
  return true;
}

void removePidFile() {
  if (!g_written.exchange(false)) return;
  std::ifstream in(g_path, std::ios::binary);
  if (!in.is_open()) return;
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  if (text.str() == pidLine()) std::remove(g_path.c_str());
}
