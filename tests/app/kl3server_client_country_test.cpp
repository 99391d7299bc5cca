// End-to-end: a client's country comes from its address when it joins, for a
// voice client and for a ServerQuery session alike. The server reads a tiny
// country database that places the test's loopback addresses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "query_session.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"
#include "voice_process_test.h"

namespace {

using protocol_test::ClientInitFields;
using protocol_test::VersionKey;

constexpr const char* kAdminPassword = "client-country-secret";
const std::string kOk = "error id=0 msg=ok";

// The field `name` of the record of client `clientId` in a clientlist answer.
std::string fieldOfClient(const std::string& list, const std::string& clientId, const std::string& name) {
  std::smatch found;
  const std::regex record("(^|\\|)clid=" + clientId + " [^|\\n\\r]*");
  if (!std::regex_search(list, found, record)) return "<no record>";
  const std::string text = found[0];
  std::smatch value;
  // An empty value is written as the bare name.
  if (!std::regex_search(text, value, std::regex("(^| )" + name + "(=([^ ]*))?( |$)"))) return "<none>";
  return value[3];
}

// 127.0.0.1 (the ServerQuery session) lies in "FR", 127.0.0.2 (the voice
// client) in "DE"; the rest of 127/8 in no country.
void writeCountryDatabase(const std::filesystem::path& database, const std::filesystem::path& script) {
  std::ofstream(script) << R"(use strict; use MaxMind::DB::Writer::Tree;
my %types = (country => 'map', iso_code => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => 'Tiny-Country',
  languages => ['en'], description => { en => 'tiny' }, remove_reserved_networks => 0,
  map_key_type_callback => sub { $types{ $_[0] } });
$tree->insert_network('::127.0.0.1/128', { country => { iso_code => 'FR' } });
$tree->insert_network('::127.0.0.2/128', { country => { iso_code => 'DE' } });
open my $fh, '>:raw', $ARGV[0] or die; $tree->write_tree($fh); close $fh;
)";
  const std::string command = "perl " + script.string() + " " + database.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
}

class ClientCountryTest : public VoiceProcessTest {
 protected:
  TempDir dir;
  VersionKey key = VersionKey::make();
};

TEST_F(ClientCountryTest, EveryClientGetsTheCountryOfItsAddressAtTheJoin) {
  const auto database = dir.path() / "countries.mmdb";
  writeCountryDatabase(database, dir.path() / "write.pl");
  ASSERT_FALSE(HasFatalFailure());
  ServerProcess server(dir.path(),
                       {"serveradmin_password=" + std::string(kAdminPassword), "mmdbpath=" + database.string()},
                       {"KL3_CLIENT_VERSION_KEY=" + cryptBase64Encode(key.publicKey.data(), 32)});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitUntilRunning()) << server.out() << server.err();
  const uint16_t voicePort = server.voicePort();
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(voicePort);
  ASSERT_TRUE(ServerProcess::waitFor([&] { return serverLogs(dir.path()).find(listening) != std::string::npos; }))
      << serverLogs(dir.path());

  QuerySession query(server.queryPort());
  ASSERT_EQ(query.result(std::string("login serveradmin ") + kAdminPassword), kOk);
  ASSERT_EQ(query.result("use sid=1 client_nickname=watcher"), kOk);
  std::smatch id;
  const std::string me = query.command("whoami");
  ASSERT_TRUE(std::regex_search(me, id, std::regex("client_id=([0-9]+)"))) << me;
  const std::string queryId = id[1];

  ClientInitFields fields;
  fields.nickname = "traveller";
  auto voice = joinVoiceClient("127.0.0.2", voicePort, key, fields);
  ASSERT_TRUE(voice);
  auto stranger = joinVoiceClient("127.0.0.3", voicePort, key, [] {
    ClientInitFields f;
    f.nickname = "stranger";
    return f;
  }());
  ASSERT_TRUE(stranger);

  const std::string list = query.reply("clientlist -country");
  EXPECT_EQ(fieldOfClient(list, std::to_string(voice->clientId()), "client_country"), "DE") << list;
  EXPECT_EQ(fieldOfClient(list, std::to_string(stranger->clientId()), "client_country"), "") << list;
  EXPECT_EQ(fieldOfClient(list, queryId, "client_country"), "FR") << list;
  const std::string info = query.command("clientinfo clid=" + std::to_string(voice->clientId()));
  EXPECT_NE(info.find("client_country=DE"), std::string::npos) << info;
}

}  // namespace
