#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/recording_log_sink.h"
#include "common/variables/default_bind_address.h"
#include "common/variables/start_parameters.h"

namespace {

std::vector<std::string> textsAt(const RecordingLogSink& log, LogLevel level) {
  std::vector<std::string> texts;
  for (const LoggedLine& line : log.lines)
    if (line.level == level) texts.push_back(line.text);
  return texts;
}

// Each test works on fresh live start parameters and its own directory.
class StartParameterIni : public testing::Test {
 protected:
  void SetUp() override {
    Variables fresh(startParameterPrototype());
    params().moveFrom(fresh);
    std::string pattern = testing::TempDir() + "kl3ini_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static Variables& params() { return MultiPurposeSingleton::instance().startParameters(); }

  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }

  std::filesystem::path dir;
  RecordingLogSink log;
};

TEST_F(StartParameterIni, SaveWritesThePersistedDefaultsInIndexOrder) {
  const std::string path = (dir / "kl3server.ini").string();
  ASSERT_TRUE(Variables::saveToFile(path));
  const std::string bind = defaultBindAddress();
  const std::string expected =
      "machine_id=\n"
      "default_voice_port=9987\n"
      "voice_ip=\n"
      "filetransfer_port=30033\n"
      "filetransfer_ip=\n"
      "query_port=10011\n"
      "query_ip=" +
      bind +
      "\n"
      "query_ip_allowlist=query_ip_allowlist.txt|query_ip_whitelist.txt\n"
      "query_ip_denylist=query_ip_denylist.txt|query_ip_blacklist.txt\n"
      "dbplugin=kl3db_sqlite3\n"
      "dbpluginparameter=\n"
      "dbsqlpath=sql/\n"
      "dbsqlcreatepath=create_sqlite/\n"
      "dbconnections=10\n"
      "logpath=logs\n"
      "logquerycommands=0\n"
      "dbclientkeepdays=30\n"
      "logappend=0\n"
      "query_skipbruteforcecheck=0\n"
      "query_buffer_mb=20\n"
      "http_proxy=\n"
      "serverquerydocs_path=serverquerydocs/\n"
      "query_ssh_ip=" +
      bind +
      "\n"
      "query_ssh_port=10022\n"
      "query_protocols=raw,http,ssh\n"
      "query_ssh_rsa_host_key=ssh_host_rsa_key\n"
      "query_timeout=300\n"
      "query_http_ip=" +
      bind +
      "\n"
      "query_http_port=10080\n"
      "query_https_ip=" +
      bind +
      "\n"
      "query_https_port=10443\n"
      "query_pool_size=2\n"
      "mmdbpath=\n"
      "logquerytiminginterval=0\n";
  const std::string written = readFile(path);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 34);
  for (const char* secret : {"serveradmin_password=", "inifile=", "pid_file="})
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
}

TEST_F(StartParameterIni, SaveAndLoadRoundTrip) {
  params().setTextVariable(start_param::logpath, "other logs");
  EXPECT_EQ(params().setVariableAsString(start_param::dbclientkeepdays, "-1"), ERROR_ok);
  params().setVariableAsBool(start_param::logappend, true);
  const std::string path = (dir / "round.ini").string();
  ASSERT_TRUE(Variables::saveToFile(path));

  Variables fresh(startParameterPrototype());
  params().moveFrom(fresh);
  ASSERT_TRUE(Variables::loadFromFile(path, nullptr, nullptr));
  EXPECT_EQ(params().getVariableAsString(start_param::logpath), "other logs");
  EXPECT_EQ(params().getVariableAsUInt64(start_param::dbclientkeepdays), UINT64_MAX);
  EXPECT_TRUE(params().getVariableAsBool(start_param::logappend));
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(StartParameterIni, LoadEdgeLines) {
  const std::string path = writeFile("edge.ini",
                                     "# comment=1\n"
                                     "; dbconnections=1\n"
                                     "\n"
                                     " query_port = 1\n"
                                     "default_voice_port=\n"
                                     "logappend\n"
                                     " ;logpath=x\n"
                                     "\r\r\n"
                                     "dbsqlpath=a=b\n"
                                     "dbconnections=3\n"
                                     "logpath=crlf\r\n"
                                     "dbconnections=4\n"
                                     "query_timeout=7");
  ASSERT_TRUE(Variables::loadFromFile(path, nullptr, nullptr));
  EXPECT_EQ(textsAt(log, LOG_WARNING), (std::vector<std::string>{
                                           "loadFromFile() found unregistered ident  query_port ",
                                           "loadFromFile() could not set ident default_voice_port to ",
                                           "loadFromFile() could not set ident logappend to logappend",
                                           "loadFromFile() found unregistered ident  ;logpath",
                                           "loadFromFile() found unregistered ident ",
                                       }));
  EXPECT_EQ(log.lines.size(), 5u);
  for (const LoggedLine& line : log.lines) EXPECT_EQ(line.channel, "Variables");
  EXPECT_EQ(params().getVariableAsInt(start_param::query_port), 10011);
  // A refused port keeps its value (not the 0 its failed conversion left).
  EXPECT_EQ(params().getVariableAsInt(start_param::default_voice_port), 9987);
  EXPECT_TRUE(params().isVariableChanged(start_param::logappend));
  EXPECT_FALSE(params().getVariableAsBool(start_param::logappend));
  EXPECT_EQ(params().getVariableAsString(start_param::dbsqlpath), "a=b");
  EXPECT_EQ(params().getVariableAsInt(start_param::dbconnections), 4);
  EXPECT_EQ(params().getVariableAsString(start_param::logpath), "crlf");
  EXPECT_EQ(params().getVariableAsUInt(start_param::query_timeout), 7u);
}

TEST_F(StartParameterIni, DeprecatedNamesAreUnderstoodWithAWarning) {
  const std::string path = writeFile("dep.ini", "query_ip_whitelist=a.txt\nquery_ip_blacklist=b.txt\n");
  std::list<std::string> messages;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Variables::loadFromFile(path, &deprecatedNames(), &messages));
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string warning = "Warning - name 'query_ip_whitelist' from file " + path +
                              " is deprecated (but understood), please use the new name "
                              "'query_ip_allowlist' instead.";
  EXPECT_EQ(params().getVariableAsString(start_param::query_ip_allowlist), "a.txt");
  EXPECT_EQ(params().getVariableAsString(start_param::query_ip_denylist), "b.txt");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.front(), warning);
  EXPECT_EQ(printed.substr(0, warning.size() + 1), warning + "\n");
  EXPECT_TRUE(log.lines.empty());

  // Without the table the old name is just unknown.
  Variables fresh(startParameterPrototype());
  params().moveFrom(fresh);
  ASSERT_TRUE(Variables::loadFromFile(path, nullptr, nullptr));
  EXPECT_EQ(textsAt(log, LOG_WARNING).front(), "loadFromFile() found unregistered ident query_ip_whitelist");
  EXPECT_FALSE(params().isVariableChanged(start_param::query_ip_allowlist));
}

