#include "server/instance/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "log/log.h"
#include "server/database/custom_database.h"
#include "server/database/database_query.h"
#include "server/database/database_query_result.h"

namespace {

// The first of the two keys of a PostgreSQL advisory lock: "kl3".
constexpr uint32_t kLockClass = 0x6b6c33;

bool isTrue(std::string_view text) { return text == "1" || text == "t" || text == "true"; }

void bindLockParameters(DatabaseQuery& query, const std::string& machineId) {
  query.setString("machine_id", machineId);
  query.setUInt64("lock_class", kLockClass);
  query.setUInt64("lock_key", instanceLockKey(machineId));
  query.setString("holder", instanceHolderText());
}

std::string databaseHolder(const std::string& machineId) {
  DatabaseQuery query;
  query.setSQL("instance_lock_holder.sql");
  bindLockParameters(query, machineId);
  if (query.executeQuery() != ERROR_ok || query.result().eof()) return "holder unknown";
  const std::string_view holder = query.result().getString(query.result().columnIndex("holder"));
  return holder.empty() ? std::string("holder unknown") : std::string(holder);
}

constexpr const char* kSessionScript = "instance_session.sql";

// The process that holds a flock() lock on the file of `fd`, as the kernel
// lists it in /proc/locks ("<n>: FLOCK ADVISORY WRITE <pid>
// <major>:<minor>:<inode> ..."), named as instanceHolderText names this one.
std::string fileLockHolder(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return "holder unknown";
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long long>(file.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind) || kind == "->") continue;  // a waiter, not a holder
    if (!(fields >> mode >> access >> pid >> where) || kind != "FLOCK" || where != device) continue;
    std::ifstream commandFile("/proc/" + pid + "/comm");
    std::string command;
    std::getline(commandFile, command);
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    return (command.empty() ? std::string("process") : command) + " pid " + pid + " on host " +
           (host[0] != '\0' ? host.data() : "unknown");
  }
  return "holder unknown";
}

}  // namespace

uint32_t instanceLockKey(const std::string& machineId) {
  // FNV-1a over the bytes; the top bit cleared so the key is a positive
  // 32-bit integer in every database.
  uint32_t hash = 2166136261u;
  for (unsigned char c : machineId) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash & 0x7fffffffu;
}

std::string instanceHolderText() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return "kl3server pid " + std::to_string(static_cast<long>(::getpid())) + " on host " +
         (host[0] != '\0' ? host.data() : "unknown");
}

InstanceLock::~InstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

std::string InstanceLock::take(const std::string& machineId) {
  DatabaseQuery query;
  query.setSQL("instance_lock.sql");
  bindLockParameters(query, machineId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok || query.result().eof()) return "the database refused the instance lock (instance_lock.sql)";
  const DatabaseQueryResult& row = query.result();
  const std::string lockFile(row.getString(row.columnIndex("lock_file")));
  if (!isTrue(row.getString(row.columnIndex("held"))))
    return "the database is in use by another kl3server with machine_id \"" + machineId +
           "\": " + databaseHolder(machineId);
  if (!lockFile.empty()) return takeFile(lockFile);
  // The database holds the lock for this session; the plug-in takes it
  // again on each connection it opens from now on.
  if (const std::string warning = guardNewConnections(machineId); !warning.empty())
    logMessage("Server() " + warning, LOG_WARNING, "ServerLibPriv", 0);
  return {};
}

std::string InstanceLock::guardNewConnections(const std::string& machineId) {
  CustomDatabase& database = *g_customDatabase;
  const std::string& createFolder = database.sqlCreatePath();  // composed with dbsqlpath already
  const std::string missed = "connections the database plug-in opens later do not hold the instance lock";
  if (!CustomFileHelpers::isRegularFile(createFolder + kSessionScript) &&
      !CustomFileHelpers::isRegularFile(database.sqlPath() + kSessionScript))
    return std::string("no ") + kSessionScript + " in \"" + createFolder + "\": " + missed;
  DatabaseQuery query;
  if (!query.setSQL(kSessionScript)) return std::string(kSessionScript) + " cannot be read: " + missed;
  bindLockParameters(query, machineId);
  if (!query.applyParameters()) return std::string(kSessionScript) + " names a parameter it is not given: " + missed;
  if (!database.setSessionGuard(query.sql())) return "the database plug-in has no kl3dbplugin_sessionguard: " + missed;
  return {};
}

std::string InstanceLock::takeFile(const std::string& databaseFile) {
  // The database file itself, so that every name it has (a hard link in
  // another folder, a symbolic link) meets the same lock. flock() locks do
  // not touch SQLite's own (POSIX) locks on the file.
  const int fd = ::open(databaseFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "the database file " + databaseFile +
           " cannot be opened for its lock: " + std::generic_category().message(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string reason =
        error == EWOULDBLOCK
            ? "the database " + databaseFile + " is in use by another kl3server: " + fileLockHolder(fd) +
                  " (a lock on the database file)"
            : "the database file " + databaseFile + " cannot be locked: " + std::generic_category().message(error);
    ::close(fd);
    return reason;
  }
  m_fd = fd;
  return {};
}
