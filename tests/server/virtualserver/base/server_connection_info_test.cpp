// The server's own connection information: who may ask for it, the form a
// voice and a ServerQuery client receive, the file-transfer figures and the
// traffic of the voice port.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/text/parameter_parser.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "server/virtualserver/file_service_server_fixture.h"
#include "server/virtualserver/permissions/permission_operations.h"

namespace {

// Both fixtures below use this name, although the second lives in another namespace: a name in an
// unnamed namespace at file scope is visible in the rest of the file.
constexpr const char* kViewRight = "b_virtualserver_connectioninfo_view";

class ServerConnectionInfo : public vstest::FileServiceServer {
 protected:
  // The default group grants the right; taken from it, only a client's own
  // grant counts.
  void SetUp() override {
    FileServiceServer::SetUp();
    // Without a ready fixture `server` must not be dereferenced. Returning from SetUp does not by
    // itself stop the test body, so each test asks ready() again.
    if (!ready()) return;
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_TRUE(server->permissionManager()
                    .serverGroupDelPerm(server->getVariableAsUInt64(server_prop::virtualserver_default_server_group),
                                        static_cast<int32_t>(getPermissionIdByName(kViewRight)))
                    .ok());
  }
};

TEST_P(ServerConnectionInfo, OnlyClientsWithTheRightGetTheFigures) {
  if (!ready()) return;
  const uint16_t without = addClient({});
  const ResultCode refused = server->sendServerConnectionInfo(without);
  EXPECT_EQ(refused, ERROR_insufficient_client_permissions);
  // The refusal carries a numeric permission id. Turning it back into a name shows that the client
  // is told about the very right it lacks.
  EXPECT_EQ(getPermissionName(refused.refusedPermission()), kViewRight);
  EXPECT_EQ(server->sendServerConnectionInfo(0), ERROR_invalid_clientid);
  EXPECT_EQ(server->sendServerConnectionInfo(999), ERROR_invalid_clientid);
  // Covers all three refused calls: none may leave a partial answer.
  EXPECT_TRUE(receive.texts().empty());

  // A ServerQuery client gets the fields alone; without a voice packet
  // handler that counts, the traffic is all 0.
  ASSERT_EQ(server->sendServerConnectionInfo(addClient({kViewRight})), ERROR_ok);
  ASSERT_EQ(receive.texts().size(), 1u);
  // Only the connected time, packet loss and ping may vary; the other fields must be 0.
  // regex_match has to cover the whole text, so a command name in front or a further field at the
  // end would fail, and so would another order.
  const std::regex queryForm(
      "connection_filetransfer_bandwidth_sent=0 connection_filetransfer_bandwidth_received=0 "
      "connection_filetransfer_bytes_sent_total=0 connection_filetransfer_bytes_received_total=0 "
      "connection_packets_sent_total=0 connection_bytes_sent_total=0 connection_packets_received_total=0 "
      "connection_bytes_received_total=0 connection_bandwidth_sent_last_second_total=0 "
      "connection_bandwidth_sent_last_minute_total=0 connection_bandwidth_received_last_second_total=0 "
      "connection_bandwidth_received_last_minute_total=0 connection_connected_time=[0-9]+ "
      "connection_packetloss_total=[0-9.]+ connection_ping=[0-9.]+");
  EXPECT_TRUE(std::regex_match(receive.texts()[0], queryForm)) << receive.texts()[0];

  // A voice client gets the same as a notification.
  receive.clear();
  ASSERT_EQ(server->sendServerConnectionInfo(addClient({kViewRight}, false)), ERROR_ok);
  ASSERT_EQ(receive.texts().size(), 1u);
  EXPECT_EQ(receive.texts()[0].rfind("notifyserverconnectioninfo connection_filetransfer_bandwidth_sent=0 ", 0), 0u)
      << receive.texts()[0];
}

TEST_P(ServerConnectionInfo, AServerTheFileServiceDoesNotKnowHasNoFigures) {
  if (!ready()) return;
  // The viewer has the right, so the error cannot come from the permission check. It is added
  // while the file service still knows the server.
  const uint16_t viewer = addClient({kViewRight});
  manager->fileManager()->removeVirtualServer(serverId);
  EXPECT_EQ(server->sendServerConnectionInfo(viewer), ERROR_invalid_server_connection_handler_id);
  EXPECT_TRUE(receive.texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ServerConnectionInfo, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace

namespace admission_test {
namespace {

// Reads one numeric field of a command. A missing field yields 0, so the checks below for more
// than 0 fail for an absent counter as well as for an idle one. A value that does not start with a
// number makes stoull throw.
uint64_t numberField(const std::string& command, const std::string& name) {
  ParameterParser p;
  p.parseString(command);
  return p.hasParameter(name) ? std::stoull(p.getStringOnce(name)) : 0;
}

class VoiceServerConnectionInfo : public AdmissionTest {};

TEST_P(VoiceServerConnectionInfo, AJoinedClientSeesTheTrafficOfTheVoicePort) {
  if (!ready()) return;
  startServer();
  ProtocolClient& client = newClient("127.0.0.2");
  const std::string answer = join(client, "alice");
  ASSERT_EQ(answer.rfind("initserver", 0), 0u) << answer;
  // The client learns its own id from the login answer, so the prefix is checked before the field
  // is read.
  const auto clientId = static_cast<uint16_t>(numberField(answer, "aclid"));
  // The end marker of the channel list shows that the login data has arrived, so the test goes on
  // with a fully joined client.
  ASSERT_TRUE(client.waitForCommand("channellistfinished").has_value());

  const auto right = static_cast<int32_t>(getPermissionIdByName(kViewRight));
  const uint64_t defaultGroup = server->getVariableAsUInt64(server_prop::virtualserver_default_server_group);
  {
    VirtualServerBase::ServerLock lock(*server);
    // The right is first removed from the default group and then given back. The same connected
    // client is refused and later served, so a changed right counts without a new login. Each
    // change holds the lock only in its own block, which ends before the request is sent.
    EXPECT_TRUE(server->permissionManager().serverGroupDelPerm(defaultGroup, right).ok());
  }
  EXPECT_EQ(server->sendServerConnectionInfo(clientId), ERROR_insufficient_client_permissions);
  {
    VirtualServerBase::ServerLock lock(*server);
    ASSERT_EQ(server->permissionManager().serverGroupAddPerm(defaultGroup, right, 1), ERROR_ok);
  }
  // The handler folds its counters once a second.
  advance(1100);
  ASSERT_EQ(server->sendServerConnectionInfo(clientId), ERROR_ok);
  const auto info = client.waitForCommand("notifyserverconnectioninfo");
  ASSERT_TRUE(info.has_value());
  // Exact counts would depend on the packets of the login, so the test only asks for some traffic
  // in each direction.
  EXPECT_GT(numberField(*info, "connection_packets_received_total"), 0u) << *info;
  EXPECT_GT(numberField(*info, "connection_bytes_sent_total"), 0u) << *info;
  // No file-transfer service runs here: no file-transfer fields.
  EXPECT_EQ(info->find("connection_filetransfer_"), std::string::npos) << *info;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, VoiceServerConnectionInfo, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
}  // namespace admission_test
