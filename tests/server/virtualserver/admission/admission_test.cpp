// Admission of voice clients on a server with its real packet handler:
// what a client sees when it joins, what others see, and the refusals that
// leave no client behind.

#include <gtest/gtest.h>

#include <optional>

#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "server/virtualserver/keys/privilege_keys.h"

namespace admission_test {
namespace {

TEST_P(AdmissionTest, JoiningClientGetsInitServerChannelListAndIsLogged) {
  if (!ready()) return;
  startServer();
  ProtocolClient& a = newClient("127.0.0.2");
  const std::string init = join(a, "alice");
  ASSERT_EQ(init.rfind("initserver ", 0), 0u) << init;
  EXPECT_EQ(field(init, "acn"), "alice");
  EXPECT_EQ(field(init, "pv"), "7");
  EXPECT_NE(a.clientId(), 0);
  EXPECT_EQ(field(init, "virtualserver_name"), server->getVariableAsString(server_prop::virtualserver_name));
  // The client's own passwords never travel back.
  EXPECT_EQ(init.find("client_server_password"), std::string::npos);
  EXPECT_TRUE(a.waitForCommand("channellist ").has_value());
  EXPECT_TRUE(a.waitForCommand("channellistfinished").has_value());

  uint64_t databaseId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    databaseId = server->chanClients()->getClient(a.clientId())->getDatabaseID();
  }
  EXPECT_EQ(log.count("client connected 'alice'(id:" + std::to_string(databaseId) + ") from " +
                      a.local().address().to_string() + ":" + std::to_string(a.local().port())),
            1u);
  EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_client_connections), 1u);
}

TEST_P(AdmissionTest, OthersInTheChannelSeeTheNewcomerAndNamesStayUnique) {
  if (!ready()) return;
  startServer();
  ProtocolClient& a = newClient("127.0.0.2");
  ASSERT_EQ(join(a, "same").rfind("initserver", 0), 0u);
  ProtocolClient& b = newClient("127.0.0.3");
  const std::string init = join(b, "same");
  ASSERT_EQ(init.rfind("initserver", 0), 0u);
  EXPECT_EQ(field(init, "acn"), "same1");

  // A's own channel view came first; the newcomer's line names B.
  std::optional<std::string> enter;
  while ((enter = a.waitForCommand("notifycliententerview")) && field(*enter, "clid") != std::to_string(b.clientId())) {
  }
  ASSERT_TRUE(enter.has_value());
  uint64_t channelId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    channelId = server->chanClients()->getDefaultChannelID();
  }
  EXPECT_EQ(field(*enter, "cfid"), "0");
  EXPECT_EQ(field(*enter, "ctid"), std::to_string(channelId));
  EXPECT_EQ(field(*enter, "reasonid"), "0");
  EXPECT_EQ(field(*enter, "clid"), std::to_string(b.clientId()));
  EXPECT_EQ(field(*enter, "client_nickname"), "same1");
}

TEST_P(AdmissionTest, RefusalsSendOneErrorAndLeaveNoClient) {
  if (!ready()) return;
  startServer();
  struct Case {
    const char* name;
    std::function<void(ClientInitFields&)> edit;
    std::function<void(VirtualServer&)> serverEdit;
    const char* id;
    const char* extra;
  };
  const std::string outdated = "3.5.0 [Build: 1500000000]";
  const std::vector<Case> cases = {
      {"outdated build", [&](ClientInitFields& f) { f.version = outdated; }, nullptr, "522", nullptr},
      {"bad signature", [](ClientInitFields& f) { f.signature = std::string(86, 'A') + "=="; }, nullptr, "525",
       nullptr},
      {"signature not base64", [](ClientInitFields& f) { f.signature = "***"; }, nullptr, "1", nullptr},
      {"modified text of 101 bytes",
       [](ClientInitFields& f) { f.version = std::string(101 - f.platform.size() - 19, 'x') + " [Build: 1700000000]"; },
       nullptr, "525", nullptr},
      {"identity level", nullptr,
       [](VirtualServer& s) { s.setVariableAsInt(server_prop::virtualserver_needed_identity_security_level, 30); },
       "519", "30"},
      {"wrong server password", [](ClientInitFields& f) { f.serverPassword = sha1Base64("wrong"); },
       [](VirtualServer& s) {
         s.setTextVariable(server_prop::virtualserver_password, s.hashWithServerKey(sha1Base64("right")));
         s.setVariableAsBool(server_prop::virtualserver_flag_password, true);
       },
       "1028", nullptr},
      {"no nickname", [](ClientInitFields& f) { f.nickname = ""; }, nullptr, "1538", nullptr},
  };
  int address = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serverEdit) {
      VirtualServerBase::ServerLock lock(*server);
      c.serverEdit(*server);
    }
    ClientInitFields fields;
    if (c.edit) c.edit(fields);
    ProtocolClient& client = newClient("127.0.0." + std::to_string(address++));
    const std::string answer = join(client, fields);
    EXPECT_EQ(field(answer, "id"), c.id) << answer;
    if (c.extra != nullptr) {
      EXPECT_EQ(field(answer, "extra_msg"), c.extra) << answer;
    }
    EXPECT_EQ(treeClientCount(), 0u);
    // Nothing more than the one error arrives.
    EXPECT_FALSE(client.waitForCommand("", 300).has_value());
    VirtualServerBase::ServerLock lock(*server);
    server->setVariableAsInt(server_prop::virtualserver_needed_identity_security_level, 8);
    server->setVariableAsBool(server_prop::virtualserver_flag_password, false);
  }
  // Only a signature that was checked and failed counts; an oversized text
  // is refused before any check.
  EXPECT_EQ(verifier->failureCount(), 1u);
}

