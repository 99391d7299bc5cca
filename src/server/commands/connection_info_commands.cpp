// getconnectioninfo, connectioninfoautoupdate and setconnectioninfo: one
// client asks about another's connection, and a voice client reports the
// figures of its own (the packet loss it sees, or everything on request).

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/connection/connection.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/parameter_parser.h"
#include "server/commands/client_command_support.h"
#include "server/commands/register_query_commands.h"
#include "server/manager/virtualservermanager.h"
#include "server/net/packet_handler_base.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The loss figures a client reports, in the order they are read and stored
// (speech, keepalive, control, total).
constexpr const char* kPacketLossNames[] = {
    "connection_server2client_packetloss_speech", "connection_server2client_packetloss_keepalive",
    "connection_server2client_packetloss_control", "connection_server2client_packetloss_total"};

// A whole-text finite float; ERROR_convert_error for anything else (a NaN or infinity
// would poison the loss averages).
ResultCode readFloat(ParameterParser& command, const char* name, uint32_t& cursor, float& value) {
  const std::string text = command.getString(name, cursor);
  if (command.getError() != ERROR_ok) return command.getError();
  char* end = nullptr;
  value = std::strtof(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) return ERROR_convert_error;
  return ERROR_ok;
}

// The voice connection a report comes from; ERROR_invalid_client_type from a ServerQuery session
// or without a client id, ERROR_invalid_serverid without a server.
ResultCode reportingClient(ServerParser& parser, CommandInvoker& invoker, TransmissionReceiveBase& receive,
                           uint64_t serverId, std::shared_ptr<VirtualServer>& server) {
  if (!receive.isVoiceConnection() || invoker.clientId == 0) return ERROR_invalid_client_type;
  server = parser.manager().getServer(serverId);
  return server ? ERROR_ok : ERROR_invalid_serverid;
}

ResultCode cmdGetConnectionInfo(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                                TransmissionReceiveBase&) {
  uint32_t cursor = 0;
  const uint16_t targetId = command.getUInt16("clid", cursor);
  if (command.getError() != ERROR_ok) return command.getError();
  return server.requestConnectionInfo(invoker.clientId, targetId, targetId != invoker.clientId);
}

ResultCode cmdConnectionInfoAutoUpdate(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                       TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = reportingClient(parser, invoker, receive, serverId, server); error != ERROR_ok)
    return error;
  auto* handler = dynamic_cast<PacketHandler_Base*>(server->getPacketHandler());
  std::shared_ptr<Connection> connection = handler != nullptr ? handler->findConnection(invoker.clientId) : nullptr;
  if (!connection) return ERROR_ok;
  // All four or none.
  float loss[4] = {};
  uint32_t cursor = 0;
  for (int kind = 0; kind < 4; ++kind) {
    if (const ResultCode error = readFloat(command, kPacketLossNames[kind], cursor, loss[kind]); error != ERROR_ok)
      return error;
  }
  ConnectionLock guard(*connection);
  for (int kind = 0; kind < 4; ++kind) connection->setServerToClientPacketLoss(kind, loss[kind]);
  return ERROR_ok;
}

ResultCode cmdSetConnectionInfo(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = reportingClient(parser, invoker, receive, serverId, server); error != ERROR_ok)
    return error;
  auto* handler = dynamic_cast<PacketHandler_Base*>(server->getPacketHandler());
  if (handler == nullptr) return ERROR_invalid_clientid;
  if (const ResultCode error = handler->setConnectionInfo(invoker.clientId, command); error != ERROR_ok) return error;
  // Whoever asked for the figures gets them now; that needs no answer, and a
  // client gone meanwhile has nobody waiting for its figures.
  server->deliverConnectionInfo(invoker.clientId).ignore();
  return ERROR_ok_3;
}

}  // namespace

void registerConnectionInfoCommands(ServerParser& parser) {
  parser.setCommandHandler("getconnectioninfo", onSelectedServer(cmdGetConnectionInfo, true));
  parser.setCommandHandler("connectioninfoautoupdate", cmdConnectionInfoAutoUpdate);
  parser.setCommandHandler("setconnectioninfo", cmdSetConnectionInfo);
}
