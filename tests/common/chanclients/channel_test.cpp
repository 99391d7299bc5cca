/*
 * Checks what a channel does on its own and among its siblings: its list line, property
 * validation, the chain of orders, paths, family counts, subscriptions and passwords. Most tests
 * fill a tree that starts out empty through create() and then compare the orders in memory with
 * those in storage, because a rewrite has to reach both or neither. A few build a Channel
 * directly, without adding it through createChannel. The last test ends its process on purpose and
 * runs as a death test.
 */
#include "common/chanclients/channel.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/chanclients/tree_test_support.h"
#include "common/ids/error_codes.h"
#include "support/stderr_sink.h"

namespace {

using namespace channel_prop;

class ChannelTest : public ManualClockTest {
 protected:
  // Built empty on first use, so a tree without channels, and thus without a default, is valid.
  // Later calls return the same tree.
  ChanClients& tree() {
    if (!m_tree) {
      ResultCode error = 1;
      m_tree = std::make_unique<ChanClients>(storage, 1, std::vector<ChannelTreeEntry>{}, error);
      EXPECT_EQ(error, ERROR_ok);
    }
    return *m_tree;
  }
  // A refused creation is recorded as a failure here but doesn't stop the test, so the result is
  // meant for channels that are expected to be accepted.
  Channel* create(uint64_t id, uint64_t parent, const Variables& props) {
    ChannelChangeResult r = tree().createChannel(id, parent, props);
    EXPECT_EQ(r.error, ERROR_ok) << "creating " << id;
    return tree().getChannel(id);
  }
  // The id has to exist, since the channel is used without a check.
  uint64_t order(uint64_t id) { return tree().getChannel(id)->getVariableAsUInt64(channel_order); }
  std::string storedOrder(uint64_t id) {
    return storage.stored(PropertyOwner::channel, id, 1, "channel_order").value_or("<none>");
  }
  // Follows the sibling links of one level without going into children. It takes the tree itself
  // for the top level or a channel for its subchannels.
  std::vector<uint64_t> displayOrder(const ChannelContainer& c) {
    std::vector<uint64_t> ids;
    for (Channel* ch = c.getFirstSubchannel(); ch; ch = ch->getNextSibling()) ids.push_back(ch->getChannelID());
    return ids;
  }