TEST_P(AdmissionTest, OutdatedBuildNamesTheDownloadPage) {
  if (!ready()) return;
  startServer();
  ClientInitFields fields;
  fields.version = "3.5.0 [Build: 1560850140]";
  ProtocolClient& client = newClient("127.0.0.2");
  const std::string answer = join(client, fields);
  EXPECT_EQ(field(answer, "id"), "522");
  EXPECT_EQ(field(answer, "extra_msg")
                .rfind("error, your client version is too old for this server. please "
                       "download a new version from [url]",
                       0),
            0u);
}

TEST_P(AdmissionTest, VersionFloorsDependOnTheExactPlatformName) {
  if (!ready()) return;
  startServer();
  // Above the floors of the two phone platforms, below everyone else's.
  const std::string version = "3.5.0 [Build: 1559834031]";
  struct Case {
    const char* platform;
    bool admitted;
  };
  int address = 50;
  for (const Case c :
       {Case{"Android", true}, Case{"iOS", true}, Case{"android", false}, Case{"iOS ", false}, Case{"Linux", false}}) {
    ClientInitFields fields;
    fields.nickname = std::string("phone") + std::to_string(address);
    fields.platform = c.platform;
    fields.version = version;
    ProtocolClient& client = newClient("127.0.0." + std::to_string(address++));
    const std::string answer = join(client, fields);
    if (c.admitted) {
      EXPECT_EQ(answer.rfind("initserver", 0), 0u) << c.platform << " " << answer;
    } else {
      EXPECT_EQ(field(answer, "id"), "522") << c.platform << " " << answer;
    }
  }
}

TEST_P(AdmissionTest, FourthJoinWithinASecondFromOneAddressIsRefusedAsFlood) {
  if (!ready()) return;
  startServer();
  // All four finish the handshake first: only clientinit costs flood points.
  std::vector<ProtocolClient*> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(&newClient("127.0.0.20"));
    ASSERT_TRUE(four.back()->handshake());
  }
  for (int i = 0; i < 4; ++i) {
    ClientInitFields fields;
    fields.nickname = "flood" + std::to_string(i);
    four[i]->sendCommand(protocol_test::clientInitText(*four[i], versionKey, fields));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(four[i]->waitForCommand("initserver", 10000).has_value()) << i;
  const auto refused = four[3]->waitForCommand("error", 10000);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(field(*refused, "id"), "3329");
  EXPECT_EQ(field(*refused, "msg"), "connection failed, you are banned");
  EXPECT_EQ(field(*refused, "extra_msg"), "flood prevention, please try again later");
  EXPECT_EQ(treeClientCount(), 3u);
}

