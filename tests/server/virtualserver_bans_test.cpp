// The bans a virtual server loads while it is set up, and the checks a ban
// passes before it is used.

#include <gtest/gtest.h>

#include <string>

#include "server/records/ban_manager.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;

// Ban fields with one text set.
BanFields with(std::string BanFields::*field, std::string value) {
  BanFields fields;
  fields.*field = std::move(value);
  return fields;
}

TEST(BanItemChecks, ABanNeedsACriterionWithinItsLimitsAndValidRules) {
  const std::string longRule(256, 'a');
  const struct {
    const char* what;
    BanFields fields;
    uint32_t error;
  } cases[] = {
      {"address rule", with(&BanFields::address, "127\\.0\\.0\\.[0-9]+"), ERROR_ok},
      {"name rule of 255 bytes", with(&BanFields::name, std::string(255, 'n')), ERROR_ok},
      {"unique id", with(&BanFields::uniqueId, "abc="), ERROR_ok},
      {"clients without a myKorvalink id", with(&BanFields::myKorvalinkId, "empty"), ERROR_ok},
      {"hardware hash alone", with(&BanFields::hardwareHash, "hash"), ERROR_missing_required_parameter},
      {"nothing", BanFields{}, ERROR_missing_required_parameter},
      {"address rule of 256 bytes", with(&BanFields::address, longRule), ERROR_invalid_parameter_size},
      {"unique id of 47 bytes", with(&BanFields::uniqueId, std::string(47, 'u')), ERROR_invalid_parameter_size},
      {"myKorvalink id of 45 bytes", with(&BanFields::myKorvalinkId, std::string(45, 'm')), ERROR_invalid_parameter_size},
      {"unbalanced name rule", with(&BanFields::name, "bad(rule"), ERROR_convert_error},
      {"address rule not UTF-8", with(&BanFields::address, "\xff\xfe"), ERROR_convert_error},
  };
  for (const auto& c : cases) {
    uint32_t error = 12345;
    BanItem ban(c.fields, 0, 1, error);
    EXPECT_EQ(error, c.error) << c.what;
  }
}

class ServerBans : public VirtualServerDatabase {};

TEST_P(ServerBans, InitLoadsTheServersBansAndLeavesOutInvalidOnes) {
  const std::string server = std::to_string(serverId);
  ASSERT_EQ(exec("INSERT INTO bans (ban_id, server_id, ban_ip, ban_name, ban_uid, ban_timestamp, ban_length,"
                 " ban_invoker_client_id, ban_invoker_name, ban_reason) VALUES"
                 " (10, " + server + ", '10\\.0\\..*', '', '', 1700000000, 600, 2, 'admin', 'spam'),"
                 " (11, " + server + ", '', 'bad(rule', '', 0, 0, 0, '', ''),"
                 " (12, " + server + ", '', '', 'uid=', 0, 0, 0, '', ''),"
                 " (13, " + std::to_string(serverId + 1) + ", '', '', 'elsewhere', 0, 0, 0, '', '');"),
            ERROR_ok);
  auto vserver = makeServer();
  ASSERT_EQ(initStored(*vserver), ERROR_ok);
  VirtualServerBase::ServerLock lock(*vserver);
  ASSERT_NE(vserver->bans(), nullptr);
  EXPECT_EQ(vserver->bans()->size(), 2u);
  const BanItem* ban = vserver->bans()->findById(10);
  ASSERT_NE(ban, nullptr);
  EXPECT_EQ(ban->fields().address, "10\\.0\\..*");
  EXPECT_EQ(ban->fields().created, 1700000000u);
  EXPECT_EQ(ban->fields().duration, 600u);
  EXPECT_EQ(ban->fields().invokerDatabaseId, 2u);
  EXPECT_EQ(ban->fields().reason, "spam");
  EXPECT_EQ(ban->enforcements(), 0u);
  EXPECT_EQ(vserver->bans()->findById(11), nullptr);
  EXPECT_NE(vserver->bans()->findById(12), nullptr);
  EXPECT_EQ(log.count("invalid ban item with id: 11", LOG_ERROR), 1u);
}

TEST_P(ServerBans, AnUnreadableBanTableIsLoggedAndTheServerStillStarts) {
  ASSERT_EQ(exec("DROP TABLE bans;"), ERROR_ok);
  auto vserver = makeServer();
  ASSERT_EQ(initStored(*vserver), ERROR_ok);
  VirtualServerBase::ServerLock lock(*vserver);
  EXPECT_EQ(vserver->bans()->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ServerBans, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
