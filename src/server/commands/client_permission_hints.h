#pragma once
// What an observer was told about other clients' permission hints stays in
// step with what it can see: after a move, observers that don't see the
// target channel forget the moved clients (they are sent their hints again
// when they next see them); after an unsubscribe, the unsubscribing client
// forgets the clients of the channels it no longer sees.
//
// The core move and unsubscribe are passed in; both wrappers hold the
// server's ServerLock around the core operation and the clean-up.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/ids/result_code.h"

class VirtualServer;

using CoreOperation = std::function<ResultCode()>;

// Runs the core move of `movedClientIds` into `targetChannelId`, then the
// clean-up. ERROR_invalid_channelid when the target channel does not exist (after the core ran),
// else the core's result.
ResultCode clientMoveKeepingHints(VirtualServer& server, const std::vector<uint16_t>& movedClientIds,
                                  uint64_t targetChannelId, const CoreOperation& coreMove);

// Runs the core unsubscribe of `clientId` from `channelIds`, then the
// clean-up. ERROR_invalid_clientid when the client does not exist (after the core ran), else
// the core's result.
ResultCode channelUnsubscribeKeepingHints(VirtualServer& server, uint16_t clientId,
                                          const std::vector<uint64_t>& channelIds,
                                          const CoreOperation& coreUnsubscribe);