TEST_P(AdmissionTest, AJoinTokenIsLookedUpAsDataAndAnUnknownOneRefusesTheJoin) {
  if (!ready()) return;
  startServer();
  {
    // Guests may use keys, so the look-up itself answers.
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_TRUE(
        server->permissionManager().serverGroupAddPerm(8, getPermissionIdByName("b_virtualserver_token_use"), 1).ok());
  }
  std::string key;
  ASSERT_EQ(privilegeKeyAdd(*server, 0, 0, 6, 0, key, "", ""), ERROR_ok);
  int address = 30;
  for (const std::string token : {"\\' OR '1'='1", "' OR '1'='1", "nosuchkey"}) {
    ClientInitFields fields;
    fields.token = token;
    ProtocolClient& client = newClient("127.0.0." + std::to_string(address++));
    const std::string answer = join(client, fields);
    EXPECT_EQ(field(answer, "id"), "3840") << token << " " << answer;
    EXPECT_EQ(treeClientCount(), 0u);
  }
  // The real key still exists, and works.
  ClientInitFields fields;
  fields.token = key;
  ProtocolClient& client = newClient("127.0.0.40");
  EXPECT_EQ(join(client, fields).rfind("initserver", 0), 0u);
  VirtualServerBase::ServerLock lock(*server);
  const Client* joined = server->chanClients()->getClient(client.clientId());
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(server->permissionManager().getClientServerGroups(joined->getDatabaseID()).count(6), 1u);
}

TEST_P(AdmissionTest, ClonesOfOneIdentityAreAdmittedUpToTheCloneLimitPlusOne) {
  if (!ready()) return;
  startServer();
  struct Case {
    const char* name;
    std::optional<int32_t> limit;  // none: as the default permission set has it
    size_t admitted;               // of three connections of one identity
  };
  // The default set lets a guest connect twice; 0 allows no clone at all.
  // Rows run in this order, the grant of the guests changing between them.
  const std::vector<Case> cases = {
      {"default set", std::nullopt, 2}, {"limit 0", 0, 1}, {"limit 1", 1, 2}, {"unlimited", -1, 3}};
  int address = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.limit) grantGuests(*server, "i_client_max_clones_uid", *c.limit);
    const size_t before = treeClientCount();
    ProtocolClient* first = nullptr;
    for (size_t i = 0; i < 3; ++i) {
      // A fresh address each time: only the identity is shared.
      ProtocolClient& client = newClient("127.0.0." + std::to_string(address++));
      if (first != nullptr) {
        client.useIdentityOf(*first);
        ASSERT_EQ(client.identityText(), first->identityText());
      } else {
        first = &client;
      }
      ClientInitFields fields;
      fields.nickname = "clone" + std::to_string(address);
      const std::string answer = join(client, fields);
      if (i < c.admitted) {
        EXPECT_EQ(answer.rfind("initserver", 0), 0u) << i << " " << answer;
        continue;
      }
      EXPECT_EQ(field(answer, "id"), "521") << i << " " << answer;
      EXPECT_EQ(field(answer, "msg"), "too many clones already connected");
      EXPECT_FALSE(client.waitForCommand("", 300).has_value());
    }
    EXPECT_EQ(treeClientCount(), before + c.admitted);
  }
}

TEST_P(AdmissionTest, ReservedSlotsAreLeftToClientsAllowedToUseThem) {
  if (!ready()) return;
  startServer([](Variables& p) {
    p.setVariableAsUInt(server_prop::virtualserver_maxclients, 10);
    p.setVariableAsUInt(server_prop::virtualserver_reserved_slots, 2);
  });
  int address = 80;
  auto joinNext = [&]() -> std::pair<ProtocolClient*, std::string> {
    ProtocolClient& client = newClient("127.0.0." + std::to_string(address++));
    ClientInitFields fields;
    fields.nickname = "slot" + std::to_string(address);
    return {&client, join(client, fields)};
  };
  auto expectFull = [&](const std::string& answer) {
    EXPECT_EQ(field(answer, "id"), "1027") << answer;
    EXPECT_EQ(field(answer, "msg"), "server maxclient reached");
  };
  std::vector<ProtocolClient*> normal;
  for (int i = 0; i < 8; ++i) {
    auto [client, answer] = joinNext();
    ASSERT_EQ(answer.rfind("initserver", 0), 0u) << i << " " << answer;
    normal.push_back(client);
  }
  // Eight in: the two slots left are reserved.
  expectFull(joinNext().second);
  EXPECT_EQ(treeClientCount(), 8u);

  grantGuests(*server, "b_client_use_reserved_slot", 1);
  for (int i = 0; i < 2; ++i) {
    const std::string answer = joinNext().second;
    EXPECT_EQ(answer.rfind("initserver", 0), 0u) << i << " " << answer;
  }
  EXPECT_EQ(treeClientCount(), 10u);
  expectFull(joinNext().second);
  EXPECT_EQ(treeClientCount(), 10u);

  // A client of an unreserved slot leaves: one reserved-slot holder moves up
  // into its slot, so one reserved slot is free again.
  {
    VirtualServerBase::ServerLock lock(*server);
    ASSERT_EQ(server->admission().clientDisconnect(3, "reasonmsg=connection\\slost", normal.front()->clientId(),
                                                   {.skipSelf = true}),
              ERROR_ok);
  }
  EXPECT_EQ(treeClientCount(), 9u);
  const std::string answer = joinNext().second;
  EXPECT_EQ(answer.rfind("initserver", 0), 0u) << answer;
  EXPECT_EQ(treeClientCount(), 10u);
}

