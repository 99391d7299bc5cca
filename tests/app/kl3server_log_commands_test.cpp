// End-to-end: logview and logadd against the real kl3server over raw
// ServerQuery: the selected server's and the instance's log files read back
// page by page, and lines of the user's own written into them.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/text/command_escape.h"
#include "query_line.h"
#include "server_fixture.h"
#include "server_process.h"

namespace fs = std::filesystem;

namespace {

// Holds the whole raw answer, terminator included, so comparing against it also proves that no
// data record came before the status line. For logview, parseLogView first cuts the status off the
// data.
const char* const kOk = "error id=0 msg=ok\n\r";

// The underscore and the extension are both part of the match: for id 1 the suffix is "_1.log",
// which "_11.log" does not end with. Without a match the path is empty, so callers must check it
// before use.
fs::path logFileOf(const fs::path& dir, uint64_t serverId) {
  const std::string suffix = "_" + std::to_string(serverId) + ".log";
  for (const auto& entry : fs::directory_iterator(dir / "logs"))
    if (entry.path().filename().string().ends_with(suffix)) return entry.path();
  return {};
}

// The non-empty lines of a log file, oldest first.
std::vector<std::string> fileLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(readWholeFile(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Positions stay as text, so lastPos can go back into begin_pos unchanged. Both head fields remain
// empty when the answer has no head record.
struct LogView {
  std::string lastPos;
  std::string fileSize;
  std::vector<std::string> lines;
  std::string result;
};

// A logview answer taken apart: the head record, the l= values unescaped.
LogView parseLogView(const std::string& answer) {
  LogView view;
  // A space inside a value travels as \s, so a log line that quotes an error cannot match this
  // marker. An answer without a status line makes substr throw.
  const size_t at = answer.rfind("error id=");
  view.result = answer.substr(at);
  // Drops the two characters \n\r that end the data record. A bare status line has at == 0 and
  // leaves data empty.
  const std::string data = at >= 2 ? answer.substr(0, at - 2) : "";
  std::smatch head;
  if (std::regex_search(data, head, std::regex("^last_pos=(\\d+) file_size=(\\d+)"))) {
    view.lastPos = head[1];
    view.fileSize = head[2];
  }
  size_t pos = 0;
  while ((pos = data.find("l=", pos)) != std::string::npos) {
    // Accepts "l=" only where a key can begin: at the start, after a space or after a record
    // separator. A hit inside other text, as in "nl=5", is stepped over.
    if (pos != 0 && data[pos - 1] != ' ' && data[pos - 1] != '|') {
      pos += 2;
      continue;
    }
    const size_t end = data.find('|', pos);
    // In "l=abc|l=d" pos is 0 and end is 5, giving a length of 3. Pipes within a log line must
    // still be escaped here, or the value would be cut short.
    const std::string raw = data.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    view.lines.push_back(unescapeCommandString(raw));
    // Needed before the step below: npos + 1 wraps to 0 and the scan would start over without end.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return view;
}

class Kl3ServerLogCommands : public FirstStartServerTest {};

}  // namespace

TEST_F(Kl3ServerLogCommands, LogViewPagesTheServerAndInstanceLogsAndLogAddWritesLines) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // The last checks search answers for madePassword, and an empty string would be found at
  // position 0 and fail them.
  ASSERT_NO_FATAL_FAILURE(waitForMadePassword());
  auto query = adminSession<QueryLine>("use sid=1");

  // A short log: all of it, oldest first, from the file's start.
  const fs::path serverLog = logFileOf(dir.path(), 1);
  ASSERT_FALSE(serverLog.empty());
  const LogView whole = parseLogView(query->command("logview"));
  EXPECT_EQ(whole.result, kOk);
  EXPECT_EQ(whole.lastPos, "0");
  // Holds only while nothing is logged between the answer and this look at the file.
  EXPECT_EQ(whole.fileSize, std::to_string(fs::file_size(serverLog)));
  EXPECT_EQ(whole.lines, fileLines(serverLog));
  ASSERT_FALSE(whole.lines.empty());

  const LogView reversed = parseLogView(query->command("logview reverse=1"));
  EXPECT_EQ(reversed.lines, std::vector<std::string>(whole.lines.rbegin(), whole.lines.rend()));

  const LogView instance = parseLogView(query->command("logview instance=1 lines=5"));
  EXPECT_EQ(instance.result, kOk);
  // Server id 0 selects the instance's file. It is read after the answer and may have grown since,
  // so the check below asks for membership, not for the last five lines.
  const std::vector<std::string> instanceLines = fileLines(logFileOf(dir.path(), 0));
  ASSERT_EQ(instance.lines.size(), 5u);
  for (const std::string& line : instance.lines)
    EXPECT_NE(std::find(instanceLines.begin(), instanceLines.end(), line), instanceLines.end()) << line;

  // Lines of the user's own, on the server's log.
  ASSERT_EQ(query->command("logadd loglevel=4 logmsg=hello\\sworld"), kOk);
  const std::vector<std::string> added = fileLines(serverLog);
  ASSERT_FALSE(added.empty());
  EXPECT_TRUE(added.back().ends_with("|INFO    |Custom        |1  |hello world")) << added.back();

  // Each row expects an exact error: a missing logmsg gives 1539, an empty or 513-character one
  // 1541. Too many lines is a size error, while zero lines is an empty result.
  const struct {
    std::string command;
    std::string result;
  } refusals[] = {
      {"logadd loglevel=0 logmsg=x", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"logadd loglevel=5 logmsg=x", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"logadd loglevel=-1 logmsg=x", "error id=1538 msg=invalid\\sparameter\n\r"},
      {"logadd loglevel=4 logmsg=", "error id=1541 msg=invalid\\sparameter\\ssize\n\r"},
      {"logadd loglevel=4 logmsg=" + std::string(513, 'm'), "error id=1541 msg=invalid\\sparameter\\ssize\n\r"},
      {"logadd logmsg=x", "error id=1539 msg=parameter\\snot\\sfound\n\r"},
      {"logview lines=101", "error id=1541 msg=invalid\\sparameter\\ssize\n\r"},
      {"logview lines=0", "error id=1281 msg=database\\sempty\\sresult\\sset\n\r"},
      {"logview begin_pos=x", "error id=1540 msg=convert\\serror\n\r"},
  };
  for (const auto& r : refusals) EXPECT_EQ(query->command(r.command), r.result) << r.command;
  // The longest accepted message, one character below the refused length.
  ASSERT_EQ(query->command("logadd loglevel=4 logmsg=" + std::string(512, 'm')), kOk);

  // A log over 100 lines pages back through last_pos; begin_pos 0 starts
  // from the end again.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(query->command("logadd loglevel=3 logmsg=entry\\s" + std::to_string(i)), kOk);
  const LogView newest = parseLogView(query->command("logview"));
  ASSERT_EQ(newest.lines.size(), 100u);
  EXPECT_TRUE(newest.lines.back().ends_with("|entry 149")) << newest.lines.back();
  EXPECT_TRUE(newest.lines.front().ends_with("|entry 50")) << newest.lines.front();
  ASSERT_NE(newest.lastPos, "0");
  const LogView older = parseLogView(query->command("logview begin_pos=" + newest.lastPos));
  // The rest of the file, which starts the log.
  const std::vector<std::string> all = fileLines(serverLog);
  // The older page holds entries 0 to 49 plus what was logged before them. With 100 lines to a
  // page, this fits only while those earlier lines number 50 or fewer.
  ASSERT_EQ(older.lines.size(), all.size() - 100);
  EXPECT_EQ(older.lastPos, "0");
  EXPECT_EQ(older.lines, std::vector<std::string>(all.begin(), all.end() - 100));
  EXPECT_TRUE(older.lines.back().ends_with("|DEBUG   |Custom        |1  |entry 49")) << older.lines.back();
  EXPECT_EQ(parseLogView(query->command("logview begin_pos=0")).lines, newest.lines);

  // The administrator's password never shows in a log answer.
  for (const std::string& line :
       {std::string("logview"), std::string("logview instance=1"), "logview begin_pos=" + newest.lastPos})
    EXPECT_EQ(query->command(line).find(madePassword), std::string::npos) << line;
}

TEST_F(Kl3ServerLogCommands, WithoutASelectedServerTheInstanceLogIsRead) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string password = server->waitForAdminPassword();
  QueryLine query(server->queryPort());
  // A guest has neither log right.
  EXPECT_EQ(query.command("logview").rfind("error id=2568 ", 0), 0u);
  ASSERT_EQ(query.command("login serveradmin " + password), kOk);
  ASSERT_EQ(query.command("logadd loglevel=2 logmsg=instance\\snote"), kOk);
  // One line means the newest, so the note must still be the last thing logged. Its server id
  // column is blank because no server is selected.
  const LogView view = parseLogView(query.command("logview lines=1"));
  EXPECT_EQ(view.result, kOk);
  ASSERT_EQ(view.lines.size(), 1u);
  EXPECT_TRUE(view.lines[0].ends_with("|WARNING |Custom        |   |instance note")) << view.lines[0];
}
