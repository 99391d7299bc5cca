// ServerQuery over SSH inside the test process: a real Query_Manager with
// the small command receiver of the fixture, and a libssh client on
// loopback.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <future>

#include "query/query_server_fixture.h"
#include "query/query_ssh_transport.h"
#include "support/ssh_test_client.h"

namespace {

const std::string kPtyGreeting = std::string("KL3\r\n") + Query_Client::kWelcome + "\r\n";
const std::string kRawGreeting = std::string("KL3\n\r") + Query_Client::kWelcome + "\n\r";
const std::string kNotFound = "error id=256 msg=command\\snot\\sfound";

// A transport built the way the listener builds one, over a connection the
// test accepted itself, so the test can call it directly.
struct DirectTransport {
  explicit DirectTransport(Query_Manager& manager) : acceptor(manager.context()) {
    using boost::asio::ip::tcp;
    acceptor.open(tcp::v4());
    acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    bind = ssh_bind_new();
    bool processConfig = false;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_RSAKEY, sshHostKeyFixture().c_str());
  }
  ~DirectTransport() { ssh_bind_free(bind); }

  // Accepts the next connection and starts a session over it.
  std::shared_ptr<Query_Ssh_Transport> accept(Query_Manager& manager) {
    boost::asio::ip::tcp::socket socket(manager.context());
    acceptor.accept(socket);
    ssh_session session = ssh_new();
    EXPECT_EQ(ssh_bind_accept_fd(bind, session, ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0)), SSH_OK);
    ssh_set_blocking(session, 0);
    auto transport = std::make_shared<Query_Ssh_Transport>(manager.context(), std::move(socket), session);
    manager.createSession(transport);
    return transport;
  }

  // A client logged in ("good") with its shell open over the next session,
  // whose transport goes to `transport`.
  std::unique_ptr<SshTestClient> shellClient(Query_Manager& manager, std::shared_ptr<Query_Ssh_Transport>& transport) {
    const uint16_t port = acceptor.local_endpoint().port();
    auto connecting = std::async(std::launch::async, [port] {
      auto client = std::make_unique<SshTestClient>(port);
      client->login("good");
      client->shell();
      return client;
    });
    transport = accept(manager);
    return connecting.get();
  }

  boost::asio::ip::tcp::acceptor acceptor;
  ssh_bind bind = nullptr;
};

class QuerySshTest : public QueryServerTest {
 protected:
  void SetUp() override {
    QueryServerTest::SetUp();
    parameters().setTextVariable(start_param::query_protocols, "ssh");
  }
  void TearDown() override {
    direct.reset();  // its acceptor runs on the manager's context
    QueryServerTest::TearDown();
  }
  // A client logged in and given a shell, with the greeting read.
  std::unique_ptr<SshTestClient> shellClient(const std::string& terminal) {
    auto client = std::make_unique<SshTestClient>(sshPort);
    EXPECT_TRUE(client->connected);
    EXPECT_EQ(client->login("good"), SSH_AUTH_SUCCESS);
    EXPECT_TRUE(client->shell(terminal));
    EXPECT_TRUE(client->readUntil(terminal.empty() || terminal == "raw" ? kRawGreeting : kPtyGreeting))
        << client->received;
    return client;
  }

  // A server without listeners and a client logged in with its shell open
  // over a session the test accepted itself (`direct`); its transport goes
  // to `transport`.
  std::unique_ptr<SshTestClient> directShell(std::shared_ptr<Query_Ssh_Transport>& transport) {
    parameters().setTextVariable(start_param::query_protocols, "");
    startServer();
    direct = std::make_unique<DirectTransport>(*manager);
    return direct->shellClient(*manager, transport);
  }

  std::unique_ptr<DirectTransport> direct;
};

}  // namespace

TEST_F(QuerySshTest, TwoCommandsInOnePacketRunOneAfterTheOther) {
  startServer();
  auto client = shellClient("xterm");
  ASSERT_TRUE(client->readUntil("guest> ")) << client->received;
  ASSERT_TRUE(client->send("first\rsecond\r"));
  // The second line waits in the buffer and is echoed after the next prompt.
  ASSERT_TRUE(client->readUntil("first\033[8G\033[Jfirst\033[13G\r\n" + kNotFound + "\r\nguest> second"))
      << client->received;
  ASSERT_TRUE(client->readUntil(kNotFound + "\r\nguest> ")) << client->received;
  EXPECT_TRUE(commands.waitFor("first"));
  EXPECT_TRUE(commands.waitFor("second"));
}

TEST_F(QuerySshTest, EmptyLinesAndCtrlCPromptAgainAndCtrlDEnds) {
  startServer();
  auto client = shellClient("xterm");
  ASSERT_TRUE(client->readUntil("guest> "));
  ASSERT_TRUE(client->send("\r"));
  ASSERT_TRUE(client->readUntil("\033[8G\033[J\033[8G\r\nguest> ")) << client->received;
  ASSERT_TRUE(client->send("abc\003"));
  ASSERT_TRUE(client->readUntil("abc\033[11G^C\r\nguest> ")) << client->received;
  ASSERT_TRUE(client->send("\004"));
  EXPECT_TRUE(client->waitEnded());
  // Nothing of it reached the command layer but the login.
  for (const QueryCommandLine& line : commands.received())
    EXPECT_TRUE(line.text.starts_with("login ") || line.text == "dummy_connectionlost") << line.text;
}

