/*
 * Turns the outcome of a command into a CommandReply and decides whether it goes out and whether
 * the connection closes after it. The overload taking separate parts packs them and calls the
 * typed one, which asks commandResultIsSent before handing the reply to the receiver.
 * buildCommandResultLine only renders the text and skips that decision.
 */
#include "server/parser/command_result.h"

#include <memory>

#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"

namespace {
CommandReply makeReply(uint16_t code, std::string_view extraMessage, uint16_t failedPermission,
                       std::string_view returnCode) {
  CommandReply reply;
  reply.code = code;
  reply.extraMessage = extraMessage;
  reply.failedPermission = failedPermission;
  reply.returnCode = returnCode;
  return reply;
}
}  // namespace

std::string buildCommandResultLine(uint16_t code, std::string_view extraMessage, uint16_t failedPermission,
                                   std::string_view returnCode) {
  return makeReply(code, extraMessage, failedPermission, returnCode).resultLine();
}

bool commandResultIsSent(uint16_t code, bool queryMarker, std::string_view returnCode) {
  // Tested first, so neither a query marker nor a return code brings this one out.
  if (code == ERROR_ok_4) return false;
  // A plain success with return code "7" is sent even without the marker; with an empty one it is
  // dropped.
  if (code == ERROR_ok || code == ERROR_ok_3) return queryMarker || !returnCode.empty();
  return true;
}

void sendCommandResult(uint16_t clientId, uint64_t serverId, const PeerEndpoint& peer, uint64_t connectionId,
                       uint16_t code, std::string_view extraMessage, TransmissionReceiveBase& receive,
                       uint16_t failedPermission, std::string_view returnCode, bool queryMarker) {
  // The address takes the connection id before the peer, the reverse of this function's parameter
  // order.
  sendCommandResult(makeReply(code, extraMessage, failedPermission, returnCode), {clientId, connectionId, peer},
                    receive, serverId, queryMarker);
}

void sendCommandResult(const CommandReply& reply, const CommandAddress& to, TransmissionReceiveBase& receive,
                       uint64_t serverId, bool queryMarker) {
  // Both this test and the closing rule use wireCode(), not the code field, so they follow the
  // code the client would see.
  if (!commandResultIsSent(reply.wireCode(), queryMarker, reply.returnCode)) return;
  // For client id 0 even a success closes, provided it is sent at all; a suppressed result closes
  // nothing here.
  const bool closeAfter = to.clientId == 0 || reply.wireCode() == ERROR_connection_lost;
  receive.sendCommandResult(reply, to, closeAfter, serverId);
}
