/*
 * Exercises a tree of channels with clients in it: building from a list of entries, creating,
 * moving, editing and deleting channels, admitting clients, and listing the result. The tests run
 * on an in-memory storage, a recording log and a hand-driven clock, so saves, log texts and
 * timestamps can be compared exactly. standardTree() or an assignment to the tree member has to
 * come before join(), which uses that member. Outcomes are read from the returned code and from
 * whatever state the operation should have changed or left alone, in the tree, the storage or the
 * log.
 */
#include "common/chanclients/chanclients.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "common/chanclients/tree_test_support.h"
#include "common/ids/error_codes.h"
#include "common/recording_log_sink.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"

namespace {

using namespace channel_prop;

// The parent comes first and the channel's own id second: entry(0, 5, ...) is top-level channel 5.
// An id of 0 asks the build to pick one.
ChannelTreeEntry entry(uint64_t parent, uint64_t id, const Variables& props) {
  return ChannelTreeEntry{parent, id, props};
}

class ChanClientsTest : public ManualClockTest {
 protected:
  // Returns the object even when the build is refused, so callers have to look at error and not at
  // the pointer. The result isn't put into the tree member; the caller decides where it lives.
  std::unique_ptr<ChanClients> build(const std::vector<ChannelTreeEntry>& channels, ResultCode& error) {
    return std::make_unique<ChanClients>(storage, 1, channels, error);
  }
  // A tree with a permanent default channel 1 ("Default") and channel 2.
  ChanClients& standardTree() {
    // Starting from 1 means a constructor that leaves error unwritten fails the check below.
    ResultCode error = 1;
    // The second argument of channelProps is the order, which names the sibling directly above.
    // Channel 2 with order 1 therefore sits below channel 1.
    tree = build(
        {entry(0, 1, channelProps(ChannelSpec{"Default", true, false, true})), entry(0, 2, channelProps("Second", 1))},
        error);
    EXPECT_EQ(error, ERROR_ok);
    return *tree;
  }
  // The unique id is derived from the nickname, so different nicknames are different identities.
  // Pass the expected code for a join that should be refused, and don't use the returned id then.
  uint16_t join(uint64_t channel, const std::string& nick, uint32_t expected = ERROR_ok) {
    ResultCode error = 1;
    uint16_t id = tree->addClient(channel, clientProps("uid-" + nick, nick), error);
    EXPECT_EQ(error, expected) << nick;
    return id;
  }

  // Declared before the tree because members are destroyed in reverse order: the tree refers to
  // this storage and must go first.
  MemoryTreeStorage storage;
  RecordingLogSink log;
  // Null until standardTree() or a test fills it.
  std::unique_ptr<ChanClients> tree;
};

// A tree as deep as it has channels (a deployed snapshot may be one): its
// walks keep their own stack, so they finish on a thread whose stack would
// not hold one call per level.
TEST_F(ChanClientsTest, WalksOfADeepTreeNeedNoStackPerLevel) {
  // A 64 KiB stack divided by 10000 levels leaves about 6.5 bytes per level, less than one 64-bit
  // return address, so a walk that recursed per level could not finish.
  constexpr uint64_t kDepth = 10000;
  std::vector<ChannelTreeEntry> chain;
  chain.reserve(kDepth);
  // Channel id hangs below id - 1, and 1 hangs below the root. Parents precede their children, as
  // the build requires, and just channel 1 is the default since a second one would stop the build.
  // The shared name is fine because no two of them are siblings.
  for (uint64_t id = 1; id <= kDepth; ++id)
    chain.push_back(entry(id - 1, id, channelProps(ChannelSpec{"c", true, false, id == 1})));
  ResultCode error = 1;
  tree = build(chain, error);
  ASSERT_EQ(error, ERROR_ok);
  // Carries the tree in and the results out through the single void* a thread gets. It lives in
  // this frame, which stays valid because the thread is joined before the results are read.
  struct Walk {
    ChanClients* tree;
    std::vector<uint64_t> preOrder, postOrder;
  } walk{tree.get(), {}, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* context) -> void* {
                  auto* w = static_cast<Walk*>(context);
                  // Just the two walks run on the small stack; the tree is built and destroyed on
                  // the test's own thread.
                  w->tree->getSubchannelIDs(w->preOrder);
                  w->tree->collectSubchannelIDs(w->postOrder);
                  return nullptr;
                },
                &walk),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  // The sizes are asserted first, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(walk.preOrder.size(), kDepth);
  ASSERT_EQ(walk.postOrder.size(), kDepth);
  EXPECT_EQ(walk.preOrder.front(), 1u);
  EXPECT_EQ(walk.preOrder.back(), kDepth);
  // The second walk lists children before parents, so the deepest channel comes first and channel
  // 1 last, the reverse of the first walk.
  EXPECT_EQ(walk.postOrder.front(), kDepth);
  EXPECT_EQ(walk.postOrder.back(), 1u);
}

