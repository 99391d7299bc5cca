// Sessions over real loopback sockets against a running Query_Manager.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>

#include "query/query_server_fixture.h"

namespace {

// Counts without overlap. `part` must not be empty, since the search moves on by its length.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(QueryServerTest, GreetsAnswersAndIgnoresBlankLines) {
  startServer();
  TestClient client("127.0.0.2", port);
  EXPECT_EQ(client.readUntil("command.\n\r"), kGreetingBytes);
  // The first line holds only spaces and pipes and counts as blank, so a single result follows the
  // greeting.
  client.send("  | |\r\nfoo\r\n");
  EXPECT_EQ(client.readUntil("found\n\r"), kGreetingBytes + "error id=256 msg=command\\snot\\sfound\n\r");
  ASSERT_TRUE(commands.waitFor("foo"));
  const auto lines = commands.received();
  ASSERT_EQ(lines.size(), 1u);  // the blank line never reached the command layer
  EXPECT_EQ(lines[0].source.address().to_string(), "127.0.0.2");
  // An exact match: the ban check is asked for and the server-made flag is not set.
  EXPECT_EQ(lines[0].flags, QueryCommandLine::kFlagCheckLoginBan);
  EXPECT_NE(lines[0].connectionId, 0u);

  EXPECT_EQ(log.starting("Using a query thread pool size of ")[0].text, "Using a query thread pool size of 2");
  const auto listening = log.starting("listening for query on ");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].text, "listening for query on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(listening[0].channel, "Query");
  EXPECT_EQ(manager->getBindings(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(QueryServerTest, PoolSizeIsClamped) {
  // No protocol word means no listener, and the managers here are created but not started; the
  // size is already settled and logged in create().
  parameters().setTextVariable(start_param::query_protocols, "");
  // Sizes are held between 2 and 32: 0 and 1 rise to 2, 5 stays, 100 falls to 32.
  for (const auto& [asked, used] : {std::pair{0u, 2u}, {1u, 2u}, {5u, 5u}, {100u, 32u}}) {
    // Cleared each round so that entry [0] below belongs to this manager.
    log.clear();
    auto m = Query_Manager::create(commands, asked);
    EXPECT_EQ(m->poolSize(), used);
    EXPECT_EQ(log.starting("Using a query thread pool size of ")[0].text,
              "Using a query thread pool size of " + std::to_string(used));
  }
}

TEST_F(QueryServerTest, ProtocolWordsAndTheListenersThatStart) {
  // Words are split at commas, compared without regard to case or surrounding spaces. The double
  // comma yields an empty word, which is reported like foo and does not stop the words after it.
  parameters().setTextVariable(start_param::query_protocols, "Raw, HTTPS,foo,, ssh");
  startServer();
  const auto errors = log.starting("invalid value ");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].text, "invalid value 'foo' in query_protocols.");
  EXPECT_EQ(errors[0].level, LOG_ERROR);
  EXPECT_EQ(errors[1].text, "invalid value '' in query_protocols.");
  // HTTPS has no certificate and does not start; raw and SSH run.
  EXPECT_EQ(manager->getBindings(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  TestClient client("127.0.0.2", port);
  EXPECT_EQ(client.readUntil("command.\n\r"), kGreetingBytes);
}

TEST_F(QueryServerTest, FirstStartWritesTheListFiles) {
  startServer();
  EXPECT_EQ(readFile(allowFile), "127.0.0.1\n::1\n");
  EXPECT_TRUE(std::filesystem::exists(denyFile));
  EXPECT_EQ(readFile(denyFile), "");
}

TEST_F(QueryServerTest, DenyListedAddressGetsNothing) {
  startServer();
  // The server has already loaded an empty deny list; housekeeping() picks up the changed file
  // without a restart.
  writeFile(denyFile, "127.0.0.5\n");
  manager->housekeeping({});
  const auto updated = log.starting("updated query_ip_denylist");
  ASSERT_EQ(updated.size(), 1u);
  // A plain address is logged as a /32 network, and each entry is followed by a comma and a space,
  // the last one too.
  EXPECT_EQ(updated[0].text, "updated query_ip_denylist ips: 127.0.0.5/32, ");
  EXPECT_EQ(updated[0].level, LOG_INFO);

  TestClient denied("127.0.0.5", port);
  // The TCP connect itself succeeds, because the server can only refuse after accepting; the
  // refusal shows as a close without even a greeting.
  EXPECT_TRUE(denied.waitClosed());
  EXPECT_EQ(denied.received, "");
  TestClient other("127.0.0.6", port);
  EXPECT_EQ(other.readUntil("command.\n\r"), kGreetingBytes);
}

TEST_F(QueryServerTest, FloodingLinesGetTheWaitThenTheBan) {
  startServer();
  TestClient client("127.0.0.3", port);
  client.readUntil("command.\n\r");
  std::string burst;
  // Twelve lines split as 9 answered, 2 told to wait one second and 1 that brings the ban, all
  // sent in one write so that hardly any tokens refill in between.
  for (int i = 0; i < 12; ++i) burst += "foo\n";
  client.send(burst);
  const std::string out = client.readUntil("seconds\n\r", std::chrono::seconds(5));
  // This text matches the 600 form of the ban line only. With 601 the read runs to its 300 ms
  // limit, yet still collects what arrives.
  client.readUntil("0\\sseconds\n\r", std::chrono::milliseconds(300));  // the ban line may follow
  const std::string all = client.readUntil("60", std::chrono::milliseconds(300));
  // The connection took one token, so nine commands get through.
  EXPECT_EQ(countOf(all, "error id=256 msg=command\\snot\\sfound\n\r"), 9u) << all;
  EXPECT_EQ(countOf(all, "error id=524 msg=client\\sis\\sflooding extra_msg=please\\swait\\s1\\sseconds\n\r"), 2u)
      << all;
  // The remaining time may be reported as 600 or 601 seconds, so either is accepted, but exactly
  // once.
  const bool banned = countOf(all, "extra_msg=please\\swait\\s600\\sseconds\n\r") == 1 ||
                      countOf(all, "extra_msg=please\\swait\\s601\\sseconds\n\r") == 1;
  EXPECT_TRUE(banned) << all;

  // quit still reaches the command layer while the address is blocked.
  client.send("quit\n");
  EXPECT_TRUE(commands.waitFor("quit"));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_NE(client.received.find("error id=0 msg=ok\n\r"), std::string::npos);
}

TEST_F(QueryServerTest, SixthConnectionFromOneAddressIsRefused) {
  startServer();
  // The clients are kept in a vector so that their connections stay open; the limit of five is on
  // connections held at the same time.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<TestClient>("127.0.0.4", port));
    EXPECT_EQ(clients.back()->readUntil("command.\n\r"), kGreetingBytes);
  }
  // Six connections use six of the ten tokens, so it is the connection count that refuses here and
  // not the flood bucket.
  TestClient sixth("127.0.0.4", port);
  EXPECT_TRUE(sixth.waitClosed());
  EXPECT_EQ(sixth.received, "");
}

TEST_F(QueryServerTest, AllowListedAddressIsNeverRefused) {
  // Written before the start, so the server loads this list instead of creating the default one.
  writeFile(allowFile, "127.0.0.7\n");
  startServer();
  std::vector<std::unique_ptr<TestClient>> clients;
  // Twelve is beyond both limits: five connections per address and ten tokens in the bucket.
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<TestClient>("127.0.0.7", port));
    EXPECT_EQ(clients.back()->readUntil("command.\n\r"), kGreetingBytes) << i;
  }
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "foo\n";
  clients[0]->send(burst);
  const std::string out = clients[0]->readUntil("found\n\r", std::chrono::seconds(5));
  // "never" does not occur in the output, so each call just collects for 100 ms. The loop ends at
  // 20 replies or after about 5 seconds.
  for (int i = 0; i < 50 && countOf(clients[0]->received, "error id=256") < 20; ++i) {
    clients[0]->readUntil("never", std::chrono::milliseconds(100));
  }
  EXPECT_EQ(countOf(clients[0]->received, "error id=256"), 20u);
  EXPECT_EQ(countOf(clients[0]->received, "error id=524"), 0u);
}

