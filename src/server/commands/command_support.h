#pragma once
// What every ServerQuery handler family shares: sending a data reply ahead of
// the result line, reading a whole positional token, the invoker's rights,
// and the session's ids kept in the packet and on the receive side.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/commands/query_command_services.h"
#include "server/serverparser.h"

class CommandBuilder;
class IncomingPacket;
class ParameterParser;
class TransmissionReceiveBase;
class VirtualServer;

// The builder's text as one command packet to the invoker (its client id and
// session), delivered before the dispatcher's result line. An empty builder
// sends nothing.
void sendCommandReply(const CommandBuilder& reply, const IncomingPacket& packet, TransmissionReceiveBase& receive,
                      uint64_t serverId);
void sendCommandReplyText(std::string_view text, const IncomingPacket& packet, TransmissionReceiveBase& receive,
                          uint64_t serverId);

// Token `index` of the line from its first character to its end ("=" and
// value included), unescaped; empty beyond the last token.
std::string wholeTokenAt(const ParameterParser& command, uint32_t index);

// The invoker holds the named permission (a non-zero value) at instance
// level, or on `server` when one is given.
bool invokerHolds(ServerParser& parser, VirtualServer* server, const IncomingPacket& packet,
                  const TransmissionReceiveBase& receive, std::string_view permissionName);

// Rewrites the invoker's client id in the packet header, so the rest of the
// command sees the session's new client.
void setPacketClientId(IncomingPacket& packet, uint16_t clientId);

// The session's selected server and client both return to none.
void resetSessionIds(IncomingPacket& packet, TransmissionReceiveBase& receive);

// A handler that also takes the instance's services, as a table entry.
template <typename Handler>
ServerParser::CommandHandler bindServices(Handler handler, const QueryCommandServices& services) {
  return [handler, services](ServerParser& parser, ParameterParser& command, IncomingPacket& packet,
                             TransmissionReceiveBase& receive, uint64_t serverId,
                             ServerParser::FailedPermission& failed) {
    return handler(parser, command, packet, receive, serverId, failed, services);
  };
}
