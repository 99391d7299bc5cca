// Binding the voice port of a virtual server on the process-wide UDP sockets,
// and the connection information one client asks about another.

#include <string>
#include <vector>

#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/ids/error_codes.h"
#include "common/net/udp_server.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

// Puts a virtual server on the UDP sockets that the process shares, and answers what one client
// asks about another. startListening binds the voice port, starts the packet handler and records
// the bound addresses in the properties. Connection information is requested through a list in
// m_NotifyLists, from which deliverConnectionInfo serves and removes the entries for one target,
// while sendClientVariables answers directly after refreshing the idle time. Clients are looked up
// both in the channel tree and among the sessions behind getClient, as a ServerQuery session may
// exist only there.
constexpr const char* kLogChannel = "VirtualServerBase";
// Connection-property flags of the figures a client may ask about another
// (0x2 | 0x8), and of those with the client's address and port (| 0x200).
constexpr uint32_t kConnectionInfoMask = 10;
constexpr uint32_t kConnectionInfoWithAddressMask = 522;
// The flag of the client properties sent on request (clientgetvariables).
constexpr uint32_t kRequestedClientVariables = 0x8;

// The texts "a" and "b" give "a, b"; an empty list gives an empty string.
std::string joinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

}  // namespace

ResultCode VirtualServerBase::startListening() { return bindAddresses(); }

// Call it without the ServerLock, as init does: binding waits for socket locks that come before
// that lock.
ResultCode VirtualServerBase::bindAddresses() {
  VirtualServerPacketHandler* handler = m_OwnedPacketHandler.get();
  if (handler == nullptr) return ERROR_unable_to_bind_network_port;
  UDPServer& udp = handler->udpServer();
  const std::vector<std::string>& addresses = handler->listenAddresses();
  // Zero or more means success; negative results are error codes.
  const int32_t result = udp.bindPort(&handler->receiver(), addresses, handler->voicePort(), false);
  if (result >= 0) {
    handler->startRunning();
    logMessage("listening on " + joinTexts(udp.getBindingsForPort(handler->voicePort())), LOG_INFO, kLogChannel,
               m_ServerId);
    const std::string bound = joinTexts(udp.getBindings());
    // Taken only now, after the last call into the UDP server, to keep the order of the locks.
    ServerLock lock(*this);
    setTextVariable(server_prop::virtualserver_ip, bound);
    return ERROR_ok;
  }
  std::vector<std::string> attempted;
  for (const std::string& address : addresses) attempted.push_back(address + ":" + std::to_string(m_VoicePort));
  logMessage("bind failed on " + joinTexts(attempted), LOG_ERROR, kLogChannel, m_ServerId);
  // A port in use keeps its own error code because init treats it differently from other bind
  // failures.
  return result == UDPServer::BIND_ADDRESS_IN_USE ? ERROR_port_already_in_use : ERROR_unable_to_bind_network_port;
}

// --- connection information ---------------------------------------------------

