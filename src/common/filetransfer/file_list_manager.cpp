/*
 * Lists one directory level using the filesystem calls that report through an error_code instead
 * of throwing. A failure on one entry is logged and skips just that entry, while a failure of the
 * directory itself ends the listing and is reported to the caller.
 */
#include "common/filetransfer/file_list_manager.h"

#include <chrono>
#include <filesystem>

#include "common/ids/error_codes.h"
#include "common/text/utf8.h"
#include "log/log.h"

namespace FileListManager {

namespace {

constexpr const char* kLogChannel = "FileListManager";
namespace fs = std::filesystem;

// `what` has to end with the opening quote; the closing one is added after the path.
void logFailure(const std::string& what, const std::string& path, const std::error_code& error) {
  logMessage(what + path + "': " + error.message(), LOG_ERROR, kLogChannel, 0);
}

// Whole seconds since 1970; the fraction is dropped, also before 1970.
int64_t wholeSeconds(fs::file_time_type time) {
  // The file clock may count from another epoch, so the time is converted to the system clock
  // first.
  const auto system = std::chrono::file_clock::to_sys(time);
  // floor rounds down: half a second before 1970 gives -1, where a plain duration_cast would give
  // 0.
  return std::chrono::floor<std::chrono::seconds>(system.time_since_epoch()).count();
}

}  // namespace

std::vector<FileListEntry> getFileList(const std::string& path, uint32_t& error) {
  std::vector<FileListEntry> entries;
  if (!strings::is_valid_utf8(path.data(), path.size())) return entries;
  std::error_code status;
  const fs::file_status directoryStatus = fs::status(path, status);
  // A missing path may set `status` as well, so it is let through here and reported as not found
  // below instead of as an I/O error.
  if (status && status != std::errc::no_such_file_or_directory) {
    logFailure("error getting filelist(exists) for ' ", path, status);
    error = ERROR_file_input_output_error;
    return entries;
  }
  if (!fs::exists(directoryStatus)) {
    error = ERROR_file_not_found;
    return entries;
  }
  std::error_code iteration;
  // If the path is a plain file, this sets `iteration`, the loop is skipped and the I/O error is
  // reported after it.
  fs::directory_iterator it(path, iteration);
  // increment() becomes the end iterator when it fails, so only `iteration` tells a failure from a
  // normal end.
  for (; !iteration && it != fs::directory_iterator(); it.increment(iteration)) {
    const fs::directory_entry& entry = *it;
    const std::string entryPath = entry.path().string();
    std::error_code failure;
    // Links are followed, so a link whose target is gone fails here and is left out.
    const fs::file_time_type written = entry.last_write_time(failure);
    if (failure) {
      logFailure("error getting filelist(last_write_time) for '", entryPath, failure);
      continue;
    }
    const fs::file_status kind = entry.status(failure);
    if (failure) {
      logFailure("error getting filelist(status) for '", entryPath, failure);
      continue;
    }
    FileListEntry listed;
    listed.datetime = wholeSeconds(written);
    if (fs::is_directory(kind)) {
      listed.type = 0;
    } else {
      // Asked only for entries that are not directories, as file_size() fails on a directory.
      listed.size = entry.file_size(failure);
      if (failure) {
        logFailure("error getting filesize(last_write_time) for '", entryPath, failure);
        continue;
      }
    }
    listed.name = entry.path().filename().string();
    if (!strings::is_valid_utf8(listed.name.data(), listed.name.size())) {
      logMessage("Could not encode local filename to utf8", LOG_WARNING, kLogChannel, 0);
      // The empty name makes the check below drop this entry, and the listing goes on.
      listed.name.clear();
    }
    if (!listed.name.empty()) entries.push_back(std::move(listed));
  }
  if (iteration) {
    logFailure("error getting filelist(it) for '", path, iteration);
    error = ERROR_file_input_output_error;
  } else {
    error = ERROR_ok;
  }
  return entries;
}

}  // namespace FileListManager
