/*
 * Checks and splits paths as plain text, and wraps the POSIX calls that query, create and delete
 * files. Functions that touch the file system validate the path first, then turn errno into a file
 * error code or a bool. Deletion goes deepest: deleteFile normalizes the path and separates a
 * missing entry from a real error, then hands over to the recursive removeEntry, which works on
 * directory descriptors instead of rebuilt paths.
 */
#include "common/custom_file_helpers.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/utf8.h"
#include "log/log.h"

namespace CustomFileHelpers {
namespace {

constexpr const char* kChannel = "FileHelp";

// Paths are handed to the system as they are; one that is not UTF-8 or holds
// a NUL byte (which would cut it short there) is refused with the reason.
std::error_code pathError(std::string_view path) {
  std::error_code error;
  strings::utf8_length(path.data(), path.size(), error);
  return error;
}

bool isValidPath(std::string_view path) { return !pathError(path); }

// Reads errno, so call it before anything else that may overwrite it, such as the close() in
// removeEntry.
std::error_code lastSystemError() { return {errno, std::system_category()}; }

ResultCode openErrorCode(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_file_not_found;
    case EACCES:
    case EPERM:
      return ERROR_invalid_file_permissions;
    case EEXIST:
      return ERROR_file_already_exists;
    default:
      return ERROR_file_input_output_error;
  }
}

// A trailing '/' would make the no-follow calls resolve a symbolic link.
std::string withoutTrailingSlashes(const std::string& path) {
  // "/a/b//" becomes "/a/b"; stopping at one character keeps the root "/" from turning into an
  // empty path.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// Removes `name` below the open directory `parentFd` without following any
// symbolic link: every level is opened with O_NOFOLLOW relative to its parent,
// so a link swapped in meanwhile fails instead of leading elsewhere.
bool removeEntry(int parentFd, const char* name, uint64_t& removed, std::error_code& error) {
  struct stat status {};
  // The status is that of a link itself, so a link to a directory fails the S_ISDIR test and is
  // unlinked like a file.
  if (::fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    error = lastSystemError();
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlinkat(parentFd, name, 0) != 0) {
      error = lastSystemError();
      return false;
    }
    ++removed;
    return true;
  }

  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = lastSystemError();
    return false;
  }
  // On success the stream owns fd and closedir releases it; on failure fd still has to be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    error = lastSystemError();
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (ok) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        error = lastSystemError();
        ok = false;
      }
      break;
    }
    const std::string_view child = entry->d_name;
    // Descending into these would revisit this directory or climb to its parent.
    if (child == "." || child == "..") continue;
    // The open directory serves as the child's parent, so a single name is resolved at each level.
    // The first failure ends the loop and passes up through all levels, with its cause in error.
    ok = removeEntry(fd, entry->d_name, removed, error);
  }
  ::closedir(dir);  // also closes fd
  if (!ok) return false;
  // Works only on an empty directory, so it must follow the loop; an entry added by someone else
  // meanwhile makes it fail.
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
    error = lastSystemError();
    return false;
  }
  ++removed;
  return true;
}

}  // namespace

ResultCode checkVirtualPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return ERROR_invalid_file_path;
  if (path.find('\\') != std::string_view::npos) return ERROR_invalid_file_path;
  if (path.find('\0') != std::string_view::npos) return ERROR_invalid_file_path;
  // These patterns need a slash after the dots, so "/a/.." gets past them and is caught by the
  // check of the last component. "/a/" has an empty last component and is accepted.
  for (std::string_view bad : {"/./", "/../", "//"}) {
    if (path.find(bad) != std::string_view::npos) return ERROR_invalid_file_path;
  }
  const std::string last = getFileNamePart(path);
  if (last == "." || last == "..") return ERROR_invalid_file_path;
  return ERROR_ok;
}

