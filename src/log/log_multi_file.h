#pragma once
// The server's log sink: one file per virtual server id, named
// base name + "_" + id + ".log". CRITICAL lines always go to the file of id 0.
//
// Threads: every operation except baseFilename() runs under m_lock, held across
// the open and write system calls so lines never interleave inside a file and a
// stopping server cannot close its file while a line is being written to it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "thread/mutex.h"

class LogMultiFile : public LogBase {
 public:
  LogMultiFile() { joinLog(); }
  ~LogMultiFile() override;

  void flush() override;
  void closeServerLog(uint64_t serverId) override;
  void write(const std::string& text, LogLevel level, const std::string& channel, uint64_t serverId,
             const std::string& timestamp, const std::string& line) override;
  // A second base name is a fatal assertion.
  void setBaseFilename(const std::string& name) override;

  // Used by the start: sets the append flag, and the base name only when
  // `baseName` is not empty and none is set yet.
  void configure(bool append, const std::string& baseName);

  // Opens the file of `serverId` now (the start opens the instance's, so a
  // log folder that cannot take files stops it); empty, or why it failed.
  std::string openServerLog(uint64_t serverId);

  // Closes every open file; the next line of each opens its file again
  // under its name. After log rotation moved a file away (or removed it),
  // the lines go to a new file of that name instead of the moved one. A
  // reopened file gets no run separator: the run's lines began elsewhere.
  void reopenFiles();

  // Set once during the start before other threads run, so read without m_lock.
  const std::string& baseFilename() const { return m_baseFilename; }

  // Written as the first bytes into a file that existed before it was opened
  // in append mode, so each run's lines are easy to find.
  static const std::string& separator();

 private:
  struct OpenFile {
    bool separatorWritten = false;
    bool reopened = false;  // let go by reopenFiles: its next open is of a new file, no separator
    std::string path;
    int fd = -1;
    // Lines lost since the file last took one, and why the first was lost:
    // told on standard error once, and noted in the file when it takes
    // lines again.
    uint64_t lostLines = 0;
    std::string lostReason;
  };

  // The entry of a key, made on first use; null when the file name is
  // unusable. Under m_lock.
  OpenFile* entryFor(uint64_t key) REQUIRES(m_lock);
  // Opens entry.path for appending; 0, or the error number.
  int openFile(OpenFile& entry) REQUIRES(m_lock);
  // Counts a lost line; the first of a stretch is reported on standard error.
  void loseLine(OpenFile& entry, const std::string& reason);

  Mutex m_lock;
  bool m_append GUARDED_BY(m_lock) = true;
  std::string m_baseFilename;
  std::map<uint64_t, std::unique_ptr<OpenFile>> m_files GUARDED_BY(m_lock);
};

// The registered sinks that are LogMultiFile objects, in registration order.
// A pointer stays valid while its sink's owner keeps it (the server's log
// lives from the library's start to its stop).
std::vector<LogMultiFile*> collectLogMultiFileSinks();
