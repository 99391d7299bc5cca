// Client operations on a server with its real packet handler: moves with
// the notification each viewer gets, channel kicks of lists, badge
// filtering, plugin relays with their limits, which clients a lowered
// maximum removes, and the id lookups on every database back end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "common/connection/connection.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/packet_types.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/housekeeping/server_housekeeping.h"
#include "server/virtualserver/moves/client_moves.h"

namespace admission_test {
namespace {

// Tests call the server's operations directly and judge them from two sides: the server's own
// state, read under ServerLock, and the commands that the joined clients received. Time-dependent
// tests move the clock by adding to steadyMs, so nobody has to wait for real seconds to pass.
class ClientOperations : public AdmissionOnTestClock {
 protected:
  ClientOperations() : AdmissionOnTestClock(7000000) {}

  // A permanent top-level channel.
  uint64_t addPermanentChannel() {
    return addChannel(0, [](Variables& properties, uint64_t id) {
      properties.setTextVariable(channel_prop::channel_name, "c" + std::to_string(id));
      properties.setVariableAsBool(channel_prop::channel_flag_permanent, true);
    });
  }
  // This helper and the two after it hold the lock for one read only. The answer is a snapshot,
  // and the lock is free again before the test calls the next operation.
  uint64_t defaultChannel() {
    VirtualServerBase::ServerLock lock(*server);
    return server->chanClients()->getDefaultChannelID();
  }
  uint64_t channelOf(ProtocolClient& client) {
    VirtualServerBase::ServerLock lock(*server);
    const Client* c = server->chanClients()->getClient(client.clientId());
    // A client that is gone gives 0, so a comparison with a real channel id fails as a normal test
    // failure instead of following a null pointer.
    return c != nullptr ? c->getChannel()->getChannelID() : 0;
  }
  bool online(ProtocolClient& client) {
    VirtualServerBase::ServerLock lock(*server);
    return server->chanClients()->getClient(client.clientId()) != nullptr;
  }
  ProtocolClient& joined(const std::string& address, const std::string& nickname) {
    ProtocolClient& client = newClient(address);
    // EXPECT is used because the function returns a value, and the ASSERT macros work only in
    // functions returning void. The test goes on after a failed join.
    EXPECT_EQ(join(client, nickname).rfind("initserver", 0), 0u);
    // Waiting for the end of the channel list keeps the commands of the join from mixing with
    // those a test looks for later.
    EXPECT_TRUE(client.waitForCommand("channellistfinished").has_value());
    return client;
  }
  // The server moves the clients (forced, no password) as a channel
  // kick does.
  ResultCode serverMove(uint64_t channelId, const std::vector<uint16_t>& ids) {
    // Invoker 0 is the server itself, which viewers are shown as invokerid=0 and
    // invokername=Server. The clients to move must then be named in the list.
    return server->moves().clientMove(0, channelId, "", ids, 0, "", {.force = true});
  }
  // Every notification of `word` a client got within a short while.
  static std::vector<std::string> all(ProtocolClient& client, const std::string& word) {
    // The 500 ms start again after each line found, and the loop ends at the first wait that
    // brings nothing. Each call therefore takes at least 500 ms, even when no line arrives.
    std::vector<std::string> lines;
    while (auto line = client.waitForCommand(word, 500)) lines.push_back(*line);
    return lines;
  }
};

TEST_P(ClientOperations, EachViewerIsToldInTheFormThatFitsWhatItSaw) {
  if (!ready()) return;
  startServer();
  const uint64_t home = defaultChannel();
  const uint64_t a = addPermanentChannel();
  const uint64_t b = addPermanentChannel();
  ProtocolClient& inA = joined("127.0.0.2", "ina");
  ProtocolClient& inB = joined("127.0.0.3", "inb");
  ProtocolClient& stays = joined("127.0.0.4", "stays");
  ProtocolClient& target = joined("127.0.0.5", "target");
  ASSERT_EQ(serverMove(a, {inA.clientId()}), ERROR_ok);
  ASSERT_EQ(serverMove(b, {inB.clientId()}), ERROR_ok);
  // After these moves inA sits in A, inB and target sit in B, and stays is still in the default
  // channel. Each viewer thus sees a different part of the next move.
  ASSERT_EQ(serverMove(b, {target.clientId()}), ERROR_ok);
  {
    // `stays` watches channel A too, and `target` keeps B subscribed.
    VirtualServerBase::ServerLock lock(*server);
    // The subscription is set on the channel object itself, which is why the lock is held here;
    // the scope ends before the next move is made.
    ASSERT_EQ(server->chanClients()->getChannel(a)->subscribeClient(server->chanClients()->getClient(stays.clientId())),
              ERROR_ok);
  }
  // Drains the notifications caused by the setup moves. Without this the counts of exactly one
  // line below would include them.
  for (ProtocolClient* c : {&inA, &inB, &stays, &target}) c->pump(300), all(*c, "notify");

  // inA (from A) and inB (from B) go home: one text of each kind per source.
  ASSERT_EQ(serverMove(home, {inB.clientId(), inA.clientId()}), ERROR_ok);
  EXPECT_EQ(channelOf(inA), home);
  EXPECT_EQ(channelOf(inB), home);
  const std::string reason = " reasonid=1 invokerid=0 invokername=Server ";
  // `stays` sees home and A: A's clients are moved, B's enter its view.
  const auto staysMoved = all(stays, "notifyclientmoved");
  ASSERT_EQ(staysMoved.size(), 1u);
  // The whole line is compared, which also proves that it names inA alone and that inB is not
  // reported to this viewer as moved.
  EXPECT_EQ(staysMoved[0],
            "notifyclientmoved ctid=" + std::to_string(home) + reason + "clid=" + std::to_string(inA.clientId()));
  const auto staysEnter = all(stays, "notifycliententerview");
  ASSERT_EQ(staysEnter.size(), 1u);
  // Only the beginning is compared, since more fields of the entering client follow its id. rfind
  // with position 0 gives 0 exactly when the line starts with the text.
  EXPECT_EQ(staysEnter[0].rfind("notifycliententerview cfid=" + std::to_string(b) + " ctid=" + std::to_string(home) +
                                    reason + "clid=" + std::to_string(inB.clientId()) + " ",
                                0),
            0u)
      << staysEnter[0];
  // `target` sees B and home: B's client is moved, A's enters its view.
  const auto targetMoved = all(target, "notifyclientmoved");
  ASSERT_EQ(targetMoved.size(), 1u);
  // The mirror image of what stays sees: the same move, but here the client from B is the one
  // already in view and the client from A is the new one.
  EXPECT_EQ(field(targetMoved[0], "clid"), std::to_string(inB.clientId()));
  const auto targetEnter = all(target, "notifycliententerview");
  ASSERT_EQ(targetEnter.size(), 1u);
  EXPECT_EQ(field(targetEnter[0], "cfid"), std::to_string(a));

  // A client moving itself: reason 0 and no invoker fields.
  ASSERT_EQ(server->moves().clientMove(stays.clientId(), a, "", {}, 0, ""), ERROR_ok);
  // target sees the default channel but not A, so for it the moving client leaves the view rather
  // than being moved.
  const auto own = target.waitForCommand("notifyclientleftview", 3000);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, "notifyclientleftview cfid=" + std::to_string(home) + " ctid=" + std::to_string(a) +
                      " reasonid=0 clid=" + std::to_string(stays.clientId()));
  // Repeating the same move is refused, since the client is already in A; an unknown channel has
  // an error of its own.
  EXPECT_EQ(server->moves().clientMove(stays.clientId(), a, "", {}, 0, ""), ERROR_already_member_of_channel);
  EXPECT_EQ(server->moves().clientMove(stays.clientId(), 999999, "", {}, 0, ""), ERROR_invalid_channelid);
}

TEST_P(ClientOperations, ChannelKickOfAListStopsAtAGoneClientUnlessToldToGoOn) {
  if (!ready()) return;
  startServer();
  const uint64_t home = defaultChannel();
  const uint64_t away = addPermanentChannel();
  ProtocolClient& first = joined("127.0.0.2", "first");
  ProtocolClient& third = joined("127.0.0.3", "third");
  // No client in this test has this id. It stands in the middle of the list, so the clients before
  // and after it show where the kick stopped.
  const uint16_t gone = 999;
  for (bool continueOnError : {false, true}) {
    SCOPED_TRACE(continueOnError);
    ASSERT_EQ(serverMove(away, {first.clientId(), third.clientId()}), ERROR_ok);
    const ResultCode result =
        server->moves().kickFromChannel(0, {first.clientId(), gone, third.clientId()}, "go", continueOnError);
    // The first client is kicked in both passes, because the list is worked through in order and
    // nothing is undone. When told to go on, the call skips the missing client and still returns
    // ok; otherwise it returns the error and leaves the third client where it was.
    EXPECT_EQ(result, continueOnError ? ERROR_ok : ERROR_invalid_clientid);
    EXPECT_EQ(channelOf(first), home);
    EXPECT_EQ(channelOf(third), continueOnError ? home : away);
    if (!continueOnError) {
      // The third client was not kicked in this pass. Bringing it back lets both clients start the
      // next pass from the default channel.
      ASSERT_EQ(serverMove(home, {third.clientId()}), ERROR_ok);
    }
  }
  // The collected lines include the plain moves between the passes. The last pass ends with the
  // kicks, so the last line is one of them, with reason 4 instead of the 1 of a forced move.
  const auto kicked = all(first, "notifyclientmoved");
  ASSERT_FALSE(kicked.empty());
  EXPECT_EQ(field(kicked.back(), "reasonid"), "4");
  EXPECT_EQ(field(kicked.back(), "reasonmsg"), "go");
}

TEST_P(ClientOperations, BadgePiecesNamingSignedBadgesAreDropped) {
  if (!ready()) return;
  startServer();
  ProtocolClient& client = joined("127.0.0.2", "badger");
  // The text is made of pieces divided by colons. From a=1:badges=abc:b=2 the middle piece goes
  // together with one colon, leaving a=1:b=2. A piece badges= with nothing after it goes too, but
  // the bare word badges, without an equals sign, stays.
  const std::map<std::string, std::string> cases = {
      {"a=1:badges=abc:b=2", "a=1:b=2"},
      {"a=1:badges=", "a=1"},
      {"badges:b=2", "badges:b=2"},
      {"x", "x"},
  };
  for (const auto& [given, stored] : cases) {
    ASSERT_EQ(server->clients().clientUpdate(client.clientId(), "client_badges=" + given, false), ERROR_ok);
    // The lock belongs to one round of the loop and is released before the next clientUpdate call.
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(server->chanClients()->getClient(client.clientId())->getVariableAsString(client_prop::client_badges),
              stored)
        << given;
  }
  // The last argument decides whether properties such as the talk power may be set: the same text
  // is refused with false and accepted with true.
  EXPECT_EQ(server->clients().clientUpdate(client.clientId(), "client_talk_power=5", false), ERROR_invalid_parameter);
  EXPECT_EQ(server->clients().clientUpdate(client.clientId(), "client_talk_power=5", true), ERROR_ok);
  EXPECT_EQ(server->clients().clientUpdate(999, "client_away=1", false), ERROR_invalid_clientid);
}

TEST_P(ClientOperations, PluginCommandsAreLimitedAndLargeOnesGoLowPriority) {
  if (!ready()) return;
  startServer();
  ProtocolClient& sender = joined("127.0.0.2", "sender");
  ProtocolClient& other = joined("127.0.0.3", "other");
  // One byte over the limit; the loop below shows that 8192 bytes still pass.
  EXPECT_EQ(server->clients().pluginCmd("p", std::string(8193, 'x'), 1, {}, sender.clientId()), ERROR_invalid_size);
  // The third argument selects the receivers. Mode 2, used below, takes them from the list of ids,
  // and 4 is outside the accepted range.
  EXPECT_EQ(server->clients().pluginCmd("p", "d", 4, {}, sender.clientId()), ERROR_invalid_parameter);
  // Unlike a move, a plugin command needs a real client as sender, so 0 is refused.
  EXPECT_EQ(server->clients().pluginCmd("p", "d", 1, {}, 0), ERROR_invalid_clientid);
  other.pump(200);
  other.clearReceived();
  EXPECT_EQ(server->clients().pluginCmd("p", "d", 2, {other.clientId(), 999}, sender.clientId()),
            ERROR_invalid_clientid);
  // One unknown id refuses the whole command: the valid receiver named before it gets nothing, so
  // there is no partial delivery.
  EXPECT_FALSE(other.waitForCommand("notifyplugincmd", 500).has_value());

  // The sizes sit on both sides of the switch: 1024 bytes still go as a normal command, 1025 are
  // the first to go low priority, and 8192 is the largest size allowed.
  const std::pair<size_t, bool> sizes[] = {{1024, false}, {1025, true}, {8192, true}};
  for (const auto& [size, low] : sizes) {
    SCOPED_TRACE(size);
    // Clearing before each send keeps low priority packets of an earlier size from being counted
    // for this one.
    other.clearReceived();
    ASSERT_EQ(server->clients().pluginCmd("p", std::string(size, 'y'), 2, {other.clientId()}, sender.clientId()),
              ERROR_ok);
    const auto got = other.waitForCommand("notifyplugincmd", 3000);
    ASSERT_TRUE(got.has_value());
    // The length is checked on the receiving side, so a large command has to arrive complete and
    // not just be accepted.
    EXPECT_EQ(field(*got, "data").size(), size);
    EXPECT_EQ(other.countReceived(COMMAND_LOW) != 0, low);
  }
}

TEST_P(ClientOperations, ALoweredMaximumTakesExtraConnectionsFirstThenTheNewestNeverTheInvoker) {
  if (!ready()) return;
  startServer();
  // Lets a second connection of the same identity in; the fourth client below needs this to join.
  grantGuests(*server, "i_client_max_clones_uid", -1);
  // Join times are distinct: the order below depends on them alone.
  std::vector<ProtocolClient*> clients;
  const char* names[] = {"oldest", "clone-base", "middle", "clone", "invoker", "newest"};
  for (int i = 0; i < 6; ++i) {
    steadyMs += 1000;
    ProtocolClient& c = newClient("127.0.0." + std::to_string(2 + i));
    // The identity has to be taken over before the join, which presents it to the server. From
    // then on clients 1 and 3 are two connections of one identity.
    if (i == 3) c.useIdentityOf(*clients[1]);
    ASSERT_EQ(join(c, names[i]).rfind("initserver", 0), 0u);
    clients.push_back(&c);
  }
  ProtocolClient& invoker = *clients[4];
  struct Step {
    uint32_t maximum;
    std::vector<bool> staysOnline;  // per client, in join order
  };
  // The steps build on each other, since removed clients do not come back. At 5 the clone goes
  // although newest joined later; at 4 newest goes. At 2 middle and clone-base follow, the latter
  // now being the only connection of its identity. At 0 oldest goes and the invoker remains, one
  // client above the maximum, and the call still returns ok.
  const Step steps[] = {
      {6, {true, true, true, true, true, true}},
      {5, {true, true, true, false, true, true}},   // the extra connection of an identity
      {4, {true, true, true, false, true, false}},  // then the newest
      {2, {true, false, false, false, true, false}},
      {0, {false, false, false, false, true, false}},  // the invoker never
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.maximum);
    EXPECT_EQ(server->admission().enforceMaxClients(step.maximum, invoker.clientId()), ERROR_ok);
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(online(*clients[i]), step.staysOnline[i]) << names[i];
  }
}

