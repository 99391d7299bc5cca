/*
 * Checks how start parameters are read from an ini file and written back to one. splitIniLines
 * cuts text into lines, Variables::loadFromFile applies them to the live start parameters, and
 * Variables::saveToFile merges those parameters into a new or existing file. The live set belongs
 * to a singleton and outlasts a single test, so the fixture resets it before each test, and table
 * tests that change it reset it between cases too. Files go into a temporary directory that is
 * removed afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/variables/ini_lines.h"
#include "common/variables/start_parameters.h"

namespace {

// Each test works on fresh live start parameters and its own directory.
class StartParameterIni : public testing::Test {
 protected:
  void SetUp() override {
    freshParameters();
    std::string pattern = testing::TempDir() + "kl3ini_XXXXXX";
    // mkdtemp overwrites the XXXXXX in place and so needs the writable buffer. `dir` is taken from
    // `pattern` only afterwards, when it holds the real name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A reference to the live set itself: loadFromFile and saveToFile are static and take no object,
  // so this is where their effect can be seen and prepared.
  static Variables& params() { return MultiPurposeSingleton::instance().startParameters(); }
  static void freshParameters() {
    Variables fresh(startParameterPrototype());
    // Replaces the marks for changed values along with the values. Otherwise a parameter set by an
    // earlier case would still count as changed.
    params().moveFrom(fresh);
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the path is returned. Binary mode keeps "\r\n" as written.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }

  // loadFromFile with standard error captured: (loaded, failure, messages).
  struct Loaded {
    bool ok = false;
    std::string failure;
    std::vector<std::string> messages;
    // The raw text from standard error, kept apart from `messages` so that tests can check that a
    // warning reaches both.
    std::string printed;
  };
  static Loaded load(const std::string& path, const DeprecatedNameMap* names = &deprecatedNames()) {
    Loaded result;
    std::list<std::string> messages;
    // Only one capture of standard error can be active at a time, so it is opened and closed
    // around this single call, before any check can leave the function.
    testing::internal::CaptureStderr();
    result.ok = Variables::loadFromFile(path, names, &messages, &result.failure);
    result.printed = testing::internal::GetCapturedStderr();
    result.messages.assign(messages.begin(), messages.end());
    return result;
  }

  std::filesystem::path dir;
};

TEST(IniLines, BlanksAroundTheNameTheEqualsSignAndTheValueAreNoPartOfThem) {
  // The first equals sign splits the line, so "dbsqlpath=a=b" gives the value "a=b". Without one,
  // the name doubles as the value. "#" or ";" makes a comment only as the first character that is
  // not a blank, and "\r" counts as a blank. For lines that are no setting, name and value stay
  // empty.
  const struct {
    const char* line;
    bool setting;
    const char* name;
    const char* value;
  } cases[] = {
      {"query_ip = 127.0.0.1", true, "query_ip", "127.0.0.1"},
      {"\t query_port=1 \t", true, "query_port", "1"},
      {"dbsqlpath=a=b", true, "dbsqlpath", "a=b"},
      {"logpath = with inner blanks ", true, "logpath", "with inner blanks"},
      {"machine_id=", true, "machine_id", ""},
      {"logappend", true, "logappend", "logappend"},
      {"  logappend  ", true, "logappend", "logappend"},
      {"# comment=1", false, "", ""},
      {"; dbconnections=1", false, "", ""},
      {"  ;logpath=x", false, "", ""},
      {"", false, "", ""},
      {" \t ", false, "", ""},
      {"logpath=crlf\r", true, "logpath", "crlf"},
      {"\r\r", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The added line end makes every case exactly one line, even the empty one.
    const std::vector<IniLine> lines = splitIniLines(std::string(c.line) + "\n");
    // Must stop the test when it fails, since the checks below read lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].setting, c.setting);
    EXPECT_EQ(lines[0].name, c.name);
    EXPECT_EQ(lines[0].value, c.value);
    EXPECT_EQ(lines[0].number, 1u);
  }
  // Line numbers count every line; a last line without its end is read too.
  const std::vector<IniLine> lines = splitIniLines("a=1\r\n\n#c\nquery_timeout=7");
  // Blank and comment lines get entries of their own, so the setting in the fourth line is found
  // at index 3 with number 4.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].number, 4u);
  EXPECT_EQ(lines[3].value, "7");
  EXPECT_EQ(lines[0].text, "a=1");
  // No text means no lines, whereas a lone line end gives one blank line, as the empty case above
  // shows.
  EXPECT_TRUE(splitIniLines("").empty());
}

TEST_F(StartParameterIni, LoadTrimsSkipsCommentsAndLaterLinesWin) {
  // dbconnections appears three times: commented out with 1, then with 3, then with 4, which is
  // the value that must remain. The last line deliberately has no line end.
  const std::string path = writeFile("edge.ini",
                                     "# comment=1\n"
                                     "; dbconnections=1\n"
                                     "\n"
                                     " query_port = 1234 \n"
                                     " ;logpath=x\n"
                                     "\r\r\n"
                                     "dbsqlpath=a=b\n"
                                     "dbconnections=3\n"
                                     "logpath=crlf\r\n"
                                     "dbconnections=4\n"
                                     "query_ip = 127.0.0.1\n"
                                     "query_timeout=7");
  const Loaded loaded = load(path);
  ASSERT_TRUE(loaded.ok) << loaded.failure;
  // Comments, blank lines and repeated names are all normal input and give no warning.
  EXPECT_EQ(loaded.messages, std::vector<std::string>{});
  EXPECT_EQ(loaded.printed, "");
  EXPECT_EQ(params().getVariableAsInt(start_param::query_port), 1234);
  EXPECT_EQ(params().getVariableAsString(start_param::dbsqlpath), "a=b");
  EXPECT_EQ(params().getVariableAsInt(start_param::dbconnections), 4);
  EXPECT_EQ(params().getVariableAsString(start_param::logpath), "crlf");
  EXPECT_EQ(params().getVariableAsString(start_param::query_ip), "127.0.0.1");
  EXPECT_EQ(params().getVariableAsUInt(start_param::query_timeout), 7u);
}

// A value its parameter refuses stops the reading, naming the file and the
// line, as the same value on the command line stops the start; a name the
// server does not know is only warned about, as on the command line.
TEST_F(StartParameterIni, ABadValueFailsNamingFileAndLineAnUnknownNameIsAWarning) {
  // The daemon pair shows that the value is refused, not the name: daemon=1 fails while daemon=0
  // loads. In the unknown name case a valid line follows, and the file as a whole still loads.
  const struct {
    const char* what;
    const char* content;
    const char* name;  // the parameter of the line that fails; null: the file loads
    int line;
    std::vector<std::string> warnings;  // % stands for the file's path
  } cases[] = {
      {"number", "logpath=x\ndbconnections=abc\n", "dbconnections", 2, {}},
      {"port out of range", "query_port=99999\n", "query_port", 1, {}},
      {"port zero", "\n\nquery_ssh_port = 0\n", "query_ssh_port", 3, {}},
      {"empty port", "default_voice_port=\n", "default_voice_port", 1, {}},
      {"bool without a value", "logappend\n", "logappend", 1, {}},
      {"bool", "logappend=maybe\n", "logappend", 1, {}},
      {"daemon", "daemon=1\n", "daemon", 1, {}},
      {"daemon off", "daemon=0\n", nullptr, 0, {}},
      {"unknown name",
       "query_prot=1\nlogappend=1\n",
       nullptr,
       0,
       {"Unknown parameter 'query_prot' in ini file \"%\" line 1, ignoring"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshParameters();
    const std::string path = writeFile("bad.ini", c.content);
    const Loaded loaded = load(path);
    std::vector<std::string> warnings;
    // Takes a copy because replace changes the string. Each warning needs a "%", since replace
    // throws when find has no match.
    for (std::string warning : c.warnings) warnings.push_back(warning.replace(warning.find('%'), 1, path));
    EXPECT_EQ(loaded.messages, warnings);
    std::string printed;
    // Every message is expected on standard error too, in the same order and on a line of its own.
    for (const std::string& warning : warnings) printed += warning + "\n";
    EXPECT_EQ(loaded.printed, printed);
    if (c.name == nullptr) {
      EXPECT_TRUE(loaded.ok) << loaded.failure;
      continue;
    }
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.failure, "Error parsing parameter '" + std::string(c.name) + "' in ini file \"" + path +
                                  "\" line " + std::to_string(c.line));
  }
  // A refused port or daemon keeps its value.
  EXPECT_EQ(params().getVariableAsInt(start_param::query_ssh_port), 10022);
  EXPECT_FALSE(params().getVariableAsBool(start_param::daemon));
}

TEST_F(StartParameterIni, DeprecatedNamesAreUnderstoodWithAWarning) {
  // The second line has blanks around the equals sign, so the old name must be looked up after
  // trimming.
  const std::string path = writeFile("dep.ini", "query_ip_whitelist=a.txt\nquery_ip_blacklist = b.txt\n");
  const Loaded loaded = load(path);
  ASSERT_TRUE(loaded.ok);
  const std::string warning = "Warning - name 'query_ip_whitelist' from file " + path +
                              " is deprecated (but understood), please use the new name "
                              "'query_ip_allowlist' instead.";
  EXPECT_EQ(params().getVariableAsString(start_param::query_ip_allowlist), "a.txt");
  EXPECT_EQ(params().getVariableAsString(start_param::query_ip_denylist), "b.txt");
  ASSERT_EQ(loaded.messages.size(), 2u);
  EXPECT_EQ(loaded.messages.front(), warning);
  // The one extra character is the line end, which proves that the first warning stands on its own
  // line.
  EXPECT_EQ(loaded.printed.substr(0, warning.size() + 1), warning + "\n");

  // Without the table the old name is just unknown.
  freshParameters();
  // Reads the same file again, so only the missing table can account for the different outcome.
  const Loaded unknown = load(path, nullptr);
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.messages.front(),
            "Unknown parameter 'query_ip_whitelist' in ini file \"" + path + "\" line 1, ignoring");
  // The first load had changed this parameter; the reset cleared that, and an unknown line must
  // not set it again.
  EXPECT_FALSE(params().isVariableChanged(start_param::query_ip_allowlist));
}

// A file that was named and cannot be read fails with the system's reason;
// nothing of it is applied.
TEST_F(StartParameterIni, FilesThatCannotBeReadFailNamingTheFileAndTheCause) {
  // On Linux a directory can be opened for reading and only the read itself fails, so checking the
  // open alone would not catch this case.
  std::filesystem::create_directory(dir / "folder.ini");
  const struct {
    std::string path;
    const char* cause;
  } cases[] = {
      {(dir / "no" / "such.ini").string(), "No such file or directory"},
      {(dir / "missing.ini").string(), "No such file or directory"},
      {(dir / "folder.ini").string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Loaded loaded = load(c.path);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.failure, "Unable to read ini file \"" + c.path + "\" (start parameter inifile): " + c.cause);
    // 10011 is the default, so nothing was applied.
    EXPECT_EQ(params().getVariableAsInt(start_param::query_port), 10011);
  }
}

// createinifile: what the start runs with, every line of the old file kept.
TEST_F(StartParameterIni, SaveWritesWhatTheStartRunsWithAndKeepsEveryLineOfTheOldFile) {
  const struct {
    const char* what;
    const char* oldFile;  // null: there is none
    bool readOld;         // the old file was read (inifile was given)
    // Pairs of parameter index and text, set after the old file is loaded so that they override
    // it, as a command line would.
    std::vector<std::pair<uint64_t, const char*>> given;
    // A new file lists parameters by index and not in the order given:
    // query_https_private_key_file is set first but comes last. createinifile and clear_database
    // are left out there, yet an old line clear_database=0 stays. The text -1 for dbclientkeepdays
    // is written as 2^64 - 1, the value actually stored.
    std::string expected;  // null header: the one for a new file
  } cases[] = {
      {"nothing given", nullptr, false, {}, ""},
      {"given values, secrets included, in index order, never the one-start switches",
       nullptr,
       false,
       {{start_param::query_https_private_key_file, "key.pem"},
        {start_param::serveradmin_password, "Long-Secret-42"},
        {start_param::query_protocols, "raw,https"},
        {start_param::createinifile, "1"},
        {start_param::clear_database, "1"},
        {start_param::logappend, "0"},
        {start_param::dbclientkeepdays, "-1"}},
       "serveradmin_password=Long-Secret-42\n"
       "dbclientkeepdays=18446744073709551615\n"
       "logappend=0\n"
       "query_protocols=raw,https\n"
       "query_https_private_key_file=key.pem\n"},
      {"an old file that was read: its lines stay, a given one takes the start's value",
       "# mine\n"
       "query_ip = 10.0.0.1\n"
       "unknown_thing=5\n"
       "logpath=old\n"
       "logpath=newer\n"
       ";query_port=1\n"
       "query_ip_whitelist=allow.txt\n"
       "clear_database=0\n",
       true,
       {{start_param::query_ip, "10.0.0.1"},
        {start_param::logpath, "from command line"},
        {start_param::query_ip_allowlist, "allow.txt"},
        {start_param::clear_database, "0"},
        {start_param::query_port, "2000"}},
       "# mine\n"
       "query_ip=10.0.0.1\n"
       "unknown_thing=5\n"
       "logpath=old\n"
       "logpath=from command line\n"
       ";query_port=1\n"
       "query_ip_allowlist=allow.txt\n"
       "clear_database=0\n"
       "query_port=2000\n"},
      {"an old file this start did not read: what it was not given stays as it was",
       "serveradmin_password=kept\n"
       "logpath=old\n",
       false,
       {{start_param::logpath, "given"}},
       "serveradmin_password=kept\n"
       "logpath=given\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshParameters();
    const std::string path = (dir / "kl3server.ini").string();
    // Cases share one file name, so the result of the previous case has to go before a case that
    // expects no old file.
    std::filesystem::remove(path);
    if (c.oldFile != nullptr) {
      writeFile("kl3server.ini", c.oldFile);
      // Starts with a mode that others can read, so the check for 0600 below shows that saving
      // tightens an existing file as well. The file can hold the serveradmin password.
      std::filesystem::permissions(path, std::filesystem::perms(0644));
      // An unread old file leaves the live parameters at their defaults. Those must not overwrite
      // its lines, which is why serveradmin_password=kept survives in the last case.
      if (c.readOld) {
        ASSERT_TRUE(load(path).ok);
      }
    }
    for (const auto& [index, value] : c.given)
      ASSERT_EQ(setStartParameterFromText(params(), index, value), ERROR_ok) << value;
    std::string failure;
    ASSERT_TRUE(Variables::saveToFile(path, &deprecatedNames(), &failure)) << failure;
    const std::string header = "# kl3server start parameters (read with inifile=" + path + ")\n";
    // The header belongs to new files only; an existing file must match the expected text from its
    // first byte.
    EXPECT_EQ(readFile(path), (c.oldFile == nullptr ? header : "") + c.expected);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Nothing but the file is left in the folder (no temporary file).
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) entries += entry.exists() ? 1 : 0;
  // All cases wrote to the same name, so exactly one entry may remain.
  EXPECT_EQ(entries, 1u);
}

// What createinifile writes, a start reads back as it was.
TEST_F(StartParameterIni, SaveAndLoadRoundTrip) {
  // Values that a careless reader would damage: "p=w;#x" holds the separator and both comment
  // signs, "other logs" an inner blank, and -1 is stored and written as a large unsigned number.
  const std::vector<std::pair<uint64_t, const char*>> given = {
      {start_param::logpath, "other logs"},
      {start_param::dbclientkeepdays, "-1"},
      {start_param::logappend, "1"},
      {start_param::serveradmin_password, "p=w;#x"},
      {start_param::query_https_certificate_file, "/etc/kl3/cert.pem"},
      {start_param::query_ip, "127.0.0.1, ::1"},
      {start_param::query_port, "2001"},
  };
  for (const auto& [index, value] : given) ASSERT_EQ(setStartParameterFromText(params(), index, value), ERROR_ok);
  // Reads the live set at each call, so the same lambda gives the state before saving and after
  // loading. Unused slots have an empty name and are skipped.
  auto everyValue = [] {
    std::vector<std::string> values;
    for (uint64_t index = 0; index < startParameterPrototype().size(); ++index)
      if (!startParameterPrototype().getName(index).empty()) values.push_back(params().getVariableAsString(index));
    return values;
  };
  const std::vector<std::string> before = everyValue();
  const std::string path = (dir / "round.ini").string();
  std::string failure;
  ASSERT_TRUE(Variables::saveToFile(path, &deprecatedNames(), &failure)) << failure;

  // Needed for the comparison to mean anything: without it the old values would still be in memory
  // and would match even if the load applied nothing.
  freshParameters();
  const Loaded loaded = load(path);
  ASSERT_TRUE(loaded.ok) << loaded.failure;
  EXPECT_TRUE(loaded.messages.empty());
  // Compares every named parameter, so one that was not given must also come back with its
  // default.
  EXPECT_EQ(everyValue(), before);
  EXPECT_EQ(params().getVariableAsString(start_param::serveradmin_password), "p=w;#x");
  EXPECT_EQ(params().getVariableAsString(start_param::query_ip), "127.0.0.1, ::1");
}

// A write that cannot be done whole is refused, and the old file stays.
TEST_F(StartParameterIni, SaveRefusesWhatItCannotWriteWholeAndLeavesTheOldFile) {
  // Written once for all cases; each case then checks that it is untouched, whether it aimed at
  // this file or at another path.
  const std::string path = writeFile("kl3server.ini", "logpath=old\n");
  // The first two values could not survive a round trip: "a\nb" would be read as two lines, and "
  // m" would come back as "m". Both are refused with the parameter's name and without writing
  // anything. The other two fail because of the target, so their value is harmless.
  const struct {
    const char* what;
    std::string path;
    uint64_t index;
    const char* value;
    std::string failure;
  } cases[] = {
      {"a line end in a value", path, start_param::logpath, "a\nb",
       "Unable to write ini file \"" + path +
           "\" (start parameter createinifile): the value of 'logpath' holds a line end or begins or ends with a "
           "blank"},
      {"a blank the reader would drop", path, start_param::machine_id, " m",
       "Unable to write ini file \"" + path +
           "\" (start parameter createinifile): the value of 'machine_id' holds a line end or begins or ends with "
           "a blank"},
      {"a folder that is not there", (dir / "none" / "x.ini").string(), start_param::logpath, "x",
       "Unable to write ini file \"" + (dir / "none" / "x.ini").string() +
           "\" (start parameter createinifile): No such file or directory"},
      // A device is never replaced by a rename.
      {"not a regular file", "/dev/null", start_param::logpath, "x",
       "Unable to write ini file \"/dev/null\" (start parameter createinifile): it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshParameters();
    ASSERT_EQ(setStartParameterFromText(params(), c.index, c.value), ERROR_ok);
    std::string failure;
    EXPECT_FALSE(Variables::saveToFile(c.path, &deprecatedNames(), &failure));
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(readFile(path), "logpath=old\n");
  }
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  // Had a regular file been renamed over the device, this would no longer be a character device.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A link is followed: the file it names is replaced, the link stays.
TEST_F(StartParameterIni, SaveThroughALinkReplacesTheFileItNames) {
  const std::string real = writeFile("real.ini", "# the real one\n");
  const std::string link = (dir / "link.ini").string();
  std::filesystem::create_symlink(real, link);
  // Set through the live parameters, so the save has one line to append after the comment in the
  // real file.
  ASSERT_EQ(setStartParameterFromText(params(), start_param::logpath, "via link"), ERROR_ok);
  std::string failure;
  ASSERT_TRUE(Variables::saveToFile(link, &deprecatedNames(), &failure)) << failure;
  // Renaming a new file onto the link's own path would turn the link into a regular file and leave
  // real.ini with its old content. This check and the next one cover both halves.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(real), "# the real one\nlogpath=via link\n");
}

// A port no socket can have is refused wherever it is read, and the port
// keeps its value; so is daemon=1; other items convert as before.
TEST_F(StartParameterIni, PortsOutsideOneTo65535AndDaemonAreRefused) {
  // The text is converted first and checked for range second: "x" is a conversion error, while
  // "-1" and "65536" convert but are no valid ports. dbconnections accepts 0, so the range rule is
  // not applied to every number.
  const struct {
    uint64_t index;
    const char* text;
    // 0 stands for success here.
    uint32_t result;
    // The value after the call: the new one if it was accepted, the parameter's default if it was
    // refused.
    const char* stored;
  } cases[] = {
      {start_param::query_port, "1", 0, "1"},
      {start_param::query_port, "65535", 0, "65535"},
      {start_param::query_port, "0", ERROR_invalid_parameter, "10011"},
      {start_param::query_port, "65536", ERROR_invalid_parameter, "10011"},
      {start_param::query_port, "99999", ERROR_invalid_parameter, "10011"},
      {start_param::query_port, "-1", ERROR_invalid_parameter, "10011"},
      {start_param::query_port, "x", ERROR_convert_error, "10011"},
      {start_param::filetransfer_port, "70000", ERROR_invalid_parameter, "30033"},
      {start_param::default_voice_port, "0", ERROR_invalid_parameter, "9987"},
      {start_param::query_ssh_port, "123456", ERROR_invalid_parameter, "10022"},
      {start_param::query_http_port, "0", ERROR_invalid_parameter, "10080"},
      {start_param::query_https_port, "65536", ERROR_invalid_parameter, "10443"},
      {start_param::dbconnections, "0", 0, "0"},
      {start_param::daemon, "1", ERROR_invalid_parameter, "0"},
      {start_param::daemon, "0", 0, "0"},
      {start_param::daemon, "x", ERROR_convert_error, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(startParameterPrototype().getName(c.index)) + "=" + c.text);
    // Without this reset a refused query_port would still show 65535 from the case before it, not
    // the default 10011.
    freshParameters();
    EXPECT_EQ(setStartParameterFromText(params(), c.index, c.text), c.result);
    // Read back as text, so numbers and booleans fit in the same column; a false daemon reads as
    // "0".
    EXPECT_EQ(params().getVariableAsString(c.index), c.stored);
  }
}

}  // namespace