  // Declared before the tree so that it is destroyed after it.
  MemoryTreeStorage storage;
  std::unique_ptr<ChanClients> m_tree;
};

TEST_F(ChannelTest, ListLineShowsVisiblePropertiesOnly) {
  Variables props(channelPropertyPrototype());
  props.setTextVariable(channel_name, "Lobby");
  props.setTextVariable(channel_description, "secret text");
  props.setTextVariable(channel_password, "hash");
  props.setTextVariable(channel_filepath, "files/x");
  // Constructed directly with the tree as its container, which gives cpid=0. It is not added to
  // the tree, so the name set below changes this object alone.
  Channel lobby(storage, 1, 5, &tree(), props);
  const std::string line = lobby.getListEntry();
  // rfind with position 0 checks that the line starts this way. The empty topic appears as a bare
  // key without an equals sign.
  EXPECT_EQ(line.rfind("cid=5 cpid=0 channel_name=Lobby channel_topic channel_codec=4 channel_codec_quality=5 "
                       "channel_maxclients=-1",
                       0),
            0u)
      << line;
  // "secret" looks for the value of the description, in case it appears under another key.
  for (const char* hidden : {"channel_description", "channel_password", "channel_filepath", "secret"}) {
    EXPECT_EQ(line.find(hidden), std::string::npos) << hidden;
  }
  // The line is written from the properties as they are now.
  lobby.setTextVariable(channel_name, "Great Hall");
  EXPECT_EQ(lobby.getListEntry().rfind("cid=5 cpid=0 channel_name=Great\\sHall channel_topic ", 0), 0u)
      << lobby.getListEntry();
}

TEST_F(ChannelTest, ValidationTable) {
  // One code point that takes four bytes. Forty of them are 160 bytes and still pass as a name, so
  // names are measured in code points.
  const std::string fourByte = "\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    // A std::function lets lambdas of different types share one vector.
    std::function<void(Variables&)> change;
    uint32_t expected;
  };
  // The size limits are tried on both sides, 40 and 41 for the name, 255 and 256 for the topic,
  // 8192 and 8193 for the description. The name with a NUL is built with an explicit length,
  // because a plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"plain", [](Variables&) {}, ERROR_ok},
      {"name 40 code points", [&](Variables& v) { v.setTextVariable(channel_name, repeated("a", 40)); }, ERROR_ok},
      {"name 41 code points", [&](Variables& v) { v.setTextVariable(channel_name, repeated("a", 41)); },
       ERROR_invalid_parameter_size},
      {"name 40 four-byte chars", [&](Variables& v) { v.setTextVariable(channel_name, repeated(fourByte, 40)); },
       ERROR_ok},
      {"empty name", [](Variables& v) { v.setTextVariable(channel_name, ""); }, ERROR_missing_required_parameter},
      {"name with NUL", [](Variables& v) { v.setTextVariable(channel_name, std::string("a\0b", 3)); },
       ERROR_convert_error},
      {"topic 255 bytes", [&](Variables& v) { v.setTextVariable(channel_topic, repeated("t", 255)); }, ERROR_ok},
      {"topic 256 bytes", [&](Variables& v) { v.setTextVariable(channel_topic, repeated("t", 256)); },
       ERROR_invalid_parameter_size},
      {"description 8192", [&](Variables& v) { v.setTextVariable(channel_description, repeated("d", 8192)); },
       ERROR_ok},
      {"description 8193", [&](Variables& v) { v.setTextVariable(channel_description, repeated("d", 8193)); },
       ERROR_invalid_parameter_size},
      {"bad UTF-8 topic", [](Variables& v) { v.setTextVariable(channel_topic, "\xC3"); }, ERROR_convert_error},
      {"phonetic 41", [&](Variables& v) { v.setTextVariable(channel_name_phonetic, repeated("p", 41)); },
       ERROR_invalid_parameter_size},
      {"default not permanent",
       [](Variables& v) {
         // The base properties are permanent, so the flag has to be cleared to reach the rule
         // under test.
         v.setVariableAsBool(channel_flag_permanent, false);
         v.setVariableAsBool(channel_flag_default, true);
       },
       ERROR_default_channel_requires_permanent},
      {"default with password",
       [](Variables& v) {
         v.setVariableAsBool(channel_flag_default, true);
         v.setVariableAsBool(channel_flag_password, true);
       },
       ERROR_invalid_channel_flags},
      {"permanent and semi", [](Variables& v) { v.setVariableAsBool(channel_flag_semi_permanent, true); },
       ERROR_invalid_channel_flags},
      {"codec 6", [](Variables& v) { v.setVariableAsUInt(channel_codec, 6); }, ERROR_invalid_channel_flags},
      {"quality 11", [](Variables& v) { v.setVariableAsUInt(channel_codec_quality, 11); }, ERROR_invalid_channel_flags},
      {"temporary maxclients 0",
       [](Variables& v) {
         // No client limit of 0 for a temporary channel; the semi-permanent case below accepts the
         // same value.
         v.setVariableAsBool(channel_flag_permanent, false);
         v.setVariableAsInt(channel_maxclients, 0);
       },
       ERROR_invalid_channel_flags},
      {"semi-permanent maxclients 0",
       [](Variables& v) {
         v.setVariableAsBool(channel_flag_permanent, false);
         v.setVariableAsBool(channel_flag_semi_permanent, true);
         v.setVariableAsInt(channel_maxclients, 0);
       },
       ERROR_ok},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh set that is valid as it stands, so an error stems from that one
    // change.
    Variables v = channelProps("name");
    c.change(v);
    EXPECT_EQ(Channel::checkChangedVariables(v), c.expected) << c.what;
  }
}

TEST_F(ChannelTest, PermanenceRuleOfParentChannels) {
  create(1, 0, channelProps(ChannelSpec{"temp", false}));
  create(2, 0, channelProps(ChannelSpec{"semi", false, true}));
  // A child may not last longer than its parent: below a temporary channel just a temporary one
  // fits, and below a semi-permanent one a semi-permanent child is fine but a permanent one isn't.
  struct Case {
    uint64_t parent;
    ChannelSpec child;
    uint32_t expected;
  } cases[] = {
      {1, {"t", false}, ERROR_ok},
      {1, {"s", false, true}, ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel},
      {1, {"p", true}, ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel},
      {2, {"p", true}, ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel},
      {2, {"s", false, true}, ERROR_ok},
  };
  uint64_t id = 10;
  for (const Case& c : cases) {
    // The id advances after refusals too, so no case can fail over an id that was used before.
    EXPECT_EQ(tree().createChannel(id++, c.parent, channelProps(c.child)).error, c.expected) << c.child.name;
  }
}