TEST_P(ClientOperations, HoldersOfAReservedSlotGoLastWhenTheMaximumIsLowered) {
  if (!ready()) return;
  startServer();
  const char* names[] = {"old", "holder", "new"};
  std::vector<ProtocolClient*> clients;
  for (int i = 0; i < 3; ++i) {
    steadyMs += 1000;
    ProtocolClient& c = newClient("127.0.0." + std::to_string(20 + i));
    ASSERT_EQ(join(c, names[i]).rfind("initserver", 0), 0u);
    clients.push_back(&c);
  }
  {
    VirtualServerBase::ServerLock lock(*server);
    // The permission is tied to the database id, not to the id of the connection.
    const uint64_t holder = server->chanClients()->getClient(clients[1]->clientId())->getDatabaseID();
    const int32_t reserved = static_cast<int32_t>(getPermissionIdByName("b_client_use_reserved_slot"));
    // Granted after the client has joined, so the outcome depends on the permissions at the time
    // the maximum is lowered, not on those at the join.
    ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(holder, {reserved, 1, false, false}), ERROR_ok);
  }
  // With 2 the newest goes, as it would without reserved slots. With 1 the oldest client goes and
  // the holder stays, although the holder joined later. With 0 the slot no longer helps: it puts
  // its holder last but does not exempt it.
  const std::pair<uint32_t, std::vector<bool>> steps[] = {
      {2, {true, true, false}},   // the newest without a reserved slot
      {1, {false, true, false}},  // then the older one, not the newer holder
      {0, {false, false, false}},
  };
  for (const auto& [maximum, staysOnline] : steps) {
    SCOPED_TRACE(maximum);
    // Invoker 0 spares no client, so the last step can empty the server.
    EXPECT_EQ(server->admission().enforceMaxClients(maximum, 0), ERROR_ok);
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(online(*clients[i]), staysOnline[i]) << names[i];
  }
}