TEST_F(QueryServerTest, AdmissionCountsConnectionsThenTheBucketRefuses) {
  // Defaults: 10 commands per 3 s, a ban of 600 s, 5 connections per address.
  writeFile(allowFile, "127.0.0.7\n");
  // No listener is wanted: the test calls admitConnection() itself, so no real connection takes
  // part in the counts.
  parameters().setTextVariable(start_param::query_protocols, "");
  // The clock counts nanoseconds and stands still unless moved, so no token refills during the
  // loop. It is shared with the lambda because the manager is stopped in TearDown, after this
  // body's locals are gone.
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  options.clock = [now] { return now->load(); };
  startServer();  // loads the lists
  using boost::asio::ip::make_address;
  const auto address = make_address("127.0.0.4");
  std::vector<bool> admitted;
  for (int i = 0; i < 13; ++i) admitted.push_back(manager->admitConnection(address));
  // Five fill the count, the next five are refused by it yet use tokens,
  // from the eleventh on the bucket refuses; the third refusal in a row
  // puts the address in debt for the whole ban time.
  std::vector<bool> expected(13, false);
  std::fill_n(expected.begin(), 5, true);
  EXPECT_EQ(admitted, expected);
  // A charge of 0 reads the balance without changing it. The bucket refills 10 tokens per 3 s, so
  // a ban of 600 s is a debt of 600 * 10 / 3 = 2000.
  EXPECT_DOUBLE_EQ(manager->chargeFlood(address, 0).tokens, -2000);
  *now += 599'000'000'000;
  // After 599 s the balance is -2000 + 599 * 10 / 3, about -3.3, so the address is still in debt.
  EXPECT_FALSE(manager->admitConnection(address));

  // An allow-listed address is charged and counted but never refused.
  const auto allowed = make_address("127.0.0.7");
  for (int i = 0; i < 13; ++i) EXPECT_TRUE(manager->admitConnection(allowed)) << i;
  // The balance falls below zero although each call above was admitted, which shows that the list
  // waives the refusal and not the charge.
  EXPECT_LT(manager->chargeFlood(allowed, 0).tokens, 0);
}

