// End-to-end: the ServerQuery administrator logs in to the real kl3server
// over raw TCP with the password shown at the first start, selects the
// default virtual server and reaches the instance's commands; logins the
// moment the port opens find the password the start was given.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "query_line.h"
#include "server_process.h"

namespace {

const char* const kOk = "error id=0 msg=ok\n\r";

TEST(Kl3ServerQueryLogin, TheFirstStartPasswordLogsInAndReachesTheDefaultServer) {
  TempDir dir;
  std::string password;
  {
    ServerProcess first(dir.path(), {});
    ASSERT_TRUE(first.waitUntilRunning()) << first.err();
    // The notice with the new credentials follows the start-up output.
    password = first.waitForAdminPassword();
    ASSERT_FALSE(password.empty()) << first.err();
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
      // Once per listener: raw and HTTP query.
      {"bindinglist subsystem=query", "ip=127\\.0\\.0\\.1\\|ip=127\\.0\\.0\\.1\\|ip=127\\.0\\.0\\.1\n\r"},
      {"bindinglist subsystem=filetransfer", "ip=127\\.0\\.0\\.1\n\r"},
  };
  for (const auto& a : answers) {
    const std::string answer = query.command(a.command);
    EXPECT_TRUE(std::regex_match(answer, std::regex(a.pattern + "error id=0 msg=ok\n\r")))
        << a.command << ": " << answer;
  }
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

// Sessions that connect the moment the port accepts and log in with the
// right password get in, on a fresh database (password given) and on
// restarts that change the password: the start takes no login before the
// account is settled, so none is refused (and counted towards a ban).
TEST(Kl3ServerQueryLogin, TheRightPasswordLogsInAsSoonAsThePortAccepts) {
  constexpr int kSessions = 3;
  // Starts the server with `password` and logs in from kSessions sessions at
  // once, each connecting as soon as the port takes connections.
  auto loginsAtOnce = [](const std::filesystem::path& dir, const std::string& password) {
    ServerProcess server(dir, {"serveradmin_password=" + password});
    std::vector<std::string> answers(kSessions);
    std::vector<std::thread> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.emplace_back([&, i] {
        QueryLine query(server.queryPort());
        answers[i] = query.command("login serveradmin " + password);
      });
    }
    for (std::thread& session : sessions) session.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, kOk);
    EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
  };

  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("fresh database, start " + std::to_string(start));
    TempDir dir;
    loginsAtOnce(dir.path(), "fresh-secret-" + std::to_string(start));
  }
  TempDir dir;
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE("one database, start " + std::to_string(start) + " with a new password");
    loginsAtOnce(dir.path(), "changed-secret-" + std::to_string(start));
  }
}

}  // namespace
