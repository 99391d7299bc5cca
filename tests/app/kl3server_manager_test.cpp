// End-to-end: the real kl3server brings up, loads and refuses virtual
// servers as an administrator sees it: voice ports really bound, the
// ServerAdmin key on standard output, log lines and database rows.

#include <fstream>
#include <set>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "server_process.h"
#include "support/taken_port.h"
#include "support/protocol_client.h"

namespace fs = std::filesystem;

namespace {

// True when the UDP port is bound on the address (a second bind fails).
bool udpPortTaken(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address, &where.sin_addr);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0;
  close(fd);
  return taken;
}

// Whether process `pid` has a UDP socket bound to `port` (IPv4 or IPv6):
// the socket inodes of its descriptors against the kernel's tables. Unlike a
// trial bind, another process that happens to take the port meanwhile does
// not count.
bool processHoldsUdpPort(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode) != 0) return true;
    }
  }
  return false;
}

// Loading is over once the ServerQuery port accepts.
bool waitForQueryPort(uint16_t port) {
  return ServerProcess::waitFor([&] { return tcpPortAccepts(port); });
}

class ManagerProcessTest : public ::testing::Test {
 protected:
  // The test's voice client needs the ciphers and hashes registered.
  static void SetUpTestSuite() {
    registerTomcryptForTests(rijndaelDescriptor());
    startProcessCrypto(Cryptlib());
  }
  static void TearDownTestSuite() { stopProcessCrypto(); }

  // Runs the server until loading is over, checks `whileRunning`, then
  // stops it with SIGTERM; returns its standard output.
  template <typename Check>
  std::string runOnce(const std::vector<std::string>& args, Check whileRunning) {
    ServerProcess server(m_dir.path(), args);
    EXPECT_TRUE(server.waitUntilRunning()) << server.err();
    EXPECT_TRUE(waitForQueryPort(server.queryPort()));
    whileRunning(server);
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
    return server.out();
  }
  std::string runOnce(const std::vector<std::string>& args) {
    return runOnce(args, [](ServerProcess&) {});
  }

  TempDir m_dir;
};

TEST_F(ManagerProcessTest, FreshDatabaseBringsUpTheDefaultServerAndARestartLoadsItWithoutKey) {
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  // No voice_ip: the server listens on every IPv4 and IPv6 address.
  const std::vector<std::string> args{"voice_ip=", "default_voice_port=" + std::to_string(port)};
  const std::string listening = "listening on 0.0.0.0:" + std::to_string(port) + ", :::" + std::to_string(port);

  const std::string out = runOnce(args, [&](ServerProcess&) {
    EXPECT_TRUE(udpPortTaken("127.0.0.1", port));
    // The server's own packet handler answers the handshake on that port.
    RandomNumberSlot random;
    protocol_test::ProtocolClient client("127.0.0.1", "127.0.0.1", port, random);
    EXPECT_TRUE(client.startHandshake());
    EXPECT_TRUE(client.sendClientEk());
  });
  std::smatch key;
  ASSERT_TRUE(std::regex_search(out, key, std::regex("\n       token=([A-Za-z0-9+]{40})\n"))) << out;
  EXPECT_EQ(serverLogs(m_dir.path()).find(key[1].str()), std::string::npos);
  EXPECT_EQ(serverLogLines(m_dir.path(), listening).size(), 1u);
  EXPECT_EQ(sqliteQuery(m_dir.path(), "SELECT server_id, server_port, server_autostart FROM servers;"),
            "1|" + std::to_string(port) + "|1\n");
  EXPECT_EQ(sqliteQuery(m_dir.path(),
                        "SELECT value FROM server_properties WHERE server_id = 1 AND id = 1 AND "
                        "ident = 'virtualserver_filebase';"),
            "files/virtualserver_1\n");
  EXPECT_TRUE(fs::is_directory(m_dir.path() / "files" / "virtualserver_1"));
  EXPECT_EQ(sqliteQuery(m_dir.path(),
                        "SELECT COUNT(*) FROM tokens WHERE server_id = 1 AND token_key = '" + key[1].str() + "';"),
            "1\n");
  EXPECT_EQ(sqliteQuery(m_dir.path(), "SELECT COUNT(*) FROM channels WHERE server_id = 1;"), "1\n");

  // A stored server comes up behind the open ports: wait for its voice port.
  const std::string again = runOnce(args, [&](ServerProcess&) {
    EXPECT_TRUE(ServerProcess::waitFor([&] { return udpPortTaken("127.0.0.1", port); }));
  });
  EXPECT_EQ(again.find("token="), std::string::npos) << again;
  EXPECT_EQ(serverLogLines(m_dir.path(), listening).size(), 2u);
  EXPECT_EQ(sqliteQuery(m_dir.path(), "SELECT COUNT(*) FROM servers;"), "1\n");
  EXPECT_EQ(sqliteQuery(m_dir.path(), "SELECT COUNT(*) FROM channels WHERE server_id = 1;"), "1\n");
}

TEST_F(ManagerProcessTest, HeldDefaultPortMovesTheDefaultServerToTheNext) {
  const uint16_t port = freeLoopbackPortRun(2);  // the server moves on to the next
  HeldPort held(SOCK_DGRAM, port, INADDR_ANY);   // on 0.0.0.0
  ASSERT_TRUE(held.bound());
  runOnce({"voice_ip=", "default_voice_port=" + std::to_string(port)});
  EXPECT_EQ(sqliteQuery(m_dir.path(), "SELECT server_port FROM servers;"), std::to_string(port + 1) + "\n");
}

