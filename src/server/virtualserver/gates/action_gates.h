#pragma once
// Whether an acting client may kick, move, write, look or subscribe on one
// virtual server: the gates the commands, the moves, the kicks, the
// connection information and the voice snapshot ask before they act.
//
// Owns no state: every gate only reads the server's clients, channels and
// permissions. Owned by its VirtualServer, which outlives it. Lock: every
// gate expects the caller to hold the server's ServerLock (passed in as a
// reminder); none takes it itself.
//
// Calls: the owner's client lookup (findClientPlace), gatePermission and
// hasServerNotifyRegistration, and the permission manager.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/base/virtualserverbase.h"

class ActionGates {
 public:
  using ServerLock = VirtualServerBase::ServerLock;

  explicit ActionGates(VirtualServer& server) : m_Server(server) {}
  ActionGates(const ActionGates&) = delete;
  ActionGates& operator=(const ActionGates&) = delete;

  // Whether an acting client (invoker id 0: the server itself) may kick, move, write, look or subscribe: 0 or the
  // refusing code. The gates only read, under the lock the caller holds and hands in. They resolve permissions in a fixed order and
  // stop at the first refusal, which names the permission of the check that refused. An id that names no client gives ERROR_invalid_clientid, a channel id that names no channel
  // ERROR_invalid_channelid.
  ResultCode canKickFromChannel(ServerLock& lock, uint16_t invokerId, const std::vector<uint16_t>& targetIds);
  ResultCode canKickFromServer(ServerLock& lock, uint16_t invokerId, const std::vector<uint16_t>& targetIds);
  // An empty list: the invoker moves itself. A forced move skips the move
  // powers and the join rules. `mayIgnoreMaxClients` is always set;
  // `passwordRequired` is cleared when the invoker may skip the password.
  ResultCode canMoveClient(ServerLock& lock, uint16_t invokerId, uint64_t destinationId,
                           const std::vector<uint16_t>& clientIds, bool forced, bool& mayIgnoreMaxClients,
                           bool& passwordRequired);
  // A new parent of 0 moves the channel to the top level.
  ResultCode canMoveChannel(ServerLock& lock, uint16_t invokerId, uint64_t channelId, uint64_t newParentId);
  // Text message modes 1 (to a client), 2 (to a channel), 3 (to the server);
  // ERROR_invalid_parameter for any other mode.
  ResultCode canSendPrivateMessage(ServerLock& lock, uint16_t invokerId, uint32_t targetMode, uint16_t targetClientId,
                                   uint64_t targetChannelId);
  ResultCode canViewConnectionInfo(ServerLock& lock, uint16_t clientId);
  // A client sees its own address; others' with b_client_remoteaddress_view.
  bool isRemoteAddressVisible(ServerLock& lock, uint16_t viewerId, uint16_t viewedId);
  ResultCode canSubscribeChannel(ServerLock& lock, uint16_t clientId, uint64_t channelId);
  // (needed whisper power, whisper power) of an online client, (0, 0) for
  // an unknown one.
  std::pair<int32_t, int32_t> getNeededWhisperPower(ServerLock& lock, uint16_t clientId);

 private:
  // The kick gates' walk: each target's needed power against the invoker's
  // power, both in the target's channel.
  ResultCode checkKickPowers(uint16_t invokerId, const std::vector<uint16_t>& targetIds, PermissionId powerPermission,
                             PermissionId neededPermission) REQUIRES(m_Server.serverMutex());

  VirtualServer& m_Server;
};
