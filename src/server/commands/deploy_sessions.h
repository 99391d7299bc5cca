#pragma once
// The ServerQuery sessions on a server that a deploy replaces: noted before
// the server stops, left pointing at it while it is down (the stop keeps
// their server id, see VirtualServerBase::disconnectAllClients), and given a
// client on it again once it runs, with the new contents or, after a failed
// deploy, the old ones. What they registered for without a target (server
// events, every channel) they are registered for again.
//
// Threads: the deploy's thread; no server lock held by the caller.

#include <cstdint>
#include <string>
#include <vector>

#include "common/packet/endpoint.h"

class ServerParser;
class TransmissionReceiveBase;
class VirtualServer;

struct DeploySession {
  TransmissionReceiveBase* receive = nullptr;
  uint64_t connectionId = 0;
  PeerEndpoint peer;
  std::string nickname;
  std::vector<uint32_t> notifyKinds;
};

std::vector<DeploySession> noteDeploySessions(VirtualServer& server);

// Each session that still points at the server without a client gets one
// again (a session that selected another server meanwhile, or left, is left
// alone). With `running` false, the server could not be brought back: the
// sessions point at no server. `invokerClientId` is the new client id of the
// session (invoker, invokerConnection), 0 when it got none.
void returnDeploySessions(ServerParser& parser, uint64_t serverId, const std::vector<DeploySession>& sessions,
                          bool running, const TransmissionReceiveBase* invoker, uint64_t invokerConnection,
                          uint16_t& invokerClientId);