TEST_F(ManagerProcessTest, MachineWithoutServersAndWithoutDefaultServerIsNamed) {
  const std::string out = runOnce({"create_default_virtualserver=0", "machine_id=x"});
  const auto lines = serverLogLines(m_dir.path(), "no VirtualServer matches supplied machine_id(x)");
  ASSERT_EQ(lines.size(), 1u) << serverLogs(m_dir.path());
  EXPECT_NE(lines[0].find("WARNING"), std::string::npos);
  EXPECT_EQ(out.find("token="), std::string::npos);
  EXPECT_EQ(sqliteQuery(m_dir.path(), "SELECT COUNT(*) FROM servers;"), "0\n");
}

TEST_F(ManagerProcessTest, StoredServerWithATakenUniqueIdIsRefused) {
  runOnce({});
  // A second server, made by a start for another machine, then moved to this
  // machine with the first server's identity on a port of its own.
  runOnce({"machine_id=other"});
  ASSERT_EQ(sqliteQuery(m_dir.path(), "SELECT server_id FROM servers ORDER BY server_id;"), "1\n2\n");
  const uint16_t secondPort = freeLoopbackPort(SOCK_DGRAM);
  for (const char* ident : {"virtualserver_keypair", "virtualserver_unique_identifier"}) {
    sqliteQuery(m_dir.path(),
                std::string("UPDATE server_properties SET value = (SELECT value FROM server_properties WHERE "
                            "server_id = 1 AND id = 1 AND ident = '") +
                    ident + "') WHERE server_id = 2 AND id = 2 AND ident = '" + ident + "';");
  }
  sqliteQuery(m_dir.path(), "UPDATE servers SET server_machine_id = '', server_port = " + std::to_string(secondPort) +
                                " WHERE server_id = 2;");

  const std::string denied =
      "loading VirtualServer(2) start denied, error: server is already running under a different serverID";
  // The stored servers come up behind the open ports: wait for the second.
  runOnce({}, [&](ServerProcess& server) {
    EXPECT_TRUE(ServerProcess::waitFor([&] { return !serverLogLines(m_dir.path(), denied).empty(); }));
    EXPECT_FALSE(processHoldsUdpPort(server.pid(), secondPort));
  });
  const auto lines = serverLogLines(m_dir.path(), denied);
  ASSERT_EQ(lines.size(), 1u) << serverLogs(m_dir.path());
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
}

// Channels the start cannot place are named in the log and on standard
// error at every start, and their acknowledged rows stay stored.
TEST_F(ManagerProcessTest, InvalidStoredChannelsAreReportedAndKeptAside) {
  runOnce({});
  // Two subchannels of the default channel that both claim the first place.
  for (int i = 0; i < 2; ++i) {
    sqliteQuery(m_dir.path(),
                "INSERT INTO channels (server_id, parent_id) VALUES (1, 1);"
                "INSERT INTO channel_properties (server_id, id, ident, value) VALUES "
                "(1, last_insert_rowid(), 'channel_order', '0');"
                "INSERT INTO channel_properties (server_id, id, ident, value) SELECT 1, MAX(channel_id), "
                "'channel_flag_permanent', '1' FROM channels;");
  }
  ASSERT_EQ(sqliteQuery(m_dir.path(), "SELECT channel_id FROM channels WHERE parent_id = 1 ORDER BY channel_id;"),
            "2\n3\n");

  const std::string prefix =
      "The following channels of virtualserver 1 have an invalid parent channel id, channel order, or duplicate "
      "default channel flag; they are kept aside in the database and not loaded: ";
  for (size_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    std::string err;
    runOnce({}, [&](ServerProcess& server) {
      EXPECT_TRUE(server.waitForStderr(prefix)) << server.err();
      err = server.err();
    });
    const auto lines = serverLogLines(m_dir.path(), prefix);
    ASSERT_EQ(lines.size(), start) << serverLogs(m_dir.path());
    EXPECT_NE(lines.back().find("ERROR"), std::string::npos);
    const std::string aside = lines.back().substr(lines.back().find(prefix) + prefix.size());
    EXPECT_TRUE(aside == "2" || aside == "3") << aside;
    EXPECT_NE(err.find(prefix + aside), std::string::npos) << err;
    EXPECT_EQ(sqliteQuery(m_dir.path(), "SELECT COUNT(*) FROM channels WHERE parent_id = 1;"), "2\n");
    EXPECT_EQ(sqliteQuery(m_dir.path(), "SELECT COUNT(*) FROM channel_properties WHERE id = " + aside + ";"), "2\n");
  }
}

TEST_F(ManagerProcessTest, UnopenableCountryDatabaseFallsBackWithWarnings) {
  runOnce({"mmdbpath=/nonexistent"});
  const auto failed = serverLogLines(m_dir.path(), "mmdb database open returned failure (check mmdbpath) : ");
  ASSERT_EQ(failed.size(), 1u) << serverLogs(m_dir.path());
  EXPECT_NE(failed[0].find("WARNING"), std::string::npos);
  // The library's own text for the failure follows the colon.
  EXPECT_GT(failed[0].size(), failed[0].find(" : ") + 3);
  const auto fallback = serverLogLines(m_dir.path(), "falling back to standard implementation");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_NE(fallback[0].find("WARNING"), std::string::npos);
}

}  // namespace
