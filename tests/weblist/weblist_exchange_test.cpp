// The announcer with its real thread and loopback sockets against a list
// service played by the test on 127.0.0.2:2010. The tick clock is passed
// in, the thread's seconds clock is a counter the test moves; the ports
// 2010-2109 are fixed, so these tests share one lock in ctest.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "weblist/fake_list_service.h"
#include "support/hex.h"
#include "lookup/kl3a_network.h"
#include "support/log_recorder.h"
#include "weblist/weblist_announcer.h"

namespace {
using Korvalink3WebList::Message;
using Korvalink3WebList::ServerSnapshot;

constexpr const char* kListHost = "127.0.0.2";
constexpr int64_t kStartMs = 5000000;
constexpr int64_t kFirstCycle = kStartMs + 300000;

class WebListExchange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(list.ready()) << "127.0.0.2:2010 is taken"; }

  Korvalink3WebList::ExchangeClock clock() {
    return {[this] { return seconds.load(); }, std::chrono::milliseconds(10)};
  }
  std::unique_ptr<WebListAnnouncer> makeAnnouncer() {
    return std::make_unique<WebListAnnouncer>(kListHost, kStartMs, clock());
  }
  static ServerSnapshot server(uint64_t id, uint16_t port, std::string name = "abc") {
    ServerSnapshot snapshot;
    snapshot.serverId = id;
    snapshot.port = port;
    snapshot.values.maxClients = 32;
    snapshot.values.clientsOnline = 3;
    snapshot.values.password = true;
    snapshot.values.createChannels = true;
    snapshot.values.name = std::move(name);
    return snapshot;
  }
  static void cycle(WebListAnnouncer& announcer, const std::vector<ServerSnapshot>& servers, int64_t nowMs) {
    ASSERT_TRUE(announcer.cycleDue(nowMs));
    for (const ServerSnapshot& snapshot : servers) announcer.announce(snapshot, nowMs);
    announcer.endCycle(nowMs);
  }
  // Requests until one arrives, moving the thread's clock by 2 s whenever
  // none came for a while (resends wait for the clock).
  // A removal and its handle's release queue the port twice; they travel
  // in one request unless the thread took the first in between. Returns the
  // ports sent, in order, answering each request.
  std::string receiveRemovals(uint16_t firstId, const std::string& head, const std::string& port) {
    std::string got = list.receive();
    list.replyDone();
    if (got == hex("01 " + idHex(firstId) + " 03 " + head + port + port + port)) return "merged";
    if (got != hex("01 " + idHex(firstId) + " 03 " + head + port + port)) return "unexpected " + got;
    got = list.receive();
    list.replyDone();
    return got == hex("01 " + idHex(firstId + 1) + " 03 " + head + port + port) ? "split" : "unexpected " + got;
  }
  static std::string idHex(uint16_t id) {
    return toHex(std::vector<uint8_t>{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
  }
  std::string receiveAdvancing(int advances) {
    for (int i = 0; i <= advances; ++i) {
      std::string got = list.receive(300);
      if (!got.empty()) return got;
      seconds += 2;
    }
    return "";
  }

  LogRecorder log;
  FakeList list{kListHost};
  std::atomic<int64_t> seconds{100000};
};

TEST_F(WebListExchange, CyclesQueryTheAddressThenAnnounceAndResendTheNameWhenAsked) {
  auto announcer = makeAnnouncer();
  EXPECT_FALSE(announcer->cycleDue(kFirstCycle - 1));
  cycle(*announcer, {server(1, 9987)}, kFirstCycle);

  EXPECT_EQ(list.receive(), hex("01 0100 01"));
  EXPECT_EQ(list.fromPort(), 2011) << "bound on 0.0.0.0, the first local port";
  list.replyHex("01 0100 01 7F000001");
  EXPECT_EQ(list.receive(), hex("01 0200 02 7F000001 0327 2000 0300 03 03 616263"));
  list.replyDone();

  EXPECT_FALSE(announcer->cycleDue(kFirstCycle + 599999));
  cycle(*announcer, {server(1, 9987)}, kFirstCycle + 600000);
  EXPECT_EQ(list.receive(), hex("01 0300 02 7F000001 0327 2000 0300 03 00")) << "the name is known";
  list.reply(2, {7});  // the list service lost the name
  EXPECT_EQ(list.receive(), hex("01 0400 02 7F000001 0327 2000 0300 03 03 616263"));
  list.replyDone();

  // A tick clock that goes back starts a cycle at once; a new name goes out.
  cycle(*announcer, {server(1, 9987, "xy")}, kFirstCycle);
  EXPECT_EQ(list.receive(), hex("01 0500 02 7F000001 0327 2000 0300 03 02 7879"));
  // A status-1 reply to an announce: the same message again with the new address.
  list.reply(1, {10, 0, 0, 9});
  EXPECT_EQ(list.receive(), hex("01 0600 02 0A000009 0327 2000 0300 03 02 7879"));
  list.replyDone();
  EXPECT_EQ(announcer->process().connections().size(), 2u);
}

TEST_F(WebListExchange, SilentListGetsThreeQueriesThenTheQueueIsDropped) {
  auto announcer = makeAnnouncer();
  cycle(*announcer, {server(1, 9987)}, kFirstCycle);
  std::vector<std::string> requests;
  for (std::string got; !(got = receiveAdvancing(3)).empty();) requests.push_back(got);
  EXPECT_EQ(requests, std::vector<std::string>(3, hex("01 0100 01")));
  EXPECT_TRUE(announcer->process().queuedMessages().empty());

  // The next cycle queues the server again.
  cycle(*announcer, {server(1, 9987)}, kFirstCycle + 600000);
  EXPECT_EQ(list.receive(), hex("01 0200 01")) << "ids count on";
}

TEST_F(WebListExchange, WrongIdsAndLongRepliesAreIgnoredUntilTheResend) {
  auto announcer = makeAnnouncer();
  cycle(*announcer, {server(1, 9987)}, kFirstCycle);
  EXPECT_EQ(list.receive(), hex("01 0100 01"));
  list.replyHex("01 0900 01 7F000001");                         // another request's id
  list.replyHex("01 0100 01 7F000001" + std::string(50, '0'));  // 33 bytes
  ASSERT_TRUE(log.waitFor("KL3ANetwork::Recv failed error: " + std::to_string(EMSGSIZE)));
  EXPECT_EQ(receiveAdvancing(3), hex("01 0100 01")) << "resent with the same id";
  list.replyAddress();
  EXPECT_EQ(list.receive(), hex("01 0200 02 7F000001 0327 2000 0300 03 03 616263"));
}

TEST_F(WebListExchange, ServersSharingAnAddressAreWithdrawnByFlagOrAbsence) {
  auto announcer = makeAnnouncer();
  cycle(*announcer, {server(1, 9987), server(2, 9988, "")}, kFirstCycle);
  EXPECT_EQ(list.receive(), hex("01 0100 01"));
  list.replyAddress();
  EXPECT_EQ(list.receive(), hex("01 0200 02 7F000001 0327 2000 0300 03 03 616263"));
  list.replyDone();
  EXPECT_EQ(list.receive(), hex("01 0300 02 7F000001 0427 2000 0300 03 00"));
  EXPECT_EQ(list.fromPort(), 2011) << "one connection for both";
  list.replyDone();
  EXPECT_EQ(announcer->process().connections().size(), 2u);

  // Server 1 leaves the list at once; server 2 is not seen but still sent.
  ServerSnapshot off = server(1, 9987);
  off.weblistEnabled = false;
  cycle(*announcer, {off}, kFirstCycle + 600000);
  const std::string first = receiveRemovals(4, "7F000001 ", "0327");
  ASSERT_TRUE(first == "merged" || first == "split") << first;
  const uint16_t next = first == "merged" ? 5 : 6;
  EXPECT_EQ(list.receive(), hex("01 " + idHex(next) + " 02 7F000001 0427 2000 0300 03 00"));
  list.replyDone();
  // The second due cycle after its last announce withdraws server 2.
  cycle(*announcer, {}, kFirstCycle + 1200000);
  const std::string second = receiveRemovals(next + 1, "7F000001 ", "0427");
  EXPECT_TRUE(second == "merged" || second == "split") << second;
}

TEST_F(WebListExchange, ShutdownQueuesEveryPortTwiceAndSendsThemBeforeTheThreadEnds) {
  auto announcer = makeAnnouncer();
  cycle(*announcer, {server(1, 9987), server(2, 9988)}, kFirstCycle);
  EXPECT_EQ(list.receive(), hex("01 0100 01"));
  list.replyAddress();
  EXPECT_EQ(list.receive().substr(0, 8), hex("01 0200 02"));
  list.replyDone();
  EXPECT_EQ(list.receive().substr(0, 8), hex("01 0300 02"));
  list.replyDone();
  // The next announce stays unanswered, so the thread holds it and the
  // queue keeps what the shutdown puts there.
  cycle(*announcer, {server(1, 9987), server(2, 9988)}, kFirstCycle + 600000);
  EXPECT_EQ(list.receive().substr(0, 8), hex("01 0400 02"));
  announcer->beginShutdown();
  const std::deque<Message> queued = announcer->process().queuedMessages();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, Message::kShutdownRemoval);
  // The first two from the withdrawal, the next two from the releases.
  std::vector<uint16_t> ports = queued[0].ports;
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ((std::vector<uint16_t>{ports[0], ports[1]}), (std::vector<uint16_t>{9987, 9988}));
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<uint16_t>{9987, 9987, 9988, 9988}));
  // The destruction gives up the unanswered announce and sends the removal
  // before the thread ends; no reply is awaited.
  announcer.reset();
  const std::string removal = list.receive();
  EXPECT_EQ(removal.substr(0, 28), hex("01 0500 04 7F000001 0327 0327 0427")) << removal;
  EXPECT_EQ(removal.size(), 36u) << removal;
}

