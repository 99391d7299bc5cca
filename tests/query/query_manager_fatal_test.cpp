// Start-up and housekeeping failures that end the process.

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>
#include <filesystem>

#include "common/net/ipv6_support.h"
#include "query/query_server_fixture.h"
#include "support/stderr_sink.h"

namespace {

// The manager takes a reference to a command receiver when it is created. These tests send no
// command, so empty bodies are enough.
class NullCommands : public SCBody {
 public:
  void onVoiceWhisperPacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {}
  void onVoicePacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {}
  void onCommandPacket(CommandRequest, TransmissionReceiveBase&, uint64_t, bool) override {}
};

// Lists in a temp dir; query_ip left unset so the listener uses the stored
// bindings, then the default addresses.
class QueryManagerFatalTest : public ::testing::Test {
 protected:
  // Start parameters live in a process-wide singleton, so values set here stay after the test. The
  // two list paths point into this fixture's own directory, and tests that need no listener empty
  // the protocol list again.
  void SetUp() override {
    // This style starts the test binary afresh for the child, which runs SetUp and the test body
    // up to the EXPECT_EXIT, instead of going on from a bare fork. That matters for code that
    // starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Variables& p = MultiPurposeSingleton::instance().startParameters();
    p.setTextVariable(start_param::query_protocols, "raw");
    p.setTextVariable(start_param::query_ip_allowlist, dir.file("allow.txt"));
    p.setTextVariable(start_param::query_ip_denylist, dir.file("deny.txt"));
  }

  TempDir dir;
  NullCommands commands;
};

TEST_F(QueryManagerFatalTest, PortTakenOnTheDefaultAddressesEndsTheProcess) {
  // The parameters are shared by the whole process. Had an earlier test set query_ip, the listener
  // would not fall back to the default addresses and the expected text would not fit.
  ASSERT_FALSE(MultiPurposeSingleton::instance().startParameters().isVariableChanged(start_param::query_ip));
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  // Port 0 lets the system pick a free port; this constructor also binds and listens, so the port
  // is taken from here on.
  tcp::acceptor v4(io, tcp::endpoint(tcp::v4(), 0));
  const uint16_t port = v4.local_endpoint().port();
  // The death test runs again in a child process, which takes its own port.
  std::string expected = "bind failed on 0\\.0\\.0\\.0:[0-9]+";
  tcp::acceptor v6(io);
  if (isIpv6Supported()) {
    v6.open(tcp::v6());
    // Without v6-only the wildcard IPv6 socket may also claim IPv4, and binding it to the port
    // that v4 already holds could fail.
    v6.set_option(boost::asio::ip::v6_only(true));
    v6.bind(tcp::endpoint(tcp::v6(), port));
    v6.listen();
    // With IPv6 the failure names both addresses in one message, IPv4 first. The brackets are
    // escaped because EXPECT_EXIT matches this as a regular expression.
    expected += ", \\[::\\]:[0-9]+";
  }
  MultiPurposeSingleton::instance().startParameters().setVariableAsInt(start_param::query_port, port);
  // EXPECT_EXIT searches the child's standard error, so the sink is created inside the statement,
  // before the manager can log anything.
  EXPECT_EXIT(
      {
        StderrSink sink;
        auto manager = Query_Manager::create(commands, 2);
        manager->start();
      },
      ::testing::ExitedWithCode(1), expected);
}

TEST_F(QueryManagerFatalTest, StoredBindingsServeWhenQueryIpIsUnset) {
  MultiPurposeSingleton::instance().startParameters().setVariableAsInt(start_param::query_port,
                                                                       freeLoopbackPort(SOCK_STREAM));
  Query_Manager_Options options;
  // Supplies the address that the listener uses while query_ip is unset; getBindings() below shows
  // that it was taken instead of the defaults.
  options.storedQueryBindings = [] { return std::vector<std::string>{"127.0.0.1"}; };
  auto manager = Query_Manager::create(commands, 2, options);
  manager->start();
  EXPECT_EQ(manager->getBindings(), std::vector<std::string>{"127.0.0.1"});
  manager->stop();
}

TEST_F(QueryManagerFatalTest, BadListAtTheFirstLoadEndsTheProcess) {
  // An empty protocol list leaves the listener out, so only the loading of the lists can end the
  // process.
  MultiPurposeSingleton::instance().startParameters().setTextVariable(start_param::query_protocols, "");
  writeFile(dir.file("deny.txt"), "not-an-address\n");
  EXPECT_EXIT(
      {
        StderrSink sink;
        auto manager = Query_Manager::create(commands, 2);
        manager->housekeeping({});
      },
      ::testing::ExitedWithCode(1),
      "Error during loading of allow/denylist. For security reasons, this server will be shut down");
}

// One failed reload is tolerated, two in a row are not. The pattern wants the warning first and
// the fatal message later, with any lines between them.
TEST_F(QueryManagerFatalTest, ListFileGoneWarnsThenEndsTheProcess) {
  MultiPurposeSingleton::instance().startParameters().setTextVariable(start_param::query_protocols, "");
  EXPECT_EXIT(
      {
        StderrSink sink;
        auto manager = Query_Manager::create(commands, 2);
        manager->housekeeping({});  // creates both files
        std::filesystem::remove(dir.file("allow.txt"));
        manager->housekeeping({});  // WARNING: the list keeps its content
        manager->housekeeping({});  // the second failure in a row
      },
      ::testing::ExitedWithCode(1),
      "There was an error loading the query allowlist and/or denylist. The list with the error was not "
      "updated(.|\n)*Error during loading of allow/denylist");
}

TEST_F(QueryManagerFatalTest, ListFileThisRunDidNotCreateIsMadeAgain) {
  MultiPurposeSingleton::instance().startParameters().setTextVariable(start_param::query_protocols, "");
  writeFile(dir.file("allow.txt"), "10.0.0.1\n");
  writeFile(dir.file("deny.txt"), "");
  // Declared before the manager, so it records from the start and is destroyed after it.
  LockedLogSink log;
  auto manager = Query_Manager::create(commands, 2);
  manager->housekeeping({});
  EXPECT_TRUE(manager->isAllowListed(boost::asio::ip::make_address("10.0.0.1")));
  std::filesystem::remove(dir.file("allow.txt"));
  manager->housekeeping({});
  // rfind with position 0 can match only at the start, so this asks whether the file begins with
  // that line.
  EXPECT_EQ(readFile(dir.file("allow.txt")).rfind("127.0.0.1\n", 0), 0u);
  EXPECT_TRUE(manager->isAllowListed(boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(log.starting("There was an error").empty());
  manager->stop();
}

}  // namespace
