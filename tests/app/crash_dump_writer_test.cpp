/*
 * Exercises the code that saves a dump while the server is dying, and the fixed-size text buffer
 * that carries its paths. A dump test prepares a target from a folder, fills in a reason and calls
 * a writer, which reports the path it chose through a FixedText. The test then holds that path
 * against the captured console message and the file on disk. Where a fallback is wanted, the test
 * blocks or swaps a folder before the writer runs.
 */
#include "app/crash_dump_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "server/host/version.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class CrashDumpWriterTest : public ::testing::Test {
 protected:
  // A test may take the folder's rights away; it goes all the same.
  void TearDown() override {
    // The error_code overload keeps a failed change of rights from throwing out of the teardown.
    std::error_code ec;
    fs::permissions(m_dir, fs::perms::owner_all, ec);
  }
  TempDir m_temp;
  // Must stay below m_temp: members are initialised in declaration order, and this one reads its
  // path.
  fs::path m_dir = m_temp.path();
};

TEST(FixedText, FormatsNumbersAndUtcTimes) {
  FixedText text;
  // The largest 64-bit value needs all 20 digits, and the hex width pads with zeros, so 0xbeef at
  // width 8 gives 0000beef.
  text.addDecimal(0).add(" ").addDecimal(18446744073709551615ULL).add(" ").addHex(0xbeef, 8);
  EXPECT_STREQ(text.c_str(), "0 18446744073709551615 0000beef");
  text.clear();
  text.addUtcTime(1714568709, 123456, ':');
  EXPECT_STREQ(text.c_str(), "2024-05-01 13:05:09.123456");
  text.clear();
  // The separator goes between hours, minutes and seconds only, while the date keeps its dashes; 7
  // microseconds are padded to 000007.
  text.addUtcTime(951782400, 7, '_');  // leap day of a year divisible by 400
  EXPECT_STREQ(text.c_str(), "2000-02-29 00_00_00.000007");
}

TEST(FixedText, StopsGrowingWhenFull) {
  FixedText text;
  std::string chunk(1000, 'a');
  // Offers 10000 characters, which must stay above kCapacity - 1 or the limit is never reached.
  for (int i = 0; i < 10; ++i) text.add(chunk.c_str());
  EXPECT_EQ(text.length(), FixedText::kCapacity - 1);
}

TEST_F(CrashDumpWriterTest, DumpLandsInNestedDirectoryUnderTheVersionedName) {
  CrashDumpTarget target;
  prepareCrashDumpTarget(target, (m_dir / "a/b/crashdumps/").string());
  CrashReason reason;
  reason.signal = SIGSEGV;
  // Only printed into the dump, never dereferenced.
  reason.address = reinterpret_cast<void*>(0x1234);
  FixedText path;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(writeCrashDump(target, reason, path));
  std::string err = testing::internal::GetCapturedStderr();

  std::string version = versionNumberText();
  std::replace(version.begin(), version.end(), '.', '_');
  // The folder was given with a trailing slash, yet the pattern allows just one slash before the
  // file name.
  std::regex name((m_dir / "a/b/crashdumps").string() + "/kl3server_" + version +
                  "_linux_amd64_[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\\.dmp");
  EXPECT_TRUE(std::regex_match(path.c_str(), name)) << path.c_str();
  EXPECT_EQ(err, std::string("\nkl3server has crashed. A crashdump has been generated at ") + path.c_str() + "\n");
  std::string body = readFile(path.c_str());
  EXPECT_NE(body.find("reason: signal 11 (SIGSEGV)"), std::string::npos) << body;
  EXPECT_NE(body.find("fault address: 0x1234"), std::string::npos);
  EXPECT_NE(body.find(getServerVersionLine()), std::string::npos);
  EXPECT_NE(body.find("backtrace:\n"), std::string::npos);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file-type bits; 0600 lets the owner alone read and write the dump.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CrashDumpWriterTest, UnwritableDirectoryFallsBackToTempThenReportsFailure) {
  // A regular file where a folder should be blocks even root, unlike permissions.
  std::ofstream(m_dir / "blocker") << "x";
  CrashDumpTarget target;
  prepareCrashDumpTarget(target, (m_dir / "blocker/crashdumps").string());
  // Swapped after preparing, so that the fallback stays inside the test's own folder; add()
  // appends, hence the clear() first.
  target.tempDirectory.clear();
  target.tempDirectory.add((m_dir / "tmp").c_str());
  CrashReason reason;
  reason.logLine = "the critical line";
  FixedText path;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(writeCrashDump(target, reason, path));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs::path(path.c_str()).parent_path(), m_dir / "tmp");
  EXPECT_NE(err.find(path.c_str()), std::string::npos);
  EXPECT_NE(readFile(path.c_str()).find("log line: the critical line"), std::string::npos);

  // Now both folders lead through the regular file, so neither can be created. The message must
  // name the configured folder, not the temporary one.
  target.tempDirectory.clear();
  target.tempDirectory.add((m_dir / "blocker/tmp").c_str());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(writeCrashDump(target, reason, path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nkl3server has crashed. A crashdump could not be generated. Please make sure that " +
                (m_dir / "blocker/crashdumps").string() + " is writetable.\n");
}

TEST_F(CrashDumpWriterTest, FallbackDumpIsNamedByBuildAndTimeWithoutColons) {
  const char* oldHome = getenv("HOME");
  // Copied because setenv() may invalidate the pointer getenv() returned.
  std::string savedHome = oldHome != nullptr ? oldHome : "";
  setenv("HOME", m_dir.c_str(), 1);
  CrashDumpTarget target;
  prepareCrashDumpTarget(target, "crashdumps/");
  // HOME is put back before the dump is written, so a dump in m_dir shows the folder was taken
  // while preparing, and a failing assertion below can't leave HOME changed.
  if (oldHome != nullptr) setenv("HOME", savedHome.c_str(), 1);
  else unsetenv("HOME");

  CrashReason reason;
  reason.signal = SIGBUS;
  FixedText path;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(writeFallbackCrashDump(target, reason, path));
  std::string out = testing::internal::GetCapturedStdout();
  std::regex name(m_dir.string() + "/kl3_server-linux64-" + std::to_string(getBuildNumber()) +
                  "-\\d{4}-\\d{2}-\\d{2} \\d{2}_\\d{2}_\\d{2}\\.\\d{6}\\.dmp");
  EXPECT_TRUE(std::regex_match(path.c_str(), name)) << path.c_str();
  EXPECT_TRUE(fs::exists(path.c_str()));
  EXPECT_EQ(out, std::string("The Korvalink 3 Server has crashed, but has saved a debug file which "
                             "can be used by the developers to fix the problem that lead to this "
                             "crash. Please send the file \"") +
                     path.c_str() + "\" to the Korvalink 3 developers\n");
}

}  // namespace
