#pragma once
// The client a ServerQuery session has on the virtual server it selected:
// made when the session selects the server, removed when it leaves. It lives
// in the server's online table (the invoker lookups read it there), placed
// in the tree's default channel when the server has a tree, with an id the
// tree never hands out at the same time. Voice clients that see that channel
// and query clients registered for its events are told.
//
// Threads: both calls take the server's ServerLock themselves.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/ids/result_code.h"
#include "common/packet/endpoint.h"
#include "server/virtualserver/base/virtualserverbase.h"

class TransmissionReceiveBase;
class VirtualServer;

struct QueryClientRequest {
  uint64_t databaseId = 0;
  std::string uniqueId;
  std::string nickname;
  TransmissionReceiveBase* transmission = nullptr;
  uint64_t connectionId = 0;
  PeerEndpoint peer;
  bool adminLogin = false;           // logged in as the instance's serveradmin
  bool soleAdminConnection = false;  // and no other session is
};

// Adds the client and announces it; its id comes back in `clientId`.
// ERROR_server_maxclient_reached when the server holds virtualserver_maxclients (at least 1) query
// clients already, unless this is the sole serveradmin connection.
ResultCode registerQueryClient(VirtualServer& server, const QueryClientRequest& request, uint16_t& clientId);

// Removes a query client, telling the others with the reason text (a
// "reasonmsg=..." token); ERROR_invalid_clientid for an unknown client.
ResultCode unregisterExternalClient(VirtualServer& server, uint16_t clientId, std::string_view reasonText);

// The nickname, or it with the lowest number appended that no client of the
// server uses.
std::string makeUniqueNickname(VirtualServer& server, const std::string& nickname);