// The session marks a command packet for the login ban check. The mark is left off only when the
// address is allow-listed and the skip setting is on; either one alone keeps it.
TEST_F(QueryServerTest, AllowListWaivesTheBanCheckOnlyWithSkipBruteForceCheck) {
  writeFile(allowFile, "127.0.0.7\n127.0.0.14\n");
  writeFile(denyFile, "127.0.0.14\n");
  struct Case {
    bool skip;
    std::string source;
    bool checked;
  };
  const Case cases[] = {
      {false, "127.0.0.7", true},
      {true, "127.0.0.7", false},
      {true, "127.0.0.2", true},
  };
  startServer();
  int caseNumber = 0;
  for (const Case& c : cases) {
    // Set before the client connects, so the new session sees this case's value.
    parameters().setVariableAsBool(start_param::query_skipbruteforcecheck, c.skip);
    // A separate word per case (foo0, foo1, foo2) lets the line be found among those of earlier
    // clients.
    const std::string word = "foo" + std::to_string(caseNumber++);
    TestClient client(c.source, port);
    client.send(word + "\n");
    // Must come before the lookup: without the recorded line the flags would stay 0 and look like
    // a waived check.
    ASSERT_TRUE(commands.waitFor(word));
    // The previous case's connection-lost line may land after this one, so
    // the line is looked up by its text, not taken as the last.
    uint32_t flags = 0;
    for (const QueryCommandLine& line : commands.received())
      if (line.text == word) flags = line.flags;
    EXPECT_EQ((flags & QueryCommandLine::kFlagCheckLoginBan) != 0, c.checked) << c.skip << " " << c.source;
  }
  // An address on both lists is refused.
  TestClient both("127.0.0.14", port);
  // The deny list wins over the allow list, even with the skip setting still on from the last
  // case.
  EXPECT_TRUE(both.waitClosed());
  EXPECT_EQ(both.received, "");
}

