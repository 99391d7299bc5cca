// End-to-end on each database back end: what edits of clients store. An
// offline client entry takes a new nickname and description from
// clientdbedit; a ServerQuery session's description set with clientedit is
// kept with its identity, while the name it gives itself with clientupdate
// is its own for the session.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database_server_fixture.h"

namespace {

using dbserver::DatabaseServerTest;
using dbserver::dataOf;
using dbserver::fieldOf;
using dbserver::kOk;
using dbserver::resultLine;

class ClientEntriesTest : public DatabaseServerTest {
 protected:
  // A stored client of server 1 that is not online.
  std::string offlineEntry() {
    const std::string list = admin->command("clientdblist");
    EXPECT_EQ(resultLine(list), kOk) << list;
    return fieldOf(list, "cldbid");
  }
};

TEST_P(ClientEntriesTest, AnOfflineEntryTakesANewNicknameAndDescription) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string entry = offlineEntry();
  ASSERT_NE(entry, "<none>");
  const std::string edit = "clientdbedit cldbid=" + entry + " ";

  struct Case {
    std::string parameters;
    std::string result;
    std::string nickname;  // stored afterwards
    std::string description;
  };
  const std::string start = fieldOf(admin->command("clientdbinfo cldbid=" + entry), "client_nickname");
  const Case cases[] = {
      {"client_description=first client_nickname=Renamed", kOk, "Renamed", "first"},
      // Quotes and backslashes are plain characters of the stored name.
      {"client_description=second client_nickname=o'neil\\\\x", kOk, "o'neil\\\\x", "second"},
      {"client_nickname=ab client_description=third", "error id=1541 msg=invalid\\sparameter\\ssize\n\r", "o'neil\\\\x",
       "second"},
      {"client_description=fourth client_nickname=n x=1", "error id=1537 msg=invalid\\sparameter\\scount\n\r",
       "o'neil\\\\x", "second"},
      // The description alone leaves the name.
      {"client_description=fifth", kOk, "o'neil\\\\x", "fifth"},
      // Surrounding blanks are not part of a name.
      {"client_description=sixth client_nickname=\\s\\sSpaced\\s", kOk, "Spaced", "sixth"},
  };
  ASSERT_NE(start, "Renamed");
  for (const Case& c : cases) {
    EXPECT_EQ(admin->command(edit + c.parameters), c.result) << c.parameters;
    const std::string info = admin->command("clientdbinfo cldbid=" + entry);
    EXPECT_EQ(fieldOf(info, "client_nickname"), c.nickname) << c.parameters << "\n" << info;
    EXPECT_EQ(fieldOf(info, "client_description"), c.description) << c.parameters << "\n" << info;
  }
  // The list and the search read the stored row.
  const std::string list = admin->command("clientdblist");
  EXPECT_NE(list.find("cldbid=" + entry + " "), std::string::npos) << list;
  EXPECT_EQ(fieldOf(list.substr(list.find("cldbid=" + entry + " ")), "client_nickname"), "Spaced") << list;
  EXPECT_EQ(admin->command("clientdbfind pattern=Spaced"), "cldbid=" + entry + "\n\r" + kOk);
}

TEST_P(ClientEntriesTest, ASessionsDescriptionIsKeptAndItsNameIsItsOwn) {
  ASSERT_EQ(admin->command("use sid=1"), kOk);
  const std::string entry = offlineEntry();
  ASSERT_NE(entry, "<none>");
  const std::string stored = fieldOf(admin->command("clientdbinfo cldbid=" + entry), "client_nickname");
  const std::string uniqueId = fieldOf(admin->command("clientdbinfo cldbid=" + entry), "client_unique_identifier");
  // Guests may select a server over ServerQuery here.
  const std::string guests = fieldOf(admin->command("instanceinfo"), "serverinstance_guest_serverquery_group");
  ASSERT_EQ(admin->command("servergroupaddperm sgid=" + guests +
                           " permsid=b_virtualserver_select permvalue=1 permnegated=0 permskip=0"),
            kOk);
  const std::string login = admin->command("queryloginadd client_login_name=keeper cldbid=" + entry);
  ASSERT_EQ(resultLine(login), kOk) << login;
  const std::string password = fieldOf(login, "client_login_password");

  // A session of a login of this server's entry.
  const auto session = [&](const std::string& nickname) {
    auto line = std::make_unique<QueryLine>(server->queryPort());
    EXPECT_EQ(line->command("login keeper " + password), kOk);
    EXPECT_EQ(line->command("use sid=1 client_nickname=" + nickname), kOk);
    return line;
  };
  auto keeper = session("keeper");
  const std::string clientId = fieldOf(keeper->command("whoami"), "client_id");
  ASSERT_EQ(keeper->command("clientupdate client_nickname=renamed\\skeeper client_away=1"), kOk);
  EXPECT_EQ(fieldOf(keeper->command("whoami"), "client_nickname"), "renamed\\skeeper");
  ASSERT_EQ(admin->command("clientedit clid=" + clientId + " client_description=reads\\sthe\\slogs"), kOk);
  const std::string info = admin->command("clientinfo clid=" + clientId);
  EXPECT_EQ(fieldOf(info, "client_nickname"), "renamed\\skeeper") << info;
  EXPECT_EQ(fieldOf(info, "client_description"), "reads\\sthe\\slogs") << info;
  EXPECT_EQ(fieldOf(info, "client_away"), "1") << info;
  EXPECT_EQ(dataOf(admin->command("clientgetuidfromclid clid=" + clientId)),
            "clid=" + clientId + " cluid=" + uniqueId + " nickname=renamed\\skeeper myklid");

  // A channel group given to the identity reaches its session.
  const std::string defaultGroup = fieldOf(admin->command("serverinfo"), "virtualserver_default_channel_group");
  const std::string channel = fieldOf(info, "cid");
  std::string group;
  const std::string groups = admin->command("channelgrouplist");
  for (size_t at = groups.find("cgid="); at != std::string::npos && group.empty(); at = groups.find("cgid=", at + 1)) {
    const std::string record = groups.substr(at, groups.find_first_of("|\n", at) - at);
    if (fieldOf(record, "type") == "1" && fieldOf(record, "cgid") != defaultGroup) group = fieldOf(record, "cgid");
  }
  ASSERT_FALSE(group.empty()) << groups;
  ASSERT_EQ(admin->command("setclientchannelgroup cgid=" + group + " cid=" + channel + " cldbid=" + entry), kOk);
  EXPECT_EQ(fieldOf(admin->command("clientinfo clid=" + clientId), "client_channel_group_id"), group);

  // The description is the identity's, the name the session's.
  const std::string row = admin->command("clientdbinfo cldbid=" + entry);
  EXPECT_EQ(fieldOf(row, "client_description"), "reads\\sthe\\slogs") << row;
  EXPECT_EQ(fieldOf(row, "client_nickname"), stored) << row;
  auto second = session("second");
  const std::string secondId = fieldOf(second->command("whoami"), "client_id");
  const std::string secondInfo = admin->command("clientinfo clid=" + secondId);
  EXPECT_EQ(fieldOf(secondInfo, "client_description"), "reads\\sthe\\slogs") << secondInfo;
  EXPECT_EQ(fieldOf(secondInfo, "client_away"), "0") << secondInfo;
}

KL3_ON_EVERY_DATABASE(ClientEntriesTest);

}  // namespace
