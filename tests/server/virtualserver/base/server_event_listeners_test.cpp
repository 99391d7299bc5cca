// Which registered ServerQuery clients see moves, entries and departures.

#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "server/commands/query_commands_fixture.h"
#include "server/virtualserver/base/server_event_listeners.h"

namespace {

// Runs real query sessions against one online server and counts the notification lines each gets.
// Sessions are named by connection number, which is separate from the client id the server gives
// them. Texts add up over a whole test, so a count covers everything since the session began.
class ServerEventListeners : public QueryCommandsTest {
 protected:
  void SetUp() override {
    QueryCommandsTest::SetUp();
    for (const char* p : {"b_virtualserver_select", "b_virtualserver_notify_register"}) grant(p);
    server = onlineServer(1);
  }
  // A session on server 1 with the given registrations.
  void join(uint64_t connection, std::initializer_list<const char*> events) {
    // The server has to be selected before events can be registered. A failed ASSERT only leaves
    // this helper and not the calling test, but the test is still marked as failed.
    say("use 1", connection);
    ASSERT_EQ(last(connection), "error id=0 msg=ok");
    for (const char* event : events) {
      say(std::string("servernotifyregister ") + event, connection);
      ASSERT_EQ(last(connection), "error id=0 msg=ok") << event;
    }
  }
  size_t seen(uint64_t connection, const std::string& prefix) {
    size_t count = 0;
    for (const std::string& text : session.textsOf(connection)) count += text.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
  // One notification line per source channel.
  static std::map<uint64_t, CommandBuilder> moves(std::initializer_list<std::pair<uint64_t, const char*>> lines) {
    std::map<uint64_t, CommandBuilder> bySource;
    for (const auto& [source, text] : lines) bySource[source].addToken(text);
    return bySource;
  }

  std::shared_ptr<VirtualServer> server;
};

TEST_F(ServerEventListeners, MovesReachTargetAndSourceListenersOnce) {
  join(1, {"event=channel id=5"});
  join(2, {"event=channel id=0"});  // every channel
  join(3, {"event=channel id=7"});
  join(4, {"event=server"});

  // One move from channel 5 to 7. Session 1 matches the source, session 3 the target and session 2
  // both, yet each gets one line. Session 4 has only server events, which do not include moves.
  notifyServerEventListeners(*server, moves({{5, "moved_from_5"}}), 7);
  EXPECT_EQ(seen(1, "moved_from_5"), 1u);
  EXPECT_EQ(seen(2, "moved_from_5"), 1u);
  EXPECT_EQ(seen(3, "moved_from_5"), 1u);
  EXPECT_EQ(seen(4, "moved_from_5"), 0u);

  // Two source channels: each source listener sees its own, the target's
  // listeners see both.
  notifyServerEventListeners(*server, moves({{5, "left_5"}, {6, "left_6"}}), 8);
  EXPECT_EQ(seen(1, "left_5"), 1u);
  EXPECT_EQ(seen(1, "left_6"), 0u);
  EXPECT_EQ(seen(2, "left_5") + seen(2, "left_6"), 2u);
  EXPECT_EQ(seen(3, "left_5") + seen(3, "left_6"), 0u);
}

TEST_F(ServerEventListeners, EntriesAndDeparturesReachEachListenerOnce) {
  join(1, {"event=server", "event=channel id=0"});
  join(2, {"event=channel id=0"});
  join(3, {"event=textserver"});
  join(4, {});
  // Session 1 sees the entries of sessions 2, 3 and 4, so 3 lines and not 6 despite its two
  // registrations. Session 2 joined later and sees only the last two.
  EXPECT_EQ(seen(1, "notifycliententerview"), 3u);
  EXPECT_EQ(seen(2, "notifycliententerview"), 2u);
  EXPECT_EQ(seen(3, "notifycliententerview"), 0u);

  say("quit", 4);
  EXPECT_EQ(seen(1, "notifyclientleftview"), 1u);
  EXPECT_EQ(seen(2, "notifyclientleftview"), 1u);
  EXPECT_EQ(seen(3, "notifyclientleftview"), 0u);

  // A departing listener's registrations go with it.
  const uint16_t departing = session.getClientID(2);
  say("quit", 2);
  VirtualServerBase::ServerLock lock(*server);
  EXPECT_TRUE(queryEventListeners(*server, NOTIFY_CHANNEL, 0) == std::vector<uint16_t>{session.getClientID(1)});
  EXPECT_EQ(server->getClient(departing), nullptr);
}

TEST_F(ServerEventListeners, QueryClientCountersAndLog) {
  // Switched on before the sessions join, so that their connections already fall under the query
  // log.
  server->setVariableAsBool(server_prop::virtualserver_log_query, true);
  join(1, {});
  join(2, {});
  EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_query_client_connections), 2u);
  EXPECT_EQ(log.count("query client connected 'Unknown'(id:0) from 127.0.0.2", LOG_INFO), 1u);
  say("quit", 1);
  EXPECT_EQ(log.count("query client disconnected 'Unknown'(id:0) reason reasonmsg=disconnecting", LOG_INFO), 1u);
}

}  // namespace