TEST_F(StartParameterIni, FilesThatCannotBeOpened) {
  const std::string missing = (dir / "no" / "such.ini").string();
  EXPECT_FALSE(Variables::loadFromFile(missing, nullptr, nullptr));
  EXPECT_FALSE(Variables::saveToFile(missing));
  EXPECT_EQ(textsAt(log, LOG_ERROR), (std::vector<std::string>{"loadFromFile() unable to open file " + missing,
                                                               "saveToFile() unable to open file " + missing}));
  EXPECT_EQ(params().getVariableAsInt(start_param::query_port), 10011);
}

// The file is read before the log files are open: its problems must reach
// standard error, and the start's messages, naming the file.
TEST_F(StartParameterIni, ProblemsReachStandardErrorAndTheMessagesNamingTheFile) {
  const std::string path = writeFile("bad.ini", "query_prot=1\nquery_port=abc\n");
  const std::string missing = (dir / "missing.ini").string();
  struct Case {
    std::string path;
    bool loaded;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {path,
       true,
       {"loadFromFile() found unregistered ident query_prot (in " + path + ")",
        "loadFromFile() could not set ident query_port to abc (in " + path + ")"}},
      {missing, false, {"loadFromFile() unable to open file " + missing}},
  };
  for (const Case& c : cases) {
    std::list<std::string> messages;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Variables::loadFromFile(c.path, nullptr, &messages), c.loaded);
    const std::string printed = testing::internal::GetCapturedStderr();
    std::string expectedPrinted;
    for (const std::string& line : c.expected) expectedPrinted += line + "\n";
    EXPECT_EQ(printed, expectedPrinted);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.end()), c.expected);
  }
}

TEST_F(StartParameterIni, AFailedWriteIsNotReportedAsSuccess) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(Variables::saveToFile("/dev/full"));
  EXPECT_EQ(textsAt(log, LOG_ERROR), std::vector<std::string>{"saveToFile() unable to write file /dev/full"});
}

// A port no socket can have is refused wherever it is read, and the port
// keeps its value; other items convert as before.
TEST_F(StartParameterIni, PortsOutsideOneTo65535AreRefused) {
  const struct {
    uint64_t index;
    const char* text;
    uint32_t result;
    int32_t stored;
  } cases[] = {
      {start_param::query_port, "1", 0, 1},
      {start_param::query_port, "65535", 0, 65535},
      {start_param::query_port, "0", ERROR_invalid_parameter, 10011},
      {start_param::query_port, "65536", ERROR_invalid_parameter, 10011},
      {start_param::query_port, "99999", ERROR_invalid_parameter, 10011},
      {start_param::query_port, "-1", ERROR_invalid_parameter, 10011},
      {start_param::query_port, "x", ERROR_convert_error, 10011},
      {start_param::filetransfer_port, "70000", ERROR_invalid_parameter, 30033},
      {start_param::default_voice_port, "0", ERROR_invalid_parameter, 9987},
      {start_param::query_ssh_port, "123456", ERROR_invalid_parameter, 10022},
      {start_param::query_http_port, "0", ERROR_invalid_parameter, 10080},
      {start_param::query_https_port, "65536", ERROR_invalid_parameter, 10443},
      {start_param::dbconnections, "0", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(startParameterPrototype().getName(c.index)) + "=" + c.text);
    Variables fresh(startParameterPrototype());
    params().moveFrom(fresh);
    EXPECT_EQ(setStartParameterFromText(params(), c.index, c.text), c.result);
    EXPECT_EQ(params().getVariableAsInt(c.index), c.stored);
  }
  // In the ini file: a warning naming the line, and the port stays.
  Variables fresh(startParameterPrototype());
  params().moveFrom(fresh);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Variables::loadFromFile(writeFile("ports.ini", "query_port=99999\n"), nullptr, nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(textsAt(log, LOG_WARNING),
            std::vector<std::string>{"loadFromFile() could not set ident query_port to 99999"});
  EXPECT_EQ(params().getVariableAsInt(start_param::query_port), 10011);
}

}  // namespace
