#include "server/instance/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/ids/error_codes.h"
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

std::string readHolder(int fd) {
  std::array<char, 256> buffer{};
  const ssize_t n = ::pread(fd, buffer.data(), buffer.size() - 1, 0);
  std::string text(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text.empty() ? std::string("holder unknown") : text;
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
  const uint32_t code = query.executeQuery();
  if (code != ERROR_ok || query.result().eof()) return "the database refused the instance lock (instance_lock.sql)";
  const DatabaseQueryResult& row = query.result();
  const std::string lockFile(row.getString(row.columnIndex("lock_file")));
  if (!isTrue(row.getString(row.columnIndex("held"))))
    return "the database is in use by another kl3server with machine_id \"" + machineId +
           "\": " + databaseHolder(machineId);
  if (lockFile.empty()) return {};  // the database holds the lock, or there is no file to guard
  return takeFile(lockFile);
}

std::string InstanceLock::takeFile(const std::string& databaseFile) {
  const std::string path = databaseFile + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "the lock file " + path + " cannot be opened: " + std::generic_category().message(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string reason = error == EWOULDBLOCK
                             ? "the database " + databaseFile + " is in use by another kl3server: " + readHolder(fd) +
                                   " (lock file " + path + ")"
                             : "the lock file " + path + " cannot be locked: " + std::generic_category().message(error);
    ::close(fd);
    return reason;
  }
  // Who holds it, for the next one to name; the file stays when the lock
  // ends (removing it could let two instances lock two different files).
  const std::string holder = instanceHolderText() + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, holder.data(), holder.size(), 0);
  }
  m_fd = fd;
  return {};
}
