#pragma once
// What every ServerQuery handler family shares: sending a data reply ahead of
// the result line, reading a whole positional token, the invoker's rights,
// and the session's ids kept in the invoker and on the receive side.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/ids/result_code.h"
#include "server/commands/query_command_services.h"
#include "server/parser/serverparser.h"

class CommandBuilder;
class ParameterParser;
class TransmissionReceiveBase;
class VirtualServer;

// The builder's text as one command packet to the invoker (its client id and
// session), delivered before the dispatcher's result line. An empty builder
// sends nothing.
void sendCommandReply(const CommandBuilder& reply, const CommandInvoker& invoker, TransmissionReceiveBase& receive,
                      uint64_t serverId);
void sendCommandReplyText(std::string_view text, const CommandInvoker& invoker, TransmissionReceiveBase& receive,
                          uint64_t serverId);

// Token `index` of the line from its first character to its end ("=" and
// value included), unescaped; empty beyond the last token.
std::string wholeTokenAt(const ParameterParser& command, uint32_t index);

// The invoker holds the named permission (a non-zero value) at instance
// level, or on `server` when one is given.
bool invokerHolds(ServerParser& parser, VirtualServer* server, const CommandInvoker& invoker,
                  const TransmissionReceiveBase& receive, std::string_view permissionName);

// The invoker's right on `target`, a server other than the one the command
// runs on: its own identity (the instance login, or the database id it has
// on the command's server) resolved in the target's groups, over its
// instance value. Never the client id it holds on its own server.
bool invokerHoldsOn(ServerParser& parser, VirtualServer* target, const CommandInvoker& invoker,
                    const TransmissionReceiveBase& receive, uint64_t serverId, std::string_view permissionName);

// Stops a server for a command. A command keeps the server it runs on alive
// until it has been answered, so a stop of that server cannot be waited for
// here: it completes right after the reply. Other servers are waited for.
ResultCode stopServerForCommand(ServerParser& parser, uint64_t target, uint64_t serverId, const std::string& reason);

// A server status under which the server is loaded and answers commands:
// online, or online for query work only.
bool isRunningStatus(int32_t status);

// The voice ports of the running servers other than `exceptServerId`. Each
// server's lock is taken on its own: the caller holds none.
std::set<uint16_t> runningVoicePorts(ServerParser& parser, uint64_t exceptServerId = 0);

// Query clients on the server; callers need not hold its lock.
uint32_t countQueryClients(VirtualServer& server);

// A server brought up only for query work ("online virtual") goes down once
// its last query client has left; any other server is left alone.
void stopIdleVirtualServer(ServerParser& parser, uint64_t serverId);

// The session's selected server and client both return to none.
void resetSessionIds(CommandInvoker& invoker, TransmissionReceiveBase& receive);

// A handler that also takes the instance's services, as a table entry.
template <typename Handler>
ServerParser::CommandHandler bindServices(Handler handler, const QueryCommandServices& services) {
  return [handler, services](ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& reply) {
    return handler(parser, command, invoker, receive, serverId, reply, services);
  };
}