std::string getFileNamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string getDirectoryPart(std::string_view path) {
  // "/a/b.txt" gives "/a/", so this part followed by getFileNamePart always yields the original
  // path.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

std::string toBackslashes(std::string_view path) { return std::string(path); }

std::string toForwardSlashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

uint64_t getFileSize(const std::string& path, uint32_t& error) {
  if (!isValidPath(path)) {
    error = ERROR_invalid_file_name;
    return 0;
  }
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = openErrorCode(errno).code();
    return 0;
  }
  struct stat status {};
  // Asking the open descriptor ties the size to the file that was opened, even if the path is
  // renamed meanwhile.
  const bool statted = ::fstat(fd, &status) == 0;
  ::close(fd);
  if (!statted) {
    logMessage("Could not stat file", LOG_WARNING, kChannel, 0);
    error = ERROR_file_input_output_error;
    return 0;
  }
  if (S_ISDIR(status.st_mode)) {
    // A directory opens for reading here but has no file size.
    error = openErrorCode(EISDIR).code();
    return 0;
  }
  error = ERROR_ok;
  return static_cast<uint64_t>(status.st_size);
}

int64_t getFileDateTime(const std::string& path, uint32_t& error) {
  if (!isValidPath(path)) {
    error = ERROR_invalid_file_path;
    return 0;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // A missing file is an ordinary answer and is not logged, unlike the other stat failures.
    if (errno == ENOENT) {
      error = ERROR_file_not_found;
      return 0;
    }
    logMessage("Error getting FileDateTime " + errorText(lastSystemError()), LOG_ERROR, kChannel, 0);
    error = ERROR_file_input_output_error;
    return 0;
  }
  if (!S_ISREG(status.st_mode)) {
    error = ERROR_invalid_file_name;
    return 0;
  }
  // 1.5 seconds before 1970 is stored as tv_sec -2 and tv_nsec 500000000; the correction gives -1.
  int64_t seconds = status.st_mtim.tv_sec;
  // tv_sec rounds down; whole seconds round toward zero before 1970.
  if (seconds < 0 && status.st_mtim.tv_nsec > 0) ++seconds;
  error = ERROR_ok;
  return seconds;
}

ResultCode createDirectory(const std::string& path) {
  if (const std::error_code error = pathError(path)) {
    logMessage("CustomFileHelpers::createDirectory  dir: " + path + " error: " + errorText(error), LOG_ERROR, kChannel,
               0);
    return ERROR_invalid_file_path;
  }
  if (isDirectory(path)) return ERROR_file_already_exists;
  const int result = ::mkdir(path.c_str(), 0777);
  if (result == 0) return ERROR_ok;
  // Saved at once, because building the log text may change errno.
  const int error = errno;
  // Reached when the path names something other than a directory, or when another caller created
  // it after the check above.
  if (error == EEXIST) return ERROR_file_already_exists;
  logMessage(
      "CustomFileHelpers::createDirectory _wmkdir " + path + " " + std::to_string(result) + " " + std::to_string(error),
      LOG_ERROR, kChannel, 0);
  return ERROR_file_input_output_error;
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return isValidPath(path) && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return isValidPath(path) && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool deleteFile(const std::string& path) {
  if (!isValidPath(path) || path.empty()) return false;
  const std::string target = withoutTrailingSlashes(path);
  uint64_t removed = 0;
  std::error_code error;
  struct stat status {};
  // removeEntry would report a missing entry as an error; looking first lets that case return
  // false without a log line.
  if (::lstat(target.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;  // nothing there
    error = lastSystemError();
  }
  // An lstat error set above skips the removal and goes straight to the log. AT_FDCWD makes a
  // relative path start at the working directory.
  if (error || !removeEntry(AT_FDCWD, target.c_str(), removed, error)) {
    logMessage("error during deleteFile for '" + path + "': " + errorText(error), LOG_ERROR, kChannel, 0);
    return false;
  }
  return removed > 0;
}

std::string errorText(const std::error_code& error) { return error.message(); }

}  // namespace CustomFileHelpers
