// Stored channels: rows to entries, the tree order with its invalid
// entries, the repairs, and the deletion of invalid channels on SQLite.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/variables/channel_properties.h"
#include "server/schema_fixture.h"
#include "server/virtualserver/channels/stored_channels.h"

namespace {

using Rows = std::vector<StoredChannelRow>;

// One channel's rows: order first, then the extra properties.
void channel(Rows& rows, const std::string& id, const std::string& parent, const std::string& order,
             std::vector<std::pair<std::string, std::string>> extra = {}) {
  // Ids, parents and orders stay text, as a stored row holds them, so a test can pass an id such
  // as abc that an integer could not carry.
  rows.push_back({id, parent, "channel_order", order});
  for (auto& [ident, value] : extra) rows.push_back({id, parent, ident, value});
}

// The ordering functions return positions in the entry list, not channel ids. The positions mean
// something only for the same list in the same sequence, so pass the list that was ordered.
std::vector<uint64_t> idsAt(const std::vector<StoredChannelEntry>& entries, const std::vector<size_t>& positions) {
  std::vector<uint64_t> ids;
  for (size_t p : positions) ids.push_back(entries[p].channelId);
  return ids;
}

// The default flag is used together with the permanent one where it should survive: on a channel
// that is not permanent the repair removes it.
const std::pair<std::string, std::string> kPermanent{"channel_flag_permanent", "1"};
const std::pair<std::string, std::string> kDefault{"channel_flag_default", "1"};

// Each case runs rows to entries to order and compares both result lists exactly, so the sequence
// inside the valid and the invalid list matters as well as the membership.
TEST(StoredChannels, TreeOrderAndInvalidEntries) {
  struct Case {
    const char* name;
    Rows rows;
    std::vector<uint64_t> valid;
    std::vector<uint64_t> invalid;
  };
  std::vector<Case> cases;
  {
    // Chains in any row order; children follow depth first.
    Rows r;
    // The third argument names the sibling to follow, 0 meaning first. At the top 2 is first, 3
    // follows 2 and 4 follows 3; below 2 come 5 and then 7; below 5 comes 6. A whole sibling chain
    // is expected before the children of its members: 2, 3, 4, then 5, 7, then 6.
    channel(r, "3", "0", "2");
    channel(r, "5", "2", "0");
    channel(r, "2", "0", "0");
    channel(r, "4", "0", "3");
    channel(r, "6", "5", "0");
    channel(r, "7", "2", "5");
    cases.push_back({"chains in any row order", r, {2, 3, 4, 5, 7, 6}, {}});
  }
  {
    Rows r;
    // Channels 1 and 2 both claim the first place under parent 0. Channel 1 keeps it, 3 follows 1
    // as usual, and 2 is left over as invalid.
    channel(r, "1", "0", "0");
    channel(r, "2", "0", "0");
    channel(r, "3", "0", "1");
    cases.push_back({"two order-0 siblings", r, {1, 3}, {2}});
  }
  {
    Rows r;
    channel(r, "1", "0", "0");
    // No channel 9 exists, so 2 has no place in the tree. Channels 3 and 4 have sound parents and
    // orders of their own but can be reached only through 2, so they become invalid with it.
    channel(r, "2", "9", "0");
    channel(r, "3", "2", "0");
    channel(r, "4", "3", "0");
    cases.push_back({"missing parent takes its subtree", r, {1}, {2, 3, 4}});
  }
  {
    Rows r;
    channel(r, "1", "0", "0", {kPermanent, kDefault});
    // Channel 1 already holds the default flag, so 2 is refused although its order is right. That
    // cuts off 3, which follows 2, and 4, which is a child of 2.
    channel(r, "2", "0", "1", {kPermanent, kDefault});
    channel(r, "3", "0", "2");
    channel(r, "4", "2", "0");
    cases.push_back({"second default ends its chain", r, {1}, {2, 3, 4}});
  }
  {
    Rows r;
    // Rows with such ids make no entry at all, so they show up in neither list rather than among
    // the invalid ones.
    channel(r, "0", "0", "0");
    channel(r, "abc", "0", "0");
    channel(r, "1", "0", "0");
    cases.push_back({"ids 0 and abc are skipped", r, {1}, {}});
  }
  { cases.push_back({"no channels", {}, {}, {}}); }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing starts before the rows are read, so the check at the end covers reading and
    // ordering: neither writes a log line, even for invalid entries.
    dbtest::LogCapture log;
    const auto entries = readStoredChannelRows(c.rows);
    const StoredChannelOrder order = orderStoredChannels(entries);
    EXPECT_EQ(idsAt(entries, order.valid), c.valid);
    EXPECT_EQ(idsAt(entries, order.invalid), c.invalid);
    EXPECT_TRUE(log.lines().empty());
  }
}

