#pragma once
// What other commands need of a ServerQuery session's hold on a server: its
// client on the server it selects (use, and a deploy that gives a replaced
// server its sessions back), and its login after a server's stored clients
// were replaced.
//
// Threads: any; the session tables take ServerParser::sessionLock, the server
// its own ServerLock. No server lock may be held by the caller.

#include <cstdint>
#include <optional>
#include <string>

#include "common/ids/result_code.h"
#include "common/packet/endpoint.h"

class ServerParser;
class TransmissionReceiveBase;

// Gives the session a client on the running server `target` under its login
// (the login's nickname, or `nickname` when given, made unique), and points
// the session at it: ERROR_invalid_serverid when the server is not loaded, the nickname's or
// the registration's error otherwise.
ResultCode joinServer(ServerParser& parser, TransmissionReceiveBase& receive, uint64_t connectionId,
                      const PeerEndpoint& peer, uint64_t target, const std::optional<std::string>& nickname,
                      uint16_t& clientId);

// After the stored clients of `serverId` were replaced (their database ids
// change): every login of that server follows its unique id to the new id;
// a login whose client is gone ends, so its session never acts as the client
// that received its old id.
void followReplacedClients(ServerParser& parser, uint64_t serverId);
