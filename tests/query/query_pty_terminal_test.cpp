// The SSH editing terminal over a transport that stands in for its peer:
// a peer that does not read, one that reads at once (writes completing
// inside the call that started them), window changes in bulk.
#include "query/query_pty_terminal.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "query/peer_transport.h"

namespace {

class PtyTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_shared<PeerTransport>(context);
    terminal = Query_Pty_Terminal::create(
        context, [] { return std::string("guest> "); }, peer, 80, 24);
    readLine();
  }
  // Reads lines as the session does: the next read after each line.
  void readLine() {
    terminal->read_line([this](boost::system::error_code error, std::string line, Packet_Flags) {
      if (error) {
        failed = error;
        return;
      }
      lines.push_back(std::move(line));
      readLine();
    });
  }
  void run() {
    context.restart();
    context.poll();
  }

  boost::asio::io_context context;
  std::shared_ptr<PeerTransport> peer;
  std::shared_ptr<Query_Pty_Terminal> terminal;
  std::vector<std::string> lines;
  boost::system::error_code failed;
};

}  // namespace

TEST_F(PtyTerminalTest, APeerThatDoesNotReadIsNotReadAndItsWindowChangesBecomeOneRedraw) {
  run();
  ASSERT_TRUE(peer->read());  // the prompt
  run();
  std::string typed;
  for (int i = 0; i < 3000; ++i) typed += static_cast<char>('a' + i % 26);
  peer->type(typed);
  run();
  // One receive was fed; its echo waits for the peer, and so does the rest.
  ASSERT_TRUE(peer->writeHeld());
  EXPECT_EQ(peer->typed.size(), 3000u - Query_Pty_Terminal::kInputSize);
  for (int i = 0; i < 10000; ++i) {
    peer->resize(60 + i % 40, 20 + i % 10);
    if (i % 100 == 0) run();
  }
  run();
  EXPECT_EQ(peer->writes, 2);
  EXPECT_EQ(peer->overlapping, 0);
  // The peer reads again: the echo, one redraw at the last size, the rest.
  std::size_t before = peer->received.size();
  while (peer->read()) run();
  EXPECT_TRUE(peer->typed.empty());
  EXPECT_LE(peer->writes, 6);
  EXPECT_LT(peer->received.size() - before, 3 * typed.size());
  EXPECT_LE(peer->largestWrite, Query_Pty_Terminal::kOutputSize);
  // The line is whole: Enter delivers it.
  peer->type("\r");
  run();
  while (peer->read()) run();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], typed);
  EXPECT_FALSE(failed);
}

TEST_F(PtyTerminalTest, WritesThatCompleteAtOnceKeepTheStackFlat) {
  // Key by key, each receive and each echo completing inside its call: tens
  // of thousands of steps in a row.
  peer->reading = true;
  peer->chunk = 1;
  run();
  std::string typed;
  for (int line = 0; line < 10; ++line) {
    std::string text(4000, static_cast<char>('a' + line));
    typed += text + "\r";
  }
  peer->type(typed);
  for (int i = 0; i < 10000; ++i) peer->resize(60 + i % 40, 20);
  for (int turn = 0; turn < 1000 && lines.size() < 10; ++turn) run();
  ASSERT_EQ(lines.size(), 10u);
  for (int line = 0; line < 10; ++line) EXPECT_EQ(lines[line], std::string(4000, static_cast<char>('a' + line)));
  // Every write and receive started from the same few frames.
  EXPECT_LT(peer->depthSpread(), 16u * 1024) << peer->depthSpread();
  EXPECT_EQ(peer->overlapping, 0);
}

TEST_F(PtyTerminalTest, SessionLinesGoOutOneBatchAtATime) {
  run();
  ASSERT_TRUE(peer->read());
  boost::system::error_code first{boost::asio::error::timed_out};
  boost::system::error_code second;
  const std::vector<std::string> batch{"notifyone", "notifytwo"};
  terminal->write_lines(batch, [&](boost::system::error_code error) { first = error; });
  terminal->write_lines(batch, [&](boost::system::error_code error) { second = error; });
  run();
  EXPECT_EQ(second, boost::asio::error::operation_not_supported);
  ASSERT_TRUE(peer->read());
  run();
  EXPECT_FALSE(first);
  EXPECT_TRUE(peer->received.ends_with("notifyone\r\nnotifytwo\r\n")) << peer->received;
}
