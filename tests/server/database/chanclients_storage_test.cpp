// The channel tree and its clients on a real database plug-in with the
// shipped schema: display-order rewrites and identities reach the stored rows.

#include <gtest/gtest.h>

#include "common/chanclients/chanclients.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "server/database/tree_storage_database.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;

// Builds a channel tree on top of a real database and compares what the tree holds in memory with
// the rows it wrote. This helper and the one for clients make the property sets passed to the
// tree; the fixture creates the tree for server 1 with one channel, 10, and reads orders back by
// SQL. A channel's order is the id of the channel directly above it, or 0 for the first, so
// adding, deleting or moving one channel also rewrites its neighbour. Clients are tied to stored
// records by their unique id.
Variables permanentChannel(const std::string& name, uint64_t order) {
  Variables v(channelPropertyPrototype());
  v.setTextVariable(channel_prop::channel_name, name);
  v.setVariableAsBool(channel_prop::channel_flag_permanent, true);
  v.setVariableAsUInt64(channel_prop::channel_order, order);
  return v;
}

// Type 0 is used below for a voice client and 1 for a query client.
Variables client(const std::string& uid, const std::string& nickname, uint32_t type) {
  Variables v(clientPropertyPrototype());
  v.setTextVariable(client_prop::client_unique_identifier, uid);
  v.setTextVariable(client_prop::client_nickname, nickname);
  v.setVariableAsUInt(client_prop::client_type, type);
  return v;
}

class TreeOnDatabase : public OpenSchemaDatabase {
 protected:
  void SetUp() override {
    OpenSchemaDatabase::SetUp();
    // The base fixture may not be ready, in which case there is no database to build a tree on and
    // tree stays null.
    if (!ready()) return;
    // Starts as a failure, so the check for 0 proves that the constructor has set it.
    ResultCode error = 1;
    tree = std::make_unique<ChanClients>(storage, 1, std::vector<ChannelTreeEntry>{}, error);
    ASSERT_EQ(error, 0u);
    ASSERT_EQ(tree->createChannel(10, 0, permanentChannel("Lobby", 0)).error, 0u);
  }
  void TearDown() override {
    // The tree goes first, while the database it stores to is still open.
    tree.reset();
    OpenSchemaDatabase::TearDown();
  }
  // Anything but exactly one row comes back as text such as "<0 rows>", which no order can equal
  // and which explains itself in a failure message.
  std::string storedOrder(uint64_t channelId) {
    auto r = rows("SELECT value FROM channel_properties WHERE server_id = 1 AND id = " + std::to_string(channelId) +
                  " AND ident = 'channel_order'");
    return r.size() == 1 ? r[0][0] : "<" + std::to_string(r.size()) + " rows>";
  }

  DatabaseTreeStorage storage;
  std::unique_ptr<ChanClients> tree;
};

// Channel 11 enters at order 0, above Lobby, so Lobby's order turns from 0 to 11; deleting 11
// closes the gap and gives 0 again.
TEST_P(TreeOnDatabase, NewFirstChannelRewritesTheStoredOrderBelowIt) {
  EXPECT_EQ(storedOrder(10), "0");
  ASSERT_EQ(tree->createChannel(11, 0, permanentChannel("News", 0)).error, 0u);
  EXPECT_EQ(tree->getChannel(10)->getVariableAsUInt64(channel_prop::channel_order), 11u);
  EXPECT_EQ(storedOrder(10), "11");
  ASSERT_EQ(tree->deleteChannel(11).error, 0u);
  EXPECT_EQ(storedOrder(10), "0");

  // As a child of 10 the new channel has its own row of siblings and does not touch Lobby's order
  // until it is moved up.
  ASSERT_EQ(tree->createChannel(12, 10, permanentChannel("Sub", 0)).error, 0u);
  // Moved to the top level at order 0: Lobby now sits below it.
  ASSERT_EQ(tree->moveChannel(12, 0, 0).error, 0u);
  EXPECT_EQ(storedOrder(10), "12");
  EXPECT_EQ(storedOrder(12), "0");
}

TEST_P(TreeOnDatabase, IdentityIsStoredOnceAndReused) {
  ResultCode error = 1;
  uint16_t first = tree->addClient(10, client("uid-1", "Alice", 0), error);
  ASSERT_EQ(error, 0u);
  uint64_t dbid = tree->getClient(first)->getDatabaseID();
  // Removes the client from the tree only. The stored identity stays, and the second addClient
  // finds it by "uid-1".
  tree->delClient(first);
  uint16_t second = tree->addClient(10, client("uid-1", "Alicia", 0), error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(tree->getClient(second)->getDatabaseID(), dbid);
  // The new nickname is stored through the database worker's queue.
  db->flushAsync(1);
  auto stored = rows("SELECT client_nickname FROM clients WHERE server_id = 1 AND client_unique_id = 'uid-1'");
  // One row means that the second visit updated the record and did not add another.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "Alicia");

  // A query client known only on server 0 takes that record.
  auto admin = rows("SELECT client_id FROM clients WHERE server_id = 0 AND client_unique_id = 'serveradmin'");
  ASSERT_EQ(admin.size(), 1u);
  uint16_t query = tree->addClient(10, client("serveradmin", "serveradmin", 1), error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(std::to_string(tree->getClient(query)->getDatabaseID()), admin[0][0]);
  // No copy of the identity was made for server 1.
  EXPECT_TRUE(rows("SELECT client_id FROM clients WHERE server_id = 1 AND client_unique_id = 'serveradmin'").empty());
}

INSTANTIATE_TEST_SUITE_P(Plugins, TreeOnDatabase, ::testing::ValuesIn(dbtest::kSchemaBackends));

}  // namespace
