// End-to-end: the real kl3server with and without a server-list host. The
// test plays the list service on 127.0.0.7:2010 and shortens the announce
// cycle to two seconds through the environment.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "app/server_process.h"
#include "support/temp_dir.h"
#include "support/test_patience.h"
#include "weblist/fake_list_service.h"

namespace {

constexpr const char* kListHost = "127.0.0.7";
const std::vector<std::string> kShortCycle{"KL3_WEBLIST_CYCLE_MS=2000"};

// The voice port as the announce writes it: two bytes, low first.
std::string portHex(uint16_t port) {
  return toHex(std::vector<uint8_t>{static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)});
}

TEST(WebListProcess, AServerWithAListHostAnnouncesItsServer) {
  FakeList list(kListHost);
  ASSERT_TRUE(list.ready()) << "127.0.0.7:2010 is taken";
  TempDir dir;
  // The announce goes over a local address outside 127.0.0.0/8; the
  // unspecified one counts.
  ServerProcess server(dir.path(), {"weblist_host=" + std::string(kListHost), "voice_ip=0.0.0.0"}, kShortCycle);
  ASSERT_TRUE(server.waitUntilRunning()) << server.out() << server.err();

  // The first cycle comes once the start has ended (the puzzle tables alone
  // take seconds in a sanitized build): the wait stretches with the build.
  ASSERT_EQ(list.receive(static_cast<int>(patience(std::chrono::milliseconds(20000)).count())), hex("01 0100 01"))
      << serverLogs(dir.path());
  EXPECT_EQ(list.fromPort(), 2011);
  list.replyAddress();
  const std::string announce = list.receive();
  EXPECT_EQ(announce.rfind(hex("01 0200 02 7F000001") + portHex(server.voicePort()), 0), 0u) << announce;
  list.replyDone();

  // The stop withdraws the server before the announcer's thread ends. Later
  // cycles may have sent announces (left unanswered) before it.
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  std::string removal = list.receive();
  while (removal.size() > 8 && removal.substr(6, 2) == "02") removal = list.receive();
  ASSERT_GE(removal.size(), 20u) << removal;
  EXPECT_EQ(removal.substr(6, 14), hex("04 7F000001") + portHex(server.voicePort())) << removal;
}

TEST(WebListProcess, WithoutAListHostNothingIsBoundOrSent) {
  FakeList list(kListHost);
  ASSERT_TRUE(list.ready()) << "127.0.0.7:2010 is taken";
  TempDir dir;
  ServerProcess server(dir.path(), {"voice_ip=0.0.0.0"}, kShortCycle);
  ASSERT_TRUE(server.waitUntilRunning()) << server.out() << server.err();
  // Two short cycles pass without a datagram.
  EXPECT_EQ(list.receive(5000), "");
  const int first = bindUdp("0.0.0.0", 2011);
  EXPECT_GE(first, 0) << "2011 is free";
  if (first >= 0) close(first);
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

}  // namespace
