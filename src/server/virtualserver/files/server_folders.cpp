// The file folders of virtual servers whose rows are gone: set aside at
// start, removed after a server delete.

#include "server/virtualserver/files/server_folders.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/text/time_text.h"
#include "log/log.h"
#include "server/database/database_query.h"

namespace fs = std::filesystem;

namespace {

// Finds the server id in each folder name, asks the database whether that id still has a row, and
// renames folders without one into a holder folder made beside them. The pass at start lists,
// sorts, queries and moves, sharing one holder; the removal after a delete tries to delete first
// and falls back on the same move. No state survives a call: the holder path and the error code
// belong to the calling function and are passed down by reference. The removal doesn't check the
// path itself, so isRemovableFileBase has to be asked first.
constexpr std::string_view kServerFolderPrefix = "virtualserver_";

// The server id a folder of that name belongs to; 0 for any other name (a
// number with leading zeros or signs is no server's folder).
uint64_t serverIdOfFolder(const std::string& name) {
  // compare() clamps to the name's length, so a shorter name is simply unequal, and the substr
  // below can't start past the end.
  if (name.compare(0, kServerFolderPrefix.size(), kServerFolderPrefix) != 0) return 0;
  const std::string_view digits = std::string_view(name).substr(kServerFolderPrefix.size());
  // "virtualserver_07" would otherwise read as id 7, a second folder for the same server. Refusing
  // a leading zero also keeps 0 free to mean "no server".
  if (digits.empty() || digits.front() == '0') return 0;
  uint64_t id = 0;
  // from_chars stops at the first character that is no digit: "12_old" yields 12 with `end` at the
  // underscore, so the name is refused. A number beyond 64 bits sets `error` and gives 0 as well.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return error == std::errc() && end == digits.data() + digits.size() ? id : 0;
}

// A failed query has its own value so that a database error is never taken for a missing row; only
// `missing` leads to a move.
enum class ServerRow { present, missing, unreadable };

// `failure` is written only together with `unreadable`.
ServerRow serverRowOf(uint64_t serverId, std::string& failure) {
  DatabaseQuery query;
  query.setSQL("server_get_byid.sql");
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.executeQuery();
  if (code == ERROR_database_empty_result_set) return ServerRow::missing;
  if (code != ERROR_ok) {
    failure = getErrorMessage(code);
    return ServerRow::unreadable;
  }
  return query.result().eof() ? ServerRow::missing : ServerRow::present;
}

// A new, empty folder "set_aside_<UTC time>" in `parent` (with "_2", "_3",
// ... while the name is taken); empty, with `error`, when none can be made.
fs::path makeSetAsideFolder(const fs::path& parent, std::error_code& error) {
  std::string stamp = getCurrentTimeString();
  std::replace(stamp.begin(), stamp.end(), ' ', '_');
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  const std::string name = "set_aside_" + stamp;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path holder = parent / (attempt == 1 ? name : name + "_" + std::to_string(attempt));
    // create_directory returns false without an error when the directory already exists. That case
    // goes on to the next name, so an existing holder is never reused; a real error ends the
    // search.
    if (fs::create_directory(holder, error)) return holder;
    if (error) return {};
  }
  // Here every attempt found its name taken and left `error` clear, so one is set for the caller
  // to log.
  error = std::make_error_code(std::errc::file_exists);
  return {};
}

// Moves `folder` into `holder` (made on first use); the folder's new path,
// or empty with `error`.
fs::path moveAside(const fs::path& given, fs::path& holder, std::error_code& error) {
  fs::path folder = given.lexically_normal();
  // With a trailing slash, parent_path() would give the folder itself, and the holder would be
  // made inside the very folder to be moved.
  if (!folder.has_filename()) folder = folder.parent_path();  // "files/virtualserver_2/"
  // The caller keeps the holder, so later folders of the same pass join it. If making it fails it
  // stays empty, and the next folder tries again.
  if (holder.empty()) holder = makeSetAsideFolder(folder.parent_path(), error);
  if (holder.empty()) return {};
  const fs::path target = holder / folder.filename();
  fs::rename(folder, target, error);
  return error ? fs::path() : target;
}

}  // namespace

