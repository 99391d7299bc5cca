/*
 * The tests drive the process-wide singleton through its three jobs: holding the start parameters
 * and instance properties, passing a stop request to the host, and reading the command line with
 * an optional ini file. The fixture destroys the singleton before and after each test, because
 * parsed values and the stop request live in it. Input that ends the process is run in death
 * tests, which match the line written to standard error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/multipurposesingleton.h"
#include "support/temp_dir.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"

namespace {

TEST(MultiPurposeSingleton, HoldsBothLiveSetsAndTheOldNames) {
  MultiPurposeSingleton& singleton = MultiPurposeSingleton::instance();
  EXPECT_EQ(&singleton, &MultiPurposeSingleton::instance());
  // Comparing addresses shows that each live set is tied to the one shared prototype, not to a
  // copy of it.
  EXPECT_EQ(&singleton.startParameters().prototype(), &startParameterPrototype());
  EXPECT_EQ(&singleton.instanceProperties().prototype(), &instancePropertyPrototype());

  const DeprecatedNameMap& names = deprecatedNames();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("query_ip_whitelist"), start_param::query_ip_allowlist);
  EXPECT_EQ(names.at("query_ip_blacklist"), start_param::query_ip_denylist);
  EXPECT_EQ(startParameterPrototype().getName(start_param::query_ip_allowlist), "query_ip_allowlist");
  EXPECT_EQ(startParameterPrototype().getName(start_param::query_ip_denylist), "query_ip_denylist");
}

// Each test starts from a fresh singleton and leaves none behind.
class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override { MultiPurposeSingleton::destroyInstance(); }
  void TearDown() override { MultiPurposeSingleton::destroyInstance(); }
  // The instance is fetched anew on every call, so the helper stays usable after a test destroys
  // the singleton halfway through. A stored reference would dangle.
  Variables& parameters() { return MultiPurposeSingleton::instance().startParameters(); }
};

// The counter is atomic because the stop callback may run on the singleton's worker thread. It has
// namespace scope so that the lambda can reach it without a capture.
std::atomic<int> g_stopRequests{0};

TEST_F(SingletonTest, TwoStopRequestsCallTheHostOnce) {
  g_stopRequests = 0;
  MultiPurposeSingleton& singleton = MultiPurposeSingleton::instance();
  singleton.startWorker();  // no callback yet: nothing happens
  singleton.setStopRequestCallback([] { ++g_stopRequests; });
  // The earlier start without a callback must not use up the single request: if it did, the count
  // would end at 0. The second start after this one must add nothing, or it would end at 2.
  singleton.startWorker();
  singleton.startWorker();
  // Freeing the singleton waits for its worker.
  MultiPurposeSingleton::destroyInstance();
  // The count is read only after the singleton is destroyed; an earlier read could come before the
  // worker has made its call.
  EXPECT_EQ(g_stopRequests.load(), 1);
}

TEST_F(SingletonTest, CommandLineMessagesAndValues) {
  testing::internal::CaptureStderr();
  // The C++ literal "\\s" is the two characters \s, which the parser turns into a space. That is
  // how a value can hold a space although spaces separate the parameters: my\slogs becomes "my
  // logs".
  auto messages = MultiPurposeSingleton::instance().parseCommandLine(
      "foo=1 query_ip_blacklist=deny.txt query_ip_whitelist=a\\sb.txt logpath=my\\slogs");
  std::string err = testing::internal::GetCapturedStderr();
  const std::list<std::string> expected = {
      "Unknown command line parameter 'foo', ignoring",
      "Parameter 'query_ip_blacklist' is deprecated (but understood), please use the new name "
      "'query_ip_denylist' instead.",
      "Parameter 'query_ip_whitelist' is deprecated (but understood), please use the new name "
      "'query_ip_allowlist' instead.",
  };
  // The messages come in command-line order. The unknown name is reported and skipped, while an
  // old name is reported and its value still stored under the new name.
  EXPECT_EQ(messages, expected);
  std::string joined;
  for (const auto& m : expected) joined += m + "\n";
  EXPECT_EQ(err, joined);
  EXPECT_EQ(parameters().getVariableAsString(start_param::query_ip_denylist), "deny.txt");
  EXPECT_EQ(parameters().getVariableAsString(start_param::query_ip_allowlist), "a b.txt");
  EXPECT_EQ(parameters().getVariableAsString(start_param::logpath), "my logs");
}

TEST_F(SingletonTest, IniFileIsReadOnlyWhenNamedAndTheCommandLineWins) {
  TempDir dir;
  writeFile(dir.file("my.ini"), "logpath=fromfile\nquery_ip_allowlist=file.txt\ndbconnections=7\n");
  testing::internal::CaptureStderr();
  // The file and the command line both set logpath, and the command line wins. dbconnections is
  // only in the file, so its 7 must arrive.
  MultiPurposeSingleton::instance().parseCommandLine("inifile=" + dir.file("my.ini") +
                                                     " logpath=x query_ip_whitelist=cmd.txt");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(parameters().getVariableAsString(start_param::logpath), "x");
  EXPECT_EQ(parameters().getVariableAsInt(start_param::dbconnections), 7);
  // An old name is not applied again: the file set the new name, the file wins.
  EXPECT_EQ(parameters().getVariableAsString(start_param::query_ip_allowlist), "file.txt");

  // A fresh singleton is needed here, or the values read from the file would still be set and hide
  // whether the file was read again.
  MultiPurposeSingleton::destroyInstance();
  testing::internal::CaptureStderr();
  MultiPurposeSingleton::instance().parseCommandLine("logpath=y");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(parameters().getVariableAsString(start_param::logpath), "y");
  // Without inifile the file is not opened, so dbconnections keeps its default of 10 although
  // my.ini still says 7.
  EXPECT_EQ(parameters().getVariableAsInt(start_param::dbconnections), 10);
}

TEST_F(SingletonTest, RejectedValueEndsTheProcess) {
  // EXPECT_EXIT runs the statement in a child process, so ending the process does not end the test
  // program.
  EXPECT_EXIT(MultiPurposeSingleton::instance().parseCommandLine("dbconnections=abc"), ::testing::ExitedWithCode(1),
              "Error parsing command line parameter 'dbconnections'\\. Aborting program");
}

// A named ini file that cannot be used, and one createinifile cannot write,
// end the process with one line naming the file, as a bad command-line value
// does; only a file createinifile is to make may be missing.
TEST_F(SingletonTest, AnIniFileThatCannotBeUsedEndsTheProcessNamingIt) {
  TempDir dir;
  writeFile(dir.file("bad.ini"), "logpath=x\ndbconnections=abc\n");
  std::filesystem::create_directory(dir.file("folder.ini"));
  const struct {
    std::string commandLine;
    // The pattern is matched against standard error. ".*" stands for the temporary directory,
    // whose path differs between runs, and "\\." matches a literal dot.
    std::string line;  // a regular expression
  } cases[] = {
      {"inifile=" + dir.file("none.ini"),
       "Unable to read ini file \".*/none\\.ini\" \\(start parameter inifile\\): "
       "No such file or directory\\. Aborting program\n"},
      {"inifile=" + dir.file("folder.ini"),
       "Unable to read ini file \".*/folder\\.ini\" \\(start parameter inifile\\): "
       "Is a directory\\. Aborting program\n"},
      {"inifile=" + dir.file("bad.ini"),
       "Error parsing parameter 'dbconnections' in ini file \".*/bad\\.ini\" line 2\\. Aborting program\n"},
      {"createinifile=1 inifile=" + dir.file("folder.ini") + "/none/x.ini",
       "Unable to write ini file \".*/x\\.ini\" \\(start parameter createinifile\\): No such file or directory\\. "
       "Aborting program\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    // Each case gets its own child, so nothing parsed in one case reaches the next or the parent.
    EXPECT_EXIT(MultiPurposeSingleton::instance().parseCommandLine(c.commandLine), ::testing::ExitedWithCode(1),
                c.line);
  }
  // createinifile makes a file that is not there yet.
  MultiPurposeSingleton::instance().parseCommandLine("createinifile=1 logpath=made inifile=" + dir.file("new.ini"));
  std::ifstream made(dir.file("new.ini"));
  std::stringstream text;
  text << made.rdbuf();
  // The leading "\n" makes logpath start a line of its own, so the match cannot be the tail of a
  // longer name.
  EXPECT_NE(text.str().find("\nlogpath=made\n"), std::string::npos) << text.str();
}

TEST_F(SingletonTest, UnknownNameWithoutValueDoesNotStopTheRest) {
  testing::internal::CaptureStderr();
  // "bogus" has no '=', so it must be taken as a whole word: it gives one message, and the next
  // parameter is still applied.
  auto messages = MultiPurposeSingleton::instance().parseCommandLine("bogus dbconnections=12");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(parameters().getVariableAsInt(start_param::dbconnections), 12);
}

}  // namespace
