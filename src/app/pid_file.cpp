#include "app/pid_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {
// The write and the removal take turns: a CRITICAL line on another thread
// during the write removes the file after it, never before it. Once removed,
// the file is never written again (the process is ending).
std::mutex g_lock;
std::string g_path;      // guarded by g_lock
bool g_written = false;  // guarded by g_lock
bool g_removed = false;  // guarded by g_lock

std::string pidLine() { return std::to_string(static_cast<long>(getpid())) + "\n"; }
}  // namespace

bool writePidFile(const std::string& path) {
  std::lock_guard lock(g_lock);
  if (path.empty() || g_written || g_removed) return false;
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
  std::lock_guard lock(g_lock);
  g_removed = true;
  if (!g_written) return;
  g_written = false;
  std::ifstream in(g_path, std::ios::binary);
  if (!in.is_open()) return;
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  if (text.str() == pidLine()) std::remove(g_path.c_str());
}
