/*
 * Writes lines through LogMultiFile into temporary directories and checks the files that result. A
 * line for server id N goes to the base name plus _N.log, opened when first needed, while a
 * critical line for server 7 goes to _0.log. Most tests hand finished lines straight to write
 * through put; those that use logMessage also cover the way through the log core. Failures are
 * followed from the message on standard error to the note that the file gets once it can be
 * written again.
 */
#include "log/log_multi_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

const std::string& sep() { return LogMultiFile::separator(); }

// Hands a finished line straight to the sink, as the log core does.
void put(LogMultiFile& sink, uint64_t serverId, const std::string& line, LogLevel level = LOG_INFO) {
  sink.write("", level, "", serverId, "", line);
}

}  // namespace

TEST(LogMultiFile, SeparatorIsLineFeedEqualsLineFeed) { EXPECT_EQ(sep(), "\n" + std::string(130, '=') + "\n"); }

TEST(LogMultiFile, LinesGoToTheServersFileAndCriticalToTheInstanceFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "L");
  const std::string base = dir.file("L/k");
  LogMultiFile sink;
  sink.configure(true, base);

  // The test does not join the sink to the log itself; logMessage reaches it because LogMultiFile
  // has registered by now. The 17-character channel makes the header 58 wide, hence the indent in
  // the pattern below.
  logMessage("a\nb", LOG_WARNING, "VirtualServerBase", 7);
  const std::string content = readFile(base + "_7.log");
  const std::regex expected(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\|WARNING \|VirtualServerBase\|7  \|a)"
                            "\n {58}b\n");
  EXPECT_TRUE(std::regex_match(content, expected)) << content;

  EXPECT_EXIT(logMessage("stop", LOG_CRITICAL, "VirtualServerBase", 7), testing::ExitedWithCode(1), "");
  EXPECT_THAT(readFile(base + "_0.log"), testing::EndsWith("|CRITICAL|VirtualServerBase|7  |stop\n"));
  EXPECT_EQ(readFile(base + "_7.log"), content);
}

TEST(LogMultiFile, SeparatorOnlyWhenAppendingToAnExistingFile) {
  struct Case {
    bool append;
    bool fileExists;
    std::string expected;
  };
  const Case cases[] = {
      {true, true, "old\n" + sep() + "one\ntwo\n"},
      {true, false, "one\ntwo\n"},
      {false, true, "old\none\ntwo\n"},  // never truncated, never marked
      {false, false, "one\ntwo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "append=" << c.append << " exists=" << c.fileExists);
    TempDir dir;
    const std::string base = dir.file("kl3server");
    if (c.fileExists) writeFile(base + "_0.log", "old\n");
    LogMultiFile sink;
    sink.configure(c.append, base);
    // The separator belongs to the opening of a file, so two lines are written: the second must
    // follow without one.
    put(sink, 0, "one");
    put(sink, 0, "two");
    EXPECT_EQ(readFile(base + "_0.log"), c.expected);
  }
}

TEST(LogMultiFile, CloseServerLogMakesTheNextLineReopenWithSeparator) {
  TempDir dir;
  const std::string base = dir.file("k");
  LogMultiFile sink;
  sink.configure(true, base);

  put(sink, 7, "first");
  sink.closeServerLog(99);  // nothing open for 99: no effect on 7
  put(sink, 7, "second");
  // Closing leaves the file on disk, so the next line for 7 finds it there and, with append on, is
  // preceded by the separator.
  sink.closeServerLog(7);
  put(sink, 7, "third");
  put(sink, 7, "fourth");
  EXPECT_EQ(readFile(base + "_7.log"), "first\nsecond\n" + sep() + "third\nfourth\n");
}

// Log rotation: the files are moved away (a new empty one made in the place
// of one) or removed, then reopenFiles; each file's next line lands in a file
// under its own name again, with no run separator, in either append mode.
TEST(LogMultiFile, ReopenFilesLetsGoOfMovedFilesAndTheNextLineOpensTheNameAgain) {
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append);
    TempDir dir;
    const std::string base = dir.file("k");
    LogMultiFile sink;
    sink.configure(append, base);
    put(sink, 0, "instance before");
    put(sink, 3, "server before");
    std::filesystem::rename(base + "_0.log", base + "_0.log.1");
    std::filesystem::remove(base + "_3.log");
    // A rename does not touch the open file, so until reopenFiles is called this line still lands
    // in the moved one.
    put(sink, 0, "still into the moved file");
    std::ofstream(base + "_0.log").flush();  // logrotate's `create`
    sink.reopenFiles();
    put(sink, 0, "instance after");
    put(sink, 3, "server after");
    // By now _3.log exists and has content, which with append on would normally bring a separator;
    // reopening for rotation must leave it out.
    sink.reopenFiles();
    sink.reopenFiles();  // nothing open: nothing to do
    put(sink, 3, "server again");
    EXPECT_EQ(readFile(base + "_0.log.1"), "instance before\nstill into the moved file\n");
    EXPECT_EQ(readFile(base + "_0.log"), "instance after\n");
    EXPECT_EQ(readFile(base + "_3.log"), "server after\nserver again\n");
  }
}