// A refused join gives back only the reserved slot it took itself, so the
// count of reserved slots in use stays true: two refused joins on a full
// server leave both holders counted, and a third reserved-slot user is still
// refused once a slot opens but both reserved ones are taken.
TEST_P(AdmissionTest, ARefusedJoinGivesBackOnlyTheReservedSlotItTook) {
  if (!ready()) return;
  startServer([](Variables& p) {
    p.setVariableAsUInt(server_prop::virtualserver_maxclients, 10);
    p.setVariableAsUInt(server_prop::virtualserver_reserved_slots, 2);
  });
  int address = 120;
  auto joinNext = [&](const std::string& password = "") {
    ProtocolClient& client = newClient("127.0.0." + std::to_string(address++));
    ClientInitFields fields;
    fields.nickname = "taker" + std::to_string(address);
    if (!password.empty()) fields.serverPassword = sha1Base64(password);
    return join(client, fields);
  };
  std::vector<uint16_t> unreserved;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(joinNext().rfind("initserver", 0), 0u) << i;
    unreserved.push_back(clients.back()->clientId());
  }
  grantGuests(*server, "b_client_use_reserved_slot", 1);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(joinNext().rfind("initserver", 0), 0u) << i;

  // Refused on a full server: they took no slot and give none back.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(field(joinNext(), "id"), "1027") << i;
  {
    VirtualServerBase::ServerLock lock(*server);
    server->setVariableAsUInt(server_prop::virtualserver_maxclients, 11);
  }
  // One free slot, but it is one of the two reserved ones, both in use.
  EXPECT_EQ(field(joinNext(), "id"), "1027");
  EXPECT_EQ(treeClientCount(), 10u);

  // An unreserved client leaves: a holder moves up into its slot, so one
  // reserved slot is free. A join that takes it and is then refused for a
  // wrong password gives it back for the next one.
  {
    VirtualServerBase::ServerLock lock(*server);
    ASSERT_EQ(
        server->admission().clientDisconnect(3, "reasonmsg=connection\\slost", unreserved.front(), {.skipSelf = true}),
        ERROR_ok);
    server->setTextVariable(server_prop::virtualserver_password, server->hashWithServerKey(sha1Base64("right")));
    server->setVariableAsBool(server_prop::virtualserver_flag_password, true);
  }
  EXPECT_EQ(field(joinNext("wrong"), "id"), "1028");
  EXPECT_EQ(joinNext("right").rfind("initserver", 0), 0u);
  EXPECT_EQ(treeClientCount(), 10u);
  EXPECT_EQ(field(joinNext("right"), "id"), "1027");
}

TEST_P(AdmissionTest, NoSlotsAtAllRefusesWithTheHostMessageOnlyInModalMode) {
  if (!ready()) return;
  startServer([](Variables& p) {
    p.setVariableAsUInt(server_prop::virtualserver_maxclients, 0);
    p.setTextVariable(server_prop::virtualserver_hostmessage, "closed for maintenance");
  });
  struct Case {
    uint32_t mode;
    const char* id;
    const char* extra;
  };
  int address = 100;
  for (const Case c : {Case{3, "1036", "closed for maintenance"}, Case{2, "1027", "<none>"}}) {
    SCOPED_TRACE(c.mode);
    {
      VirtualServerBase::ServerLock lock(*server);
      server->setVariableAsUInt(server_prop::virtualserver_hostmessage_mode, c.mode);
    }
    ProtocolClient& client = newClient("127.0.0." + std::to_string(address++));
    const std::string answer = join(client, "modal");
    EXPECT_EQ(field(answer, "id"), c.id) << answer;
    EXPECT_EQ(field(answer, "extra_msg"), c.extra) << answer;
    EXPECT_FALSE(client.waitForCommand("", 300).has_value());
    EXPECT_EQ(treeClientCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AdmissionTest, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
}  // namespace admission_test
