/*
 * Checks, writes and removes the pid file. The path and two flags, shared under one lock, link the
 * write to the removal: one flag says there is a file of ours to remove, the other is final and
 * turns later writes into no-ops. Problems come back as text and success as an empty string, so
 * the caller decides how to report them.
 */
#include "app/pid_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "thread/mutex.h"

namespace {
// The write and the removal take turns: a CRITICAL line on another thread
// during the write removes the file after it, never before it. Once removed,
// the file is never written again (the process is ending).
Mutex g_lock;
std::string g_path GUARDED_BY(g_lock);
bool g_written GUARDED_BY(g_lock) = false;
bool g_removed GUARDED_BY(g_lock) = false;

// Serves both the write and the comparison before removal, so the two agree byte for byte.
std::string pidLine() { return std::to_string(static_cast<long>(getpid())) + "\n"; }

std::string problemText(const std::string& path, int error) {
  return "Unable to write pid file \"" + path +
         "\" (start parameter pid_file): " + std::generic_category().message(error);
}

// "run/a.pid" gives "run", "/a.pid" gives "/" and "a.pid" gives ".".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

std::string pidFileProblem(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  const std::string folder = folderOf(path);
  if (::stat(folder.c_str(), &st) != 0) return problemText(path, errno);
  if (!S_ISDIR(st.st_mode)) return problemText(path, ENOTDIR);
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return problemText(path, EISDIR);
    // An existing file is truncated in place, so its own write permission counts and not the
    // folder's.
    if (::access(path.c_str(), W_OK) != 0) return problemText(path, errno);
    return {};
  }
  // Only a missing file leads on to the folder check, because creating one needs write and search
  // permission there.
  if (errno != ENOENT) return problemText(path, errno);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return problemText(path, errno);
  return {};
}

std::string writePidFile(const std::string& path) {
  LockGuard lock(g_lock);
  if (path.empty() || g_written || g_removed) return {};
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return problemText(path, errno);
  const std::string line = pidLine();
  const bool written = std::fputs(line.c_str(), file) >= 0;
  // Saved before fclose, which can change errno. The close is checked too, since buffered text may
  // fail to be written only then.
  const int error = errno;
  if (std::fclose(file) != 0 || !written) return problemText(path, written ? errno : error);
  g_path = path;
  g_written = true;
  return {};
}

void removePidFile() {
  LockGuard lock(g_lock);
  // Set before the early return, so a removal that comes first still blocks a later write.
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
