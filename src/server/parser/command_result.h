#pragma once
// The closing "error" line of every dispatched command.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/command_reply.h"
#include "common/packet/endpoint.h"

class TransmissionReceiveBase;

// The line as sent: "error id=.. msg=..", then extra_msg and return_code when
// not empty, then failed_permid for ERROR_insufficient_client_permissions only.
std::string buildCommandResultLine(uint16_t code, std::string_view extraMessage, uint16_t failedPermission,
                                   std::string_view returnCode);

// Whether a result with this code is sent at all: 4 never (the handler has
// answered or ended the session itself); 0 and 3 only to query sessions or
// when the command carried a return code; everything else always.
bool commandResultIsSent(uint16_t code, bool queryMarker, std::string_view returnCode);

// When the result is to be sent, hands it to `receive` typed, which renders
// it for its peers: for a client id, closing the connection only for
// "Connection lost"; for client id 0 (a handshake or a query session without
// a client), addressed to `peer` and closing.
void sendCommandResult(const CommandReply& reply, const CommandAddress& to, TransmissionReceiveBase& receive,
                       uint64_t serverId, bool queryMarker);
// The same from its parts.
void sendCommandResult(uint16_t clientId, uint64_t serverId, const PeerEndpoint& peer, uint64_t connectionId,
                       uint16_t code, std::string_view extraMessage, TransmissionReceiveBase& receive,
                       uint16_t failedPermission, std::string_view returnCode, bool queryMarker);