void setAsideFoldersOfMissingServers(const std::string& fileRoot, std::ostream& console) {
  constexpr const char* kChannel = "VirtualSvrMgr";
  std::error_code error;
  if (fileRoot.empty() || !fs::is_directory(fileRoot, error)) return;
  std::vector<std::pair<uint64_t, fs::path>> folders;
  // Paths are collected first and moved after the loop, because renaming entries and adding a
  // holder while iterating leaves it unspecified what the iterator sees.
  for (fs::directory_iterator entry(fileRoot, error), end; !error && entry != end; entry.increment(error))
    if (const uint64_t id = serverIdOfFolder(entry->path().filename().string()); id != 0)
      folders.emplace_back(id, entry->path());
  // A listing that breaks off is logged, and the folders found up to then are still handled below.
  if (error)
    logMessage("unable to list the file folders in " + fileRoot + ": " + error.message(), LOG_ERROR, kChannel, 0);
  // Pairs sort by numeric id first, so server 2 is reported before server 10.
  std::sort(folders.begin(), folders.end());

  fs::path holder;
  for (const auto& [id, folder] : folders) {
    const std::string server = "VirtualServer(" + std::to_string(id) + ")";
    std::string failure;
    const ServerRow row = serverRowOf(id, failure);
    if (row == ServerRow::present) continue;
    if (row == ServerRow::unreadable) {
      logMessage("unable to tell whether " + server + " exists (" + failure + "); its file folder " + folder.string() +
                     " stays",
                 LOG_WARNING, kChannel, 0);
      continue;
    }
    error.clear();
    const fs::path moved = moveAside(folder, holder, error);
    const std::string text = moved.empty() ? server + " has no rows in the database, and its file folder " +
                                                 folder.string() + " could not be moved aside (" + error.message() +
                                                 "): a new server " + std::to_string(id) + " would find its files"
                                           : server + " has no rows in the database: its file folder " +
                                                 folder.string() + " was moved aside to " + moved.string();
    logMessage(text, moved.empty() ? LOG_ERROR : LOG_WARNING, kChannel, 0);
    console << text << std::endl;
  }
}

void removeFolderOfDeletedServer(uint64_t serverId, const std::string& fileBase) {
  constexpr const char* kChannel = "ServerParser";
  if (!CustomFileHelpers::isDirectory(fileBase) || CustomFileHelpers::deleteFile(fileBase)) return;
  logMessage("unable to remove virtualserver filebase, path: " + fileBase, LOG_ERROR, kChannel, 0);
  // Asked again because the failed removal may have changed what is on disk; only a folder still
  // there is worth moving.
  if (!CustomFileHelpers::isDirectory(fileBase)) return;
  std::error_code error;
  fs::path holder;
  const fs::path moved = moveAside(fileBase, holder, error);
  if (moved.empty()) {
    logMessage("unable to move the file folder " + fileBase + " of the deleted VirtualServer(" +
                   std::to_string(serverId) + ") aside: " + error.message(),
               LOG_ERROR, kChannel, 0);
    return;
  }
  logMessage("the rest of the file folder of the deleted VirtualServer(" + std::to_string(serverId) +
                 ") was moved aside to " + moved.string(),
             LOG_WARNING, kChannel, 0);
}

bool isRemovableFileBase(const std::string& path) {
  if (path.find("virtualserver_") == std::string::npos) return false;
  if (CustomFileHelpers::checkVirtualPath(path) == ERROR_ok) return false;
  size_t start = 0;
  while (start <= path.size()) {
    // The last segment has no slash after it, so npos is clamped to the path's size; `start` then
    // becomes size + 1 and ends the loop. Whole segments are compared: "a/../b" is refused, while
    // "a..b" is no climb.
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}
