// End-to-end: the ServerQuery administrator logs in to the real kl3server
// over raw TCP with the password shown at the first start, selects the
// default virtual server and reaches the instance's commands.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <utility>

#include "server_process.h"

namespace {

// A line-oriented ServerQuery session on loopback.
class QueryLine {
 public:
  explicit QueryLine(uint16_t port) {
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
    readThrough("Welcome");
  }
  ~QueryLine() {
    if (m_fd >= 0) close(m_fd);
  }
  // Sends one command and returns its answer up to and including the result
  // line ("error id=...").
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
    return readThrough("error id=");
  }

 private:
  // Everything received up to the end of the line that holds `marker`.
  std::string readThrough(const std::string& marker) {
    auto complete = [&] {
      const size_t at = m_buffer.find(marker);
      return at == std::string::npos ? std::string::npos : m_buffer.find("\n\r", at);
    };
    ServerProcess::waitFor([&] {
      if (complete() != std::string::npos) return true;
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 100) == 1) {
        char chunk[4096];
        const ssize_t got = recv(m_fd, chunk, sizeof(chunk), 0);
        if (got <= 0) return true;
        m_buffer.append(chunk, static_cast<size_t>(got));
      }
      return false;
    });
    const size_t end = complete();
    if (end == std::string::npos) return std::exchange(m_buffer, "");
    std::string answer = m_buffer.substr(0, end + 2);
    m_buffer.erase(0, end + 2);
    return answer;
  }

  int m_fd = -1;
  std::string m_buffer;
};

const char* const kOk = "error id=0 msg=ok\n\r";

TEST(Kl3ServerQueryLogin, TheFirstStartPasswordLogsInAndReachesTheDefaultServer) {
  TempDir dir;
  std::string password;
  {
    ServerProcess first(dir.path(), {});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    // The notice with the new credentials follows the start-up output.
    ASSERT_TRUE(first.waitForStderr("apikey= \"")) << first.err();
    std::smatch found;
    const std::string notice = first.err();
    ASSERT_TRUE(std::regex_search(notice, found, std::regex("loginname= \"serveradmin\", password= \"([^\"]+)\"")))
        << notice;
    password = found[1];
    ASSERT_EQ(first.stopWith(SIGTERM), 0) << first.err();
  }

  ServerProcess server(dir.path(), {});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  QueryLine query(server.queryPort());
  // Before any login the session is a guest: it may log in, nothing more.
  EXPECT_EQ(query.command("use 1").rfind("error id=2568 ", 0), 0u);
  const std::string refused = query.command("login serveradmin " + password + "x");
  EXPECT_EQ(refused.rfind("error id=", 0), 0u) << refused;
  EXPECT_NE(refused, kOk);

  ASSERT_EQ(query.command("login serveradmin " + password), kOk);
  ASSERT_EQ(query.command("use 1"), kOk);

  const std::string whoami = query.command("whoami");
  EXPECT_NE(whoami.find(" virtualserver_id=1 "), std::string::npos) << whoami;
  EXPECT_NE(whoami.find(" client_login_name=serveradmin "), std::string::npos) << whoami;
  EXPECT_TRUE(whoami.ends_with(kOk)) << whoami;

  const struct {
    std::string command;
    std::string pattern;
  } answers[] = {
      {"version", "version=\\S+ build=\\d+ platform=\\S+\n\r"},
      // The addresses the subsystems actually bound.
      {"bindinglist subsystem=voice", "ip=127\\.0\\.0\\.1\n\r"},
      {"bindinglist subsystem=query", "ip=127\\.0\\.0\\.1\n\r"},
      {"bindinglist subsystem=filetransfer", "ip=127\\.0\\.0\\.1\n\r"},
  };
  for (const auto& a : answers) {
    const std::string answer = query.command(a.command);
    EXPECT_TRUE(std::regex_match(answer, std::regex(a.pattern + "error id=0 msg=ok\n\r"))) << a.command << ": "
                                                                                              << answer;
  }
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

}  // namespace
