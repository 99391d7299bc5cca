// End-to-end: the real kl3server answers raw ServerQuery on its query port
// and brings up its default virtual server.

#include <gtest/gtest.h>
#include <poll.h>

#include <regex>

#include "server_process.h"

namespace {

// A blocking TCP client on loopback.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    // The listener opens after the servers are loaded: try until it answers.
    ServerProcess::waitFor([&] {
      if (m_fd >= 0) close(m_fd);
      m_fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    });
  }
  ~RawClient() {
    if (m_fd >= 0) close(m_fd);
  }
  void send(const std::string& text) { ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
  std::string readUntil(const std::string& text) {
    ServerProcess::waitFor([&] {
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 100) == 1) {
        char buffer[4096];
        ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return true;
        m_received.append(buffer, static_cast<size_t>(got));
      }
      return m_received.find(text) != std::string::npos;
    });
    return m_received;
  }

 private:
  int m_fd = -1;
  std::string m_received;
};

TEST(Kl3ServerQuery, GreetsAndAnswersAnUnknownWordOnTheQueryPort) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  RawClient client(server.queryPort());
  EXPECT_EQ(client.readUntil("\n\r").rfind("KL3\n\r", 0), 0u);
  client.send("nosuchcommand\n");
  EXPECT_NE(client.readUntil("error id=256 msg=command\\snot\\sfound\n\r").find("error id=256 msg=command\\snot\\sfound\n\r"),
            std::string::npos);
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

TEST(Kl3ServerQuery, FreshDatabaseGetsOneDefaultServerAndARestartLoadsIt) {
  TempDir dir;
  {
    ServerProcess server(dir.path(), {});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    RawClient client(server.queryPort());  // loading is over once the listener opens
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  }
  const std::string select = "sqlite3 " + (dir.path() / "kl3server.sqlitedb").string() +
                             " \"SELECT server_id, server_autostart FROM servers;\" > " +
                             (dir.path() / "rows.txt").string();
  ASSERT_EQ(std::system(select.c_str()), 0);
  EXPECT_EQ(readWholeFile(dir.path() / "rows.txt"), "1|1\n");
  {
    ServerProcess server(dir.path(), {});
    ASSERT_TRUE(server.waitUntilRunning()) << server.err();
    RawClient client(server.queryPort());
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  }
  ASSERT_EQ(std::system(select.c_str()), 0);
  EXPECT_EQ(readWholeFile(dir.path() / "rows.txt"), "1|1\n");
}

}  // namespace