TEST_F(QueryServerTest, SilentSessionClosesAfterQueryTimeout) {
  parameters().setVariableAsUInt(start_param::query_timeout, 1);
  startServer();
  TestClient client("127.0.0.8", port);
  client.send("foo\n");
  const std::string reply = client.readUntil("found\n\r");
  // Taken once the reply has arrived, which is a little after the session's last activity. The
  // lower bound is therefore 500 ms and not the full second of the timeout.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.waitClosed(std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(client.received, reply);  // nothing sent on the way out
}

TEST_F(QueryServerTest, CommandLogMasksCutsAndLeavesOutLogin) {
  parameters().setVariableAsBool(start_param::logquerycommands, true);
  startServer();
  TestClient client("127.0.0.2", port);
  // 4 + 296 = 300 characters, of which the log keeps the first 200.
  const std::string longLine = "foo " + std::string(296, 'x');
  // Five commands give four log lines, because login is left out altogether. Its leading spaces
  // must not hide it from that rule, though they do reach the command layer unchanged. With the
  // connection, six of the ten tokens are used, so no line is refused as flooding.
  client.send("foo\n  login serveradmin secret\nuse\n" + longLine + "\nclientupdate client_login_password=abc\n");
  ASSERT_TRUE(commands.waitFor("clientupdate client_login_password=abc"));
  ASSERT_TRUE(commands.waitFor("  login serveradmin secret"));
  // Reads on for 300 ms so that the remaining log lines have time to land before they are counted.
  client.readUntil("never", std::chrono::milliseconds(300));
  const auto logged = log.starting("query from  ");
  ASSERT_EQ(logged.size(), 4u);
  const auto id = std::to_string(commands.received()[0].connectionId);
  const std::string from = "query from  " + id + " 127.0.0.2:" + std::to_string(client.localPort()) + " issued: ";
  EXPECT_EQ(logged[0].text, from + "foo");
  EXPECT_EQ(logged[0].channel, "Query");
  EXPECT_EQ(logged[0].serverId, 0u);
  EXPECT_EQ(logged[1].text, from + "use");
  EXPECT_EQ(logged[2].text, from + longLine.substr(0, 200));
  // The use line before it had selected server 7, while the first line was logged under server 0.
  EXPECT_EQ(logged[2].serverId, 7u);  // logged under the selected server
  EXPECT_EQ(logged[3].text, from + "clientupdate client_login_password=***");
  // Searches every captured log line, not only the query ones, for the password.
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos);
}

TEST_F(QueryServerTest, LineLimitFollowsQueryBufferMb) {
  parameters().setVariableAsUInt(start_param::query_buffer_mb, 1);
  startServer();
  TestClient fits("127.0.0.9", port);
  // 1 MB is 1048576 bytes and the newline counts: 1048575 + 1 just fits, while the second client's
  // line is one byte longer.
  fits.send(std::string(1048575, 'a') + "\n");
  EXPECT_NE(fits.readUntil("found\n\r").find("error id=256"), std::string::npos);

  TestClient tooLong("127.0.0.10", port);
  tooLong.send(std::string(1048576, 'a') + "\n");
  EXPECT_TRUE(tooLong.waitClosed());
  // The session ends without an error line, so only the greeting was received.
  EXPECT_EQ(tooLong.received, kGreetingBytes);
}