TEST_F(ChannelTest, DisplayOrderIsRewrittenInMemoryAndStored) {
  create(10, 0, channelProps("A"));
  // B with order 0 goes ahead of A, and A now sits below B.
  ChannelChangeResult r = tree().createChannel(11, 0, channelProps("B", 0));
  ASSERT_EQ(r.error, ERROR_ok);
  // The list names the rewritten sibling 10 ahead of the new channel 11.
  EXPECT_EQ(r.affectedChannelIDs, (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(displayOrder(tree()), (std::vector<uint64_t>{11, 10}));
  EXPECT_EQ(order(10), 11u);
  EXPECT_EQ(storedOrder(10), "11");
  // The list line has to show the rewritten order as well, not the one the channel was created
  // with.
  EXPECT_NE(tree().getChannel(10)->getListEntry().find("channel_order=11"), std::string::npos);

  // C between B and A.
  create(12, 0, channelProps("C", 11));
  EXPECT_EQ(displayOrder(tree()), (std::vector<uint64_t>{11, 12, 10}));
  EXPECT_EQ(order(10), 12u);
  EXPECT_EQ(storedOrder(10), "12");

  // Removing the middle one gives A the id of the one above.
  ASSERT_EQ(tree().deleteChannel(12).error, ERROR_ok);
  EXPECT_EQ(displayOrder(tree()), (std::vector<uint64_t>{11, 10}));
  EXPECT_EQ(order(10), 11u);
  EXPECT_EQ(storedOrder(10), "11");
  // Removing the first gives the next one 0.
  ASSERT_EQ(tree().deleteChannel(11).error, ERROR_ok);
  EXPECT_EQ(order(10), 0u);
  EXPECT_EQ(storedOrder(10), "0");
}

TEST_F(ChannelTest, ARefusedOrderOfTheSiblingBelowLeavesTheTreeAsItWas) {
  // Leaves A with order 11, B with 0, P with 10, and Q with 0 below P.
  create(10, 0, channelProps("A"));
  create(11, 0, channelProps("B", 0));
  create(12, 0, channelProps("P", 10));
  create(13, 12, channelProps("Q"));
  // B, A, P at the top, Q below P; every change below rewrites A's order.
  storage.failSaveOf[10] = ERROR_database_error;
  const auto unchanged = [&](const char* what) {
    // Adds the operation's name to failures from these shared checks, which would otherwise all
    // point at the same lines.
    SCOPED_TRACE(what);
    EXPECT_EQ(displayOrder(tree()), (std::vector<uint64_t>{11, 10, 12}));
    EXPECT_EQ(displayOrder(*tree().getChannel(12)), (std::vector<uint64_t>{13}));
    EXPECT_EQ(order(10), 11u);
    EXPECT_EQ(storedOrder(10), "11");
    EXPECT_EQ(order(12), 10u);
  };
  // Would give A order 14. The refusal must also leave no channel 14 behind.
  EXPECT_EQ(tree().createChannel(14, 0, channelProps("C", 11)).error, ERROR_database_error);
  EXPECT_EQ(tree().getChannel(14), nullptr);
  unchanged("a new channel between B and A");
  // Would give A order 0, since B is the one above it; the move of B on the next attempt would do
  // the same.
  EXPECT_EQ(tree().deleteChannel(11).error, ERROR_database_error);
  unchanged("deleting B");
  EXPECT_EQ(tree().moveChannel(11, 12, 13).error, ERROR_database_error);
  unchanged("moving B below P");
  // Q would land between B and A and make A's order 13.
  EXPECT_EQ(tree().moveChannel(13, 0, 11).error, ERROR_database_error);
  unchanged("moving Q in between B and A");
  Variables belowB = channelChanges();
  belowB.setVariableAsUInt64(channel_order, 11);
  // P would become the one above A, which makes A's order 12.
  EXPECT_EQ(tree().editChannel(12, belowB).error, ERROR_database_error);
  unchanged("putting P between B and A");

  // Taken, a move and a reorder store the orders they rewrite.
  storage.failSaveOf.clear();
  // The same move as before now goes through and stores 13 for A.
  ASSERT_EQ(tree().moveChannel(13, 0, 11).error, ERROR_ok);
  EXPECT_EQ(displayOrder(tree()), (std::vector<uint64_t>{11, 13, 10, 12}));
  EXPECT_EQ(storedOrder(10), "13");
  // P goes in directly below B, so Q is rewritten from 11 to 12 while A keeps naming 13.
  ASSERT_EQ(tree().editChannel(12, belowB).error, ERROR_ok);
  EXPECT_EQ(displayOrder(tree()), (std::vector<uint64_t>{11, 12, 13, 10}));
  EXPECT_EQ(storedOrder(13), "12");
  EXPECT_EQ(storedOrder(10), "13");
}

TEST_F(ChannelTest, OrderAndNameErrors) {
  create(1, 0, channelProps("A"));
  create(2, 1, channelProps("child"));
  // Channel 2 exists, but as a child of 1, so it can't serve as the sibling above at the top
  // level.
  EXPECT_EQ(tree().createChannel(3, 0, channelProps("X", 2)).error, ERROR_invalid_channel_order)
      << "an order naming another container's channel";
  EXPECT_EQ(tree().createChannel(3, 2, channelProps("X", 1)).error, ERROR_invalid_channel_order)
      << "any non-zero order in an empty container";
  EXPECT_EQ(tree().createChannel(3, 0, channelProps("A")).error, ERROR_channel_name_is_already_in_use);
  // Id 3 is still free, because the refused attempts before left nothing behind.
  EXPECT_EQ(tree().createChannel(3, 0, channelProps("a")).error, ERROR_ok) << "names are case-sensitive";
  EXPECT_EQ(tree().createChannel(4, 1, channelProps("A")).error, ERROR_ok) << "same name under another parent";
}

TEST_F(ChannelTest, PathsFamiliesAndCounts) {
  create(1, 0, channelProps("top level"));
  create(2, 1, channelProps("a/b"));
  create(3, 2, channelProps("leaf"));
  EXPECT_EQ(tree().getChannel(1)->getPath(), "");
  // Holds the escaped names of the ancestors, each followed by a slash, and not the channel's own
  // name. This is why a top-level channel has an empty path.
  EXPECT_EQ(tree().getChannel(3)->getPath(), "top\\slevel/a\\/b/");
  EXPECT_EQ(tree().getChannel(3)->getDepth(), 2u);

  // Clients: one in 1, one in 2, two in 3.
  ResultCode error = 0;
  tree().addClient(1, clientProps("u1", "one"), error);
  tree().addClient(2, clientProps("u2", "two"), error);
  uint16_t c3 = tree().addClient(3, clientProps("u3", "three"), error);
  tree().addClient(3, clientProps("u4", "four"), error);
  ASSERT_EQ(error, ERROR_ok);
  Channel* top = tree().getChannel(1);
  Channel* mid = tree().getChannel(2);
  EXPECT_EQ(top->getClientCountRecursive(), 4u);
  // Counts the channel's own client "one"; a child adds its clients once it inherits the family
  // limit.
  EXPECT_EQ(top->getFamilyClientCount(), 1u) << "no child inherits";
  // The grandchild's flag doesn't matter; the child's does.
  tree().getChannel(3)->setVariableAsBool(channel_flag_maxfamilyclients_inherited, true);
  EXPECT_EQ(top->getFamilyClientCount(), 1u);
  EXPECT_FALSE(top->isClientInFamily(c3));
  mid->setVariableAsBool(channel_flag_maxfamilyclients_inherited, true);
  tree().getChannel(3)->setVariableAsBool(channel_flag_maxfamilyclients_inherited, false);
  // Channel 2 now inherits and brings its whole subtree: 1 in channel 1, 1 in 2 and 2 in 3,
  // although the flag of 3 is off.
  EXPECT_EQ(top->getFamilyClientCount(), 4u);
  EXPECT_TRUE(top->isClientInFamily(c3));
  EXPECT_TRUE(top->isClientInTree(c3));
  EXPECT_FALSE(top->isFamilyEmpty(nullptr));
  EXPECT_FALSE(top->isFamilyEmpty(mid)) << "a client sits in 1 itself";
}

TEST_F(ChannelTest, SubscriptionsAndClientsTrackEachOther) {
  create(1, 0, channelProps("A"));
  create(2, 0, channelProps("B"));
  ResultCode error = 0;
  uint16_t id = tree().addClient(1, clientProps("u", "nick"), error);
  Client* client = tree().getClient(id);
  Channel* a = tree().getChannel(1);
  Channel* b = tree().getChannel(2);
  // Joining a channel subscribes the client to it, and both sides record this: the channel by
  // client id, the client by channel id.
  EXPECT_TRUE(a->isSubscribed(id));
  EXPECT_EQ(client->getSubscriptions().count(1), 1u);
  EXPECT_EQ(a->subscribeClient(client), ERROR_already_subscribed);
  // Unsubscribing a client that isn't subscribed is an error rather than a silent no-op.
  EXPECT_EQ(b->unsubscribeClient(id), ERROR_invalid_clientid);
  EXPECT_EQ(b->subscribeClient(client), ERROR_ok);
  // The client is in this channel already, and a second entry is refused.
  EXPECT_EQ(a->addClient(client), ERROR_invalid_clientid);
  EXPECT_EQ(tree().moveClient(id, 2), ERROR_ok);
  EXPECT_TRUE(a->isSubscribed(id)) << "leaving keeps the subscription";
  EXPECT_EQ(a->getClientListEntries(), "");
  EXPECT_EQ(b->getClientListEntries(), client->getListEntry());
  tree().delClient(id);
  // Removing the client clears its subscriptions everywhere, including channel 1, which it had
  // left but was still subscribed to.
  EXPECT_FALSE(a->isSubscribed(id));
  EXPECT_FALSE(b->isSubscribed(id));
}

TEST_F(ChannelTest, PasswordAndNormalizedTexts) {
  Channel* c = create(1, 0, channelProps("A"));
  // Without the password flag the given text isn't looked at. With it, the text has to match
  // exactly, including case.
  EXPECT_TRUE(c->checkPassword("anything"));
  c->setVariableAsBool(channel_flag_password, true);
  c->setTextVariable(channel_password, "stored");
  EXPECT_TRUE(c->checkPassword("stored"));
  EXPECT_FALSE(c->checkPassword("Stored"));

  // Blanks at the ends are trimmed and the newline inside is dropped without a space in its place,
  // which gives "twolines".
  Variables v = channelProps("  two\nlines\t ");
  v.setTextVariable(channel_topic, "a\nb");
  // A lead byte with no continuation byte after it makes the whole text malformed.
  v.setTextVariable(channel_description, "keep\nbreaks\xC3");
  // Built directly from the raw properties, so that normalizeName() is what changes them.
  Channel n(storage, 1, 99, &tree(), v);
  n.normalizeName();
  EXPECT_EQ(n.getVariableAsString(channel_name), "twolines");
  EXPECT_EQ(n.getVariableAsString(channel_topic), "ab");
  EXPECT_EQ(n.getVariableAsString(channel_description), "") << "malformed UTF-8 empties the text";
}

TEST_F(ChannelTest, MoveToNewParentAtOrderZero) {
  create(1, 0, channelProps("P"));
  create(2, 1, channelProps("old first"));
  // Created with order 0, so 3 goes above 1 and 1 gets order 3. Moving 3 away then changes 1 as
  // well.
  create(3, 0, channelProps("mover"));
  ChannelChangeResult r = tree().moveChannel(3, 1, 0);
  ASSERT_EQ(r.error, ERROR_ok);
  // Order 0 in the new parent means first place, which pushes 2 down and makes it name 3.
  EXPECT_EQ(displayOrder(*tree().getChannel(1)), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(order(2), 3u);
  EXPECT_EQ(storedOrder(2), "3");
  EXPECT_EQ(storage.channelParents.at(3), 1u);
  // The old sibling below (1), the new one below (2), the channel, its new parent.
  EXPECT_EQ(r.affectedChannelIDs, (std::vector<uint64_t>{1, 2, 3, 1}));
  EXPECT_NE(tree().getChannel(3)->getListEntry().find("cpid=1"), std::string::npos);
}

TEST(ChannelDeathTest, DestroyingAChannelWithClientsIsCritical) {
  MemoryTreeStorage storage;
  auto run = [&] {
    // Sends the log to stderr, which is where EXPECT_EXIT looks for the assertion text.
    StderrSink sink;
    ResultCode error = 0;
    ChanClients tree(storage, 1, {}, error);
    Variables clientVars = clientProps("u", "nick");
    auto channel = std::make_unique<Channel>(storage, 1, 7, &tree, channelProps("A"));
    // Constructing the client with this channel puts it on the channel's client list.
    Client client(storage, 1, 1, channel.get(), clientVars, error);
    // Destroys the channel while the client is still on its list, which trips the assertion and
    // ends the process.
    channel.reset();
  };
  // The statement runs in a child process, so the exit doesn't take the test run with it. It has
  // to be a regular exit with code 1, not a signal, and the parentheses are escaped because the
  // text is matched as a regular expression.
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), "Assertion \"m_ChannelClientList.empty\\(\\)\" failed");
}

}  // namespace