// A tree of many channels, one below the other, and many siblings: placed
// in order without recursion (a deep tree must not exhaust the stack) and
// without looking at every entry for every placement.
TEST(StoredChannels, DeepAndWideTreesArePlacedInOrder) {
  constexpr uint64_t kCount = 200000;
  std::vector<ChannelPlacement> deep, wide;
  for (uint64_t id = 1; id <= kCount; ++id) {
    // In the deep list each channel is the first child of the one before it, which puts channel
    // 200000 on level 200000. In the wide list all share parent 0 and each follows the id before
    // it, giving one chain of 200000 siblings.
    deep.push_back({id, id - 1, 0, id == 1});
    wide.push_back({id, 0, id - 1, false});
  }
  // In reverse list order: the chain decides, not the list.
  std::reverse(wide.begin(), wide.end());
  const StoredChannelOrder deepOrder = orderChannelPlacements(deep);
  const StoredChannelOrder wideOrder = orderChannelPlacements(wide);
  // The sizes are asserted first because the loop below indexes both lists up to kCount.
  ASSERT_EQ(deepOrder.valid.size(), kCount);
  ASSERT_EQ(wideOrder.valid.size(), kCount);
  EXPECT_TRUE(deepOrder.invalid.empty());
  for (uint64_t i = 0; i < kCount; ++i) {
    // The results are positions, so they are read back through the input list. In the reversed
    // wide list channel 1 stands at position 199999, and that is the position expected first.
    ASSERT_EQ(deep[deepOrder.valid[i]].channelId, i + 1);
    ASSERT_EQ(wide[wideOrder.valid[i]].channelId, i + 1);
  }
}

TEST(StoredChannels, RowsOfUnknownIdentsAndBadValuesAreLoggedAndSkipped) {
  dbtest::LogCapture log;
  Rows r;
  // One unregistered ident, one value that is no number for a numeric property, and one good row.
  // The bad rows cost only themselves: the channel is still made and has its name.
  channel(r, "1", "0", "0", {{"channel_no_such_thing", "1"}, {"channel_codec", "x"}, {"channel_name", "Lobby"}});
  const auto entries = readStoredChannelRows(r);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].properties->getVariableAsString(channel_prop::channel_name), "Lobby");
  // The two problems differ in level: an unknown ident is a warning, a value that cannot be
  // converted is an error.
  EXPECT_EQ(log.count("load channel From Database found unregistered ident: channel_no_such_thing", LOG_WARNING), 1u);
  EXPECT_EQ(log.count("load channel From Database encounterd a conversion error on channel_codec", LOG_ERROR), 1u);
}

