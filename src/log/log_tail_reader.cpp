#include "log/log_tail_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Reads exactly `length` bytes at `offset`; a short read is a failure.
bool readAt(int fd, int64_t offset, char* into, int64_t length) {
  int64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, into + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : m_fd(fd) {}
  ~FileCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int m_fd;
};

// Scans `block` from its end backwards and appends up to `maxLines` lines to
// `lines`, newest first. Returns the index of the separator before the oldest
// line taken, or 0 when the scan ran to the block's start.
size_t scanLinesBackwards(const std::string& block, uint32_t maxLines, std::vector<std::string>& lines) {
  if (block.empty() || maxLines == 0) return 0;
  size_t index = block.size() - 1;
  // A line may start at byte 0, so a block of one byte can be one line.
  bool more = true;
  while (more && lines.size() < maxLines) {
    while (index > 0 && isLineEnd(block[index])) --index;
    const size_t last = index;
    if (isLineEnd(block[last])) break;  // only line ends left at the start
    size_t start = last;
    while (start > 0 && !isLineEnd(block[start - 1])) --start;
    lines.emplace_back(block, start, last - start + 1);
    if (start == 0) {
      index = 0;
      more = false;
    } else {
      index = start - 1;  // the separator before this line
      more = index > 0;
    }
  }
  return index;
}

}  // namespace

bool readLogFileTail(uint32_t maxLines, const std::string& path, int64_t beginPos, LogTail& out) {
  out = LogTail{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FileCloser closer(fd);
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) return false;

  // A UTF-8 byte-order mark is never shown and positions count after it.
  int64_t skip = 0;
  if (length >= 3) {
    unsigned char head[3];
    if (!readAt(fd, 0, reinterpret_cast<char*>(head), 3)) return false;
    if (head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) skip = 3;
  }
  const int64_t size = length - skip;
  out.fileSize = static_cast<uint64_t>(size);
  if (beginPos <= 0 || beginPos >= size) beginPos = 0;

  // The block ends at the begin position (the separator there stays outside
  // it) or at the file's end.
  const int64_t end = beginPos == 0 ? size : beginPos;
  const int64_t start = end > kLogTailBlockBytes ? end - kLogTailBlockBytes : 0;
  std::string block(static_cast<size_t>(end - start), '\0');
  if (!readAt(fd, start + skip, block.data(), end - start)) return false;

  const size_t stop = scanLinesBackwards(block, maxLines, out.lines);
  out.lastPos = static_cast<uint64_t>(start) + stop;
  return true;
}
