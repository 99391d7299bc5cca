// End-to-end on PostgreSQL and MariaDB: the real kl3server keeps its data in
// a scratch database of the service and answers the HTTP query's key and
// voice-port lookups from there.

#include <gtest/gtest.h>

#include <regex>

#include "app/http_query_client.h"
#include "app/server_process.h"
#include "plugins/network_plugin_fixture.h"

namespace plugintest {
namespace {

// The parameter is a pointer, so the base class gets the very kPostgres or kMariaDb object and can
// keep its reference to it: both live as long as the process. The inherited SetUp has already
// created the scratch database when a test body starts, and TearDown closes it afterwards.
class HttpQueryBackend : public NetworkPluginTest, public ::testing::WithParamInterface<const PluginKind*> {
 protected:
  HttpQueryBackend() : NetworkPluginTest(*GetParam()) {}
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST_P(HttpQueryBackend, KeysAndVoicePortsComeFromTheDatabase) {
  const auto ini = dir.path() / "kl3server_db.ini";
  // The server process reads a settings file of its own, but it names the same scratch database as
  // the fixture's plugin.ini.
  writeSettingsFile(ini, iniText(*service, database));
  TempDir home;
  const std::string scripts = kind.mariadb ? "create_mariadb/" : "create_postgresql/";
  ServerProcess server(home.path(), {std::string("dbplugin=") + kind.plugin, "dbpluginparameter=" + ini.string(),
                                     "dbsqlcreatepath=" + scripts});
  ASSERT_TRUE(server.waitUntilRunning()) << server.err();
  std::string key;
  // The key is taken from the server's error output, polled until the line appears. The output is
  // copied into a local first because the match points into that string, and the key is copied out
  // before it goes.
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    std::smatch found;
    const std::string err = server.err();
    if (!std::regex_search(err, found, std::regex("apikey= \"([^\"]+)\""))) return false;
    key = found[1];
    return true;
  })) << server.err()
      << server.out() << serverLogs(home.path());
  ASSERT_TRUE(ServerProcess::waitFor([&] { return tcpPortAccepts(server.httpPort()); }));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.httpPort());
  auto get = [&](const std::string& path, const std::string& withKey) {
    return curlCall("-H " + quoted("X-API-KEY: " + withKey) + " " + quoted(base + path));
  };

  const uint16_t voicePort = server.voicePort();
  // The sum is computed as int and does not wrap: port 10000 asks for 75536, whose low 16 bits are
  // 10000 again. The lookup must still find the server on the real voice port.
  const HttpReply byPort = get("/byport/" + std::to_string(voicePort + 65536) + "/serverinfo", key);
  EXPECT_EQ(byPort.status, 200) << byPort.head;
  EXPECT_NE(byPort.body.find(R"("virtualserver_port":")" + std::to_string(voicePort) + "\""), std::string::npos)
      << byPort.body;
  EXPECT_EQ(get("/byport/1/serverinfo", key).body,
            R"({"status":{"code":1538,"extra_message":"could not map requested port to server",)"
            R"("message":"invalid parameter"}})");
  // Changes one character and keeps the length: an 'A' becomes 'B', anything else becomes 'A', so
  // the result always differs. The key must have at least eight characters.
  std::string altered = key;
  altered[7] = altered[7] == 'A' ? 'B' : 'A';
  const HttpReply refused = get("/byid/1/whoami", altered);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"status":{"code":5122,"extra_message":"invalid api key","message":"invalid apikey"}})");
  const HttpReply whoami = get("/byid/1/whoami", key);
  EXPECT_EQ(whoami.status, 200) << whoami.body;
  EXPECT_NE(whoami.body.find(R"("client_unique_identifier":"serveradmin")"), std::string::npos) << whoami.body;
  EXPECT_EQ(server.stopWith(SIGTERM), 0) << server.err();
}

INSTANTIATE_TEST_SUITE_P(Services, HttpQueryBackend, ::testing::Values(&kPostgres, &kMariaDb),
                         [](const auto& info) { return std::string(info.param->mariadb ? "MariaDb" : "Postgres"); });

}  // namespace
}  // namespace plugintest
