#pragma once
// A real kl3server on one database back end (the test's parameter) that
// admits test voice clients, with serveradmin's ServerQuery session on
// server 1 ("admin"): the fixture of end-to-end tests that watch voice
// clients and ServerQuery sessions judged by their own rights on SQLite,
// PostgreSQL and MariaDB alike. The flood guard stays out of the way of
// tests that send many commands at once.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "query_answer.h"
#include "query_session.h"
#include "server_database.h"
#include "voice_server_fixture.h"

class VoiceOnEveryDatabase : public ::testing::WithParamInterface<DatabaseKind>, public VoiceServerTest {
 protected:
  // Derived fixtures call this first, then return when IsSkipped() (the
  // back end's service is missing and not required).
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(useDatabase(GetParam())); }
};

class VoiceDatabaseTest : public WithAdminSession<VoiceOnEveryDatabase, QuerySession> {
 protected:
  static inline const std::string kOk = "error id=0 msg=ok";

  // Makes the back end's database and starts the server (after
  // beforeStart()). Derived fixtures call this first, then return when
  // IsSkipped() (the back end's service is missing and not required) or
  // after a fatal failure.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VoiceOnEveryDatabase::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(beforeStart());
    ASSERT_NO_FATAL_FAILURE(startServer());
  }
  // What a fixture prepares in the server's folder before the start.
  virtual void beforeStart() {}

  // Starts the server with `extra` arguments, logs serveradmin in on
  // server 1 under the nickname "admin" and moves the flood guard aside.
  void startServer(const std::vector<std::string>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(WithAdminSession::startServer(extra));
    ASSERT_EQ(admin->result("serveredit virtualserver_antiflood_points_needed_command_block=100000 "
                            "virtualserver_antiflood_points_needed_ip_block=200000"),
              kOk);
  }

  // A field of the admin's clientinfo of an online client.
  std::string clientField(uint16_t clientId, const std::string& name) {
    return query_answer::fieldOf(admin->command("clientinfo clid=" + std::to_string(clientId)), name);
  }
  std::string databaseIdOf(const protocol_test::ProtocolClient& client) {
    return clientField(client.clientId(), "client_database_id");
  }

  // The id of the server's regular server group of that name as the query
  // text writes it ("Server\\sAdmin").
  std::string serverGroupNamed(const std::string& escapedName) {
    const std::string groups = admin->command("servergrouplist");
    std::string pattern;
    for (char c : escapedName) pattern += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::smatch found;
    const bool known = std::regex_search(groups, found, std::regex("sgid=(\\d+) name=" + pattern + " type=1"));
    EXPECT_TRUE(known) << groups;
    return known ? found[1].str() : "<none>";
  }
};
