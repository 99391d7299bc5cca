/*
 * Builds crash dumps in two phases. Before any crash, prepareCrashDumpTarget does the work that
 * needs strings, paths and the environment and leaves finished texts in a CrashDumpTarget, while
 * primeBacktrace makes a first backtrace call. At crash time, writeCrashDump tries the dump
 * directory and then the temporary one, and writeFallbackCrashDump opens a single time-stamped
 * name. Both hand the open descriptor to writeBody, assemble their texts in FixedText buffers on
 * the stack and announce the outcome with plain writes.
 */
#include "app/crash_dump_writer.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "server/host/version.h"

FixedText& FixedText::add(const char* text, size_t length) {
  // One byte stays reserved for the terminator, so m_length never exceeds 4095 and this
  // subtraction cannot wrap. At length 4090 there is room for 5 more characters, and the rest of a
  // longer text is dropped.
  size_t room = kCapacity - 1 - m_length;
  if (length > room) length = room;
  memcpy(m_data + m_length, text, length);
  m_length += length;
  m_data[m_length] = '\0';
  return *this;
}

FixedText& FixedText::add(const char* text) { return add(text, strlen(text)); }

FixedText& FixedText::addDecimal(uint64_t value) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are appended in reverse. The loop body runs at least once, so
  // 0 gives "0"; the largest value needs 20 digits, which fit the buffer.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) add(&digits[--n], 1);
  return *this;
}

// Pads with leading zeros up to minDigits, but never beyond 16 digits: 0x2f with minDigits 4 gives
// "002f".
FixedText& FixedText::addHex(uint64_t value, int minDigits) {
  static const char kHex[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0 && n < 16);
  while (n < minDigits && n < 16) digits[n++] = '0';
  while (n > 0) add(&digits[--n], 1);
  return *this;
}