TEST_F(QueryServerTest, CloseSessionDuringACommandStillWritesItsReply) {
  startServer();
  TestClient client("127.0.0.2", port);
  // The command receiver calls closeSession() before it answers, so the close is pending while the
  // reply is still being produced.
  client.send("quit\n");
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(client.received, kGreetingBytes + "error id=0 msg=ok\n\r");
  // The command layer hears of the end of the session.
  EXPECT_TRUE(commands.waitFor("dummy_connectionlost"));
  const auto last = commands.received().back();
  // This line comes from the server and not the peer: it carries only the server-made flag,
  // without a ban check, and an unspecified source address.
  EXPECT_EQ(last.flags, QueryCommandLine::kFlagServerMade);
  EXPECT_EQ(last.source.address().to_string(), "0.0.0.0");
}

TEST_F(QueryServerTest, NotifyWaitsForTheReplyOfACommandInFlight) {
  startServer();
  TestClient client("127.0.0.2", port);
  // Selects server 7 and client id 3, which the notifications below are addressed to.
  client.send("use\n");
  client.readUntil("ok\n\r");
  Query_Transmission_Receive& receiver = manager->receiver();

  // Idle: a notify goes out at once (a notification's line, addressed by
  // server and client id).
  receiver.sendCommandRecords("notifyone", {3, 0, {}}, 7);
  EXPECT_NE(client.readUntil("notifyone\n\r").find("notifyone\n\r"), std::string::npos);

  client.send("hold\n");
  // From here until the answer below the session has a command in flight, since hold gets no reply
  // from the receiver.
  ASSERT_TRUE(commands.waitFor("hold"));
  receiver.sendPacket(std::make_unique<OutgoingCommandLowPacket>("notifytwo", 3), 7);
  // An absence can only be observed for a while; 200 ms without the text is taken as held back.
  const std::string before = client.readUntil("notifytwo", std::chrono::milliseconds(200));
  EXPECT_EQ(before.find("notifytwo"), std::string::npos);
  TestCommands::answer(receiver, commands.heldId(), "error id=0 msg=ok");
  // The queued notification is written ahead of the result line, so the result stays the last line
  // of the reply.
  EXPECT_NE(client.readUntil("notifytwo\n\rerror id=0 msg=ok\n\r").find("notifytwo\n\rerror id=0 msg=ok\n\r"),
            std::string::npos);
}

// A reply ends with the command's result itself, not with the first line
// that happens to read like one: a records line "error id=0 msg=ok" keeps the
// session on its command, and the next line waits until the result is in.
TEST_F(QueryServerTest, OnlyTheResultEndsAReply) {
  startServer();
  TestClient client("127.0.0.2", port);
  client.send("use\n");
  const std::string selected = client.readUntil("ok\n\r");
  Query_Transmission_Receive& receiver = manager->receiver();

  // Both lines go out in one write, so second is ready to run as soon as the session accepts its
  // next command.
  client.send("hold\nsecond\n");
  ASSERT_TRUE(commands.waitFor("hold"));
  // The last recorded line is still hold, because second must not be delivered before the result.
  const uint64_t held = commands.received().back().connectionId;
  receiver.sendCommandRecords("error id=0 msg=ok", {0, held, {}}, 0);
  TestCommands::answer(receiver, held, "error id=1 msg=undefined\\serror");
  ASSERT_TRUE(commands.waitFor("second"));
  // The records, the held command's result, then the second command's.
  EXPECT_EQ(client.readUntil("found\n\r").substr(selected.size()),
            "error id=0 msg=ok\n\rerror id=1 msg=undefined\\serror\n\rerror id=256 msg=command\\snot\\sfound\n\r");
}

