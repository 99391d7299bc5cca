#include "server/parser/serverparser.h"

#include <boost/asio/dispatch.hpp>
#include <chrono>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_escape.h"
#include "common/text/parameter_parser.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/command_result.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The first token of the line as it was sent (name, "=" and value), unescaped.
std::string commandWordOf(const ParameterParser& command) {
  const std::string_view text = command.getText();
  return unescapeCommandString(text.substr(0, text.find_first_of(" |")));
}

bool exemptFromSizeLimit(std::string_view word) {
  return word == "serversnapshotdeploy" || word.find("addperm") != std::string_view::npos ||
         word.find("delperm") != std::string_view::npos;
}

bool passesHandshakeGate(std::string_view word) {
  return word == "clientinit" || word == "clientinitiv" || word == "clientek" || word == "dummy_connectfailed";
}

// The first "return_code" anywhere in the command, unescaped; "" for none.
std::string returnCodeOf(ParameterParser& command) {
  uint32_t cursor = 0;
  std::string value = command.getString("return_code", cursor);
  command.clearError();
  return value;
}

}  // namespace

ServerParser::ServerParser(VirtualServerManager& manager, FailedLoginTable::Clock banClock)
    : m_Manager(manager), m_FailedLogins(std::move(banClock)) {
  registerCommands();
  buildPermissionLists();
  m_GuestQueryGroup =
      manager.instanceProperties().getVariableAsUInt64(instance_prop::serverinstance_guest_serverquery_group);
  if (m_GuestQueryGroup == 0) {
    logMessage("guest server group can't be 0, defaulting back to 1", LOG_WARNING, "ServerParser", 0);
    m_GuestQueryGroup = 1;
  }
  // The instance-level manager: ServerQuery clients that have not selected a
  // server. Its default group is the guest query group.
  ResultCode permissionError = ERROR_ok;
  m_InstancePermissions = std::make_unique<PermissionManager>(0, 0, m_GuestQueryGroup, 0, 0, permissionError);
  if (permissionError != ERROR_ok)
    logMessage(std::string("unable to load the instance permissions: ") + getErrorMessageText(permissionError),
               LOG_ERROR, "ServerParser", 0);
}

ServerParser::~ServerParser() = default;

FloodCost ServerParser::floodCostOf(std::string_view word) const {
  auto it = m_CommandTable.find(word);
  return it == m_CommandTable.end() ? FloodCost{} : it->second.flood;
}

bool ServerParser::hasCommand(std::string_view word) const { return m_CommandTable.find(word) != m_CommandTable.end(); }

bool ServerParser::setCommandHandler(std::string_view word, CommandHandler handler) {
  auto it = m_CommandTable.find(word);
  if (it == m_CommandTable.end()) return false;
  it->second.handler = std::move(handler);
  return true;
}

// Voice never goes through the dispatcher: the server core routes it on the
// receiving thread; the packet is freed here afterwards.
void ServerParser::onVoiceWhisperPacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase&,
                                        uint64_t serverId) {
  if (std::shared_ptr<VirtualServer> server = m_Manager.getServer(serverId)) server->routeWhisperPacket(*packet);
}

void ServerParser::onVoicePacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase&, uint64_t serverId) {
  if (std::shared_ptr<VirtualServer> server = m_Manager.getServer(serverId)) server->routeVoicePacket(*packet);
}

void ServerParser::onCommandPacket(CommandRequest request, TransmissionReceiveBase& receive, uint64_t serverId,
                                   bool queryMarker) {
  std::shared_ptr<VirtualServer> server = m_Manager.getServer(serverId);
  if (!server) {
    dispatchCommand(std::move(request), receive, serverId, queryMarker);
    return;
  }
  // A command from the server's own packet handler must not keep the server
  // alive: once it is gone, its queued voice commands are dropped. It keeps
  // the handler instead, which the command may make its server let go of.
  // Query commands always run (their handlers then find no server).
  std::optional<VoiceOrigin> origin;
  if (server->hearsThrough(receive)) {
    origin = VoiceOrigin{server, receive.shareForCommand()};
  } else if (receive.isVoiceConnection()) {
    return;  // a handler the server has let go of: its clients are gone with it
  }
  VirtualServerBase::Strand strand = server->strand();  // a copy shares the strand and outlives the server
  std::shared_ptr<FairTurns> turns = server->commandTurns();
  server.reset();
  const uint32_t requests = request.requests;
  auto job = FairTurns::makeJob(
      [this, request = std::move(request), &receive, serverId, queryMarker, origin = std::move(origin)]() mutable {
        dispatchPosted(std::move(request), receive, serverId, queryMarker, origin);
      });
  // A command made while one of this server's commands runs runs in its
  // place, as it always did.
  if (strand.running_in_this_thread()) {
    job->run();
    return;
  }
  // Commands wait in fair turns, not in arrival order alone: a session that
  // carries many clients' requests (one at a time) gets a turn per request,
  // so those clients are not starved behind sessions of one client each.
  turns->add(std::move(job), requests);
  boost::asio::dispatch(strand, [turns = std::move(turns)] {
    if (std::unique_ptr<FairTurns::Job> next = turns->next()) next->run();
  });
}

void ServerParser::dispatchPosted(CommandRequest request, TransmissionReceiveBase& receive, uint64_t serverId,
                                  bool queryMarker, const std::optional<VoiceOrigin>& origin) {
  if (!origin) {
    dispatchCommand(std::move(request), receive, serverId, queryMarker);
    return;
  }
  // Gone, or stopping (it let go of its handler): the voice command goes with
  // it, and never reaches a server that took the id since.
  std::shared_ptr<VirtualServer> alive = origin->server.lock();
  if (!alive || !alive->hearsThrough(receive)) return;
  dispatchCommand(std::move(request), receive, serverId, queryMarker, alive.get());
}

