/*
 * Drives the raw terminal over a scripted transport that hands out prepared chunks and records
 * writes, finishing each operation inside the call that starts it. Bytes go in as chunks and come
 * back as lines through read_line, one call per line, while write_lines ends up in the recorded
 * writes. The line limit comes from a process-wide parameter, which is set back after each test.
 */
#include "query/query_raw_terminal.h"

#include <gtest/gtest.h>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "query/scripted_transport.h"

namespace {

struct ReadResult {
  boost::system::error_code error;
  std::string line;
};

class RawTerminalTest : public ::testing::Test {
 protected:
  // The table tests also call this between cases, so that no buffered bytes or half-read telnet
  // command reach the next case.
  void SetUp() override {
    transport = std::make_shared<ScriptedTransport>(context);
    terminal = std::make_shared<Query_Raw_Terminal>(transport);
  }
  void TearDown() override { setBufferMb(20); }

  static void setBufferMb(uint32_t mb) {
    MultiPurposeSingleton::instance().startParameters().setVariableAsUInt(start_param::query_buffer_mb, mb);
  }

  // The handler captures locals by reference, so it has to run before this method returns.
  ReadResult readLine() {
    ReadResult result;
    bool done = false;
    terminal->read_line([&](boost::system::error_code error, std::string line, Packet_Flags flags) {
      EXPECT_EQ(flags, PACKET_FLAGS_NONE);
      result = {error, std::move(line)};
      done = true;
    });
    EXPECT_TRUE(done);  // the scripted transport completes synchronously
    return result;
  }

  // Every line until the script runs out.
  std::vector<std::string> readAll() {
    std::vector<std::string> lines;
    for (;;) {
      ReadResult r = readLine();
      // Running out of chunks shows up as end of file, the one error accepted here; a tail without
      // a line feed is lost with it.
      if (r.error) {
        EXPECT_EQ(r.error, boost::asio::error::eof);
        return lines;
      }
      lines.push_back(r.line);
    }
  }

  boost::asio::io_context context;
  std::shared_ptr<ScriptedTransport> transport;
  std::shared_ptr<Query_Raw_Terminal> terminal;
};

TEST_F(RawTerminalTest, TwoLinesInOneReceiveNeedOneReceive) {
  transport->chunks = {"help\r\nversion\r\n"};
  EXPECT_EQ(readLine().line, "help");
  EXPECT_EQ(readLine().line, "version");
  // The second line came from what the terminal had kept of the first receive.
  EXPECT_EQ(transport->receives, 1);
}

TEST_F(RawTerminalTest, ChunkedInputGivesTheseLines) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<std::string> lines;
  };
  // 0xFF starts a three-byte sequence that is dropped whole, even when a receive ends inside it.
  // The NUL case passes its length because a plain literal would stop at the NUL, and "Ab" is a
  // separate literal because \xff would otherwise take both letters as hex digits.
  const std::vector<Case> cases = {
      {"CR alone never ends a line", {"abc\rdef\r", "ghi\n"}, {"abcdefghi"}},
      {"empty lines are skipped", {"\r\n\r\n", "\n\nx\n\n"}, {"x"}},
      {"NUL dropped", {std::string("a\0b\n", 4)}, {"ab"}},
      {"line split across receives", {"ver", "si", "on\n"}, {"version"}},
      {"telnet command before a line", {"\xff\xfd\x01help\n"}, {"help"}},
      {"telnet command split after 0xFF", {"\xff", "\xfd\x01help\n"}, {"help"}},
      {"telnet command split after two bytes", {"\xff\xfd", "\x01help\n"}, {"help"}},
      {"0xFF 0xFF A drops the A",
       {"\xff\xff"
        "Ab\n"},
       {"b"}},
      {"unterminated tail is not delivered", {"a\nb"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    transport->chunks = c.chunks;
    EXPECT_EQ(readAll(), c.lines);
  }
}

TEST_F(RawTerminalTest, LineLimitFollowsQueryBufferMb) {
  struct Case {
    uint32_t mb;
    uint64_t longestLine;
  };
  // The limit is the setting times 1048576 bytes, with 0 treated as 1, and a line must stay below
  // it: for 2 that is 2097152 - 1 = 2097151.
  for (const Case c : {Case{0, 1048575}, Case{1, 1048575}, Case{2, 2097151}}) {
    SCOPED_TRACE(c.mb);
    setBufferMb(c.mb);

    SetUp();
    transport->chunks = {std::string(c.longestLine, 'a') + "\n"};
    ReadResult ok = readLine();
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.line.size(), c.longestLine);

    // One byte more reaches the limit: refused even though a line feed follows.
    SetUp();
    transport->chunks = {std::string(c.longestLine + 1, 'a') + "\n"};
    ReadResult refused = readLine();
    EXPECT_EQ(refused.error, boost::system::error_code(EFAULT, boost::system::system_category()));
    EXPECT_TRUE(refused.line.empty());
  }
}

TEST_F(RawTerminalTest, WritesEachLineWithLineFeedCarriageReturnInOneWrite) {
  const std::vector<std::string> lines = {"a", "b b", "error id=0 msg=ok"};
  // Starts as an error, so the success expected below proves that the handler ran.
  boost::system::error_code result = boost::asio::error::fault;
  terminal->write_lines(lines, [&](boost::system::error_code error) { result = error; });
  EXPECT_FALSE(result);
  ASSERT_EQ(transport->writes.size(), 1u);
  EXPECT_EQ(transport->writes[0], "a\n\rb b\n\rerror id=0 msg=ok\n\r");
  // Three lines with two buffers each, the text and its line ending, gathered into a single write.
  EXPECT_EQ(transport->bufferCounts[0], 6u);
}

TEST_F(RawTerminalTest, GoneTransportGivesEndOfFile) {
  // Drops the fixture's pointer. The terminal must not keep the transport alive itself, and must
  // still call both handlers, with end of file.
  transport.reset();
  boost::system::error_code writeError, readError;
  const std::vector<std::string> lines = {"x"};
  terminal->write_lines(lines, [&](boost::system::error_code e) { writeError = e; });
  terminal->read_line([&](boost::system::error_code e, std::string, Packet_Flags) { readError = e; });
  EXPECT_EQ(writeError, boost::asio::error::eof);
  EXPECT_EQ(readError, boost::asio::error::eof);
}

}  // namespace