TEST_F(QuerySshTest, TerminalTypesAndAWindowChangeWithoutTerminal) {
  startServer();
  {
    // "raw" (and no terminal at all) read plain lines.
    auto raw = shellClient("raw");
    EXPECT_TRUE(raw->ptyGranted);
    // A window change before anything handles it changes nothing.
    raw->resize(40, 10);
    ASSERT_TRUE(raw->send("version\n"));
    EXPECT_TRUE(raw->readUntil(kNotFound + "\n\r")) << raw->received;
  }
  {
    // "emacs" is refused, and the shell still comes.
    auto emacs = shellClient("");
    SshTestClient refused(sshPort);
    ASSERT_EQ(refused.login("good"), SSH_AUTH_SUCCESS);
    ASSERT_TRUE(refused.shell("EMACS"));
    EXPECT_FALSE(refused.ptyGranted);
    EXPECT_TRUE(refused.readUntil(kRawGreeting));
  }
  {
    auto upper = shellClient("RAW");
    EXPECT_TRUE(upper->readUntil("guest> "));
  }
}

// An exec request's text is what the logged-in session reads, line by line;
// what the client sends besides is not read, and after the answers the
// channel ends with exit status 0.
TEST_F(QuerySshTest, WrongPasswordsMayBeRetriedAndACommandRequestRunsItsTextAsLines) {
  startServer();
  SshTestClient client(sshPort);
  ASSERT_TRUE(client.connected);
  EXPECT_EQ(client.login("bad"), SSH_AUTH_DENIED);
  EXPECT_EQ(client.login("bad again"), SSH_AUTH_DENIED);
  EXPECT_EQ(client.login("good"), SSH_AUTH_SUCCESS);
  ASSERT_TRUE(client.exec("version\nwhoami"));
  client.send("sent besides\n");
  EXPECT_TRUE(client.waitEnded());
  EXPECT_EQ(client.received, kRawGreeting + kNotFound + "\n\r" + kNotFound + "\n\r");
  EXPECT_EQ(client.exitStatus(), 0);
  EXPECT_TRUE(commands.waitFor("version"));
  EXPECT_TRUE(commands.waitFor("whoami"));
  for (const QueryCommandLine& line : commands.received()) EXPECT_EQ(line.text.find("besides"), std::string::npos);
}

TEST_F(QuerySshTest, ASecondWriteWhileOneIsPendingIsRefusedAndTheFirstGoesOn) {
  std::shared_ptr<Query_Ssh_Transport> transport;
  auto client = directShell(transport);
  ASSERT_TRUE(client->readUntil(kRawGreeting)) << client->received;

  // More than the client's window: the first write waits for the client.
  const std::string big(4 << 20, 'x');
  std::promise<boost::system::error_code> first;
  std::promise<boost::system::error_code> second;
  transport->write({boost::asio::buffer(big)}, [&](boost::system::error_code e) { first.set_value(e); });
  transport->write({boost::asio::buffer(big)}, [&](boost::system::error_code e) { second.set_value(e); });
  auto secondResult = second.get_future();
  ASSERT_EQ(secondResult.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(secondResult.get(), boost::system::error_code(EOPNOTSUPP, boost::system::system_category()));
  auto firstResult = first.get_future();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (client->received.size() < kRawGreeting.size() + big.size() && std::chrono::steady_clock::now() < deadline &&
         client->readSome(100)) {}
  ASSERT_EQ(firstResult.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(firstResult.get());
  EXPECT_EQ(client->received.size(), kRawGreeting.size() + big.size());
}

TEST_F(QuerySshTest, ShutdownOfASilentPeerEndsWithinItsDrainTime) {
  std::shared_ptr<Query_Ssh_Transport> transport;
  auto client = directShell(transport);
  ASSERT_TRUE(client->readUntil(kRawGreeting)) << client->received;

  // The client now reads nothing more. A write queued behind the shutdown
  // tells when the shutdown's turn on the transport ended.
  std::promise<boost::system::error_code> after;
  const auto started = std::chrono::steady_clock::now();
  transport->shutdown();
  transport->write({boost::asio::buffer("x", 1)}, [&](boost::system::error_code e) { after.set_value(e); });
  auto result = after.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.get(), boost::asio::error::eof);
  EXPECT_LT(took, Query_Ssh_Transport::kDrainTime + std::chrono::milliseconds(1500));
  transport->close();  // after a shutdown: nothing more to do
}

// The drain waits for the peer through the I/O context: what is queued
// behind the shutdown on the transport's strand runs long before the
// drain's time is up, and the peer still learns that its channel ended.
TEST_F(QuerySshTest, ShutdownEndsThePeersChannelWithoutHoldingTheTransportsStrand) {
  std::shared_ptr<Query_Ssh_Transport> transport;
  std::unique_ptr<SshTestClient> client = directShell(transport);
  ASSERT_TRUE(client->readUntil(kRawGreeting)) << client->received;

  std::promise<void> after;
  const auto started = std::chrono::steady_clock::now();
  transport->shutdown();
  transport->write({boost::asio::buffer("x", 1)}, [&](boost::system::error_code) { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, Query_Ssh_Transport::kDrainTime);
  EXPECT_TRUE(client->waitEnded()) << client->received;
  EXPECT_EQ(client->received, kRawGreeting);
}

TEST_F(QuerySshTest, TypingAndThousandsOfWindowChangesFromAClientThatNeverReads) {
  startServer();
  {
    auto client = shellClient("xterm");
    ASSERT_TRUE(client->readUntil("guest> ")) << client->received;
    ASSERT_TRUE(client->send(std::string(3000, 'q')));
    for (int i = 0; i < 10000; ++i) client->resize(60 + i % 60, 20 + i % 20);
  }  // gone without reading a byte of it
  auto next = shellClient("xterm");
  ASSERT_TRUE(next->readUntil("guest> ")) << next->received;
  ASSERT_TRUE(next->send("version\r"));
  EXPECT_TRUE(next->readUntil(kNotFound)) << next->received;
}