bool ServerParser::invokerStillThere(VirtualServer* origin, const TransmissionReceiveBase& receive, uint16_t clientId) {
  if (origin == nullptr) return true;
  if (!origin->hearsThrough(receive)) return false;
  if (clientId == 0) return true;  // a handshake: its answers go to the peer's address
  VirtualServerBase::ServerLock lock(*origin);
  return origin->isClientOnline(clientId);
}

void ServerParser::answer(const CommandInvoker& invoker, TransmissionReceiveBase& receive, uint64_t serverId,
                          VirtualServer* origin, const CommandReply& reply, bool queryMarker) {
  if (!commandResultIsSent(reply.wireCode(), queryMarker, reply.returnCode)) return;
  if (!invokerStillThere(origin, receive, invoker.clientId)) return;
  sendCommandResult(reply, invoker.address(), receive, serverId, queryMarker);
}

namespace {
// A reply of the dispatcher's own, before or instead of a handler.
CommandReply replyWith(ResultCode code, std::string extraMessage = {}, std::string returnCode = {}) {
  CommandReply reply;
  reply.code = code;
  reply.extraMessage = std::move(extraMessage);
  reply.returnCode = std::move(returnCode);
  return reply;
}
}  // namespace

void ServerParser::dispatchCommand(CommandRequest request, TransmissionReceiveBase& receive, uint64_t serverId,
                                   bool queryMarker, VirtualServer* origin) {
  if (request.text.empty()) return;
  ParameterParser command;
  command.parse(request.text.data(), static_cast<uint32_t>(request.text.size()));
  if (command.getParamCount() == 0) return;

  CommandInvoker& invoker = request.invoker;
  if (invoker.checksLoginBan() && !checkFailedLoginBan(invoker, receive)) return;

  const std::string word = commandWordOf(command);
  if (kCommandHeaderSize + request.text.size() > kMaxCommandPacketSize && !exemptFromSizeLimit(word)) {
    answer(invoker, receive, serverId, origin, replyWith(ERROR_invalid_parameter_size), queryMarker);
    return;
  }
  // A ServerQuery line carries the session's client id as it was when the
  // line came in. A line queued behind a command that replaced the session's
  // server (a deploy) would act with an id the old server gave and the new
  // one may have given someone else: it runs as the client the session holds
  // now.
  if (!receive.isVoiceConnection() && !invoker.serverMade())
    invoker.clientId = receive.getClientID(invoker.connectionId);
  const uint16_t clientId = invoker.clientId;
  if (receive.isVoiceConnection() && clientId == 0 && !passesHandshakeGate(word)) return;

  auto entry = m_CommandTable.find(word);
  const FloodCost flood = entry == m_CommandTable.end() ? FloodCost{} : entry->second.flood;
  std::shared_ptr<VirtualServer> server = m_Manager.getServer(serverId);
  if (clientId != 0 && flood.cost != 0 && server) {
    const int64_t wait = server->checkCommandFlood(clientId, flood);
    if (wait > 0) {
      answer(invoker, receive, serverId, origin,
             replyWith(ERROR_client_is_flooding, "retry in " + std::to_string(wait) + "ms", returnCodeOf(command)),
             queryMarker);
      return;
    }
  }

  const uint32_t statsInterval =
      MultiPurposeSingleton::instance().startParameters().getVariableAsUInt(start_param::logquerytiminginterval);
  const auto started = statsInterval != 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

  if (entry == m_CommandTable.end()) {
    answer(invoker, receive, serverId, origin, replyWith(ERROR_command_not_found), queryMarker);
  } else {
    CommandReply reply;
    reply.code = entry->second.handler(*this, command, invoker, receive, serverId, reply);
    reply.returnCode = returnCodeOf(command);
    // Every refusal names the permission it lacked where it refused; one
    // that does not is a fault of its handler, told here rather than
    // answered with a made-up name.
    if (reply.wireCode() == ERROR_insufficient_client_permissions && reply.refusedPermission() == 0) {
      logMessage("refusal of \"" + word + "\" names no permission", LOG_WARNING, "ServerParser", serverId);
    }
    // A command that sends its closing line itself gets none from here.
    if (!reply.code.isAnswered()) answer(invoker, receive, serverId, origin, reply, queryMarker);
  }

  if (statsInterval != 0) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    m_Statistics.record(word, entry != m_CommandTable.end(), static_cast<uint64_t>(elapsed.count()));
    m_Statistics.reportIfDue(statsInterval);
  }
}

bool ServerParser::checkFailedLoginBan(const CommandInvoker& invoker, TransmissionReceiveBase& receive) {
  const int64_t banTime = FailedLoginTable::clampBanTime(
      m_Manager.instanceProperties().getVariableAsUInt64(instance_prop::serverinstance_serverquery_ban_time));
  if (receive.isVoiceConnection()) return true;
  const std::string address = invoker.peer.address().to_string();
  const std::optional<int64_t> remaining = m_FailedLogins.remainingBan(address, banTime);
  if (!remaining) return true;

  if (MultiPurposeSingleton::instance().startParameters().getVariableAsBool(start_param::logquerycommands)) {
    logMessage("query from " + address + ":" + std::to_string(invoker.peer.port()) +
                   " banned because of to many failed password tries! ",
               LOG_INFO, "ServerParser", 0);
  }
  CommandReply refusal;
  refusal.code = ERROR_connection_failed_you_are_banned;
  refusal.extraMessage = "you may retry in " + std::to_string(*remaining) + " seconds";
  receive.sendCommandResult(refusal, invoker.address(), false, 0);
  receive.closeSession(invoker.connectionId);
  return false;
}