// `text` as a regular expression that matches it literally.
std::string literally(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The note a file gets when it takes lines again after losing some.
std::string lostNotePattern(uint64_t count, const std::string& reason, uint64_t serverId) {
  // The time of the note is unknown, so it is matched loosely and the rest literally. The two
  // blanks after the id fill its column of three, so the pattern fits ids of one digit.
  return "[0-9-]+ [0-9:.]+" +
         literally("|WARNING |LogMultiFile  |" + std::to_string(serverId) + "  |" + std::to_string(count) +
                   " log line(s) lost before this one: " + reason) +
         "\n";
}

TEST(LogMultiFile, FailedOpenLosesLinesSaysSoOnceAndRetriesWithTheNext) {
  TempDir dir;
  const std::string base = dir.file("missing/k");
  LogMultiFile sink;
  sink.configure(true, base);

  const std::string reason = "ERROR: openFile( file:" + base + "_3.log) failed: No such file or directory";
  testing::internal::CaptureStderr();
  put(sink, 3, "lost");
  put(sink, 3, "lost too");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), reason + "; its log lines are lost until it can be written\n");
  // Asks for the open directly and gets the error text, or an empty string on success. It loses no
  // line, so the note below still counts 2.
  EXPECT_EQ(sink.openServerLog(3), "No such file or directory");

  std::filesystem::create_directory(dir.path() / "missing");
  put(sink, 3, "kept");
  put(sink, 3, "kept too");
  EXPECT_THAT(readFile(base + "_3.log"), testing::MatchesRegex(lostNotePattern(2, reason, 3) + "kept\nkept too\n"));
  EXPECT_EQ(sink.openServerLog(3), "");
}

// A full disk: one message on standard error, however many lines are lost,
// and a note in the file once it takes lines again.
TEST(LogMultiFile, FullDiskIsReportedOnceAndNotedWhenTheFileTakesLinesAgain) {
  TempDir dir;
  const std::string base = dir.file("k");
  // /dev/full opens normally, but each write to it fails with no space left, so this covers
  // failing writes where the test above covers a failing open.
  std::filesystem::create_symlink("/dev/full", base + "_4.log");
  LogMultiFile sink;
  sink.configure(true, base);

  const std::string reason = "ERROR: writing log file " + base + "_4.log failed: No space left on device";
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) put(sink, 4, "line " + std::to_string(i));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), reason + "; its log lines are lost until it can be written\n");

  // Removing the link frees the name; the next line makes an ordinary file there, which shows that
  // the sink opens the name again after a failed write.
  std::filesystem::remove(base + "_4.log");
  testing::internal::CaptureStderr();
  put(sink, 4, "room again");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(readFile(base + "_4.log"), testing::MatchesRegex(lostNotePattern(50, reason, 4) + "room again\n"));
}