TEST_F(ChanClientsTest, BuildingAssignsIdsAndRefusesBrokenLists) {
  ResultCode error = 1;
  // The two entries with id 0 receive 1 and 2, while the given 5 is kept.
  auto t =
      build({entry(0, 0, channelProps("a")), entry(0, 0, channelProps("b")), entry(0, 5, channelProps("c"))}, error);
  EXPECT_EQ(error, ERROR_ok);
  std::vector<uint64_t> ids;
  t->getChannelIDList(ids);
  // Sorted so that the comparison doesn't depend on the order in which getChannelIDList delivers.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 5}));
  EXPECT_EQ(t->getChannel(1)->getVariableAsString(channel_name), "a");
  EXPECT_EQ(t->getChannel(1)->getVariableAsString(channel_unique_identifier).size(), 36u)
      << "a channel without a unique id gets one";

  // Ids given later in the list still count as taken: a and b must receive 3 and 4. Had they been
  // handed 1 and 2, c and d would collide with them and four channels could not come out.
  t = build({entry(0, 0, channelProps("a")), entry(0, 0, channelProps("b")), entry(0, 1, channelProps("c")),
             entry(0, 2, channelProps("d"))},
            error);
  ids.clear();
  t->getChannelIDList(ids);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4}));

  // A parent has to be listed before its child. Channel 8 names 7, which follows in the list but
  // isn't in the tree yet, and that ends the build.
  t = build({entry(7, 8, channelProps("child")), entry(0, 7, channelProps("parent"))}, error);
  EXPECT_EQ(error, ERROR_invalid_channelid);

  t = build({entry(0, 1, channelProps(ChannelSpec{"d1", true, false, true})),
             entry(0, 2, channelProps(ChannelSpec{"d2", true, false, true}))},
            error);
  EXPECT_EQ(error, ERROR_can_not_delete_default_channel);
  // Compares the last recorded line, so this message has to be the final thing the failed build
  // logs.
  EXPECT_EQ(log.lines.back().text, "ChanClients() duplicate default channel");
}

TEST_F(ChanClientsTest, BuildingDropsBadEntriesAndKeepsTheRest) {
  ResultCode error = 1;
  // Traced: the first 3 is added, the second 3 is logged and dropped, 4 is dropped because no
  // sibling 9 exists, and 5 then finds no parent 4. The returned code comes from 5; a dropped
  // entry by itself leaves just a log line.
  auto t = build({entry(0, 3, channelProps("first")), entry(0, 3, channelProps("again")),
                  entry(0, 4, channelProps("late order", 9)), entry(4, 5, channelProps("orphan"))},
                 error);
  EXPECT_EQ(error, ERROR_invalid_channelid) << "a child of a dropped channel stops the build";
  std::vector<std::string> errors;
  for (const auto& l : log.lines) {
    // Filtered by level so that lines of other levels don't disturb the count. Exactly two errors
    // also means that the stop at channel 5 adds no third one.
    if (l.level == LOG_ERROR) errors.push_back(l.text);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "ChanClients() unable to add channel(ID: 3), Error was: invalid channelID");
  EXPECT_EQ(errors[1], "ChanClients() unable to add channel(ID: 4), Error was: invalid channel order");

  // The same repeated id without an orphan: the build succeeds and carries on to later entries.
  t = build({entry(0, 3, channelProps("first")), entry(0, 3, channelProps("again")), entry(0, 6, channelProps("x"))},
            error);
  EXPECT_EQ(error, ERROR_ok);
  EXPECT_EQ(t->getChannel(3)->getVariableAsString(channel_name), "first") << "the first of a repeated id stays";
  EXPECT_EQ(t->findChannelByPath("first"), 3u);
}