TEST_P(ClientOperations, IdleVoiceClientsAreKickedOnceTheirLimitIsExceeded) {
  if (!ready()) return;
  startServer();
  // The limit is in seconds, while the clock counts milliseconds: 60 here means 60000 on steadyMs.
  grantGuests(*server, "i_client_max_idletime", 60);
  ProtocolClient& idle = joined("127.0.0.2", "idler");
  ProtocolClient& watcher = joined("127.0.0.3", "watcher");
  // Two clocks are in play. steadyMs tells how long a client has been idle, and stepMs tells the
  // housekeeping whether its next run is due.
  int64_t stepMs = 100000;
  // The watcher stays active; the step runs every 3750 ms.
  auto step = [&](uint64_t advanceMs) {
    steadyMs += advanceMs;
    // Touched after the clock has moved, so the watcher's idle time is 0 whenever the check runs.
    server->touchClient(watcher.clientId());
    stepMs += 3750;
    server->housekeeping().kickIdleClients(stepMs);
  };
  step(60000);
  EXPECT_TRUE(online(idle)) << "exactly 60 s is not over the limit";
  // This call comes 3749 ms after the last run and must neither run nor move the schedule. The
  // runs are at 103750 and 107500, with this call at 107499. Had it counted as a run, the step at
  // 107500 would come too early and the idle client would stay online.
  server->housekeeping().kickIdleClients(stepMs + 3749);
  // One more millisecond brings the idle time to 60001 ms, the first value over the limit.
  step(1);
  EXPECT_FALSE(online(idle));
  EXPECT_TRUE(online(watcher));
  // The kick removes the client from the server, so the watcher sees it leave the view, with a
  // reason id of its own.
  const auto left = watcher.waitForCommand("notifyclientleftview", 3000);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(field(*left, "reasonid"), "5");
  EXPECT_EQ(field(*left, "reasonmsg"), "idle time exceeded");
}

