// Creating, loading, starting and stopping a VirtualServer.

#include <string>
#include <utility>
#include <vector>

#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/net/delivery_scope.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "server/database/custom_database.h"
#include "server/host/server_status.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/records/temporary_passwords.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Deleter of the shared reference made by VirtualServer::create.
void destroyVirtualServer(VirtualServer* server) {
  // The last reference may go on a UDP thread (a voice packet routed while
  // the manager drops the server). The stop waits there for other threads'
  // deliveries to its sockets and for a running timer pass, and the teardown
  // writes the log and frees the server's tables: the server's worker
  // threads do it, not the UDP thread whose datagrams would wait behind it.
  runOffUdpThread(server->strand().get_inner_executor().context(), [server] {
    server->stop();
    delete server;
  });
}

}  // namespace

std::shared_ptr<VirtualServer> VirtualServer::create(boost::asio::io_context& io, uint64_t serverId,
                                                     const Variables& properties, ServerServices* manager,
                                                     uint32_t voicePort,
                                                     std::unique_ptr<VirtualServerPacketHandler> packetHandler) {
  std::shared_ptr<VirtualServer> server(
      new VirtualServer(io, serverId, properties, manager, voicePort, std::move(packetHandler)), destroyVirtualServer);
  server->m_Self = server;
  return server;
}

ResultCode VirtualServer::loadServerData() {
  if (g_customDatabase != nullptr) g_customDatabase->flushAsync(getServerID());
  ResultCode error = createFileTransferDirectories(0);
  if (error != ERROR_ok) return error;

  ServerLock lock(*this);
  error = loadServerProperties();
  if (error == ERROR_database_empty_result_set) {
    setVariableAsUInt(server_prop::virtualserver_port, voicePort());
    setTextVariable(server_prop::virtualserver_machine_id,
                    MultiPurposeSingleton::instance().getStartParameterString(start_param::machine_id));
  } else if (error != ERROR_ok) {
    return error;
  }
  std::vector<TemporaryPassword> passwords;
  if ((error = loadTemporaryPasswords(getServerID(), passwords)) != ERROR_ok) return error;
  // Records hashed under another key (the key pair was replaced) stay in
  // the database but can never match, so they are left out here.
  records().temporaryPasswords().clear();
  for (TemporaryPassword& password : records().dropStaleTemporaryPasswords(std::move(passwords))) {
    std::string hash = password.hash;
    records().temporaryPasswords().emplace(std::move(hash), std::move(password));
  }
  setTextVariable(server_prop::virtualserver_filebase,
                  CustomFileHelpers::toForwardSlashes(getVariableAsString(server_prop::virtualserver_filebase)));
  return ERROR_ok;
}

ResultCode VirtualServer::start(std::unique_ptr<VirtualServerPacketHandler> packetHandler) {
  std::shared_ptr<VirtualServerPacketHandler> replaced;
  {
    ServerLock lock(*this);
    if (getServerStatus(getServerID()) != SERVER_STATUS_ONLINE_VIRTUAL) {
      return ERROR_server_got_an_invalid_status_for_this_operation;
    }
    replaced = adoptPacketHandler(std::move(packetHandler));
    attachPacketHandler();
  }
  // The handler's socket and timer locks come before the ServerLock.
  if (replaced) replaced->stop();
  replaced.reset();
  const ResultCode error = startListening();
  if (error != ERROR_ok) {
    releasePacketHandler();
    setServerStatus(getServerID(), SERVER_STATUS_ONLINE_VIRTUAL);
    return error;
  }
  setServerStatus(getServerID(), SERVER_STATUS_ONLINE);
  return ERROR_ok;
}

void VirtualServer::stop() {
  VirtualServerBase::stop();
  if (g_customDatabase != nullptr) g_customDatabase->flushAsync(getServerID());
}