TEST(StoredChannels, Repairs) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> props;
    // Compared as a whole list, so the texts, their number and their sequence are all fixed; an
    // empty list means the repair must be silent.
    std::vector<std::string> warnings;
    std::function<void(const Variables&)> check;
  };
  using namespace channel_prop;
  const std::vector<Case> cases = {
      {"codec 7 and quality 12",
       {{"channel_codec", "7"}, {"channel_codec_quality", "12"}},
       {"set invalid codec_quality to 10 for channel 5", "set invalid codec to OPUS_VOICE for channel 5"},
       [](const Variables& p) {
         // Codec 7 falls back to 4, which the warning calls OPUS_VOICE, and quality 12 is cut to
         // 10. The quality warning is expected first.
         EXPECT_EQ(p.getVariableAsUInt(channel_codec), 4u);
         EXPECT_EQ(p.getVariableAsUInt(channel_codec_quality), 10u);
       }},
      {"codec 5 and quality 10 stay",
       {{"channel_codec", "5"}, {"channel_codec_quality", "10"}},
       {},
       [](const Variables& p) {
         // Both values lie at the edge of what is kept: codec 5 and quality 10 pass unchanged and
         // without a warning.
         EXPECT_EQ(p.getVariableAsUInt(channel_codec), 5u);
         EXPECT_EQ(p.getVariableAsUInt(channel_codec_quality), 10u);
       }},
      {"non-permanent default",
       {kDefault},
       {"removed default flag from non-permanent channel 5"},
       [](const Variables& p) {
         EXPECT_FALSE(p.getVariableAsBool(channel_flag_default));
         // The repaired value must not count as a change, so the property is not left marked as
         // changed.
         EXPECT_FALSE(p.isVariableChanged(channel_flag_default));
       }},
      {"permanent and semi-permanent",
       {kPermanent, {"channel_flag_semi_permanent", "1"}},
       {"removed semi permanent flag from permanent channel 5"},
       [](const Variables& p) { EXPECT_FALSE(p.getVariableAsBool(channel_flag_semi_permanent)); }},
      {"password on the default channel",
       {kPermanent, kDefault, {"channel_flag_password", "1"}, {"channel_password", "secret"}},
       {"removed password from default channel 5"},
       [](const Variables& p) {
         // Flag and password text go together; clearing one alone would leave the two
         // contradicting each other.
         EXPECT_FALSE(p.getVariableAsBool(channel_flag_password));
         EXPECT_EQ(p.getVariableAsString(channel_password), "");
       }},
      {"password without its flag",
       {{"channel_password", "secret"}},
       {},
       [](const Variables& p) {
         // The text is cleared without a warning here, because the flag already said that the
         // channel has no password.
         EXPECT_EQ(p.getVariableAsString(channel_password), "");
         EXPECT_FALSE(p.isVariableChanged(channel_password));
       }},
      {"maxclients 0 on a temporary channel",
       {{"channel_maxclients", "0"}},
       {"removed invalid maxclients flag channel 5"},
       [](const Variables& p) { EXPECT_EQ(p.getVariableAsInt(channel_maxclients), -1); }},
      {"maxclients 0 on a permanent channel",
       {kPermanent, {"channel_maxclients", "0"}},
       {},
       [](const Variables& p) { EXPECT_EQ(p.getVariableAsInt(channel_maxclients), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r;
    // Without kPermanent among the properties the channel counts as temporary, which decides
    // whether maxclients 0 becomes -1 or stays 0.
    channel(r, "5", "0", "0", c.props);
    auto entries = readStoredChannelRows(r);
    // Created after the rows are read, so only lines written by the repair are collected.
    dbtest::LogCapture log;
    repairStoredChannel(entries[0]);
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) warnings.push_back(line.text);
    EXPECT_EQ(warnings, c.warnings);
    c.check(*entries[0].properties);
  }
}

class StoredChannelsOnDatabase : public dbtest::SchemaDatabase {};

TEST_P(StoredChannelsOnDatabase, InvalidChannelsAreKeptAsideAndTheRestHandedOutInTreeOrder) {
  if (!ready()) return;
  openWithSchema();
  // Channel 9 belongs to server 8 and must not appear when server 7 is loaded.
  ASSERT_EQ(exec("INSERT INTO channels (channel_id, server_id, parent_id) VALUES (1, 7, 0), (2, 7, 0), (3, 7, 1), "
                 "(4, 7, 0), (9, 8, 0);"),
            0u);
  ASSERT_EQ(exec("INSERT INTO channel_properties (server_id, id, ident, value) VALUES "
                 "(7, 1, 'channel_order', '0'), (7, 1, 'channel_name', 'A'), (7, 2, 'channel_order', '0'), "
                 "(7, 3, 'channel_order', '0'), (7, 4, 'channel_order', '1'), (8, 9, 'channel_order', '0');"),
            0u);
  KL3ChannelCreationParamsList channels;
  ASSERT_EQ(loadStoredChannels(7, channels), 0u);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const auto& c : channels) got.emplace_back(c.channelId, c.parentChannelId);
  // Channels 1 and 2 both have order 0 at the top, so 2 is set aside. Then 4 follows 1, and 3
  // comes last as the child of 1.
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 0}, {4, 0}, {3, 1}}));
  EXPECT_EQ(channels[0].channelProperties->getVariableAsString(channel_prop::channel_name), "A");
  EXPECT_EQ(log.count("The following channels of virtualserver 7 have an invalid parent channel id, channel order, "
                      "or duplicate default channel flag; they are kept aside in the database and not loaded: 2",
                      LOG_ERROR),
            1u);
  // Nothing stored is deleted for not fitting.
  EXPECT_EQ(rows("SELECT channel_id FROM channels ORDER BY channel_id;"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}, {"4"}, {"9"}}));
  // The properties of the channel set aside stay stored too, not just its row in channels.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM channel_properties WHERE id = 2;"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  KL3ChannelCreationParamsList none;
  // A server with no stored channels is a success with an empty list, not an error.
  EXPECT_EQ(loadStoredChannels(99, none), 0u);
  EXPECT_TRUE(none.empty());
}

INSTANTIATE_TEST_SUITE_P(Plugins, StoredChannelsOnDatabase, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
