#pragma once
// Writing a crash dump from inside a signal handler. Everything here is
// async-signal-safe: no allocation, no locks, no stdio; only fixed buffers and
// plain system calls. The texts that need the heap (directories, version) are
// prepared once by prepareCrashDumpTarget, before a crash can happen.
//
// A dump is a small text file: the reason (signal or CRITICAL log line), the
// version line, the process id, the UTC time and a backtrace.
//
// Threads: the target is written only by the main thread during start-up,
// before the crash handler is armed; afterwards it is only read.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

// A text in a fixed buffer that silently stops growing when full.
class FixedText {
 public:
  static constexpr size_t kCapacity = 4096;
  FixedText() { m_data[0] = '\0'; }
  FixedText& add(const char* text);
  FixedText& add(const char* text, size_t length);
  FixedText& addDecimal(uint64_t value);
  FixedText& addHex(uint64_t value, int minDigits);
  // "YYYY-MM-DD HH:MM:SS.ffffff" (UTC), with `timeSeparator` between H, M and S.
  FixedText& addUtcTime(int64_t seconds, int64_t micros, char timeSeparator);
  void clear() {
    m_length = 0;
    m_data[0] = '\0';
  }
  const char* c_str() const { return m_data; }
  size_t length() const { return m_length; }

 private:
  char m_data[kCapacity];
  size_t m_length = 0;
};

// What a crash needs to know, prepared while the program is still sound.
struct CrashDumpTarget {
  FixedText dumpDirectory;   // absolute crashdumps_path, no trailing slash
  FixedText tempDirectory;   // where a dump goes when dumpDirectory is unwritable
  FixedText namePrefix;      // "kl3server_3_0_0_linux_amd64_"
  FixedText fallbackPrefix;  // "<home>/kl3_server-linux64-<build>-", or without the folder
  FixedText versionLine;
};

// Fills `target` from the crashdumps_path text (made absolute against the
// current directory), $TMPDIR (else "/tmp"), $HOME, the version texts.
void prepareCrashDumpTarget(CrashDumpTarget& target, const std::string& dumpDirectory);

// The reason written into a dump: a signal with its fault address, or a
// CRITICAL log line.
struct CrashReason {
  int signal = 0;  // 0 for a CRITICAL log line
  const void* address = nullptr;
  const char* logLine = nullptr;
};

// The writer's form: creates dumpDirectory (with parents) and writes
// <dir>/<namePrefix>XXXX-XXXX-XXXX-XXXX.dmp, else the same name in
// tempDirectory. Returns true and sets `path` on success. Announces the
// result on standard error either way.
bool writeCrashDump(const CrashDumpTarget& target, const CrashReason& reason, FixedText& path);

// The fallback form, used when no writer is set up or it could not write:
// <home>/kl3_server-linux64-<build>-<UTC time with "_" for ":">.dmp, announced
// on standard output.
bool writeFallbackCrashDump(const CrashDumpTarget& target, const CrashReason& reason, FixedText& path);

// Loads what backtrace() needs, so its first call does not happen in a handler.
void primeBacktrace();