TEST_P(ClientOperations, TotalPacketLossAveragesTheClientsThatReportedIt) {
  if (!ready()) return;
  startServer();
  ProtocolClient& first = joined("127.0.0.2", "first");
  ProtocolClient& second = joined("127.0.0.3", "second");
  joined("127.0.0.4", "silent");  // reports nothing and is not counted
  auto report = [&](ProtocolClient& client, float loss) {
    // The shared pointer keeps the connection alive while its values are set, and the lock below
    // guards them against the packet handler.
    std::shared_ptr<Connection> connection = packetHandler->findConnection(client.clientId());
    ASSERT_TRUE(connection);
    ConnectionLock guard(*connection);
    // All four kinds get the same value, so the total equals the reported loss however the kinds
    // are weighted.
    for (int kind = 0; kind < 4; ++kind) connection->setServerToClientPacketLoss(kind, loss);
  };
  auto total = [&] {
    VirtualServerBase::ServerLock lock(*server);
    return server->getVariableAsDouble(server_prop::virtualserver_total_packetloss_total);
  };
  report(first, 0.5f);
  server->housekeeping().updateTotalPacketLoss(50000);
  // One client has reported, so the average is its own 0.5; the two others do not pull it down.
  EXPECT_DOUBLE_EQ(total(), 0.5);
  report(second, 0.25f);
  server->housekeeping().updateTotalPacketLoss(59999);
  // The second report is already in at this point. The unchanged value therefore shows that the
  // step was skipped 9999 ms after the last run, not that there was nothing new.
  EXPECT_DOUBLE_EQ(total(), 0.5) << "the step runs every 10 s";
  server->housekeeping().updateTotalPacketLoss(60000);
  // (0.5 + 0.25) / 2 = 0.375. Counting the silent client as a loss of 0 would give 0.25.
  EXPECT_DOUBLE_EQ(total(), 0.375);
  VirtualServerBase::ServerLock lock(*server);
  EXPECT_DOUBLE_EQ(server->getVariableAsDouble(server_prop::virtualserver_total_packetloss_speech), 0.375);
}

