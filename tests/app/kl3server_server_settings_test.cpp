// End-to-end on each database back end: the values serveredit refuses even
// with every right, and the stored port of an edit that is refused later.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "database_server_fixture.h"

namespace {

using namespace dbserver;

class ServerSettings : public DatabaseServerTest {};

// The whole answer is compared, so the words stay in their escaped form (\s for a space) and the
// closing newline and carriage return count too.
const std::string kInvalidParameter = "error id=1538 msg=invalid\\sparameter\n\r";

// The id of the first group of `type` in a servergrouplist answer.
std::string groupOfType(const std::string& list, int type) {
  std::smatch found;
  // Records are separated by '|', so [^|]* keeps the id and the type within one record; otherwise
  // the first sgid could pair with a later group's type. The closing alternatives stop type 1 from
  // matching type=10.
  const std::regex record("sgid=(\\d+) [^|]* type=" + std::to_string(type) + "( |\\||\n)");
  return std::regex_search(list, found, record) ? found[1].str() : "<none>";
}

TEST_P(ServerSettings, ValuesNoRightCanMakeValid) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string maxClients = fieldOf(admin->command("serverinfo"), "virtualserver_maxclients");
  const std::string groups = admin->command("servergrouplist");
  ASSERT_EQ(resultLine(groups), kOk) << groups;
  // The cases run in order against one server, so each accepted edit stays in force for those
  // after it. The limits are tried from both sides: with 32 clients at most, 32 reserved slots
  // pass and 33 do not.
  const struct {
    std::string edit, result;
  } cases[] = {
      {"virtualserver_reserved_slots=" + maxClients, kOk},
      {"virtualserver_reserved_slots=" + std::to_string(std::stoul(maxClients) + 1), kInvalidParameter},
      {"virtualserver_priority_speaker_dimm_modificator=-40", kOk},
      {"virtualserver_priority_speaker_dimm_modificator=0", kOk},
      {"virtualserver_priority_speaker_dimm_modificator=-41", kInvalidParameter},
      {"virtualserver_priority_speaker_dimm_modificator=1", kInvalidParameter},
      {"virtualserver_default_server_group=" + groupOfType(groups, 0), "error id=2560 msg=invalid\\sgroup\\sID\n\r"},
      {"virtualserver_default_server_group=" + groupOfType(groups, 2), "error id=2560 msg=invalid\\sgroup\\sID\n\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(admin->command("serveredit " + c.edit), c.result) << c.edit;
  const std::string info = admin->command("serverinfo");
  // The last accepted values must remain: the modificator went to -40, then 0, and the refused -41
  // and 1 left it there.
  EXPECT_EQ(fieldOf(info, "virtualserver_reserved_slots"), maxClients);
  EXPECT_EQ(fieldOf(info, "virtualserver_priority_speaker_dimm_modificator"), "0.0000") << info;
}

TEST_P(ServerSettings, PortEditsStoreOnlyWhenTheWholeEditPasses) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string port = fieldOf(admin->command("serverinfo"), "virtualserver_port");
  // Storing the same port again modifies no row, which is still success.
  EXPECT_EQ(admin->command("serveredit virtualserver_port=" + port), kOk);
  const std::string other = std::to_string(std::stoul(port) + 7);
  // The valid port stands before the refused interval, so storing each value as it is read would
  // already have changed the port.
  EXPECT_EQ(admin->command("serveredit virtualserver_port=" + other + " virtualserver_hostbanner_gfx_interval=59"),
            "error id=1541 msg=invalid\\sparameter\\ssize\n\r");
  EXPECT_EQ(fieldOf(admin->command("serverinfo"), "virtualserver_port"), port);
  EXPECT_EQ(fieldOf(admin->command("serverlist"), "virtualserver_port"), port);
}

KL3_ON_EVERY_DATABASE(ServerSettings);

}  // namespace
