/*
 * Swaps in a new version of a secret file through a temporary one, and separately checks the mode
 * of an existing file. The replacement carries one error value through its steps: each runs only
 * while that value is 0, so the first failure decides the result and the rename comes after the
 * data was flushed and synced. The check only reads the mode and logs.
 */
#include "common/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/log.h"

namespace {

// The folder's entry of the rename reaches the disk too (best effort: some
// file systems cannot sync a folder).
void syncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int replacePrivateFile(const std::string& path, std::string_view content) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // made with mode 0600
  if (fd < 0) return errno;
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    // Saved first, since close() and unlink() may overwrite errno.
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  }
  // A failed step that left no error number still fails.
  auto cause = [] { return errno != 0 ? errno : EIO; };
  errno = 0;
  int error = ::fchmod(fd, 0600) == 0 ? 0 : cause();
  if (error == 0 && std::fwrite(content.data(), 1, content.size(), file) != content.size()) error = cause();
  // Moves stdio's buffer into the kernel; fsync() alone would miss those bytes.
  if (error == 0 && std::fflush(file) != 0) error = cause();
  if (error == 0 && ::fsync(fd) != 0) error = cause();
  // Runs after a failure too, as it frees the stream and closes fd; an earlier error is kept.
  if (std::fclose(file) != 0 && error == 0) error = cause();
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = cause();
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  syncFolderOf(path);
  return 0;
}

void warnWhenReadableByOthers(const std::string& path, std::string_view parameter, const char* channel) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  // The mask drops the file type bits: 0100644 prints as "0644".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  logMessage("the private key file \"" + path + "\" (" + std::string(parameter) +
                 ") can be read by other users (mode " + mode + "); make it readable by its owner alone: chmod 600",
             LOG_WARNING, channel, 0);
}
