// Raw ServerQuery sessions against the real command dispatcher.

#include "query/query_server_fixture.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/sqlite_schema_database.h"

namespace {

class QueryParserTest : public QueryServerTest {
 protected:
  dbtest::SqliteSchemaDatabase database;  // the parser loads the instance groups
  boost::asio::io_context serverIo;
  VirtualServerManager servers{serverIo};
  // Destroyed before the base class's manager member, which was given a reference to it; TearDown
  // resets the manager before that happens.
  ServerParser parser{servers};
};

TEST_F(QueryParserTest, UnknownWordIsAnsweredByTheDispatcher) {
  manager = Query_Manager::create(parser, 2);
  manager->start();
  TestClient client("127.0.0.2", port);
  client.send("foo\r\n");
  EXPECT_EQ(client.readUntil("found\n\r"), kGreetingBytes + "error id=256 msg=command\\snot\\sfound\n\r");
  client.send("\r\n | \r\nbar\n");
  // Two blank lines precede bar, so just one more result may follow foo's. The awaited text spans
  // the end of the first result and the start of the second.
  EXPECT_EQ(client.readUntil("found\n\rerror", std::chrono::seconds(5)).substr(kGreetingBytes.size()),
            "error id=256 msg=command\\snot\\sfound\n\rerror id=256 msg=command\\snot\\sfound\n\r");
  manager->stop();
}

}  // namespace
