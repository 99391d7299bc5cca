/*
 * Carries query sessions across a server replacement in two steps, one before the stop and one
 * after the restart. The first copies what is needed to rejoin out of the client entries, since
 * those do not outlast the old server. The second works from these copies and the transports'
 * current ids, joins each session anew and repeats its registrations under the new client id. The
 * transport pointers are not owned here, so they must still be valid when the second step runs.
 */
#include "server/commands/deploy_sessions.h"

#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"
#include "log/log.h"
#include "server/commands/query_sessions.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_kl3.h"

std::vector<DeploySession> noteDeploySessions(VirtualServer& server) {
  std::vector<DeploySession> sessions;
  std::vector<uint16_t> clientIds;
  {
    // Client entries are reached by pointer, so everything needed from them is copied before this
    // scope ends.
    VirtualServerBase::ServerLock lock(server);
    for (uint16_t clientId : server.onlineClientIds()) {
      const OnlineClient* client = server.getClient(clientId);
      if (client == nullptr || !client->isQuery || client->transmission == nullptr) continue;
      DeploySession session;
      session.receive = client->transmission;
      session.connectionId = client->connectionId;
      session.nickname = client->nickname;
      session.notifyKinds = server.untargetedNotifyKinds(clientId);
      sessions.push_back(std::move(session));
      // Kept parallel to sessions: index i in both lists is the same client, which the address
      // lookup below relies on.
      clientIds.push_back(clientId);
    }
  }
  // The address comes from the transport, asked without the server's lock.
  for (size_t i = 0; i < sessions.size(); ++i)
    sessions[i].peer =
        PeerEndpoint(sessions[i].receive->getRemoteEndpoint(server.getServerID(), clientIds[i]).second, 0);
  return sessions;
}

void returnDeploySessions(ServerParser& parser, uint64_t serverId, const std::vector<DeploySession>& sessions,
                          bool running, const TransmissionReceiveBase* invoker, uint64_t invokerConnection,
                          uint16_t& invokerClientId) {
  // Cleared first, so the caller reads 0 on every path where the invoker is not rejoined.
  invokerClientId = 0;
  std::shared_ptr<VirtualServer> server = running ? parser.manager().getServer(serverId) : nullptr;
  for (const DeploySession& session : sessions) {
    TransmissionReceiveBase& receive = *session.receive;
    // For server 3, a session at server 3 with client 0 is rejoined; one at server 5, or at server
    // 3 with client 12, is skipped.
    if (receive.getServerID(session.connectionId) != serverId || receive.getClientID(session.connectionId) != 0)
      continue;
    uint16_t clientId = 0;
    const ResultCode code =
        server ? joinServer(parser, receive, session.connectionId, session.peer, serverId, session.nickname, clientId)
               : ERROR_invalid_serverid;
    if (code != ERROR_ok) {
      // Without a server every session fails for the same reason, so only a refused join is
      // logged.
      if (server)
        logMessage(
            "a session could not return to virtualserver " + std::to_string(serverId) + ": " + getErrorMessage(code),
            LOG_WARNING, "ServerParser", 0);
      // Otherwise the session would go on pointing at a server where it has no client.
      receive.setServerID(0, session.connectionId);
      continue;
    }
    // The server is not null here: a null one gave ERROR_invalid_serverid and left through the
    // continue above.
    for (uint32_t kind : session.notifyKinds) server->registerServerNotify(kind, clientId, 0);
    // Both parts must match, since ids on a transport are looked up per connection.
    if (&receive == invoker && session.connectionId == invokerConnection) invokerClientId = clientId;
  }
}
