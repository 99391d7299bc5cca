/*
 * Tests the checks around a command's handler: the login ban, the flood limit, the timing
 * statistics and the order of commands on one server. Time comes from values the tests set
 * themselves, banNow, floodNow and g_SteadyNow, so limits can be hit to the second without
 * waiting. The last two tests deal with the I/O context, where commands for a server wait on its
 * strand: one changes the server while they wait, the other runs them from several threads.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <time.h>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/recording_log_sink.h"
#include "common/time/steady_clock.h"
#include "server/parser/serverparser_fixture.h"
#include "server/permissions/permission_manager.h"

namespace {

// The ban is checked only for packets that carry this flag.
constexpr uint32_t kBanCheck = CommandInvoker::kFlagCheckLoginBan;
// The common start of the refusal, with its spaces escaped as on the wire. Tests append the
// seconds that are left.
const std::string kBanned =
    "error id=3329 msg=connection\\sfailed,\\syou\\sare\\sbanned extra_msg=you\\smay\\sretry\\sin\\s";

// Failures are counted by address without the port, and the third one starts the ban. A refused
// query gets the error line and its connection is closed.
TEST_F(ServerParserTest, ThreeFailedLoginsBanTheAddressForTheBanTime) {
  answerWith("version", ERROR_ok);
  const std::string address = "127.0.0.2";
  for (int i = 0; i < 2; ++i) parser->recordFailedLogin(address);
  send(query, "version", 0, 0, true, kBanCheck, address);
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");

  parser->recordFailedLogin(address);
  // The ban runs from the last failure, so the edge cases below are computed from this moment.
  const int64_t lastFailure = banNow;
  query.clear();
  send(query, "quit", 0, 0, true, kBanCheck, address, 6000);  // another port, same count
  ASSERT_EQ(query.sent.size(), 1u);
  EXPECT_EQ(query.sent[0].text, kBanned + "600\\sseconds");
  EXPECT_EQ(query.sent[0].connectionId, 42u);
  EXPECT_EQ(query.closed, std::vector<uint64_t>{42});

  // Other addresses, unchecked packets and voice connections are not refused.
  send(query, "version", 0, 0, true, kBanCheck, "127.0.0.3");
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");
  send(query, "version", 0, 0, true, 0, address);
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");
  send(voice, "version return_code=1", 3, 0, false, kBanCheck, address);
  EXPECT_EQ(lastLine(voice), "error id=0 msg=ok return_code=1");

  // The last second still counts: at 600 seconds the client is refused with 0 seconds left, and
  // only at 601 is it let in.
  banNow = lastFailure + 600;
  send(query, "version", 0, 0, true, kBanCheck, address);
  EXPECT_EQ(lastLine(query), kBanned + "0\\sseconds");
  banNow = lastFailure + 601;
  send(query, "version", 0, 0, true, kBanCheck, address);
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");
}

// A ban lasts a time, so its clock is the monotonic one: a step of the wall
// clock (a time sync, a date set by hand) neither stretches nor ends it.
TEST(FailedLoginTableClock, IsTheMonotonicClock) {
  timespec monotonic{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &monotonic), 0);
  // The two clocks are read one after the other and a second may turn over in between, hence the
  // tolerance of one.
  EXPECT_NEAR(static_cast<double>(FailedLoginTable::steadySeconds()), static_cast<double>(monotonic.tv_sec), 1.0);
}

// The configured time is held between 10 seconds and one day. Values of 0 and 5 become 10, 100000
// becomes 86400, and 600 stays as it is.
TEST_F(ServerParserTest, BanTimeIsClampedAndTheBanIsLogged) {
  struct Case {
    uint64_t configured;
    int64_t effective;
  };
  for (const Case& c : {Case{0, 10}, Case{5, 10}, Case{600, 600}, Case{100000, 86400}}) {
    EXPECT_EQ(FailedLoginTable::clampBanTime(c.configured), c.effective) << c.configured;
  }
  auto& instance = MultiPurposeSingleton::instance();
  // A configured 0 does not switch the ban off: the reply below still names 10 seconds.
  instance.instanceProperties().setVariableAsUInt64(instance_prop::serverinstance_serverquery_ban_time, 0);
  instance.startParameters().setVariableAsBool(start_param::logquerycommands, true);
  for (int i = 0; i < 3; ++i) parser->recordFailedLogin("10.0.0.1");
  RecordingLogSink log;
  send(query, "login a b", 0, 0, true, kBanCheck, "10.0.0.1", 7000);
  EXPECT_EQ(lastLine(query), kBanned + "10\\sseconds");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "query from 10.0.0.1:7000 banned because of to many failed password tries! ");
  EXPECT_EQ(log.lines[0].channel, "ServerParser");
  EXPECT_EQ(log.lines[0].level, LOG_INFO);
}

TEST_F(ServerParserTest, FloodingClientIsRefusedWithItsReturnCode) {
  auto server = addServer(1);
  server->setPacketHandler(&voice);
  server->addClient(5, {50, "uid5", 1, false});
  server->addClient(6, {60, "uid6", 1, true});  // a query client
  answerWith("clientlist", ERROR_ok);
  answerWith("clientdisconnect", ERROR_ok);
  // The flood clock stands still in this loop, so no points leak away. Thirty commands at cost 5
  // add up to 150 points and pass; the next one would make 155 and is refused.
  for (int i = 1; i <= 30; ++i) {
    send(voice, "clientlist return_code=" + std::to_string(i), 5, 1, false);
    ASSERT_EQ(lastLine(voice), "error id=0 msg=ok return_code=" + std::to_string(i));
  }
  send(voice, "clientlist return_code=31", 5, 1, false);
  EXPECT_EQ(lastLine(voice), "error id=524 msg=client\\sis\\sflooding extra_msg=retry\\sin\\s2000ms return_code=31");

  // Cost 0, client id 0 and query clients are not charged.
  send(voice, "clientdisconnect return_code=a", 5, 1, false);
  EXPECT_EQ(lastLine(voice), "error id=0 msg=ok return_code=a");
  send(query, "clientlist", 0, 1);
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");
  // Forty commands at cost 5 would be 200 points, more than enough for a refusal if query clients
  // were charged.
  for (int i = 0; i < 40; ++i) send(query, "clientlist", 6, 1);
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");

  // Two seconds later the points have leaked down far enough.
  floodNow += 2'000'000'000;
  send(voice, "clientlist return_code=32", 5, 1, false);
  EXPECT_EQ(lastLine(voice), "error id=0 msg=ok return_code=32");
}

TEST_F(ServerParserTest, ClientWithIgnoreAntiFloodIsNotCharged) {
  auto server = addServer(1);
  server->addClient(5, {50, "uid5", 1, false});
  const auto ignoreAntiFlood = static_cast<int32_t>(getPermissionIdByName("b_client_ignore_antiflood"));
  // The permission is stored under 50, the id given in the client's record, and not under its
  // client id 5.
  ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(50, {ignoreAntiFlood, 1, false, false}), 0u);
  // The 200 points asked for here are past what an ordinary client may collect. The entry count
  // below shows that the exemption comes before any bookkeeping, as no entry is made.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(server->checkCommandFlood(5, {0, 5}), 0);
  EXPECT_EQ(server->antiFlood().entryCount(0), 0u);
}

uint64_t g_SteadyNow = 0;
// The clock source is a plain function, so the time it returns has to live in a global.
uint64_t testSteadyClock() { return g_SteadyNow; }

TEST_F(ServerParserTest, StatisticsAreReportedEveryInterval) {
  g_SteadyNow = 1'000'000;
  setSteadyClockSource(testSteadyClock);
  MultiPurposeSingleton::instance().startParameters().setVariableAsUInt(start_param::logquerytiminginterval, 60);
  // The interval is set before this parser is built, and the fixture's own parser is left alone.
  ServerParser timed(manager);
  RecordingLogSink log;
  timed.onCommandPacket(request("foo"), query, 0, true);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(timed.statistics().entryCount(), 1u);

  // The interval is given in seconds and the clock runs in milliseconds, so this step is exactly
  // one interval. The command that completes it is part of the report, hence "calls: 2".
  g_SteadyNow += 60'000;
  timed.onCommandPacket(request("foo"), query, 0, true);
  // The real clock is put back before the first ASSERT, which could return early and leave the
  // test clock to later tests.
  setSteadyClockSource(nullptr);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0].text,
            "begin------------------------------ COMMAND STATISTICS ------------------------------begin");
  // The measured time varies from run to run, so only the start of the line is compared.
  EXPECT_EQ(log.lines[1].text.rfind("cmd: foo, calls: 2, time: ", 0), 0u);
  EXPECT_EQ(log.lines[2].text,
            "end-------------------------------- COMMAND STATISTICS --------------------------------end");
  EXPECT_EQ(log.lines[1].level, LOG_INFO);
  EXPECT_EQ(log.lines[1].channel, "ServerParser");
}

TEST_F(ServerParserTest, StatisticsOffMakeNoEntries) {
  send(query, "foo");
  send(query, "clientlist");
  EXPECT_EQ(parser->statistics().entryCount(), 0u);
}

// Clients can send any word, so the number of unknown words with an entry of their own is capped.
// Words from the table, recorded with true, get an entry even when the cap is reached.
TEST(CommandStatisticsTest, UnknownWordsAreCappedTableWordsAlwaysCount) {
  CommandStatistics stats;
  for (int i = 0; i < 100; ++i) stats.record("made_up_" + std::to_string(i), false, 1);
  EXPECT_EQ(stats.entryCount(), CommandStatistics::kMaxUnknownWords);
  stats.record("made_up_0", false, 1);  // already counted words go on counting
  stats.record("clientlist", true, 1);
  EXPECT_EQ(stats.entryCount(), CommandStatistics::kMaxUnknownWords + 1);
}

TEST_F(ServerParserTest, VoiceCommandForAGoneServerIsDropped) {
  auto server = addServer(1);
  server->setPacketHandler(&voice);
  // Nobody runs the I/O context yet, so both commands wait on the strand.
  parser->onCommandPacket(request("foo", 5), voice, 1, false);
  parser->onCommandPacket(request("foo", 5), query, 1, true);
  // The server goes away while both commands are still queued, so each of them finds it missing
  // only when it runs.
  manager.unregisterServer(1);
  server.reset();
  // An I/O context that has stopped or run out of work does nothing in poll() until it is
  // restarted.
  io.restart();
  io.poll();
  EXPECT_TRUE(voice.sent.empty());
  // A query command still runs, without its server.
  EXPECT_EQ(lastLine(query), "error id=256 msg=command\\snot\\sfound");
}

// Two threads run the I/O context and two more post 500 commands each for the same server. Only
// the strand keeps the handler from being entered twice at once, and any overlap is counted.
TEST_F(ServerParserTest, CommandsOfOneServerNeverRunConcurrently) {
  auto server = addServer(1);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  int done = 0;
  ASSERT_TRUE(parser->setCommandHandler("clientlist", [&](ServerParser&, ParameterParser&, CommandInvoker&,
                                                          TransmissionReceiveBase&, uint64_t, CommandReply&) {
    // fetch_add returns the value before the increment, so anything but 0 means that another
    // thread is inside the handler.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();  // widen the window a second runner would hit
    inside.fetch_sub(1);
    std::lock_guard<std::mutex> lock(doneMutex);
    ++done;
    doneChanged.notify_all();
    // This code sends no reply, so the recorder does not fill up with a thousand lines.
    return ERROR_ok_4;
  }));
  // Without the guard, run() would return at once if a thread started before the first command was
  // posted.
  auto work = boost::asio::make_work_guard(io);
  std::thread ioThreads[] = {std::thread([this] { io.run(); }), std::thread([this] { io.run(); })};
  auto post = [this] {
    for (int i = 0; i < 500; ++i) parser->onCommandPacket(request("clientlist"), query, 1, true);
  };
  std::thread posters[] = {std::thread(post), std::thread(post)};
  for (auto& t : posters) t.join();
  {
    std::unique_lock<std::mutex> lock(doneMutex);
    // All thousand commands must have run before the context is stopped, since stop() leaves
    // queued work undone.
    doneChanged.wait(lock, [&] { return done == 1000; });
  }
  work.reset();
  io.stop();
  for (auto& t : ioThreads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