TEST_F(QueryServerTest, ConnectionTableLookups) {
  startServer();
  TestClient client("127.0.0.11", port);
  client.send("use\n");
  client.readUntil("ok\n\r");
  Query_Transmission_Receive& receiver = manager->receiver();
  const uint64_t id = commands.received()[0].connectionId;
  EXPECT_EQ(receiver.getServerID(id), 7u);
  EXPECT_EQ(receiver.getClientID(id), 3u);
  // Looked up by server and client id. The server's own address comes first, the peer's second.
  const auto [local, peer] = receiver.getRemoteEndpoint(7, 3);
  EXPECT_EQ(local.to_string(), "127.0.0.1");
  EXPECT_EQ(peer.to_string(), "127.0.0.11");
  EXPECT_FALSE(receiver.isVoiceConnection());

  log.clear();
  const std::string voice = "voice";
  // Sent to an existing client, so it is the packet type that is rejected: a query session cannot
  // carry voice, and the attempt is logged.
  receiver.sendPacket(std::make_unique<OutgoingVoicePacket>(
                          reinterpret_cast<const uint8_t*>(voice.data()), static_cast<uint32_t>(voice.size()), 1, 1, 3,
                          CODEC_OPUS_VOICE, 0, 1, false, OutgoingVoicePacket::kNoTrailingByte, false),
                      7);
  EXPECT_EQ(log.starting("unexpected packet type").size(), 1u);
  receiver.sendPacket(std::make_unique<OutgoingCommandPacket>("nobody", 9), 9);  // dropped silently
  receiver.sendCommandRecords("nobody", {9, 0, {}}, 9);
  // An unknown connection id gives 0 and an error line, unlike the packets to an unknown client
  // above, which leave no trace.
  EXPECT_EQ(receiver.getServerID(999999), 0u);
  receiver.setClientID(1, 999998);
  // Must be read before the id is looked up again; the prefix would match any further message
  // starting with "get".
  const auto errors = log.starting("get");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "getServerID called with an invalid clientSocketID:999999");
  EXPECT_EQ(log.starting("setClientID called with an invalid clientSocketID:999998").size(), 1u);
  const auto [noLocal, noPeer] = receiver.getRemoteEndpoint(9, 9);
  EXPECT_EQ(noPeer.to_string(), "0.0.0.0");

  // After the session is gone and removed, its id is unknown.
  client.send("quit\n");
  EXPECT_TRUE(client.waitClosed());
  // The peer can see the close before the manager has dropped the session from its table, so the
  // count is polled for up to about a second.
  for (int i = 0; i < 100 && manager->sessionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(manager->sessionCount(), 0u);
  // The same call that worked for this id while the session lived must now treat it as unknown.
  receiver.setClientID(1, id);
  EXPECT_EQ(log.starting("setClientID called with an invalid clientSocketID:" + std::to_string(id)).size(), 1u);
}

TEST_F(QueryServerTest, LoginCallTakesTheReplyInsteadOfThePeer) {
  startServer();
  TestClient client("127.0.0.13", port);
  client.send("use\n");
  client.readUntil("ok\n\r");
  // This reference keeps the session alive and in the table. It is released at the end of the
  // body, before TearDown stops the manager.
  auto session = manager->findSessionByClient(7, 3);
  ASSERT_TRUE(session);
  std::promise<std::pair<uint32_t, std::string>> result;
  // The handler may run on a server thread, so the result is handed over through a promise. It is
  // captured by reference and must outlive the call.
  session->login("serveradmin", "pass word", [&](uint32_t error, std::string extra) {
    result.set_value({error, extra});
  });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The extra message arrives unescaped, "try again" and not "try\sagain". The receiver refuses
  // because the password is not the one it accepts.
  EXPECT_EQ(future.get(), (std::pair<uint32_t, std::string>{520, "try again"}));
  // login() builds an ordinary command line and escapes the space in the password as \s, so it
  // cannot split the parameter.
  EXPECT_TRUE(commands.waitFor("login client_login_name=serveradmin client_login_password=pass\\sword"));
  // The reply went to the login call, not to the peer; the session reads on.
  client.send("foo\n");
  EXPECT_EQ(client.readUntil("found\n\r"),
            kGreetingBytes + "error id=0 msg=ok\n\rerror id=256 msg=command\\snot\\sfound\n\r");
}