TEST_F(ChanClientsTest, ChannelOperationErrors) {
  standardTree();
  // Forms the chain 2 > 3 > 4 that the rows below rely on for the cycle, foreign order and
  // non-empty cases.
  tree->createChannel(3, 2, channelProps("child"));
  tree->createChannel(4, 3, channelProps("grandchild"));
  // The operations run while the array is being filled, from top to bottom, and the loop
  // afterwards just compares. Each row thus meets the tree its predecessors left, which works
  // because all of them must fail; a row that succeeded would alter the ground for the next ones.
  // Moving 2 below 4 would close a cycle, and order 3 at the top level is foreign because 3 is a
  // child of 2.
  struct Case {
    const char* what;
    ResultCode result;
    ResultCode expected;
  } cases[] = {
      {"create with id 0", tree->createChannel(0, 0, channelProps("x")).error, ERROR_invalid_channelid},
      {"create with used id", tree->createChannel(2, 0, channelProps("x")).error, ERROR_invalid_channelid},
      {"create under missing parent", tree->createChannel(9, 8, channelProps("x")).error, ERROR_invalid_channelid},
      {"move to own parent", tree->moveChannel(3, 2, 0).error, ERROR_already_member_of_channel},
      {"move top level to root", tree->moveChannel(2, 0, 0).error, ERROR_already_member_of_channel},
      {"move under own grandchild", tree->moveChannel(2, 4, 0).error, ERROR_invalid_channelid},
      {"move under itself", tree->moveChannel(2, 2, 0).error, ERROR_invalid_channelid},
      {"move with foreign order", tree->moveChannel(4, 0, 3).error, ERROR_invalid_channel_order},
      {"move missing", tree->moveChannel(9, 0, 0).error, ERROR_invalid_channelid},
      {"delete with subchannel", tree->deleteChannel(3).error, ERROR_channel_not_empty},
      {"delete default", tree->deleteChannel(1).error, ERROR_can_not_delete_default_channel},
      {"delete missing", tree->deleteChannel(9).error, ERROR_invalid_channelid},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // Three rows tried to move channel 2. A null parent means it is still at the top level.
  EXPECT_EQ(tree->getChannel(2)->getParentChannel(), nullptr) << "failed operations change nothing";
}

TEST_F(ChanClientsTest, EditChannelChecks) {
  standardTree();
  // A semi-permanent child below the permanent channel 2 limits how far the flags of 2 can be
  // lowered in the edits that follow.
  tree->createChannel(3, 2, channelProps(ChannelSpec{"semi child", false, true}));
  // Each call starts from a fresh set of changes, so nothing carries over from the previous edit.
  // The parameter is auto because every lambda has a type of its own.
  auto edit = [&](uint64_t id, auto change) {
    Variables changes = channelChanges();
    change(changes);
    return tree->editChannel(id, changes).error;
  };
  EXPECT_EQ(edit(2, [](Variables& c) { c.setTextVariable(channel_name, "Second"); }),
            ERROR_channel_name_is_already_in_use)
      << "renaming to its own name";
  // The default flag can't simply be cleared. It leaves a channel when another one is created as
  // the default, as NewDefaultChannelTakesTheFlag shows.
  EXPECT_EQ(edit(1, [](Variables& c) { c.setVariableAsBool(channel_flag_default, false); }),
            ERROR_invalid_channel_flags);
  // A channel can't be placed below itself.
  EXPECT_EQ(edit(2, [](Variables& c) { c.setVariableAsUInt64(channel_order, 2); }), ERROR_invalid_channel_order);
  // Clearing the permanent flag alone would make 2 temporary while its child 3 is semi-permanent.
  EXPECT_EQ(edit(2, [](Variables& c) { c.setVariableAsBool(channel_flag_permanent, false); }),
            ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel);
  EXPECT_EQ(edit(2,
                 [](Variables& c) {
                   // Both flags go into one edit: setting semi-permanent while permanent still
                   // holds is an invalid combination, and clearing permanent first is refused as
                   // above.
                   c.setVariableAsBool(channel_flag_permanent, false);
                   c.setVariableAsBool(channel_flag_semi_permanent, true);
                 }),
            ERROR_ok)
      << "a semi-permanent child allows a semi-permanent parent";
  EXPECT_EQ(edit(3,
                 [](Variables& c) {
                   c.setVariableAsBool(channel_flag_permanent, true);
                   c.setVariableAsBool(channel_flag_semi_permanent, false);
                 }),
            ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel)
      << "permanent needs a permanent parent";

  // Rename and reorder: the name index and display order follow.
  EXPECT_EQ(edit(2, [](Variables& c) { c.setTextVariable(channel_name, "Renamed"); }), ERROR_ok);
  EXPECT_EQ(tree->findChannelByPath("Renamed"), 2u);
  // The old name has to leave the index, otherwise a path lookup would still reach channel 2 by
  // it.
  EXPECT_EQ(tree->findChannelByPath("Second"), 0u);
  Variables changes = channelChanges();
  changes.setVariableAsUInt64(channel_order, 0);
  ChannelChangeResult r = tree->editChannel(2, changes);
  ASSERT_EQ(r.error, ERROR_ok);
  // Before the edit the orders were 0 for channel 1 and 1 for channel 2. Order 0 puts 2 first, so
  // 1 is rewritten to name 2 as the one above it. The affected list holds the rewritten sibling as
  // well as the edited channel.
  EXPECT_EQ(tree->getFirstSubchannel()->getChannelID(), 2u);
  EXPECT_EQ(tree->getChannel(1)->getVariableAsUInt64(channel_order), 2u);
  EXPECT_EQ(r.affectedChannelIDs, (std::vector<uint64_t>{1, 2}));
}

TEST_F(ChanClientsTest, NewDefaultChannelTakesTheFlag) {
  standardTree();
  // Creating a default channel in a tree that already has one is allowed, unlike listing two in a
  // build. The old default loses the flag in memory and in storage but stays permanent.
  ChannelChangeResult r = tree->createChannel(5, 0, channelProps(ChannelSpec{"New default", true, false, true}));
  ASSERT_EQ(r.error, ERROR_ok);
  EXPECT_EQ(tree->getDefaultChannelID(), 5u);
  EXPECT_FALSE(tree->getChannel(1)->getVariableAsBool(channel_flag_default));
  EXPECT_TRUE(tree->getChannel(1)->getVariableAsBool(channel_flag_permanent));
  EXPECT_EQ(storage.stored(PropertyOwner::channel, 1, 1, "channel_flag_default"), "0");
  // Deleting channel 1 is refused while it is the default, so success here shows that the
  // protection moved along with the flag.
  EXPECT_EQ(tree->deleteChannel(1).error, ERROR_ok);
}

TEST_F(ChanClientsTest, ClientIdsRiseWrapAndAreHeldBack) {
  standardTree();
  uint16_t a = join(1, "aaa");
  uint16_t b = join(1, "bbb");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  tree->delClient(a);
  // The next id is 3 although 1 has no client any more: a freed id isn't taken up while the
  // sequence can still rise.
  EXPECT_EQ(join(1, "ccc"), 3) << "ids keep rising";
  EXPECT_EQ(tree->getClientCount(), 2u);
  EXPECT_EQ(tree->getClient(a), nullptr);

  // Run the sequence up to the wrap: 1 left less than 300 s ago is skipped.
  while (tree->getNextClientID() != 65534) {}
  // 65535 is the largest value of a 16-bit id. The sequence then goes on at 1 and skips 0, which
  // addClient returns for a refused client. getNextClientID reserves nothing, so 4 can be returned
  // again after the wrap although it was already handed out on the way up.
  EXPECT_EQ(tree->getNextClientID(), 65535);
  EXPECT_EQ(tree->getNextClientID(), 4) << "1 is held back, 2 and 3 are in use";

  // After 300 s, the next call prunes the dead entry and 1 comes free.
  ManualClock::advanceSeconds(300);
  // The sequence stands at 4 and has to climb to the top once more before 1 can be offered.
  while (tree->getNextClientID() != 65535) {}
  EXPECT_EQ(tree->getNextClientID(), 1);
}

TEST_F(ChanClientsTest, FullIdSpaceRefusesClients) {
  standardTree();
  // Join and leave 65535 times: every id stays held back as a dead entry.
  ResultCode error = 0;
  // The clock stands still throughout, so no held id expires. The same unique id and nickname can
  // be used each time because the previous client has left before the next one joins.
  for (int i = 0; i < 65535; ++i) {
    uint16_t id = tree->addClient(1, clientProps("u", "nick"), error);
    ASSERT_EQ(error, ERROR_ok) << i;
    tree->delClient(id);
  }
  // The refusal comes with no client connected: ids on hold count against the limit just as ids in
  // use do. The id returned with the error is 0.
  EXPECT_EQ(tree->addClient(1, clientProps("u", "nick"), error), 0);
  EXPECT_EQ(error, ERROR_max_clients_protocol_limit_reached);
  EXPECT_EQ(tree->getClientCount(), 0u);
}

TEST_F(ChanClientsTest, NicknamesAreUniqueAndCaseSensitive) {
  standardTree();
  uint16_t a = join(1, "Alice");
  // Differs from the first nickname in case alone and is accepted; the exact repeat on the next
  // line is refused.
  join(1, "alice");
  join(1, "Alice", ERROR_nickname_is_already_in_use);
  EXPECT_TRUE(tree->isNicknameInUse("alice"));

  // Starts from a fresh set on each call, so an edit carries just the property its lambda sets.
  auto edit = [&](uint16_t id, auto change) {
    Variables changes(clientPropertyPrototype());
    change(changes);
    return tree->editClient(id, changes);
  };
  using namespace client_prop;
  // A client's own current nickname counts as in use, the same way a channel can't be renamed to
  // the name it has.
  EXPECT_EQ(edit(a, [](Variables& c) { c.setTextVariable(client_nickname, "Alice"); }),
            ERROR_nickname_is_already_in_use);
  // The type and the unique id are fixed once a client exists; an edit that carries either is
  // refused.
  EXPECT_EQ(edit(a, [](Variables& c) { c.setVariableAsUInt(client_type, 1); }), ERROR_invalid_parameter);
  EXPECT_EQ(edit(a, [](Variables& c) { c.setTextVariable(client_unique_identifier, "x"); }), ERROR_invalid_parameter);
  EXPECT_EQ(edit(999, [](Variables& c) { c.setTextVariable(client_away_message, "x"); }), ERROR_invalid_clientid);
  EXPECT_EQ(edit(a, [](Variables& c) { c.setTextVariable(client_nickname, "Alicia"); }), ERROR_ok);
  // A rename has to reach the nickname index, the list line, the id cache and the stored record.
  // The checks from here on read each of them, since a copy left behind would still give the old
  // name.
  EXPECT_FALSE(tree->isNicknameInUse("Alice"));
  EXPECT_TRUE(tree->isNicknameInUse("Alicia"));
  EXPECT_NE(tree->getClient(a)->getListEntry().find("client_nickname=Alicia"), std::string::npos);
  std::string nickname, uid;
  ASSERT_EQ(tree->clientIDCache().getByDatabaseID(tree->getClient(a)->getDatabaseID(), nickname, uid), ERROR_ok);
  EXPECT_EQ(nickname, "Alicia");
  EXPECT_EQ(storage.clients.at(tree->getClient(a)->getDatabaseID()).record.nickname, "Alicia");
}

TEST_F(ChanClientsTest, QueryClientNicknameSaveFailureIsReported) {
  standardTree();
  ResultCode error = 1;
  uint16_t voice = tree->addClient(1, clientProps("v", "voice"), error);
  // The third argument, 1, makes this a query client; the one before keeps the default and is a
  // voice client.
  uint16_t query = tree->addClient(1, clientProps("q", "query", 1), error);
  // Set after both joins, so that the edits below are what runs into it.
  storage.failNameUpdate = ERROR_database_error;
  Variables changes(clientPropertyPrototype());
  changes.setTextVariable(client_prop::client_nickname, "voice2");
  EXPECT_EQ(tree->editClient(voice, changes), ERROR_ok) << "voice clients ignore the failed save";
  // Reuses the same set of changes with a new nickname, because voice2 now belongs to the first
  // client.
  changes.setTextVariable(client_prop::client_nickname, "query2");
  EXPECT_EQ(tree->editClient(query, changes), ERROR_database_error);
  // A refused save changes nothing: the old name stays in place.
  EXPECT_FALSE(tree->isNicknameInUse("query2"));
  EXPECT_EQ(tree->getClient(query)->getVariableAsString(client_prop::client_nickname), "query");
  EXPECT_TRUE(tree->isNicknameInUse("query"));
}

TEST_F(ChanClientsTest, EmptySinceAndChannelString) {
  standardTree();
  uint16_t id = join(2, "sitter");
  // Zero means the channel is in use; otherwise the field holds the time in milliseconds at which
  // it became empty.
  EXPECT_EQ(tree->getChannel(2)->m_emptySince, 0u);
  tree->delClient(id);
  // The clock moves just when a test moves it, so the nanosecond value divided down to
  // milliseconds equals the stored stamp exactly.
  uint64_t leftAt = ManualClock::monotonicNs / 1000000;
  EXPECT_EQ(tree->getChannel(2)->m_emptySince, leftAt);
  // Returns the line built so far and checks on the way whether the channel was known.
  const auto channelString = [&](uint64_t channelId, uint64_t nowMs, bool known) {
    CommandBuilder line("channellist");
    EXPECT_EQ(tree->appendChannelString(line, channelId, nowMs), known);
    return line.str();
  };
  // With a time of 0 the line carries no es field, even though the channel is empty.
  const std::string bare = channelString(2, 0, true);
  EXPECT_EQ(bare, "channellist " + tree->getChannel(2)->getListEntry());
  // 90600 ms after the channel emptied gives es=90: whole seconds, with the remainder cut off.
  EXPECT_EQ(channelString(2, leftAt + 90600, true), bare + " es=90");
  // An unknown id returns false and leaves the command as it was, so the caller can go on using
  // it.
  EXPECT_EQ(channelString(77, leftAt, false), "channellist");
  EXPECT_EQ(log.lines.back().text, "appendChannelString() invalid ID");
}

TEST_F(ChanClientsTest, DelayedChannelsWaitForDeletion) {
  standardTree();
  // A temporary channel with a delete delay is tracked in m_emptyDelayedChannels by its Channel
  // pointer while it has no clients.
  Variables temp = channelProps(ChannelSpec{"temp", false});
  temp.setVariableAsInt(channel_delete_delay, 60);
  ASSERT_EQ(tree->createChannel(3, 2, temp).error, ERROR_ok);
  EXPECT_EQ(tree->m_emptyDelayedChannels.count(tree->getChannel(3)), 1u) << "created empty";
  uint16_t id = join(3, "guest");
  EXPECT_EQ(tree->m_emptyDelayedChannels.count(tree->getChannel(3)), 0u);
  EXPECT_EQ(tree->getChannel(2)->m_emptySince, 0u) << "ancestors are in use too";
  // Moves the clock away from the time of creation, so the stamps checked below can come from the
  // departure alone.
  ManualClock::advanceMs(5000);
  tree->delClient(id);
  EXPECT_EQ(tree->m_emptyDelayedChannels.count(tree->getChannel(3)), 1u);
  EXPECT_EQ(tree->getChannel(3)->m_emptySince, ManualClock::monotonicNs / 1000000);
  EXPECT_EQ(tree->getChannel(2)->m_emptySince, ManualClock::monotonicNs / 1000000) << "the walk up marks parents";
  // Someone joining in time takes the channel off the waiting set and clears the stamps up to the
  // parent.
  join(3, "back");
  EXPECT_EQ(tree->m_emptyDelayedChannels.count(tree->getChannel(3)), 0u);
  EXPECT_EQ(tree->getChannel(3)->m_emptySince, 0u);
  EXPECT_EQ(tree->getChannel(2)->m_emptySince, 0u);
}

TEST_F(ChanClientsTest, FindChannelByPath) {
  standardTree();
  // The name begins with digits to tell the two kinds of path apart: a leading slash means a
  // numeric id, anything else is a path of names.
  tree->createChannel(12, 0, channelProps("12x"));
  tree->createChannel(13, 12, channelProps("a b/c"));
  tree->createChannel(14, 13, channelProps("leaf"));
  // "/12x" fails because what follows the slash isn't wholly a number, and the doubled slash in
  // "12x//a\sb\/c" adds an empty name that matches nothing. Within a path a space is written \s
  // and a slash belonging to a name \/.
  struct Case {
    std::string path;
    uint64_t expected;
  } cases[] = {
      {"/12", 12}, {"/12x", 0}, {"/99", 0}, {"/", 0}, {"12x", 12}, {"12x//a\\sb\\/c", 0}, {"Second", 2}, {"second", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tree->findChannelByPath(c.path), c.expected) << c.path;
  Channel* leaf = tree->getChannel(14);
  // getPath() yields the escaped ancestors with a trailing slash and leaves out the channel
  // itself, so its own name is escaped and appended to get a path that can be looked up.
  EXPECT_EQ(tree->findChannelByPath(leaf->getPath() + escapeCommandString("leaf")), 14u);
  std::vector<uint64_t> path;
  tree->getChannelPathList(14, path);
  // Runs from the channel upwards and ends at the top-level ancestor.
  EXPECT_EQ(path, (std::vector<uint64_t>{14, 13, 12}));
}

TEST_F(ChanClientsTest, MoveLimits) {
  standardTree();
  Channel* def = tree->getChannel(1);
  // The number takes effect once the unlimited flag is off, so the two are set together here and
  // for channel 2.
  def->setVariableAsBool(channel_flag_maxclients_unlimited, false);
  def->setVariableAsInt(channel_maxclients, 2);
  Channel* second = tree->getChannel(2);
  second->setVariableAsBool(channel_flag_maxclients_unlimited, false);
  second->setVariableAsInt(channel_maxclients, 2);
  uint16_t a = join(2, "aaa");
  join(2, "bbb");
  uint16_t c = join(1, "ccc");
  join(1, "ddd");
  // Both channels now hold 2 of 2 clients. The third argument waives the limit, as the next line
  // shows with the same move.
  EXPECT_EQ(tree->checkClientMove(c, 2, false), ERROR_channel_maxclient_reached);
  EXPECT_EQ(tree->checkClientMove(c, 2, true), ERROR_ok);
  EXPECT_EQ(tree->checkClientMove(a, 1, false), ERROR_ok) << "the default channel never refuses on this count";
  // Channel 2 is full as well, so this also fixes the order of the checks: membership is reported
  // before the limit.
  EXPECT_EQ(tree->checkClientMove(a, 2, false), ERROR_already_member_of_channel);
  EXPECT_EQ(tree->checkClientMove(999, 2, false), ERROR_invalid_clientid);
  EXPECT_EQ(tree->checkClientMove(a, 99, false), ERROR_invalid_channelid);

  // Family limit 3 on channel 5, whose children inherit.
  Variables head = channelProps("head");
  head.setVariableAsBool(channel_flag_maxfamilyclients_unlimited, false);
  head.setVariableAsInt(channel_maxfamilyclients, 3);
  tree->createChannel(5, 0, head);
  Variables inheriting = channelProps("kid");
  inheriting.setVariableAsBool(channel_flag_maxfamilyclients_inherited, true);
  tree->createChannel(6, 5, inheriting);
  // Siblings need different names, so the reused set gets a new one before the next channel is
  // created.
  inheriting.setTextVariable(channel_name, "kid2");
  tree->createChannel(7, 5, inheriting);
  // One client each in 5, 6 and 7 fills the family limit of 3. A client from channel 1 would be
  // the fourth, while f1 is already counted and may change places inside.
  uint16_t in1 = join(5, "f1");
  join(6, "f2");
  join(7, "f3");
  EXPECT_EQ(tree->checkClientMove(c, 6, false), ERROR_channel_maxfamily_reached);
  EXPECT_EQ(tree->checkClientMove(in1, 7, false), ERROR_ok) << "moves inside the family don't count";
  EXPECT_EQ(tree->moveClient(in1, 7), ERROR_ok);
  EXPECT_EQ(tree->getChannel(7)->getClients().size(), 2u);
}

TEST_F(ChanClientsTest, TeardownWritesNothing) {
  standardTree();
  tree->createChannel(3, 2, channelProps("c1"));
  tree->createChannel(4, 2, channelProps("c2", 3));
  join(3, "someone");
  // Read after the setup, whose own saves don't matter here; the comparison covers just what the
  // destructor does.
  int saves = storage.saves;
  // Destroys the tree with a client still in channel 3. Taking siblings apart must not store
  // rewritten orders, or the saved layout would be damaged by a shutdown.
  tree.reset();
  EXPECT_EQ(storage.saves, saves);
}

TEST_F(ChanClientsTest, ChannelDirectories) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own buffer
  // and why root is built after the call.
  std::string pattern = (fs::temp_directory_path() / "kl3_chantree_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  standardTree();
  Variables files = channelProps("files");
  files.setTextVariable(channel_filepath, (root / "channel_3").string());
  ASSERT_EQ(tree->createChannel(3, 0, files).error, ERROR_ok);
  EXPECT_TRUE(fs::is_directory(root / "channel_3")) << "created with the channel";
  Channel* c = tree->getChannel(3);
  // The directory is there already, and that is reported with a code of its own rather than as
  // success.
  EXPECT_EQ(tree->createChannelDirectory(c), ERROR_database_no_modifications);

  // The parent directory "missing" doesn't exist and isn't created along the way, so the call
  // fails. It also empties the stored path, which makes the later call a no-op.
  c->setTextVariable(channel_filepath, (root / "missing" / "deeper").string());
  EXPECT_EQ(tree->createChannelDirectory(c), ERROR_invalid_file_path);
  EXPECT_EQ(c->getVariableAsString(channel_filepath), "");
  // rfind with position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(log.lines.back().text.rfind("Unable to create virtualserver channel(cid: 3) filetransfer directory : ", 0),
            0u);
  EXPECT_EQ(tree->createChannelDirectory(c), ERROR_ok) << "no path, nothing to do";
  fs::remove_all(root);
}

TEST_F(ChanClientsTest, CountsAndIdListings) {
  standardTree();
  std::vector<uint16_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(join(1, "client" + std::to_string(i)));
  // Ten join and the first four leave, so 6 remain in the count and in both listings.
  for (int i = 0; i < 4; ++i) tree->delClient(ids[i]);
  EXPECT_EQ(tree->getClientCount(), 6u);
  std::vector<uint16_t> listed;
  tree->getClientIDList(listed);
  EXPECT_EQ(listed.size(), 6u);
  std::set<uint64_t> databaseIds;
  tree->getClientDatabaseIDs(databaseIds);
  // Six distinct database ids, because join() gives each nickname its own unique id.
  EXPECT_EQ(databaseIds.size(), 6u);
  tree->delClient(999);
  EXPECT_EQ(log.lines.back().text, "delClient() client does not exist");

  // Display order, pre-order; and children before parents by ascending id.
  tree->createChannel(5, 2, channelProps("x"));
  // Order 5 puts channel 4 below 5, so display order and id order disagree and the two walks can
  // be told apart.
  tree->createChannel(4, 2, channelProps("y", 5));
  tree->createChannel(6, 4, channelProps("z"));
  std::vector<uint64_t> display, teardown;
  tree->getSubchannelIDs(display);
  EXPECT_EQ(display, (std::vector<uint64_t>{1, 2, 5, 4, 6}));
  tree->collectSubchannelIDs(teardown);
  // Below 2 the lower id 4 goes first, after its own child 6, then 5, and 2 itself last. The
  // display walk above visits 5 before 4.
  EXPECT_EQ(teardown, (std::vector<uint64_t>{1, 6, 4, 5, 2}));
}

}  // namespace