TEST_F(WebListExchange, NoIpv4AddressWarnsAndMakesNoEntry) {
  auto announcer = makeAnnouncer();
  ServerSnapshot v6 = server(1, 9987);
  v6.ip = "::1";
  cycle(*announcer, {v6}, kFirstCycle);
  LogRecorder::Line line;
  ASSERT_TRUE(log.waitFor("not contacting weblist", &line));
  EXPECT_EQ(line.text,
            "not contacting weblist, because we could not find a valid ipv4 address. (ipv6 is not yet supported) ");
  EXPECT_EQ(line.level, LOG_WARNING);
  EXPECT_EQ(line.channel, "WebList");
  EXPECT_TRUE(announcer->process().queuedMessages().empty());
  EXPECT_EQ(announcer->process().connections().size(), 1u);
}

TEST_F(WebListExchange, TakenLocalPortsMoveOnAndAllTakenFallBackToTheDefault) {
  const int held = bindUdp("0.0.0.0", 2011);
  ASSERT_GE(held, 0);
  {
    auto announcer = makeAnnouncer();
    cycle(*announcer, {server(1, 9987)}, kFirstCycle);
    EXPECT_EQ(list.receive(), hex("01 0100 01"));
    EXPECT_EQ(list.fromPort(), 2012);
  }
  std::vector<int> all{held};
  for (uint16_t port = 2012; port <= 2109; ++port) all.push_back(bindUdp("0.0.0.0", port));
  for (int fd : all) ASSERT_GE(fd, 0);
  {
    auto announcer = makeAnnouncer();
    cycle(*announcer, {server(1, 9987)}, kFirstCycle);
    LogRecorder::Line line;
    ASSERT_TRUE(log.waitFor("Could not open/bind UDP connection on ", &line));
    EXPECT_EQ(line.text, "Could not open/bind UDP connection on 0.0.0.0 for weblist. Using default");
    EXPECT_EQ(line.level, LOG_ERROR);
    EXPECT_EQ(list.receive(), hex("01 0100 01"));
    EXPECT_TRUE(list.fromPort() < 2011 || list.fromPort() > 2109) << "the default connection";
    EXPECT_EQ(announcer->process().connections().size(), 1u);
  }
  for (int fd : all) close(fd);
}

}  // namespace