TEST_P(ClientOperations, ANewAvatarFlagReachesTheIdentitysOtherConnections) {
  if (!ready()) return;
  startServer();
  ProtocolClient& first = joined("127.0.0.2", "first");
  ProtocolClient& clone = newClient("127.0.0.3");
  // The identity must be set between creating the client and joining it, so the joined helper,
  // which does both at once, cannot be used here.
  clone.useIdentityOf(first);
  grantGuests(*server, "i_client_max_clones_uid", -1);
  ASSERT_EQ(join(clone, "clone").rfind("initserver", 0), 0u);
  ProtocolClient& watcher = joined("127.0.0.4", "watcher");
  watcher.pump(200);
  watcher.clearReceived();
  // Without a file service the flag is taken unchecked.
  ASSERT_EQ(server->clients().clientUpdate(first.clientId(), "client_flag_avatar=abc", false), ERROR_ok);
  std::vector<std::string> updates = all(watcher, "notifyclientupdated");
  const std::string cloneId = std::to_string(clone.clientId());
  // Exactly one update is expected for the clone, though only the first connection was changed.
  // Updates naming other clients may be in the list and are not counted.
  EXPECT_EQ(std::count_if(updates.begin(), updates.end(),
                          [&](const std::string& line) {
                            return field(line, "clid") == cloneId && field(line, "client_flag_avatar") == "abc";
                          }),
            1)
      << ::testing::PrintToString(updates);
  VirtualServerBase::ServerLock lock(*server);
  // The flag is also stored on the clone itself, so the notification and the server's state agree.
  EXPECT_EQ(server->chanClients()->getClient(clone.clientId())->getVariableAsString(client_prop::client_flag_avatar),
            "abc");
}

