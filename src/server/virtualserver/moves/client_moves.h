#pragma once
// Moving clients between channels and kicking them on one virtual server:
// clientmove, a client switching channels itself, channel kicks (a forced
// move to the default channel), server kicks (a disconnect) and what
// follows a move for the moved clients' properties and subscriptions.
//
// Owns no state. Owned by its VirtualServer, which outlives it. Lock: every
// operation takes the server's ServerLock itself (it nests, so callers that
// hold it may call in).
//
// Calls: the action gates (the move and kick gates), admission (the channel
// password check and the disconnect of a server kick), the channel
// clean-up after a move, and the owner's permission recalculation.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ids/result_code.h"

class VirtualServer;

// What a move may pass over.
struct MoveOptions {
  bool force = false;            // the move powers and the join rules are skipped
  bool continueOnError = false;  // a client that can't move is skipped, the others still move
};

class ClientMoves {
 public:
  explicit ClientMoves(VirtualServer& server) : m_Server(server) {}
  ClientMoves(const ClientMoves&) = delete;
  ClientMoves& operator=(const ClientMoves&) = delete;

  // Moves the listed clients (none: the invoker itself; invoker 0 is the
  // server) into a channel. Each is checked first (ERROR_invalid_clientid, ERROR_invalid_channelid, the move gate,
  // the channel password (ERROR_invalid_channel_password), the channel's limits); without
  // `continueOnError` the first failure is returned and nothing moves.
  // Reason 0 picks 1 with the invoker fields for clients named by the
  // invoker, else 0 (a client moving itself); another reason id goes out
  // with `extraText` as given. A ServerQuery invoker's password is typed
  // text and hashed the way voice clients send it.
  ResultCode clientMove(uint16_t invokerId, uint64_t targetChannelId, const std::string& password,
                        const std::vector<uint16_t>& clientIds, uint16_t reasonId, const std::string& extraText,
                        const MoveOptions& options = {});
  // What follows a move for each moved client (id, the channel it left):
  // talk power and the like and its channel properties for the new channel
  // (refreshClientChannelProperties), a fresh list line, and the
  // subscription of the channel it left kept only while its subscribe power
  // there reaches the needed power and its subscription limit allows.
  void recheckMovedClientSubscriptions(const std::vector<std::pair<uint16_t, uint64_t>>& movedFrom);

  // Channel kicks move the targets to the default channel (reason 4),
  // server kicks disconnect them (reason 5; ERROR_invalid_client_type for a ServerQuery target).
  // The reason is cleaned as display text and cut to 80 code points (the
  // server's own server kicks keep it whole). Without `continueOnError` the
  // first failing target ends the kick with its error; with it the kick goes
  // through the list and returns 0.
  ResultCode kickFromChannel(uint16_t invokerId, const std::vector<uint16_t>& targetIds, const std::string& reason,
                             bool continueOnError);
  ResultCode kickFromServer(uint16_t invokerId, const std::vector<uint16_t>& targetIds, const std::string& reason,
                            bool continueOnError);

 private:
  VirtualServer& m_Server;
};