namespace {

// Ids count per message taken, address queries included, and wrap after
// 65535; a resend keeps its id.
TEST_F(WebListExchange, RequestIdsWrapAfter65535) {
  Korvalink3WebList::ExchangeClock nearWrap = clock();
  nearWrap.requestIdBefore = 65534;
  WebListAnnouncer announcer(kListHost, kStartMs, nearWrap);
  cycle(announcer, {server(1, 9987)}, kFirstCycle);
  EXPECT_EQ(list.receive(), hex("01 FFFF 01"));
  EXPECT_EQ(receiveAdvancing(3), hex("01 FFFF 01")) << "a resend repeats the id";
  list.replyAddress();
  EXPECT_EQ(list.receive(), hex("01 0000 02 7F000001 0327 2000 0300 03 03 616263"));
  list.replyDone();
}

// A resolver that knows no "list.invalid" and counts the lookups of it;
// every other name goes to the system.
std::atomic<int> g_FailedLookups{0};
int failingResolver(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (node != nullptr && std::string_view(node) == "list.invalid") {
    ++g_FailedLookups;
    return EAI_NONAME;
  }
  return getaddrinfo(node, service, hints, result);
}

TEST_F(WebListExchange, AListHostThatCannotBeResolvedOpensNothingAndSendsNothing) {
  KL3ANetwork::setNameResolver(failingResolver);
  g_FailedLookups = 0;
  {
    WebListAnnouncer announcer("list.invalid", kStartMs, clock());
    LogRecorder::Line line;
    ASSERT_TRUE(log.waitFor("Could not open default UDP connection for weblist", &line));
    EXPECT_EQ(line.level, LOG_ERROR);
    ASSERT_TRUE(log.waitFor("KL3ANetwork::ResolveHostName failed error: " + std::to_string(EAI_NONAME), &line));
    EXPECT_NE(line.text.find(gai_strerror(EAI_NONAME)), std::string::npos) << line.text;

    // Each of the 99 local ports resolves the host anew before giving up.
    const int before = g_FailedLookups;
    cycle(announcer, {server(1, 9987)}, kFirstCycle);
    EXPECT_GE(g_FailedLookups - before, 99);
    ASSERT_TRUE(log.waitFor("Could not open/bind UDP connection on 0.0.0.0 for weblist. Using default", &line));
    EXPECT_EQ(announcer.process().connections().size(), 1u);
    EXPECT_EQ(list.receive(500), "");
  }
  KL3ANetwork::setNameResolver(nullptr);
}

}  // namespace