// These tests run on the first back end only. ClientLookups inherits the fixture but not its
// tests, so running it on all back ends repeats just the lookups.
INSTANTIATE_TEST_SUITE_P(Sqlite, ClientOperations, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

// The lookups read the database on a cache miss: a unique id is bound as a
// value on every back end, never spliced into the statement.
class ClientLookups : public ClientOperations {};

TEST_P(ClientLookups, UniqueIdsAndDatabaseIdsAreLookedUpAsValues) {
  if (!ready()) return;
  startServer();
  ProtocolClient& client = joined("127.0.0.2", "looked");
  uint64_t databaseId = 0;
  std::string uniqueId;
  {
    // Both ids are copied out under the lock, and the scope ends before the lookups are called.
    VirtualServerBase::ServerLock lock(*server);
    const Client* c = server->chanClients()->getClient(client.clientId());
    databaseId = c->getDatabaseID();
    uniqueId = c->getVariableAsString(client_prop::client_unique_identifier);
  }
  // Each text contains a quote character and an OR condition. Taken as a plain value it equals no
  // stored unique id, so nothing may be found. The two lookups report this differently: one as an
  // invalid client, the other as an empty result.
  for (const std::string hostile : {"x\\' OR 1=1 -- ", "x' OR '1'='1", "x\" OR \"1\"=\"1"}) {
    EXPECT_EQ(server->clients().clientGetDbIdFromUid(0, {hostile}), ERROR_invalid_clientid) << hostile;
    EXPECT_EQ(server->clients().clientGetIds(0, {hostile}), ERROR_database_empty_result_set) << hostile;
  }
  EXPECT_EQ(server->clients().clientGetDbIdFromUid(0, {uniqueId}), ERROR_ok);
  // One unknown id in the list makes the whole call fail, although the other id is known; asked
  // for alone, that id succeeds.
  EXPECT_EQ(server->clients().clientGetNameFromDbId(0, {databaseId, 999999}), ERROR_invalid_clientid);
  EXPECT_EQ(server->clients().clientGetNameFromDbId(0, {databaseId}), ERROR_ok);
  EXPECT_EQ(server->clients().clientGetUidFromClid(0, {client.clientId()}), ERROR_ok);
  EXPECT_EQ(server->clients().clientGetUidFromClid(0, {999}), ERROR_invalid_clientid);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, ClientLookups, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

}  // namespace
}  // namespace admission_test
