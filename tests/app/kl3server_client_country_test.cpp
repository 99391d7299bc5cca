// End-to-end: a client's country comes from its address when it joins, for a
// voice client and for a ServerQuery session alike. The server reads a tiny
// country database that places the test's loopback addresses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "query_answer.h"
#include "voice_server_fixture.h"

namespace {

// The field `name` of the record of client `clientId` in a clientlist answer
// (an empty value is written as the bare name).
std::string fieldOfClient(const std::string& list, const std::string& clientId, const std::string& name) {
  return query_answer::unescapedFieldOf(query_answer::recordOf(list, "clid", clientId), name);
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

class ClientCountryTest : public VoiceServerTest {};

TEST_F(ClientCountryTest, EveryClientGetsTheCountryOfItsAddressAtTheJoin) {
  const auto countries = dir.path() / "countries.mmdb";
  writeCountryDatabase(countries, dir.path() / "write.pl");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(startServer({"mmdbpath=" + countries.string()}));

  auto query = adminSessionAs("watcher");
  const std::string queryId = query_answer::fieldOf(query->command("whoami"), "client_id");
  ASSERT_NE(queryId, "<none>");

  auto voice = joinAs("127.0.0.2", "traveller");
  ASSERT_TRUE(voice);
  auto stranger = joinAs("127.0.0.3", "stranger");
  ASSERT_TRUE(stranger);

  const std::string list = query->reply("clientlist -country");
  EXPECT_EQ(fieldOfClient(list, std::to_string(voice->clientId()), "client_country"), "DE") << list;
  EXPECT_EQ(fieldOfClient(list, std::to_string(stranger->clientId()), "client_country"), "") << list;
  EXPECT_EQ(fieldOfClient(list, queryId, "client_country"), "FR") << list;
  const std::string info = query->command("clientinfo clid=" + std::to_string(voice->clientId()));
  EXPECT_NE(info.find("client_country=DE"), std::string::npos) << info;
}

}  // namespace
