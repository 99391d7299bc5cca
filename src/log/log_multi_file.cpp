#include "log/log_multi_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/text/utf8.h"

namespace {

// Writes all of `data`; false on the first error (a short write that cannot
// continue, a full disk, a file-size limit).
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The name goes to the kernel as it is, so it must be valid UTF-8 like every
// text in the server; a zero byte (which would cut the name short) is invalid too.
bool isUsablePath(const std::string& path) {
  return strings::is_valid_utf8(path.data(), path.size());
}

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
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [id, entry] : m_files) {
    if (entry->fd >= 0) ::close(entry->fd);
  }
  m_files.clear();
}

void LogMultiFile::flush() {
  // Every line is handed to the kernel by write() as soon as it is logged;
  // nothing is buffered here, so there is nothing left to push.
  std::lock_guard<std::mutex> lock(m_lock);
}

void LogMultiFile::closeServerLog(uint64_t serverId) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_files.find(serverId);
  if (it == m_files.end()) return;
  if (it->second->fd >= 0) ::close(it->second->fd);
  m_files.erase(it);
}

bool LogMultiFile::openFile(OpenFile& entry) {
  const bool existed = isRegularFile(entry.path);
  // O_APPEND also for a new file: nothing is ever truncated, and other
  // processes may read the file while it grows.
  const int fd = ::open(entry.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "ERROR: openFile( file:%s) failed\n", entry.path.c_str());
    return false;
  }
  entry.fd = fd;
  // A fresh entry on an existing file marks where this run's lines begin.
  entry.separatorWritten = !(m_append && existed);
  return true;
}

void LogMultiFile::write(const std::string&, int32_t level, const std::string&, uint64_t serverId,
                         const std::string&, const std::string& line) {
  std::lock_guard<std::mutex> lock(m_lock);
  const uint64_t key = level == LOG_CRITICAL ? 0 : serverId;

  auto it = m_files.find(key);
  if (it == m_files.end()) {
    std::string path = m_baseFilename + "_" + std::to_string(key) + ".log";
    if (!isUsablePath(path)) {
      std::fprintf(stderr, "could not convert filename to local encoding for %llu\n",
                   static_cast<unsigned long long>(key));
      return;
    }
    auto entry = std::make_unique<OpenFile>();
    entry->path = std::move(path);
    it = m_files.emplace(key, std::move(entry)).first;
  }

  OpenFile& entry = *it->second;
  // A failed open keeps the entry, so the next line for this key tries again.
  if (entry.fd < 0 && !openFile(entry)) return;

  std::string out;
  if (!entry.separatorWritten) {
    out = separator();
    entry.separatorWritten = true;
  }
  out.append(line);
  out.push_back('\n');
  if (!writeAll(entry.fd, out)) {
    // The line is lost; dropping the entry makes the next line for this key
    // reopen the file instead of going silent until the file is closed.
    ::close(entry.fd);
    m_files.erase(it);
  }
}

void LogMultiFile::setBaseFilename(const std::string& name) {
  // Checked without the lock: the CRITICAL line of the failed assertion is
  // written through this very sink.
  KL3_ASSERT(m_baseFilename.empty(), "LogMultiFile", "");
  std::lock_guard<std::mutex> lock(m_lock);
  m_baseFilename = name;
}

void LogMultiFile::configure(bool append, const std::string& baseName) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_append = append;
  if (!baseName.empty() && m_baseFilename.empty()) m_baseFilename = baseName;
}

std::vector<LogMultiFile*> collectLogMultiFileSinks() {
  std::vector<LogMultiFile*> found;
  for (LogBase* sink : logSinks) {
    if (auto* multi = dynamic_cast<LogMultiFile*>(sink)) found.push_back(multi);
  }
  return found;
}
