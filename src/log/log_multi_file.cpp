#include "log/log_multi_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/text/utf8.h"
#include "thread/mutex.h"

namespace {

// Writes all of `data`; 0, or the error number of the first failure (a full
// disk, a file-size limit).
int writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The name goes to the kernel as it is, so it must be valid UTF-8 like every
// text in the server; a zero byte (which would cut the name short) is invalid too.
bool isUsablePath(const std::string& path) { return strings::is_valid_utf8(path.data(), path.size()); }

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const std::string& LogMultiFile::separator() {
  static const std::string text = "\n" + std::string(130, '=') + "\n";
  return text;
}

LogMultiFile::~LogMultiFile() {
  leaveLog();
  LockGuard<Mutex> lock(m_lock);
  for (auto& [id, entry] : m_files) {
    if (entry->fd >= 0) ::close(entry->fd);
  }
  m_files.clear();
}

void LogMultiFile::flush() {
  // Every line is handed to the kernel by write() as soon as it is logged;
  // nothing is buffered here, so there is nothing left to push.
  LockGuard<Mutex> lock(m_lock);
}

void LogMultiFile::closeServerLog(uint64_t serverId) {
  LockGuard<Mutex> lock(m_lock);
  auto it = m_files.find(serverId);
  if (it == m_files.end()) return;
  if (it->second->fd >= 0) ::close(it->second->fd);
  m_files.erase(it);
}

int LogMultiFile::openFile(OpenFile& entry) {
  const bool existed = isRegularFile(entry.path);
  // O_APPEND also for a new file: nothing is ever truncated, and other
  // processes may read the file while it grows.
  const int fd = ::open(entry.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  entry.fd = fd;
  // A fresh entry on an existing file marks where this run's lines begin.
  entry.separatorWritten = entry.reopened || !(m_append && existed);
  entry.reopened = false;
  return 0;
}

void LogMultiFile::reopenFiles() {
  LockGuard<Mutex> lock(m_lock);
  for (auto& [id, entry] : m_files) {
    if (entry->fd < 0) continue;
    ::close(entry->fd);
    entry->fd = -1;
    // The run's lines began in the file that was moved away; a file that
    // logrotate made in its place (or that the next line makes) needs no mark.
    entry->reopened = true;
  }
}

void LogMultiFile::loseLine(OpenFile& entry, const std::string& reason) {
  // A full disk or a folder gone would otherwise put a message on standard
  // error for every line: one per stretch of lost lines is enough.
  if (entry.lostLines == 0) {
    const std::string message = reason + "; its log lines are lost until it can be written\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    entry.lostReason = reason;
  }
  ++entry.lostLines;
}

LogMultiFile::OpenFile* LogMultiFile::entryFor(uint64_t key) {
  auto it = m_files.find(key);
  if (it != m_files.end()) return it->second.get();
  std::string path = m_baseFilename + "_" + std::to_string(key) + ".log";
  if (!isUsablePath(path)) return nullptr;
  auto entry = std::make_unique<OpenFile>();
  entry->path = std::move(path);
  return m_files.emplace(key, std::move(entry)).first->second.get();
}

std::string LogMultiFile::openServerLog(uint64_t serverId) {
  LockGuard<Mutex> lock(m_lock);
  OpenFile* entry = entryFor(serverId);
  if (entry == nullptr) return "its name is not valid UTF-8";
  if (entry->fd >= 0) return {};
  const int error = openFile(*entry);
  return error == 0 ? std::string() : std::generic_category().message(error);
}

void LogMultiFile::write(const std::string&, LogLevel level, const std::string&, uint64_t serverId, const std::string&,
                         const std::string& line) {
  LockGuard<Mutex> lock(m_lock);
  const uint64_t key = level == LOG_CRITICAL ? 0 : serverId;

  OpenFile* found = entryFor(key);
  if (found == nullptr) {
    std::fprintf(stderr, "could not convert filename to local encoding for %llu\n",
                 static_cast<unsigned long long>(key));
    return;
  }
  OpenFile& entry = *found;
  // A failed open keeps the entry, so the next line for this key tries again.
  if (entry.fd < 0) {
    if (const int error = openFile(entry); error != 0) {
      loseLine(entry, "ERROR: openFile( file:" + entry.path + ") failed: " + std::generic_category().message(error));
      return;
    }
  }

  std::string out;
  if (!entry.separatorWritten) {
    out = separator();
    entry.separatorWritten = true;
  }
  if (entry.lostLines > 0) {
    out += formatLogLine(logTimestamp(),
                         std::to_string(entry.lostLines) + " log line(s) lost before this one: " + entry.lostReason,
                         LOG_WARNING, "LogMultiFile", key);
    out.push_back('\n');
  }
  out.append(line);
  out.push_back('\n');
  if (const int error = writeAll(entry.fd, out); error != 0) {
    // The line is lost; the next line for this key reopens the file (a
    // file that was moved away or a disk with room again takes it).
    ::close(entry.fd);
    entry.fd = -1;
    loseLine(entry, "ERROR: writing log file " + entry.path + " failed: " + std::generic_category().message(error));
    return;
  }
  entry.lostLines = 0;
  entry.lostReason.clear();
}

void LogMultiFile::setBaseFilename(const std::string& name) {
  // Checked without the lock: the CRITICAL line of the failed assertion is
  // written through this very sink.
  KL3_ASSERT(m_baseFilename.empty(), "LogMultiFile", "");
  LockGuard<Mutex> lock(m_lock);
  m_baseFilename = name;
}

void LogMultiFile::configure(bool append, const std::string& baseName) {
  LockGuard<Mutex> lock(m_lock);
  m_append = append;
  if (!baseName.empty() && m_baseFilename.empty()) m_baseFilename = baseName;
}

std::vector<LogMultiFile*> collectLogMultiFileSinks() {
  std::vector<LogMultiFile*> found;
  forEachLogSink([&found](LogBase& sink) {
    if (auto* multi = dynamic_cast<LogMultiFile*>(&sink)) found.push_back(multi);
  });
  return found;
}
