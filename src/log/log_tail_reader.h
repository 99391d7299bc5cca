#pragma once
// Reads the newest lines of a log file backwards, one block at a time, for
// logview. The caller pages to older lines by passing back the position the
// previous read returned.
//
// Threads: no state; the file is opened, read and closed within the call. The
// sink may be appending meanwhile: the read takes the file up to the length it
// had when it was opened, so the newest line may be partial.

#include <cstdint>
#include <string>
#include <vector>

// At most this many bytes are read per call; lines are only found inside them.
inline constexpr int64_t kLogTailBlockBytes = 32768;

struct LogTail {
  // Newest first, without their line-end bytes.
  std::vector<std::string> lines;
  // Length of the file after a UTF-8 byte-order mark (when there is one).
  uint64_t fileSize = 0;
  // The separator before the oldest line returned (0 at the file's start):
  // passed back as the begin position it gives the lines before these.
  uint64_t lastPos = 0;
};

// `maxLines` 0 finds nothing. `beginPos` 0, negative or at/after the file
// size reads from the end. Positions count after a byte-order mark. False
// when the file cannot be opened, positioned or read.
bool readLogFileTail(uint32_t maxLines, const std::string& path, int64_t beginPos, LogTail& out);