TEST_F(QueryServerTest, StopReturnsWithAStuckSession) {
  // Must be set before the start, as create() is given the options. It bounds how long stop()
  // waits for sessions to leave the table.
  options.stopWait = std::chrono::milliseconds(200);
  startServer();
  TestClient client("127.0.0.12", port);
  client.send("use\n");
  client.readUntil("ok\n\r");
  // Holding a reference keeps the session in the table: it never ends.
  auto stuck = manager->findSessionByClient(7, 3);
  ASSERT_TRUE(stuck);
  const auto start = std::chrono::steady_clock::now();
  manager->stop();
  // Well above the 200 ms wait, to leave room for a slow machine, but low enough to catch a stop()
  // that waits for the held session.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(manager->getBindings().empty());
  EXPECT_TRUE(client.waitClosed());  // torn down all the same
  // The listener is closed: a new connection is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
  // Released before TearDown, which calls stop() a second time and then destroys the manager.
  stuck.reset();
}

}  // namespace

TEST_F(QueryServerTest, ASessionThatDoesNotReadItsOutputIsClosed) {
  parameters().setVariableAsUInt(start_param::query_buffer_mb, 1);
  startServer();
  Query_Transmission_Receive& receiver = manager->receiver();
  // Finds a client's connection id by its local port, since lines from several clients are
  // recorded together. Waiting for the reply makes sure the line is there; 0 means it was not
  // found.
  const auto sessionOf = [&](TestClient& client) {
    client.send("version\n");
    client.readUntil("found\n\r");
    for (const QueryCommandLine& line : commands.received())
      if (line.source.port() == client.localPort()) return line.connectionId;
    return uint64_t{0};
  };
  // One reply larger than the limit goes out whole: the limit is on what
  // piles up behind a write the peer has not taken.
  TestClient reader("127.0.0.12", port);
  const uint64_t readerId = sessionOf(reader);
  // 2 MB against a limit of 1 MB. Nothing is waiting ahead of it, so it must not count as backlog.
  TestCommands::answer(receiver, readerId, "notifybig " + std::string(2 * 1048576, 'b'));
  EXPECT_NE(reader.readUntil("bbb\n\r").find(std::string(2 * 1048576, 'b') + "\n\r"), std::string::npos);

  TestClient stalled("127.0.0.13", port);
  const uint64_t stalledId = sessionOf(stalled);
  ASSERT_NE(stalledId, 0u);
  const std::string chunk(64 * 1024, 'n');
  // 256 chunks of 64 KB make 16 MB. The client reads nothing meanwhile, so once the socket buffers
  // are full the rest piles up in the session and passes the 1 MB limit.
  for (int i = 0; i < 256; ++i) TestCommands::answer(receiver, stalledId, "notifychunk " + chunk);
  EXPECT_TRUE(stalled.waitClosed());
  // Only now does the client read, and it gets what was already on its way; less than the full 16
  // MB shows that the session was cut off.
  EXPECT_LT(stalled.received.size(), 256u * chunk.size());
  const auto closedLines = log.starting("query connection " + std::to_string(stalledId) + " from 127.0.0.13:" +
                                        std::to_string(stalled.localPort()) + " closed: it does not read its output");
  // Exactly one warning, however many chunks were still sent after the limit was passed.
  ASSERT_EQ(closedLines.size(), 1u);
  EXPECT_EQ(closedLines[0].level, LOG_WARNING);
  // The other session goes on.
  reader.send("version\n");
  EXPECT_NE(reader.readUntil("found\n\r").find("error id=256"), std::string::npos);
}
