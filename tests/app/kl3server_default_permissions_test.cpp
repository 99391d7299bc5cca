// End-to-end, a fresh install with its default permission set: the
// serveradmin login administers the default virtual server over raw
// ServerQuery, a session that has not logged in may do nothing else, and the
// default server got working groups from the templates.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <regex>
#include <utility>

#include "server_process.h"

namespace {

// One ServerQuery session on loopback; each command returns its answer up to
// and including the result line.
class QuerySession {
 public:
  explicit QuerySession(uint16_t port) {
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
    readThrough("Welcome");  // the greeting
  }
  ~QuerySession() {
    if (m_fd >= 0) close(m_fd);
  }
  QuerySession(const QuerySession&) = delete;
  QuerySession& operator=(const QuerySession&) = delete;

  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
    return readThrough("error id=");
  }

 private:
  // Everything received up to the end of the line that holds `marker`.
  std::string readThrough(const std::string& marker) {
    auto end = [&] {
      const size_t at = m_buffer.find(marker);
      return at == std::string::npos ? std::string::npos : m_buffer.find("\n\r", at);
    };
    ServerProcess::waitFor([&] {
      if (end() != std::string::npos) return true;
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 100) == 1) {
        char chunk[4096];
        const ssize_t got = recv(m_fd, chunk, sizeof(chunk), 0);
        if (got <= 0) return true;
        m_buffer.append(chunk, static_cast<size_t>(got));
      }
      return false;
    });
    const size_t at = end();
    if (at == std::string::npos) return std::exchange(m_buffer, "");
    std::string answer = m_buffer.substr(0, at + 2);
    m_buffer.erase(0, at + 2);
    return answer;
  }

  int m_fd = -1;
  std::string m_buffer;
};

const std::string kOk = "error id=0 msg=ok\n\r";

// The result line of an answer ("error id=... msg=...").
std::string resultLine(const std::string& answer) {
  const size_t at = answer.rfind("error id=");
  return at == std::string::npos ? answer : answer.substr(at);
}

std::string sqlite(const std::filesystem::path& dir, const std::string& select) {
  const std::string command = "sqlite3 '" + (dir / "kl3server.sqlitedb").string() + "' \"" + select + "\"";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

TEST(Kl3ServerDefaultPermissions, TheServerAdminAdministersAFreshInstallAndAGuestSessionOnlyLogsIn) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  ASSERT_TRUE(server.waitForStderr("apikey= \"")) << server.err();
  std::smatch found;
  const std::string notice = server.err();
  ASSERT_TRUE(std::regex_search(notice, found, std::regex("loginname= \"serveradmin\", password= \"([^\"]+)\"")))
      << notice;
  const std::string password = found[1];

  {
    // Insufficient client permissions (2568) for everything past the login.
    QuerySession guest(server.queryPort());
    for (const char* command : {"serverlist", "use 1", "instanceinfo", "serverprocessstop"})
      EXPECT_EQ(resultLine(guest.command(command)).rfind("error id=2568 ", 0), 0u) << command;
  }

  QuerySession admin(server.queryPort());
  ASSERT_EQ(admin.command("login serveradmin " + password), kOk);
  const std::string list = admin.command("serverlist");
  EXPECT_NE(list.find("virtualserver_id=1 "), std::string::npos) << list;
  EXPECT_TRUE(list.ends_with(kOk)) << list;
  ASSERT_EQ(admin.command("use 1"), kOk);
  const std::string info = admin.command("serverinfo");
  EXPECT_NE(info.find("virtualserver_name="), std::string::npos) << info;
  EXPECT_TRUE(info.ends_with(kOk)) << info;
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();

  // The default server's groups are copies of the templates, rights included.
  EXPECT_EQ(sqlite(dir.path(), "SELECT g.name FROM perm_server_group p JOIN groups_server g ON g.server_id = "
                               "p.server_id AND g.group_id = p.id1 WHERE p.server_id = 1 AND p.perm_id = "
                               "'b_channel_join_permanent' ORDER BY g.name;"),
            "Guest\nNormal\nServer Admin\n");
  EXPECT_EQ(sqlite(dir.path(), "SELECT g.name FROM perm_channel_groups p JOIN groups_channel g ON g.server_id = "
                               "p.server_id AND g.group_id = p.id1 WHERE p.server_id = 1 AND p.perm_id = "
                               "'i_client_talk_power' ORDER BY g.name;"),
            "Channel Admin\nOperator\nVoice\n");
}

}  // namespace