namespace {

// Writes exactly width digits and drops higher ones, so 7 with width 2 gives "07". Needs a value
// that is not negative and a width of at most 12.
void addPadded(FixedText& text, int64_t value, int width) {
  char digits[12];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  text.add(digits, static_cast<size_t>(width));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  // Moves the origin to 0000-03-01. With years starting in March, the leap day falls at the end of
  // a year and the month lengths follow one formula. Day 0 becomes 719468, which gives era 4, year
  // 369 of that era, day 306 of the year and mp 10, hence 1970-01-01.
  days += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative days makes the division round
  // down, which keeps dayOfEra from going negative.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t mp = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so they need one
  // added.
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

FixedText& FixedText::addUtcTime(int64_t seconds, int64_t micros, char timeSeparator) {
  // Rounds down for times before 1970 as well: second -1 is day -1 with secondOfDay 86399, thus
  // 23:59:59.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t secondOfDay = seconds - days * 86400;
  int64_t year, month, day;
  civilFromDays(days, year, month, day);
  char sep[2] = {timeSeparator, '\0'};
  addPadded(*this, year, 4);
  add("-");
  addPadded(*this, month, 2);
  add("-");
  addPadded(*this, day, 2);
  add(" ");
  addPadded(*this, secondOfDay / 3600, 2);
  add(sep);
  addPadded(*this, secondOfDay / 60 % 60, 2);
  add(sep);
  addPadded(*this, secondOfDay % 60, 2);
  add(".");
  addPadded(*this, micros, 6);
  return *this;
}

void prepareCrashDumpTarget(CrashDumpTarget& target, const std::string& dumpDirectory) {
  std::error_code ec;
  // The error_code form does not throw for a failed lookup; the directory is then used as given.
  std::filesystem::path dir = std::filesystem::absolute(dumpDirectory, ec);
  if (ec) dir = dumpDirectory;
  // Normalising can leave a trailing slash, which the loop below strips while keeping a bare "/"
  // intact.
  std::string dirText = dir.lexically_normal().string();
  while (dirText.size() > 1 && dirText.back() == '/') dirText.pop_back();
  // Clearing first lets a repeated call replace the old text, since add only appends.
  target.dumpDirectory.clear();
  target.dumpDirectory.add(dirText.c_str());

  const char* tmp = getenv("TMPDIR");
  std::string tmpText = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  while (tmpText.size() > 1 && tmpText.back() == '/') tmpText.pop_back();
  target.tempDirectory.clear();
  target.tempDirectory.add(tmpText.c_str());

  std::string version = versionNumberText();
  for (char& c : version) {
    if (c == '.') c = '_';
    if (c == '?') c = 'x';
  }
  target.namePrefix.clear();
  target.namePrefix.add("kl3server_").add(version.c_str()).add("_linux_amd64_");

  target.fallbackPrefix.clear();
  const char* home = getenv("HOME");
  // Without HOME the prefix has no folder, so the fallback file lands in the current directory.
  if (home != nullptr && home[0] != '\0') target.fallbackPrefix.add(home).add("/");
  target.fallbackPrefix.add("kl3_server-linux64-").addDecimal(getBuildNumber()).add("-");

  target.versionLine.clear();
  target.versionLine.add(getServerVersionLine().c_str());
}

void primeBacktrace() {
  void* frames[4];
  // The frames are discarded; with glibc, the first call may load a library and allocate memory.
  backtrace(frames, 4);
}

namespace {

// Continues after partial writes and retries when a signal interrupts. Any other failure ends it
// silently, so callers cannot tell that the output was cut short.
void writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void writeText(int fd, const FixedText& text) { writeAll(fd, text.c_str(), text.length()); }

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Creates `directory` and its parents; existing folders are fine.
bool createDirectories(const FixedText& directory) {
  char buffer[FixedText::kCapacity];
  size_t length = directory.length();
  if (length == 0 || length >= sizeof buffer) return false;
  memcpy(buffer, directory.c_str(), length + 1);
  // Cuts the path at each slash in turn, so "/a/b" creates "/a" and then "/a/b". Starting at 1
  // skips the root slash, and running up to length includes the final component.
  for (size_t i = 1; i <= length; ++i) {
    if (buffer[i] != '/' && buffer[i] != '\0') continue;
    char saved = buffer[i];
    buffer[i] = '\0';
    if (mkdir(buffer, 0700) != 0 && errno != EEXIST) return false;
    buffer[i] = saved;
  }
  struct stat info;
  // EEXIST is also reported when a plain file has that name, so the final path is checked to be a
  // directory.
  return stat(buffer, &info) == 0 && S_ISDIR(info.st_mode);
}

void addRandomGroups(FixedText& path) {
  uint8_t bytes[8] = {};
  // GRND_NONBLOCK makes the call fail instead of waiting for the random pool during a crash.
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Still unique enough for a file opened with O_EXCL: time and pid.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                   (static_cast<uint64_t>(getpid()) << 44);
    memcpy(bytes, &mix, sizeof bytes);
  }
  for (int group = 0; group < 4; ++group) {
    if (group > 0) path.add("-");
    // Two bytes form one group of four digits: 0x0a and 0xf3 give "0af3".
    path.addHex(static_cast<uint64_t>(bytes[2 * group]) << 8 | bytes[2 * group + 1], 4);
  }
}

void writeBody(int fd, const CrashDumpTarget& target, const CrashReason& reason) {
  FixedText text;
  text.add("kl3server crash dump\nversion: ").add(target.versionLine.c_str()).add("\n");
  if (reason.signal != 0) {
    text.add("reason: signal ").addDecimal(static_cast<uint64_t>(reason.signal));
    text.add(" (").add(signalName(reason.signal)).add(")\nfault address: 0x");
    text.addHex(reinterpret_cast<uintptr_t>(reason.address), 1).add("\n");
  } else {
    text.add("reason: CRITICAL log line\n");
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  text.add("pid: ").addDecimal(static_cast<uint64_t>(getpid())).add("\ntime: ");
  text.addUtcTime(now.tv_sec, now.tv_nsec / 1000, ':').add(" UTC\n");
  // Written out before the log line is read and the stack is walked, so the basic facts are
  // already in the file if either step fails.
  writeText(fd, text);
  if (reason.logLine != nullptr) {
    writeAll(fd, "log line: ", 10);
    // Goes straight to the descriptor, so a long log line is not cut at the FixedText capacity.
    writeAll(fd, reason.logLine, strlen(reason.logLine));
    writeAll(fd, "\n", 1);
  }
  writeAll(fd, "backtrace:\n", 11);
  void* frames[64];
  int count = backtrace(frames, 64);
  // Writes the symbols directly to the descriptor, whereas backtrace_symbols would allocate its
  // result.
  backtrace_symbols_fd(frames, count, fd);
}

// Opens a new dump file in `directory`; -1 when that is not possible.
int openDump(const FixedText& directory, const FixedText& prefix, FixedText& path) {
  if (!createDirectories(directory)) return -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    path.clear();
    path.add(directory.c_str()).add("/").add(prefix.c_str());
    addRandomGroups(path);
    path.add(".dmp");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name that is already taken is worth another random try; any other error ends the
    // attempts at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool writeCrashDump(const CrashDumpTarget& target, const CrashReason& reason, FixedText& path) {
  int fd = openDump(target.dumpDirectory, target.namePrefix, path);
  // openDump clears path before building a name, so after success here it holds the temporary
  // location.
  if (fd < 0) fd = openDump(target.tempDirectory, target.namePrefix, path);
  FixedText message;
  if (fd < 0) {
    message.add("\nkl3server has crashed. A crashdump could not be generated. Please make sure that ");
    message.add(target.dumpDirectory.c_str()).add(" is writetable.\n");
    writeText(STDERR_FILENO, message);
    return false;
  }
  writeBody(fd, target, reason);
  close(fd);
  message.add("\nkl3server has crashed. A crashdump has been generated at ");
  message.add(path.c_str()).add("\n");
  writeText(STDERR_FILENO, message);
  return true;
}

bool writeFallbackCrashDump(const CrashDumpTarget& target, const CrashReason& reason, FixedText& path) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  path.clear();
  path.add(target.fallbackPrefix.c_str()).addUtcTime(now.tv_sec, now.tv_nsec / 1000, '_');
  path.add(".dmp");
  // Without O_EXCL, an existing file of the same name is emptied and reused. No folders are
  // created here.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    writeBody(fd, target, reason);
    close(fd);
  }
  FixedText message;
  message.add(
      "The Korvalink 3 Server has crashed, but has saved a debug file which can be used by "
      "the developers to fix the problem that lead to this crash. Please send the file \"");
  message.add(path.c_str()).add("\" to the Korvalink 3 developers\n");
  writeText(STDOUT_FILENO, message);
  return fd >= 0;
}