ResultCode VirtualServerBase::deliverConnectionInfo(uint16_t clientId) {
  ServerLock lock(*this);
  const Client* treeClient = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr;
  if (treeClient == nullptr && getClient(clientId) == nullptr) return ERROR_invalid_clientid;
  // A session outside the tree is reported with an idle time of 0.
  const uint64_t idleMs = treeClient != nullptr ? treeClient->getVariableAsUInt64(client_prop::client_idle_time) : 0;

  // Without and with the client's address and port.
  const uint32_t masks[2] = {kConnectionInfoMask, kConnectionInfoWithAddressMask};
  CommandBuilder lines[2];
  // Both variants are complete before the request list is touched. If either fails, the method
  // returns and the requests stay queued.
  for (int i = 0; i < 2; ++i) {
    std::string text;
    uint32_t error = m_OwnedPacketHandler ? m_OwnedPacketHandler->connectionInfoText(clientId, masks[i], text)
                                          : ERROR_invalid_clientid;
    if (error != ERROR_ok) return error;
    lines[i].reset("notifyconnectioninfo");
    lines[i].addUShort("clid", clientId);
    lines[i].addToken(text);
    if ((error = appendFileTransferStatsById(clientId, lines[i])) != ERROR_ok) return error;
    lines[i].addUInt64("connection_idle_time", idleMs);
  }

  std::vector<NotifyRegistration>& requests = m_NotifyLists[NOTIFY_CONNECTION_INFO];
  // Matches are removed by moving the last entry into their slot, so i stays put to check the
  // moved entry. For client 7 and the targets 7, 3, 7, the list shrinks to 7, 3 and then to 3,
  // which is kept.
  for (size_t i = 0; i < requests.size();) {
    if (requests[i].target != clientId) {
      ++i;
      continue;
    }
    // Copied out first, since the next line overwrites the slot.
    const uint16_t requester = requests[i].clientId;
    requests[i] = requests.back();
    requests.pop_back();
    // The request of a client that has left meanwhile is already off the list and is dropped
    // without an answer.
    const bool present = getClient(requester) != nullptr || (m_ChanClients && m_ChanClients->getClient(requester));
    if (!present) continue;
    const CommandBuilder& line = isRemoteAddressVisible(lock, requester, clientId) ? lines[1] : lines[0];
    // Sending re-enters the lock; the list is not touched by it.
    sendCommandToClient(makeCommandPacket(line, requester), NOTIFY_VOICE_ONLY, 0);
  }
  return ERROR_ok;
}

ResultCode VirtualServerBase::updateClientIdleTime(uint16_t clientId) {
  ServerLock lock(*this);
  const uint64_t now = steadyNowMs();
  // The values are unsigned, so a last activity later than now would wrap to a huge number. With
  // now at 5000, a last activity of 4200 gives 800 and one of 5200 gives 0.
  const auto idleSince = [now](uint64_t last) { return now > last ? now - last : 0; };
  Client* client = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr;
  if (client == nullptr) {
    OnlineClient* session = getClient(clientId);
    if (session == nullptr) return ERROR_invalid_clientid;
    // A session without properties has nowhere to keep the value, and still counts as success.
    if (session->properties != nullptr)
      session->properties->setVariableAsUInt64(client_prop::client_idle_time,
                                               idleSince(static_cast<uint64_t>(session->lastActivityMs)));
    return ERROR_ok;
  }
  client->setVariableAsUInt64(client_prop::client_idle_time, idleSince(client->m_lastActivity));
  return ERROR_ok;
}

ResultCode VirtualServerBase::sendClientVariables(uint16_t requesterId, uint16_t targetId) {
  CommandBuilder updated("notifyclientupdated");
  {
    // The lock covers lookup and text building only; the finished command outlives this block and
    // is sent after the release.
    ServerLock lock(*this);
    const Client* requester = m_ChanClients ? m_ChanClients->getClient(requesterId) : nullptr;
    // Only a client of the tree can ask, because the check below needs its subscriptions.
    if (requester == nullptr) return ERROR_invalid_clientid;
    // The target is a voice client of the tree or a ServerQuery session.
    const Variables* properties = nullptr;
    uint64_t channelId = 0;
    if (const Client* client = m_ChanClients->getClient(targetId)) {
      properties = client;
      channelId = client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0;
    } else if (const OnlineClient* session = getClient(targetId); session != nullptr && session->properties) {
      properties = session->properties.get();
      channelId = session->channelId;
    }
    if (properties == nullptr) return ERROR_invalid_clientid;
    // Only what the requester could see anyway: a client of a channel it
    // is subscribed to.
    if (requester->getSubscriptions().count(channelId) == 0) return ERROR_invalid_clientid;
    // Has to come before the text is built: it writes the idle time into the same object that
    // properties points to.
    updateClientIdleTime(targetId).ignore();  // the target is known (checked above)
    updated.addUShort("clid", targetId);
    updated.addToken(properties->toParameterString(kRequestedClientVariables, false));
  }
  sendCommandToClient(makeCommandPacket(updated, requesterId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}