TEST(LogMultiFile, UnusableFileNameLosesEveryLineOfThatKey) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it in the name. Neither name may be shortened or
  // altered to something usable: the directory must stay empty.
  for (const std::string& name : {"bad\xff"s, "cut\0short"s}) {
    TempDir dir;
    LogMultiFile sink;
    sink.configure(true, dir.file(name));
    for (int i = 0; i < 2; ++i) {
      // Captured per line because this message is repeated for each line, unlike the one for a
      // failed open.
      testing::internal::CaptureStderr();
      put(sink, 5, "line");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not convert filename to local encoding for 5\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(LogMultiFile, WriteErrorLosesOnlyThatLine) {
  TempDir dir;
  const std::string base = dir.file("k");
  // The file-size limit holds for the whole process, so it is lowered in a child. That child
  // leaves with _exit, which skips the exit handlers and buffered output copied from the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Past the file-size limit write() fails with EFBIG instead of raising SIGXFSZ.
    signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    getrlimit(RLIMIT_FSIZE, &original);
    rlimit small = original;
    // Just the soft limit is lowered; the hard one stays, which lets the child raise it again for
    // the third line.
    small.rlim_cur = 100;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(2);

    LogMultiFile sink;
    sink.configure(true, base);
    put(sink, 7, "first");                // 6 bytes
    put(sink, 7, std::string(200, 'x'));  // only 94 bytes fit
    if (setrlimit(RLIMIT_FSIZE, &original) != 0) _exit(3);
    put(sink, 7, "third");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The reopened file was not new, so the separator also ends the cut line;
  // the note tells what was lost.
  EXPECT_THAT(
      readFile(base + "_7.log"),
      testing::MatchesRegex("first\n" + std::string(94, 'x') + "\n=+\n" +
                            lostNotePattern(1, "ERROR: writing log file " + base + "_7.log failed: File too large", 7) +
                            "third\n"));
}

TEST(LogMultiFile, BaseNameIsSetOnce) {
  TempDir dir;
  const std::string base = dir.file("k");
  LogMultiFile sink;
  sink.setBaseFilename(base);
  // Both calls set a base name, but configure tolerates an earlier one, while the second
  // setBaseFilename below ends the process with a failed assertion.
  sink.configure(false, dir.file("other"));  // keeps the first name, never asserts
  EXPECT_EQ(sink.baseFilename(), base);

  EXPECT_EXIT(sink.setBaseFilename(dir.file("again")), testing::ExitedWithCode(1), "");
  // The assertion is written through the sink itself, so its lock was free.
  EXPECT_THAT(readFile(base + "_0.log"),
              testing::MatchesRegex(".*\\|CRITICAL\\|LogMultiFile  \\|   \\|Assertion "
                                    "\"m_baseFilename.empty\\(\\)\" failed at .*log_multi_file\\.cpp:"
                                    "[0-9]+; \n"));
}

TEST(LogMultiFile, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  const std::string base = dir.file("k");
  LogMultiFile sink;
  sink.configure(true, base);
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, &payload, t] {
      // i % 2 alternates between ids 1 and 2, so each thread sends 100 lines to each file, and
      // four threads make the 400 counted below.
      for (int i = 0; i < 200; ++i) put(sink, 1 + i % 2, std::to_string(t) + payload);
    });
  }
  for (std::thread& t : threads) t.join();

  for (const char* id : {"1", "2"}) {
    std::istringstream in(readFile(base + "_" + id + ".log"));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      // One thread digit and 300 p make 301; two lines mixed together would differ in length or
      // put a digit inside the payload.
      ASSERT_EQ(line.size(), 301u);
      ASSERT_EQ(line.substr(1), payload);
    }
    EXPECT_EQ(count, 400);
  }
}
